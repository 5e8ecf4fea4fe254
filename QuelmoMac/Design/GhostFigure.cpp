#include "GhostFigure.h"

#include "HexColor.h"

#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>

namespace quelmo {
namespace {

// A vertical gradient over [top, bottom] with stops at 0, 0.5 and 1.
QLinearGradient verticalGradient(qreal top, qreal bottom, const char16_t* a, const char16_t* b, const char16_t* c)
{
    QLinearGradient gradient(0, top, 0, bottom);
    gradient.setColorAt(0, colorFromHex(a));
    gradient.setColorAt(0.5, colorFromHex(b));
    gradient.setColorAt(1, colorFromHex(c));
    return gradient;
}

QPainterPath bodyPath()
{
    QPainterPath path;
    path.moveTo(50, 206);
    path.lineTo(50, 128);
    path.arcTo(QRectF(50, 50, 156, 156), 180, -180);
    path.lineTo(206, 206);
    // Three scallops along the hem, right to left.
    path.quadTo(193, 236, 180, 210);
    path.quadTo(167, 186, 154, 212);
    path.quadTo(141, 238, 128, 212);
    path.quadTo(115, 186, 102, 212);
    path.quadTo(89, 238, 76, 210);
    path.quadTo(63, 186, 50, 206);
    path.closeSubpath();
    return path;
}

} // namespace

GhostFigure::GhostFigure(QQuickItem* parent)
    : QQuickPaintedItem(parent)
{
    setAntialiasing(true);
    setImplicitSize(120, 120);
}

void GhostFigure::setFloatOffset(qreal offset)
{
    if (qFuzzyCompare(m_floatOffset, offset))
        return;
    m_floatOffset = offset;
    emit floatOffsetChanged();
    update();
}

void GhostFigure::setEyeScale(qreal scale)
{
    if (qFuzzyCompare(m_eyeScale, scale))
        return;
    m_eyeScale = scale;
    emit eyeScaleChanged();
    update();
}

void GhostFigure::paint(QPainter* painter)
{
    const qreal unit = std::min(width(), height()) / 384.0;
    painter->setRenderHint(QPainter::Antialiasing);
    painter->translate((width() - 384 * unit) / 2, (height() - 384 * unit) / 2);
    painter->scale(unit, unit);
    painter->translate(64, 64 + m_floatOffset);

    const QPen outline(colorFromHex(u"C5C9C3"), 2.5);

    // Arms behind the body.
    painter->setPen(outline);
    painter->setBrush(verticalGradient(130, 190, u"DFE2DE", u"F0F1EB", u"E2E4DD"));
    painter->drawEllipse(QRectF(26, 132, 40, 56));
    painter->setBrush(verticalGradient(130, 190, u"DFE1DC", u"E8E9E5", u"D5D7CF"));
    painter->drawEllipse(QRectF(190, 132, 40, 56));

    painter->setBrush(verticalGradient(50, 238, u"DFE3E1", u"F1F2EE", u"DBDDD8"));
    painter->drawPath(bodyPath());

    // A soft sheen on the crown.
    painter->setPen(Qt::NoPen);
    painter->setBrush(verticalGradient(70, 110, u"FEFFFE", u"F1F2EF", u"E2E4DD"));
    painter->drawEllipse(QRectF(82, 70, 52, 34));

    // Eyes, squeezed about their centre line when blinking.
    painter->save();
    painter->translate(0, 124);
    painter->scale(1, m_eyeScale);
    painter->translate(0, -124);
    painter->setPen(QPen(colorFromHex(u"C5C9C3"), 1.5));
    painter->setBrush(verticalGradient(104, 144, u"F8FFFE", u"F1F2EF", u"E2E4DD"));
    painter->drawEllipse(QRectF(88, 104, 30, 40));
    painter->setBrush(verticalGradient(104, 144, u"F8FFFE", u"F1F2EF", u"E2E4DD"));
    painter->drawEllipse(QRectF(138, 104, 30, 40));
    painter->setPen(Qt::NoPen);
    painter->setBrush(Qt::black);
    painter->drawEllipse(QRectF(96, 114, 16, 20));
    painter->drawEllipse(QRectF(146, 114, 16, 20));
    painter->restore();
}

} // namespace quelmo
