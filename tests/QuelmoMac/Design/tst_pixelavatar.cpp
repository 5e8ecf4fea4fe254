#include "PixelAvatar.h"

#include <QImage>
#include <QPainter>

#include <gtest/gtest.h>

using namespace quelmo;

namespace {

TEST(PixelAvatar, RawTextsRoundTripExactlyInTheirOrder)
{
    const QStringList expected{"cat", "bunny", "bear", "fox", "frog", "penguin", "owl", "panda", "puppy", "hamster"};
    QStringList raws;
    for (PixelAvatar avatar : allPixelAvatars()) {
        raws << rawValue(avatar);
        EXPECT_EQ(pixelAvatarFromRaw(rawValue(avatar)), avatar);
    }
    EXPECT_EQ(raws, expected);
    for (const char16_t* other : {u"Owl", u"OWL", u" owl", u"owl ", u"", u"dog"})
        EXPECT_FALSE(pixelAvatarFromRaw(other).has_value()) << QString::fromUtf16(other).toStdString();
}

TEST(PixelAvatar, EveryGridHoldsPaletteIndicesAndAnEmptyBottomRow)
{
    for (PixelAvatar avatar : allPixelAvatars()) {
        for (int row = 0; row < kPixelAvatarRows; ++row) {
            for (int column = 0; column < kPixelAvatarColumns; ++column) {
                const int index = pixelAvatarCell(avatar, row, column);
                EXPECT_GE(index, 0);
                EXPECT_LE(index, 4);
                if (row == kPixelAvatarRows - 1) {
                    EXPECT_EQ(index, 0);
                }
            }
        }
    }
}

TEST(PixelAvatar, PalettesAreTheFacesOwnColoursThenWhiteAndPink)
{
    struct Case { PixelAvatar avatar; const char* color1; const char* color2; };
    for (const Case& c : {Case{PixelAvatar::cat, "#6b5030", "#ffb85c"}, Case{PixelAvatar::owl, "#4a3728", "#c49a6c"},
                          Case{PixelAvatar::hamster, "#8b6b4d", "#f5d5a8"}}) {
        EXPECT_EQ(pixelAvatarColor(c.avatar, 1).name(), c.color1);
        EXPECT_EQ(pixelAvatarColor(c.avatar, 2).name(), c.color2);
        EXPECT_EQ(pixelAvatarColor(c.avatar, 3).name(), "#ffffff");
        EXPECT_EQ(pixelAvatarColor(c.avatar, 4).name(), "#f2a4a7");
        EXPECT_EQ(pixelAvatarColor(c.avatar, 0).alpha(), 0);
    }
    // A few cells read straight from the grids.
    EXPECT_EQ(pixelAvatarCell(PixelAvatar::owl, 0, 0), 1);
    EXPECT_EQ(pixelAvatarCell(PixelAvatar::owl, 0, 2), 0);
    EXPECT_EQ(pixelAvatarCell(PixelAvatar::hamster, 6, 1), 4);
    EXPECT_EQ(pixelAvatarCell(PixelAvatar::penguin, 2, 4), 3);
}

TEST(PixelAvatar, ArtFillsTheMiddleSeventyPercentFourPercentBelowCentre)
{
    QImage image(120, 120, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    {
        QPainter painter(&image);
        paintPixelAvatar(painter, image.size(), PixelAvatar::owl);
    }
    // Art 84 wide from x 18, cells 7 across; from y 18 + 4.8 = 22.8 down, cells 7 high.
    EXPECT_EQ(image.pixelColor(21, 26).name(), "#4a3728");            // row 0, column 0: outline
    EXPECT_EQ(image.pixelColor(21 + 14, 26).alpha(), 0);              // row 0, column 2: empty
    EXPECT_EQ(image.pixelColor(21 + 28, 26 + 14).name(), "#c49a6c");  // row 2, column 4: fur
    for (int y = 0; y < 120; ++y) {
        EXPECT_EQ(image.pixelColor(16, y).alpha(), 0) << y;            // left margin
        EXPECT_EQ(image.pixelColor(103, y).alpha(), 0) << y;           // right margin
    }
    EXPECT_EQ(image.pixelColor(60, 20).alpha(), 0);                   // above the art
}

} // namespace
