#include "SoftBlur.h"

#include <cmath>
#include <vector>

namespace quelmo {
namespace {

// One pass of a box blur of `radius` pixels along rows or along columns.
void boxBlurAlpha(QImage& image, int radius, bool rows)
{
    const int outer = rows ? image.height() : image.width();
    const int inner = rows ? image.width() : image.height();
    const int window = 2 * radius + 1;
    std::vector<int> line(inner);
    for (int o = 0; o < outer; ++o) {
        auto at = [&](int i) -> QRgb& {
            return reinterpret_cast<QRgb*>(image.scanLine(rows ? o : i))[rows ? i : o];
        };
        for (int i = 0; i < inner; ++i)
            line[i] = qAlpha(at(i));
        int sum = 0;
        for (int i = -radius; i <= radius; ++i)
            sum += (i >= 0 && i < inner) ? line[i] : 0;
        for (int i = 0; i < inner; ++i) {
            at(i) = qRgba(0, 0, 0, sum / window);
            const int leaving = i - radius;
            const int entering = i + radius + 1;
            sum += (entering < inner ? line[entering] : 0) - (leaving >= 0 ? line[leaving] : 0);
        }
    }
}

} // namespace

void blurAlpha(QImage& image, qreal sigma)
{
    if (image.format() != QImage::Format_ARGB32_Premultiplied)
        image = image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    // Three box passes of width w give a Gaussian of variance 3(w² - 1)/12.
    const int radius = std::max(1, int(std::lround((std::sqrt(4 * sigma * sigma + 1) - 1) / 2)));
    for (int pass = 0; pass < 3; ++pass) {
        boxBlurAlpha(image, radius, true);
        boxBlurAlpha(image, radius, false);
    }
}

} // namespace quelmo
