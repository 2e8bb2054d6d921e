/*
 * Checks that a coroutine awaiting nextTurn() hands control back to its caller and continues only
 * from the event loop, behind work queued earlier. The steps append to a shared log, so its order
 * is the order of execution. Both tests start the coroutine without awaiting it, act as the
 * caller, then wait for the expected number of entries before comparing them.
 */
#include "app/platform/next_turn.h"

#include "support/async_test.h"
#include "support/test_environment.h"

#include <QTimer>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>

namespace velto {
namespace {

// Records "resumed" when the coroutine continues after nextTurn().
QCoro::Task<> stepAfterTurn(std::shared_ptr<std::vector<QString>> log)
{
    log->push_back(QStringLiteral("before"));
    co_await nextTurn();
    log->push_back(QStringLiteral("resumed"));
}

struct TurnCase {
    const char *name;
    // Runs around the coroutine's start: may queue events first.
    std::function<void(std::shared_ptr<std::vector<QString>>)> queueBefore;
    std::vector<QString> order;
};

TEST(NextTurnTest, ContinuesAfterTheCallerAndAfterEventsAlreadyQueued)
{
    testing::ensureApp();
    const TurnCase cases[] = {
        {"nothing queued", [](auto) {}, {"before", "caller", "resumed"}},
        {"an event queued first is delivered first",
         [](auto log) { QTimer::singleShot(0, [log] { log->push_back(QStringLiteral("queued")); }); },
         {"before", "caller", "queued", "resumed"}},
    };
    for (const auto &row : cases) {
        SCOPED_TRACE(row.name);
        auto log = std::make_shared<std::vector<QString>>();
        // Must come before the coroutine starts: the second row expects its timer to fire ahead of
        // the resumption.
        row.queueBefore(log);
        stepAfterTurn(log);
        log->push_back(QStringLiteral("caller"));
        ASSERT_TRUE(testing::waitUntil([&] { return log->size() == row.order.size(); }));
        EXPECT_EQ(*log, row.order);
    }
}

TEST(NextTurnTest, WithAContextItResumesBehindTheEventsQueuedForIt)
{
    testing::ensureApp();
    QObject context;
    auto log = std::make_shared<std::vector<QString>>();
    QMetaObject::invokeMethod(&context, [log] { log->push_back(QStringLiteral("for the context")); },
                              Qt::QueuedConnection);
    // Pointer and log are parameters, not captures, because a coroutine's frame keeps its own
    // copies of parameters.
    auto step = [](QObject *c, std::shared_ptr<std::vector<QString>> l) -> QCoro::Task<> {
        co_await nextTurn(c);
        l->push_back(QStringLiteral("resumed"));
    };
    step(&context, log);
    // Neither the queued call nor the rest of the coroutine may run before the event loop does.
    EXPECT_TRUE(log->empty());
    ASSERT_TRUE(testing::waitUntil([&] { return log->size() == 2; }));
    EXPECT_EQ(*log, (std::vector<QString>{QStringLiteral("for the context"), QStringLiteral("resumed")}));
}

} // namespace
} // namespace velto
