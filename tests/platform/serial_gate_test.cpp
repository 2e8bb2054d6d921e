/*
 * Runs small coroutines through a SerialGate and records in a shared Log who got in, in what order
 * and how many at once. A piece awaits enter, works while it holds the Pass, and lets the next one
 * in when the Pass is released or destroyed. The cases cover plain queueing, a gate destroyed with
 * waiters, and an early release.
 */
#include "app/platform/serial_gate.h"

#include "app/platform/precise_sleep.h"
#include "support/async_test.h"
#include "support/test_environment.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace velto {
namespace {

using namespace std::chrono_literals;

// What the pieces of work saw: the order they ran in, and how many held the
// gate at once at most.
struct Log {
    std::vector<int> order;
    std::vector<int> refused;
    int holding = 0;
    int mostAtOnce = 0;
    int ended = 0;
};

QCoro::Task<> piece(SerialGate *gate, int id, std::chrono::milliseconds takes, std::shared_ptr<Log> log)
{
    SerialGate::Pass pass = co_await gate->enter();
    // An empty pass means the gate went away while this piece waited; it counts as ended, so tests
    // can wait for all pieces alike.
    if (!pass) {
        log->refused.push_back(id);
        ++log->ended;
        co_return;
    }
    log->order.push_back(id);
    // The increment comes before the comparison, so two pieces inside together would record 2.
    log->mostAtOnce = std::max(log->mostAtOnce, ++log->holding);
    co_await preciseSleep(takes);
    --log->holding;
    ++log->ended;
}

struct GateCase {
    const char *name;
    std::vector<std::chrono::milliseconds> takes;
    std::vector<int> order;
};

TEST(SerialGateTest, RunsWorkOneAtATimeInTheOrderItCame)
{
    testing::ensureApp();
    const GateCase cases[] = {
        {"one piece", {10ms}, {0}},
        {"three of equal length", {20ms, 20ms, 20ms}, {0, 1, 2}},
        {"a short one behind a long one waits its turn", {60ms, 0ms, 10ms}, {0, 1, 2}},
        {"work that ends at once still hands on in order", {0ms, 0ms, 0ms, 0ms}, {0, 1, 2, 3}},
    };
    for (const auto &row : cases) {
        SCOPED_TRACE(row.name);
        SerialGate gate;
        auto log = std::make_shared<Log>();
        // The returned tasks are dropped on purpose: a QCoro task starts at the call and runs on
        // without its handle, so pieces reach the gate in the order of i.
        for (int i = 0; i < int(row.takes.size()); ++i)
            piece(&gate, i, row.takes[size_t(i)], log);
        ASSERT_TRUE(testing::waitUntil([&] { return log->ended == int(row.takes.size()); }));
        EXPECT_EQ(log->order, row.order);
        EXPECT_EQ(log->mostAtOnce, 1);
        // A piece counts itself as ended just before its pass is destroyed, but nothing suspends
        // in between, so the wait can't observe the gate still held by the last piece.
        EXPECT_FALSE(gate.busy());
        EXPECT_EQ(gate.waiting(), 0);
    }
}

TEST(SerialGateTest, WaitersOfAGateThatGoesAreTurnedAwayOnALaterTurn)
{
    testing::ensureApp();
    auto gate = std::make_unique<SerialGate>();
    auto log = std::make_shared<Log>();
    piece(gate.get(), 0, 50ms, log);
    piece(gate.get(), 1, 0ms, log);
    piece(gate.get(), 2, 0ms, log);
    // Piece 0 entered at once and is in its sleep, so only 1 and 2 are queued.
    EXPECT_EQ(gate->waiting(), 2);
    gate.reset();
    // Turned away later, never inside the owner's destructor.
    EXPECT_TRUE(log->refused.empty());
    // Piece 0 also ends, which means its pass outlives the gate it came from.
    ASSERT_TRUE(testing::waitUntil([&] { return log->ended == 3; }));
    EXPECT_EQ(log->order, std::vector<int>{0});
    EXPECT_EQ(log->refused, (std::vector<int>{1, 2}));
}

TEST(SerialGateTest, AReleasedPassLetsTheNextInBeforeItsScopeEnds)
{
    testing::ensureApp();
    SerialGate gate;
    auto log = std::make_shared<Log>();
    // Gate and log are parameters, not captures: parameters are copied into the coroutine frame,
    // while captures would stay in the closure.
    auto first = [](SerialGate *g, std::shared_ptr<Log> l) -> QCoro::Task<> {
        SerialGate::Pass pass = co_await g->enter();
        l->order.push_back(0);
        pass.release();
        // Keeps the scope open for 80 ms after the release. Piece 1 needs no time, so it should
        // add its id meanwhile, making the size 2 and the next entry 10; otherwise -10 is
        // recorded.
        co_await preciseSleep(80ms);
        // The next one ran meanwhile.
        l->order.push_back(l->order.size() == 2 ? 10 : -10);
        ++l->ended;
    };
    first(&gate, log);
    piece(&gate, 1, 0ms, log);
    ASSERT_TRUE(testing::waitUntil([&] { return log->ended == 2; }));
    EXPECT_EQ(log->order, (std::vector<int>{0, 1, 10}));
}

} // namespace
} // namespace velto
