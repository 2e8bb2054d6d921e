/*
 * Checks that withTimeout gives a task's value or failure when it ends within the limit, and an
 * empty optional after cancelling the token when it doesn't. The work and the timeout share one
 * CancelToken, which is how reaching the limit cuts the work's sleep short. The void form reports
 * the same distinction as a bool.
 */
#include "app/platform/with_timeout.h"

#include "app/platform/precise_sleep.h"
#include "app/platform/velto_error.h"
#include "support/async_test.h"
#include "support/test_environment.h"

#include <QElapsedTimer>
#include <gtest/gtest.h>

#include <optional>

namespace velto {
namespace {

using namespace std::chrono_literals;
using testing::runTask;

// Work that takes `duration`, listening to `cancel`, then gives `value` or
// fails.
QCoro::Task<int> work(std::chrono::milliseconds duration, std::shared_ptr<CancelToken> cancel, bool fails,
                      std::shared_ptr<bool> sawCancel)
{
    // The sleep gives false when the token cut it short, so the flag is set only by a real
    // cancellation.
    const bool slept = co_await preciseSleep(duration, cancel);
    if (!slept) {
        *sawCancel = true;
        // Thrown after the caller has been given its empty result; the slow rows expect that it
        // doesn't surface there.
        throw VeltoError(QStringLiteral("cancelled"));
    }
    if (fails)
        throw VeltoError(QStringLiteral("broke"));
    co_return 7;
}

struct TimeoutCase {
    const char *name;
    std::chrono::milliseconds takes;
    std::chrono::milliseconds limit;
    bool fails;
    std::optional<int> value;
    // Separates the two ways to end without a value: a failure in time throws, a missed limit
    // doesn't.
    bool throws;
    bool workCancelled;
};

TEST(WithTimeoutTest, GivesTheValueInTimeAndCancelsTheWorkAtTheLimit)
{
    testing::ensureApp();
    const TimeoutCase cases[] = {
        {"ends in time", 10ms, 500ms, false, 7, false, false},
        {"ends at once", 0ms, 500ms, false, 7, false, false},
        {"fails in time: the failure reaches the caller", 10ms, 500ms, true, std::nullopt, true, false},
        {"too slow: nothing, and the work is cancelled", 2000ms, 60ms, false, std::nullopt, false, true},
        {"fails too late: nothing", 2000ms, 60ms, true, std::nullopt, false, true},
    };
    for (const auto &row : cases) {
        SCOPED_TRACE(row.name);
        auto cancel = CancelToken::create();
        auto sawCancel = std::make_shared<bool>(false);
        // Started before the work, so the bound covers the whole call. A slow row may take min(60,
        // 2000) + 400 = 460 ms, far below the 2000 ms it would need if the caller waited for the
        // work.
        QElapsedTimer clock;
        clock.start();
        std::optional<int> got;
        bool threw = false;
        try {
            // The same token goes to both the work and the timeout; with separate ones the limit
            // would pass without waking the sleep.
            got = runTask(withTimeout(work(row.takes, cancel, row.fails, sawCancel), row.limit, cancel));
        } catch (const VeltoError &) {
            threw = true;
        }
        EXPECT_EQ(got, row.value);
        EXPECT_EQ(threw, row.throws);
        // Work that ends or fails in time must leave the token untouched.
        EXPECT_EQ(cancel->isCancelled(), row.workCancelled);
        // A late task never holds the caller past its limit.
        EXPECT_LT(clock.elapsed(), std::min<qint64>(row.limit.count(), row.takes.count()) + 400);
        // The cancelled work has ended before the next row starts.
        ASSERT_TRUE(testing::waitUntil([&] { return !row.workCancelled || *sawCancel; }));
    }
}

TEST(WithTimeoutTest, AVoidTaskTellsWhetherItEndedInTime)
{
    testing::ensureApp();
    struct Row {
        const char *name;
        std::chrono::milliseconds takes;
        std::chrono::milliseconds limit;
        bool inTime;
    };
    const Row rows[] = {{"in time", 10ms, 500ms, true}, {"late", 2000ms, 60ms, false}};
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        auto cancel = CancelToken::create();
        // Ignores what the sleep returns, so a cancelled pause ends normally; the false for the
        // late row therefore comes from the limit, not from an exception.
        auto pause = [](std::chrono::milliseconds d, std::shared_ptr<CancelToken> c) -> QCoro::Task<> {
            co_await preciseSleep(d, c);
        };
        EXPECT_EQ(runTask(withTimeoutVoid(pause(row.takes, cancel), row.limit, cancel)), row.inTime);
        // A late pause may still be finishing when the result is in, so this waits before the next
        // row begins.
        ASSERT_TRUE(testing::waitForBackgroundWork());
    }
}

} // namespace
} // namespace velto
