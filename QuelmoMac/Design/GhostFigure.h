#pragma once

#include <QQuickPaintedItem>

namespace quelmo {

// The mascot's ghost, drawn in a 256-unit box with a 64-unit margin on every side (so a 120-point
// item shows a 80-point ghost with room to float). `floatOffset` moves it down in those units;
// `eyeScale` squeezes the eyes vertically for a blink.
class GhostFigure : public QQuickPaintedItem
{
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(qreal floatOffset READ floatOffset WRITE setFloatOffset NOTIFY floatOffsetChanged)
    Q_PROPERTY(qreal eyeScale READ eyeScale WRITE setEyeScale NOTIFY eyeScaleChanged)
public:
    explicit GhostFigure(QQuickItem* parent = nullptr);
    qreal floatOffset() const { return m_floatOffset; }
    void setFloatOffset(qreal offset);
    qreal eyeScale() const { return m_eyeScale; }
    void setEyeScale(qreal scale);
    void paint(QPainter* painter) override;

signals:
    void floatOffsetChanged();
    void eyeScaleChanged();

private:
    qreal m_floatOffset = 0;
    qreal m_eyeScale = 1;
};

} // namespace quelmo
