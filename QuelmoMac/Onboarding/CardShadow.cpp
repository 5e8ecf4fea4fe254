#include "CardShadow.h"

#include "SoftBlur.h"

#include <QPainter>
#include <QPainterPath>
#include <QQuickWindow>

namespace quelmo {

CardShadow::CardShadow(QQuickItem* parent)
    : QQuickPaintedItem(parent)
{
    connect(this, &CardShadow::changed, this, [this] {
        m_cache = QImage();
        update();
    });
    connect(this, &QQuickItem::widthChanged, this, [this] { m_cache = QImage(); });
    connect(this, &QQuickItem::heightChanged, this, [this] { m_cache = QImage(); });
}

void CardShadow::paint(QPainter* painter)
{
    const qreal dpr = window() ? window()->effectiveDevicePixelRatio() : 1.0;
    const QSize pixels = (QSizeF(width(), height()) * dpr).toSize();
    if (pixels.isEmpty())
        return;
    if (m_cache.size() != pixels) {
        QImage image(pixels, QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
        QPainter p(&image);
        p.setRenderHint(QPainter::Antialiasing);
        p.scale(dpr, dpr);
        const qreal m = margin();
        QPainterPath shape;
        shape.addRoundedRect(QRectF(m, m + m_offsetY, width() - 2 * m, height() - 2 * m), m_cornerRadius, m_cornerRadius);
        p.fillPath(shape, Qt::black);
        p.end();
        // A shadow's radius is about two standard deviations.
        blurAlpha(image, m_radius * dpr / 2);
        m_cache = image;
    }
    QImage tinted = m_cache;
    QPainter tint(&tinted);
    tint.setCompositionMode(QPainter::CompositionMode_SourceIn);
    tint.fillRect(tinted.rect(), QColor(m_color.red(), m_color.green(), m_color.blue()));
    tint.end();
    tinted.setDevicePixelRatio(dpr);
    painter->setOpacity(m_color.alphaF());
    painter->drawImage(QPointF(0, 0), tinted);
}

} // namespace quelmo
