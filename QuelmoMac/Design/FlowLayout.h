#pragma once

#include <QPointF>
#include <QQuickItem>
#include <QSizeF>

#include <limits>
#include <span>
#include <vector>

namespace quelmo {

struct FlowArrangement {
    std::vector<QPointF> positions; // top-leading corner of each child
    QSizeF size;                    // the size the container needs
};

// Places children left to right at their ideal sizes and starts a new row before a child that
// would pass `width` when its row already holds one. `spacing` separates neighbours and rows.
// An open width is std::numeric_limits<qreal>::infinity(). Measuring and placing both use this.
FlowArrangement arrangeFlow(std::span<const QSizeF> sizes, qreal width, qreal spacing);

// Wrapping rows of the visible children at their implicit sizes. The width given to the item is
// the proposal; an item without a width lays everything out in one row and takes its size.
class FlowLayout : public QQuickItem
{
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(qreal spacing READ spacing WRITE setSpacing NOTIFY spacingChanged)
public:
    explicit FlowLayout(QQuickItem* parent = nullptr);
    qreal spacing() const { return m_spacing; }
    void setSpacing(qreal spacing);

signals:
    void spacingChanged();

protected:
    void updatePolish() override;
    void itemChange(ItemChange change, const ItemChangeData& data) override;
    void geometryChange(const QRectF& newGeometry, const QRectF& oldGeometry) override;

private:
    qreal m_spacing = 8;
};

} // namespace quelmo
