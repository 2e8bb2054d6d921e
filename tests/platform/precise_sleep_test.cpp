/*
 * Measures preciseSleep() against a clock, checking both its result and the time it takes, with
 * and without a cancel. Each row gives a pause, when to cancel it and a window for the elapsed
 * time. The loop arranges the cancel first, then starts the clock and runs the sleep to its end.
 */
#include "app/platform/precise_sleep.h"

#include "support/async_test.h"
#include "support/test_environment.h"

#include <QElapsedTimer>
#include <QTimer>
#include <gtest/gtest.h>

namespace velto {
namespace {

using namespace std::chrono_literals;
using testing::runTask;

struct SleepCase {
    const char *name;
    std::chrono::milliseconds duration;
    // -1: never cancelled; 0: cancelled before the sleep; else after this long.
    int cancelAfterMs;
    // Expected result: true after a full pause, false when the cancel ended it.
    bool slept;
    // The window includes atLeastMs but not belowMs: for the 40 ms row, 40 passes and 400 fails.
    qint64 atLeastMs;
    qint64 belowMs;
};

TEST(PreciseSleepTest, NeverEndsEarlyAndEndsSoonAfterACancel)
{
    testing::ensureApp();
    const SleepCase cases[] = {
        {"no pause", 0ms, -1, true, 0, 200},
        {"a short pause", 40ms, -1, true, 40, 400},
        // Above two seconds Qt's coarse timers may fire 5% (105 ms) early.
        {"a pause past the coarse-timer threshold", 2100ms, -1, true, 2100, 2600},
        {"cancelled before it began", 2000ms, 0, false, 0, 200},
        {"cancelled on the way", 2000ms, 50, false, 50, 400},
    };
    for (const auto &row : cases) {
        SCOPED_TRACE(row.name);
        auto cancel = CancelToken::create();
        if (row.cancelAfterMs == 0)
            cancel->cancel();
        else if (row.cancelAfterMs > 0)
            QTimer::singleShot(row.cancelAfterMs, [cancel] { cancel->cancel(); });
        QElapsedTimer clock;
        clock.start();
        EXPECT_EQ(runTask(preciseSleep(row.duration, cancel)), row.slept);
        EXPECT_GE(clock.elapsed(), row.atLeastMs);
        EXPECT_LT(clock.elapsed(), row.belowMs);
    }
}

} // namespace
} // namespace velto
