#include "ShimmerText.h"

#include "SoftBlur.h"

#include <QFontMetricsF>
#include <QLinearGradient>
#include <QPainter>
#include <QQuickWindow>

namespace quelmo {

ShimmerText::ShimmerText(QQuickItem* parent)
    : QQuickPaintedItem(parent)
{
    setAntialiasing(true);
    connect(this, &ShimmerText::appearanceChanged, this, [this] {
        dropGlow();
        measure();
    });
}

void ShimmerText::setText(const QString& text)
{
    if (text == m_text)
        return;
    m_text = text;
    dropGlow();
    measure();
    emit textChanged();
}

void ShimmerText::setFont(const QFont& font)
{
    if (font == m_font)
        return;
    m_font = font;
    dropGlow();
    measure();
    emit fontChanged();
}

void ShimmerText::setColor(const QColor& color)
{
    if (color == m_color)
        return;
    m_color = color;
    update();
    emit colorChanged();
}

void ShimmerText::setPhase(qreal phase)
{
    if (qFuzzyCompare(phase, m_phase))
        return;
    m_phase = phase;
    update();
    emit phaseChanged();
}

void ShimmerText::setGlowOpacity(qreal opacity)
{
    if (qFuzzyCompare(opacity, m_glowOpacity))
        return;
    m_glowOpacity = opacity;
    update();
    emit glowOpacityChanged();
}

void ShimmerText::measure()
{
    const QFontMetricsF metrics(m_font);
    const QSizeF size(metrics.horizontalAdvance(m_text), metrics.height());
    if (size != m_textSize) {
        m_textSize = size;
        emit textSizeChanged();
    }
    setImplicitSize(size.width() + 2 * m_padding, size.height() + 2 * m_padding);
    update();
}

void ShimmerText::dropGlow()
{
    m_glow = QImage();
}

QImage ShimmerText::glow(qreal devicePixelRatio)
{
    if (!m_glow.isNull() && qFuzzyCompare(m_glow.devicePixelRatio(), devicePixelRatio))
        return m_glow;
    const QSize pixels = (QSizeF(width(), height()) * devicePixelRatio).toSize();
    if (pixels.isEmpty())
        return {};
    QImage image(pixels, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    {
        QPainter p(&image);
        p.scale(devicePixelRatio, devicePixelRatio);
        p.setFont(m_font);
        p.setPen(Qt::black);
        p.drawText(QRectF(m_padding, m_padding, m_textSize.width(), m_textSize.height()), Qt::AlignLeft | Qt::AlignVCenter, m_text);
    }
    // A shadow's radius is about two standard deviations.
    blurAlpha(image, m_glowRadius * devicePixelRatio / 2);
    image.setDevicePixelRatio(devicePixelRatio);
    m_glow = image;
    return m_glow;
}

void ShimmerText::paint(QPainter* painter)
{
    if (m_text.isEmpty())
        return;
    const QRectF textRect(m_padding, m_padding, m_textSize.width(), m_textSize.height());
    if (m_glowOpacity > 0 && m_glowRadius > 0) {
        const qreal dpr = window() ? window()->effectiveDevicePixelRatio() : 1.0;
        QImage shadow = glow(dpr);
        if (!shadow.isNull()) {
            // Tint the blurred alpha with the current colour.
            QImage tinted = shadow;
            QPainter tint(&tinted);
            tint.setCompositionMode(QPainter::CompositionMode_SourceIn);
            tint.fillRect(QRectF(QPointF(), QSizeF(tinted.size()) / dpr), m_color);
            tint.end();
            painter->save();
            painter->setOpacity(m_glowOpacity * m_color.alphaF());
            painter->drawImage(QPointF(0, 0), tinted);
            painter->restore();
        }
    }
    const qreal left = textRect.left();
    const qreal w = textRect.width();
    QLinearGradient band(QPointF(left + (m_phase - 0.3) * w, 0), QPointF(left + (m_phase + 0.3) * w, 0));
    auto at = [this](qreal opacity) {
        QColor c = m_color;
        c.setAlphaF(float(m_color.alphaF() * opacity));
        return c;
    };
    band.setColorAt(0, at(1));
    band.setColorAt(0.25, at(m_edgeOpacity));
    band.setColorAt(0.5, at(m_centreOpacity));
    band.setColorAt(0.75, at(m_edgeOpacity));
    band.setColorAt(1, at(1));
    band.setSpread(QGradient::PadSpread);
    painter->setRenderHint(QPainter::TextAntialiasing);
    painter->setFont(m_font);
    painter->setPen(QPen(QBrush(band), 0));
    painter->drawText(textRect, Qt::AlignLeft | Qt::AlignVCenter, m_text);
}

} // namespace quelmo
