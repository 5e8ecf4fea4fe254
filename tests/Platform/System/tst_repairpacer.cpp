#include <RepairPacer.h>

#include <gtest/gtest.h>

#include <vector>

using namespace quelmo;
using namespace std::chrono_literals;
using Clock = RepairPacer::Clock;

namespace {

// Repairs made as soon as the pacer lets them, each undone at once by another program.
std::vector<std::chrono::milliseconds> repairTimes(RepairPacer& pacer, Clock::time_point start, int count)
{
    std::vector<std::chrono::milliseconds> times;
    Clock::time_point now = start;
    for (int i = 0; i < count; ++i) {
        now += pacer.wait(now);
        pacer.repaired(now);
        times.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(now - start));
    }
    return times;
}

} // namespace

// A program undoing every repair at once: three at once, then 0.5 s doubling up to 4 s.
TEST(RepairPacer, waitsLongerForEachRepairUndoneAtOnceUpToItsBound)
{
    RepairPacer pacer;
    const std::vector<std::chrono::milliseconds> expected{0ms, 0ms, 0ms, 500ms, 1500ms, 3500ms, 7500ms, 11500ms, 15500ms};
    EXPECT_EQ(repairTimes(pacer, Clock::time_point(), 9), expected);
}

// The wait counts from the last repair, not from when the next one came due; a calm spell, or a
// repair that held, starts a new series.
TEST(RepairPacer, aRepairAfterACalmSpellOrOneThatHeldGoesAtOnce)
{
    RepairPacer pacer;
    const Clock::time_point start;
    repairTimes(pacer, start, 5); // the last at 1.5 s; the next would wait 2 s
    EXPECT_EQ(pacer.wait(start + 2s), 1500ms);
    EXPECT_EQ(pacer.wait(start + 3500ms), 0ms);
    EXPECT_EQ(pacer.wait(start + 1500ms + 5s), 0ms);
    pacer.repaired(start + 1500ms + 5s);
    EXPECT_EQ(pacer.series(), 1);

    repairTimes(pacer, start + 40s, 4);
    EXPECT_GT(pacer.wait(start + 40s), 0ms);
    pacer.held();
    EXPECT_EQ(pacer.wait(start + 40s), 0ms);
    EXPECT_EQ(pacer.series(), 0);
}

// One note a minute at most, each saying how many repairs went unnoted since the one before.
TEST(RepairPacer, notesComeAtMostOnceAMinuteAndCountTheRest)
{
    RepairPacer pacer;
    const Clock::time_point start;
    const auto first = pacer.repaired(start);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->unnoted, 0);
    for (int i = 1; i <= 7; ++i)
        EXPECT_FALSE(pacer.repaired(start + i * 5s));
    const auto next = pacer.repaired(start + 61s);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->unnoted, 7);
    const auto later = pacer.repaired(start + 200s);
    ASSERT_TRUE(later);
    EXPECT_EQ(later->unnoted, 0);
}
