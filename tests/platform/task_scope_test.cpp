/*
 * Checks how a TaskScope tracks the coroutines started in it and tells them that they are no
 * longer wanted. Closing or destroying the scope cancels its token and makes its guards stale, but
 * the tasks still run to their end and find this out by asking their guard. A closed scope can be
 * used again, with new guards and a new token.
 */
#include "app/platform/task_scope.h"

#include "app/platform/next_turn.h"
#include "app/platform/velto_error.h"
#include "support/async_test.h"
#include "support/test_environment.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace velto {
namespace {

using namespace std::chrono_literals;

// Waits a turn, then records whether its scope still wanted it.
QCoro::Task<> oneTurn(ScopeGuard guard, std::shared_ptr<int> resumedCurrent, std::shared_ptr<int> resumedStale)
{
    // The suspension lets the test close or destroy the scope before the guard is asked.
    co_await nextTurn();
    if (guard.isCurrent())
        ++*resumedCurrent;
    else
        ++*resumedStale;
}

struct ScopeCase {
    const char *name;
    std::function<void(std::unique_ptr<TaskScope> &)> afterStart;
    bool current;
    bool cancelled;
};

TEST(TaskScopeTest, WorkStartedInAScopeEndsStaleOnceTheScopeClosesOrGoes)
{
    testing::ensureApp();
    const ScopeCase cases[] = {
        {"the scope stays open", [](auto &) {}, true, false},
        {"the scope closed", [](auto &s) { s->close(); }, false, true},
        {"the owner is gone", [](auto &s) { s.reset(); }, false, true},
    };
    for (const auto &row : cases) {
        SCOPED_TRACE(row.name);
        auto scope = std::make_unique<TaskScope>();
        // Taken before the row acts, since the scope may be gone when the token is checked;
        // holding it keeps it valid.
        const auto token = scope->cancelToken();
        auto current = std::make_shared<int>(0);
        auto stale = std::make_shared<int>(0);
        scope->start(oneTurn(scope->guard(), current, stale), "TEST");
        EXPECT_EQ(scope->running(), 1);
        row.afterStart(scope);
        // Exactly one of the counters rises, whichever way the guard answers, so this waits for
        // the task's end even when the scope is gone.
        ASSERT_TRUE(testing::waitUntil([&] { return *current + *stale == 1; }));
        EXPECT_EQ(*current, row.current ? 1 : 0);
        EXPECT_EQ(token->isCancelled(), row.cancelled);
        // The row that destroys the owner leaves a null pointer here.
        if (scope) {
            EXPECT_EQ(scope->running(), 0);
        }
    }
}

TEST(TaskScopeTest, WorkAfterACloseBelongsToTheNextRoundWithAFreshToken)
{
    testing::ensureApp();
    TaskScope scope;
    const ScopeGuard before = scope.guard();
    const auto oldToken = scope.cancelToken();
    scope.close();
    const ScopeGuard after = scope.guard();
    EXPECT_TRUE(before.isStale());
    EXPECT_TRUE(after.isCurrent());
    EXPECT_TRUE(oldToken->isCancelled());
    // Asking again after the close gives the new round's token; the old one stays cancelled.
    EXPECT_FALSE(scope.cancelToken()->isCancelled());
    EXPECT_TRUE(ScopeGuard().isCurrent());
}

QCoro::Task<> failsAfterATurn()
{
    // Puts the throw after start has returned, so the failure arises while the scope is tracking
    // the task.
    co_await nextTurn();
    throw VeltoError(QStringLiteral("boom"));
}

TEST(TaskScopeTest, AFailureIsLoggedAndTheWaitSeesEveryTaskEnd)
{
    testing::ensureApp();
    TaskScope scope;
    scope.start(failsAfterATurn(), "TEST");
    scope.start(failsAfterATurn(), "TEST");
    EXPECT_EQ(scope.running(), 2);
    // True means that all tasks ended within the limit, not that they succeeded: both throw, yet
    // neither exception reaches the test and neither task stays counted.
    EXPECT_TRUE(scope.waitForRunning(3s));
    EXPECT_EQ(scope.running(), 0);
}

} // namespace
} // namespace velto
