#include "GhostFigure.h"

#include "HexColor.h"

#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <algorithm>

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

void GhostFigure::setPart(Part part)
{
    if (m_part == part)
        return;
    m_part = part;
    emit partChanged();
    update();
}

qreal GhostFigure::unit() const
{
    return std::min(width(), height()) / 384.0;
}

qreal GhostFigure::eyeLine() const
{
    return (height() - 384 * unit()) / 2 + (64 + 124) * unit();
}

void GhostFigure::geometryChange(const QRectF& newGeometry, const QRectF& oldGeometry)
{
    QQuickPaintedItem::geometryChange(newGeometry, oldGeometry);
    if (newGeometry.size() != oldGeometry.size())
        emit geometryChanged();
}

void GhostFigure::paint(QPainter* painter)
{
    const qreal u = unit();
    painter->setRenderHint(QPainter::Antialiasing);
    painter->translate((width() - 384 * u) / 2, (height() - 384 * u) / 2);
    painter->scale(u, u);
    painter->translate(64, 64);

    if (m_part == Body) {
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
        return;
    }

    painter->setPen(QPen(colorFromHex(u"C5C9C3"), 1.5));
    painter->setBrush(verticalGradient(104, 144, u"F8FFFE", u"F1F2EF", u"E2E4DD"));
    painter->drawEllipse(QRectF(88, 104, 30, 40));
    painter->setBrush(verticalGradient(104, 144, u"F8FFFE", u"F1F2EF", u"E2E4DD"));
    painter->drawEllipse(QRectF(138, 104, 30, 40));
    painter->setPen(Qt::NoPen);
    painter->setBrush(Qt::black);
    painter->drawEllipse(QRectF(96, 114, 16, 20));
    painter->drawEllipse(QRectF(146, 114, 16, 20));
}

} // namespace quelmo
