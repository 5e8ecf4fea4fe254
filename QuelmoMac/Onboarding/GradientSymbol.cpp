#include "GradientSymbol.h"

#include <QLinearGradient>
#include <QPainter>
#include <QQuickWindow>

namespace quelmo {

GradientSymbol::GradientSymbol(QQuickItem* parent)
    : SymbolIcon(parent)
{
    connect(this, &SymbolIcon::changed, this, [this] { update(); });
}

void GradientSymbol::setBottomColor(const QColor& color)
{
    if (color == m_bottomColor)
        return;
    m_bottomColor = color;
    update();
    emit bottomColorChanged();
}

void GradientSymbol::paint(QPainter* painter)
{
    // The symbol's own shape, opaque, then the gradient kept only where the shape is.
    const qreal dpr = window() ? window()->effectiveDevicePixelRatio() : 1.0;
    QImage shape((QSizeF(width(), height()) * dpr).toSize(), QImage::Format_ARGB32_Premultiplied);
    if (shape.isNull())
        return;
    shape.fill(Qt::transparent);
    QPainter p(&shape);
    p.scale(dpr, dpr);
    SymbolIcon::paint(&p);
    p.setOpacity(1);
    p.setCompositionMode(QPainter::CompositionMode_SourceIn);
    QLinearGradient fill(QPointF(0, 0), QPointF(0, height()));
    fill.setColorAt(0, color());
    fill.setColorAt(1, m_bottomColor);
    p.fillRect(QRectF(0, 0, width(), height()), fill);
    p.end();
    shape.setDevicePixelRatio(dpr);
    painter->drawImage(QPointF(0, 0), shape);
}

} // namespace quelmo
