#pragma once

#include <QQuickPaintedItem>

namespace quelmo {

// The mascot's ghost, drawn in a 256-unit box with a 64-unit margin on every side (so a 120-point
// item shows a 80-point ghost with room to float). It is drawn in two layers, the body and the
// eyes, each painted once: the mascot floats the pair and blinks the eyes with transforms, so an
// animated frame repaints nothing. `eyeLine` is where the eyes' centre line lies in the item, the
// origin of a blink.
class GhostFigure : public QQuickPaintedItem
{
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(Part part READ part WRITE setPart NOTIFY partChanged)
    Q_PROPERTY(qreal unit READ unit NOTIFY geometryChanged)
    Q_PROPERTY(qreal eyeLine READ eyeLine NOTIFY geometryChanged)
public:
    enum Part { Body, Eyes };
    Q_ENUM(Part)

    explicit GhostFigure(QQuickItem* parent = nullptr);
    Part part() const { return m_part; }
    void setPart(Part part);
    // Item pixels per drawing unit.
    qreal unit() const;
    qreal eyeLine() const;
    void paint(QPainter* painter) override;

signals:
    void partChanged();
    void geometryChanged();

protected:
    void geometryChange(const QRectF& newGeometry, const QRectF& oldGeometry) override;

private:
    Part m_part = Body;
};

} // namespace quelmo
