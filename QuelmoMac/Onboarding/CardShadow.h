#pragma once

#include <QColor>
#include <QImage>
#include <QQuickPaintedItem>

#include <cmath>

namespace quelmo {

// The soft shadow of a rounded card, drawn in software so it shows on every renderer. Fill the
// card with it and set `anchors.margins: -margin`: the item then leaves room for the blur, and
// draws the card's shape blurred by `radius`, moved down by `offsetY`, in `color`.
class CardShadow : public QQuickPaintedItem
{
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QColor color MEMBER m_color NOTIFY changed)
    Q_PROPERTY(qreal radius MEMBER m_radius NOTIFY changed)
    Q_PROPERTY(qreal cornerRadius MEMBER m_cornerRadius NOTIFY changed)
    Q_PROPERTY(qreal offsetY MEMBER m_offsetY NOTIFY changed)
    Q_PROPERTY(qreal margin READ margin NOTIFY changed)
public:
    explicit CardShadow(QQuickItem* parent = nullptr);
    qreal margin() const { return std::ceil(m_radius * 1.5 + std::abs(m_offsetY)); }
    void paint(QPainter* painter) override;

signals:
    void changed();

private:
    QColor m_color = QColor(0, 0, 0, 51);
    qreal m_radius = 20;
    qreal m_cornerRadius = 16;
    qreal m_offsetY = 8;
    QImage m_cache; // the blurred shape, black, for the current size
};

} // namespace quelmo
