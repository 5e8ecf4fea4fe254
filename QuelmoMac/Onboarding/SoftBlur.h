#pragma once

#include <QImage>

namespace quelmo {

// Blurs the alpha of a premultiplied ARGB image in place, close to a Gaussian blur of standard
// deviation `sigma` pixels, and leaves every pixel black with that alpha, ready to be tinted.
void blurAlpha(QImage& image, qreal sigma);

} // namespace quelmo
