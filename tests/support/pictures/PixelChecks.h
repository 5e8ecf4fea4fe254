#pragma once

#include <QColor>
#include <QImage>
#include <QPointF>
#include <QQuickItem>

#include <cstdlib>

namespace quelmo::test {

// Whether every channel of `actual` lies within `tolerance` of `expected`: rendered pictures
// round and blend colours, so each check says how far it lets them drift.
inline bool near(const QColor& actual, const QColor& expected, int tolerance)
{
    return std::abs(actual.red() - expected.red()) <= tolerance && std::abs(actual.green() - expected.green()) <= tolerance
        && std::abs(actual.blue() - expected.blue()) <= tolerance;
}

// The pixel of `image`, a grab of the item's window at scale 1, at `local` in the item.
inline QColor pixelAt(const QImage& image, const QQuickItem* item, QPointF local)
{
    return image.pixelColor(item->mapToScene(local).toPoint());
}

} // namespace quelmo::test
