#include "app/control_plane/tap_counter.h"
#include "app/platform/clock.h"

#include <gtest/gtest.h>
#include <vector>

using namespace velto;

namespace {

constexpr qint64 kStartMs = 1'700'000'000'000;

struct TapCase {
    const char *name;
    std::vector<qint64> tapsMs;          // offsets from the start
    std::vector<int> countsAfter;        // badgeTapCount after each tap
    std::vector<int> opensAt;            // indexes of the taps that open the dialog
};

class TapCounterTest : public ::testing::TestWithParam<TapCase> {
protected:
    void TearDown() override { Clock::resetForTesting(); }
};

TEST_P(TapCounterTest, CountsQuickTapsFromThePreviousTap)
{
    const TapCase &c = GetParam();
    ASSERT_EQ(c.tapsMs.size(), c.countsAfter.size());
    TapCounter counter;
    std::vector<int> opened;
    for (size_t i = 0; i < c.tapsMs.size(); ++i) {
        Clock::setForTesting(kStartMs + c.tapsMs[i]);
        if (counter.onVersionBadgeTap())
            opened.push_back(int(i));
        EXPECT_EQ(counter.badgeTapCount(), c.countsAfter[i]) << "after tap " << i;
        EXPECT_EQ(counter.lastBadgeTapAtMs(), kStartMs + c.tapsMs[i]);
    }
    EXPECT_EQ(opened, c.opensAt);
}

INSTANTIATE_TEST_SUITE_P(
    Table, TapCounterTest,
    ::testing::Values(
        // Seven taps a second apart: six seconds from first to last, yet every
        // gap is short, so the seventh opens.
        TapCase{"one_per_second", {0, 1000, 2000, 3000, 4000, 5000, 6000}, {1, 2, 3, 4, 5, 6, 0}, {6}},
        // A gap of exactly five seconds starts a new run at that tap.
        TapCase{"gap_of_exactly_five_seconds",
                {0, 1000, 2000, 3000, 8000, 9000, 10000, 11000, 12000, 13000, 14000},
                {1, 2, 3, 4, 1, 2, 3, 4, 5, 6, 0},
                {10}},
        // Whole seconds, truncated: 4.999 s still continues the run.
        TapCase{"gaps_just_under_five_seconds",
                {0, 4999, 9998, 14997, 19996, 24995, 29994},
                {1, 2, 3, 4, 5, 6, 0},
                {6}},
        // After opening, the count is 0 and seven more quick taps are needed.
        TapCase{"opens_again_after_seven_more",
                {0, 100, 200, 300, 400, 500, 600, 700, 800, 900, 1000, 1100, 1200, 1300},
                {1, 2, 3, 4, 5, 6, 0, 1, 2, 3, 4, 5, 6, 0},
                {6, 13}},
        // The tap after an opening, even a late one, starts at 1.
        TapCase{"late_tap_after_opening", {0, 1, 2, 3, 4, 5, 6, 60000}, {1, 2, 3, 4, 5, 6, 0, 1}, {6}},
        // Six quick taps, a pause, six more: never seven in one run.
        TapCase{"two_short_runs",
                {0, 1000, 2000, 3000, 4000, 5000, 10000, 11000, 12000, 13000, 14000, 15000},
                {1, 2, 3, 4, 5, 6, 1, 2, 3, 4, 5, 6},
                {}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(TapCounter, StartsEmpty)
{
    TapCounter counter;
    EXPECT_EQ(counter.badgeTapCount(), 0);
    EXPECT_FALSE(counter.lastBadgeTapAtMs().has_value());
}

} // namespace
