/*
 * Pins the clock to a fixed time, steps it by hand, then returns it to system time.
 */
#include "app/platform/clock.h"

#include <QDateTime>
#include <gtest/gtest.h>

using namespace velto;

TEST(Clock, MovesOnlyWhenTestsSaySo)
{
    Clock::setForTesting(1'700'000'000'000);
    EXPECT_EQ(Clock::nowMs(), 1'700'000'000'000);
    Clock::advanceForTesting(10 * 60 * 1000);
    EXPECT_EQ(Clock::nowMs(), 1'700'000'600'000);
    EXPECT_EQ(Clock::nowUtc().toMSecsSinceEpoch(), 1'700'000'600'000);
    Clock::resetForTesting();
    // Two separate readings may differ slightly, hence the tolerance.
    EXPECT_LE(std::abs(Clock::nowMs() - QDateTime::currentMSecsSinceEpoch()), 1000);
}
