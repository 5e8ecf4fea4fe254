#include "FlowLayout.h"

#include <gtest/gtest.h>

using namespace quelmo;

namespace {

constexpr qreal kOpen = std::numeric_limits<qreal>::infinity();

struct FlowCase {
    const char* name;
    std::vector<QSizeF> sizes;
    qreal width;
    std::vector<QPointF> positions;
    QSizeF size;
};

class FlowArrangementTest : public testing::TestWithParam<FlowCase> {};

TEST_P(FlowArrangementTest, PlacesRowsAndMeasuresThem)
{
    const FlowCase& c = GetParam();
    const FlowArrangement arrangement = arrangeFlow(c.sizes, c.width, 4);
    EXPECT_EQ(arrangement.positions, c.positions);
    EXPECT_EQ(arrangement.size, c.size);
}

INSTANTIATE_TEST_SUITE_P(Cases, FlowArrangementTest, testing::Values(
    FlowCase{"empty", {}, 100, {}, {0, 0}},
    FlowCase{"open_width_one_row", {{10, 5}, {20, 8}, {30, 6}}, kOpen, {{0, 0}, {14, 0}, {38, 0}}, {68, 8}},
    FlowCase{"wraps_before_passing_width", {{40, 10}, {40, 20}, {40, 10}}, 90, {{0, 0}, {44, 0}, {0, 24}}, {84, 34}},
    FlowCase{"exact_fit_stays", {{40, 10}, {40, 10}}, 84, {{0, 0}, {44, 0}}, {84, 10}},
    FlowCase{"wide_first_child_overflows", {{150, 10}, {10, 10}}, 100, {{0, 0}, {0, 14}}, {150, 24}},
    FlowCase{"zero_width_row_each", {{10, 5}, {10, 7}, {10, 5}}, 0, {{0, 0}, {0, 9}, {0, 20}}, {10, 25}},
    FlowCase{"uneven_heights_share_top", {{10, 30}, {10, 5}, {50, 5}}, 30, {{0, 0}, {14, 0}, {0, 34}}, {50, 39}}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
