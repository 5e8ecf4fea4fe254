#include "FlowLayout.h"

#include <algorithm>

namespace quelmo {

FlowArrangement arrangeFlow(std::span<const QSizeF> sizes, qreal width, qreal spacing)
{
    FlowArrangement result;
    qreal x = 0, y = 0, rowHeight = 0, maxX = 0;
    for (const QSizeF& size : sizes) {
        if (x > 0 && x + size.width() > width) {
            y += rowHeight + spacing;
            x = 0;
            rowHeight = 0;
        }
        result.positions.emplace_back(x, y);
        rowHeight = std::max(rowHeight, size.height());
        x += size.width() + spacing;
        maxX = std::max(maxX, x - spacing);
    }
    result.size = QSizeF(maxX, y + rowHeight);
    return result;
}

FlowLayout::FlowLayout(QQuickItem* parent)
    : QQuickItem(parent)
{
}

void FlowLayout::setSpacing(qreal spacing)
{
    if (qFuzzyCompare(m_spacing, spacing))
        return;
    m_spacing = spacing;
    emit spacingChanged();
    polish();
}

void FlowLayout::itemChange(ItemChange change, const ItemChangeData& data)
{
    if (change == ItemChildAddedChange) {
        QQuickItem* child = data.item;
        connect(child, &QQuickItem::implicitWidthChanged, this, &QQuickItem::polish);
        connect(child, &QQuickItem::implicitHeightChanged, this, &QQuickItem::polish);
        connect(child, &QQuickItem::visibleChanged, this, &QQuickItem::polish);
        polish();
    } else if (change == ItemChildRemovedChange) {
        disconnect(data.item, nullptr, this, nullptr);
        polish();
    }
    QQuickItem::itemChange(change, data);
}

void FlowLayout::geometryChange(const QRectF& newGeometry, const QRectF& oldGeometry)
{
    QQuickItem::geometryChange(newGeometry, oldGeometry);
    if (newGeometry.width() != oldGeometry.width())
        polish();
}

void FlowLayout::updatePolish()
{
    std::vector<QQuickItem*> children;
    std::vector<QSizeF> sizes;
    for (QQuickItem* child : childItems()) {
        // A Repeater only makes children; it takes no place of its own.
        if (!child->isVisible() || child->inherits("QQuickRepeater"))
            continue;
        children.push_back(child);
        sizes.emplace_back(child->implicitWidth(), child->implicitHeight());
    }
    const qreal proposal = widthValid() ? width() : std::numeric_limits<qreal>::infinity();
    const FlowArrangement arrangement = arrangeFlow(sizes, proposal, m_spacing);
    for (size_t i = 0; i < children.size(); ++i) {
        children[i]->setPosition(arrangement.positions[i]);
        children[i]->setSize(sizes[i]);
    }
    setImplicitSize(arrangement.size.width(), arrangement.size.height());
}

} // namespace quelmo
