#include "HexColor.h"

#include <gtest/gtest.h>

namespace {

struct HexCase {
    const char16_t* text;
    int red, green, blue;
};

class HexColorTest : public testing::TestWithParam<HexCase> {};

TEST_P(HexColorTest, ReadsTheTextAsTheColourOfItsDigits)
{
    const HexCase& c = GetParam();
    const QColor color = quelmo::colorFromHex(QStringView(c.text));
    EXPECT_EQ(color.red(), c.red);
    EXPECT_EQ(color.green(), c.green);
    EXPECT_EQ(color.blue(), c.blue);
    EXPECT_EQ(color.alpha(), 255);
}

INSTANTIATE_TEST_SUITE_P(Cases, HexColorTest, testing::Values(
    HexCase{u"#2B5E49", 43, 94, 73},
    HexCase{u"2B5E49", 43, 94, 73},
    HexCase{u" 2b5e49 ", 43, 94, 73},
    HexCase{u"\n#2B5E49;\t", 43, 94, 73},           // every non-alphanumeric character at the ends goes
    HexCase{u"#FFF", 0, 0, 0},                       // three characters
    HexCase{u"2B5E49FF", 0, 0, 0},                   // eight characters
    HexCase{u"", 0, 0, 0},
    HexCase{u"GGGGGG", 0, 0, 0},                     // no leading digit
    HexCase{u"12345G", 0x01, 0x23, 0x45},            // digits up to the first other character
    HexCase{u"0x1A2B", 0, 0x1A, 0x2B},               // six characters with the prefix
    HexCase{u"0X00FF", 0, 0, 0xFF},
    HexCase{u"2B 5E4", 0, 0, 0x2B},                  // a blank inside stays and stops the digits
    HexCase{u"FF0000\u0301", 255, 0, 0},             // a combining mark joins the last character
    HexCase{u"#\U0001F600FFFFF", 0, 0, 0},           // a leading emoji is trimmed too, leaving five characters
    HexCase{u"FFFFFe\U0001F600", 255, 255, 254}));  // a trailing emoji is trimmed

} // namespace
