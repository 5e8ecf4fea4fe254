#pragma once

#include <QColor>
#include <QImage>
#include <QPointF>
#include <QQuickItem>

#include <algorithm>
#include <cmath>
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

// The WCAG 2 contrast ratio of two opaque colours, from 1 to 21.
inline double contrastRatio(const QColor& a, const QColor& b)
{
    const auto channel = [](double value) { return value <= 0.04045 ? value / 12.92 : std::pow((value + 0.055) / 1.055, 2.4); };
    const auto luminance = [&](const QColor& c) {
        return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
    };
    const double la = luminance(a);
    const double lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

} // namespace quelmo::test
