/*
 * Checks that overlapping calls to a SingleFlight share one run of the work, with its value or its
 * failure, and that a later call starts a new one. Each call passes a factory for load, which
 * numbers its starts, so a result tells which run it came from. Results and the start count live
 * in shared memory that the coroutines keep alive.
 */
#include "app/platform/single_flight.h"

#include "app/platform/precise_sleep.h"
#include "app/platform/velto_error.h"
#include "support/async_test.h"
#include "support/test_environment.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace velto {
namespace {

using namespace std::chrono_literals;

// One run of the shared work: counts starts, waits, then gives the start's
// number or fails.
QCoro::Task<int> load(std::shared_ptr<int> starts, bool fails)
{
    // Taken before the first suspension, so the number belongs to this run even if another starts
    // during the sleep.
    const int mine = ++*starts;
    co_await preciseSleep(30ms);
    if (fails)
        throw VeltoError(QStringLiteral("load failed"));
    co_return mine;
}

// Calls the flight and keeps what it gave (-1 for a failure) in memory of
// its own, never in the test's frame.
QCoro::Task<> call(SingleFlight<int> *flight, std::shared_ptr<int> starts, bool fails,
                   std::shared_ptr<std::vector<int>> results)
{
    try {
        // Built before the co_await: GCC 12 may destroy a by-copy closure
        // made inside one twice.
        auto start = [starts, fails] { return load(starts, fails); };
        // The flight gets a callable rather than a running task, so a caller that joins an
        // existing run causes no second load. The flight pointer is not used after this line,
        // which lets the owner go while the caller waits.
        QCoro::Task<int> shared = flight->run(start);
        const int got = co_await std::move(shared);
        results->push_back(got);
    } catch (const VeltoError &) {
        results->push_back(-1);
    }
}

struct FlightCase {
    const char *name;
    int concurrentCallers;
    bool fails;
    bool callAgainAfter;
    // One entry per caller in the order they finish, with the later call's entry last.
    std::vector<int> results;
    int starts;
};

TEST(SingleFlightTest, ConcurrentCallersShareOneRunAndTheNextCallStartsAfresh)
{
    testing::ensureApp();
    const FlightCase cases[] = {
        {"one caller", 1, false, false, {1}, 1},
        {"three callers share the run", 3, false, false, {1, 1, 1}, 1},
        {"a failure reaches every caller", 3, true, false, {-1, -1, -1}, 1},
        {"a call after the end starts a new run", 2, false, true, {1, 1, 2}, 2},
        {"a failed run is not kept", 1, true, true, {-1, -1}, 2},
    };
    for (const auto &row : cases) {
        SCOPED_TRACE(row.name);
        SingleFlight<int> flight;
        auto starts = std::make_shared<int>(0);
        auto results = std::make_shared<std::vector<int>>();
        for (int i = 0; i < row.concurrentCallers; ++i)
            call(&flight, starts, row.fails, results);
        // Already true without a turn of the event loop, because the calls run up to their first
        // suspension at once.
        EXPECT_TRUE(flight.running());
        ASSERT_TRUE(testing::waitUntil([&] { return int(results->size()) == row.concurrentCallers; }));
        // The run must be cleared by the time its callers have their results, or the next call
        // could join a finished one.
        EXPECT_FALSE(flight.running());
        if (row.callAgainAfter) {
            call(&flight, starts, row.fails, results);
            ASSERT_TRUE(testing::waitUntil([&] { return int(results->size()) == row.concurrentCallers + 1; }));
        }
        // With two callers and a later call, both callers get 1 and the later one gets 2, with two
        // starts. In the failing row two starts show that the second -1 came from a new run, not a
        // remembered failure.
        EXPECT_EQ(*results, row.results);
        EXPECT_EQ(*starts, row.starts);
    }
}

TEST(SingleFlightTest, WaitersStillGetTheValueWhenTheOwnerWentAway)
{
    testing::ensureApp();
    auto flight = std::make_unique<SingleFlight<int>>();
    auto starts = std::make_shared<int>(0);
    auto results = std::make_shared<std::vector<int>>();
    call(flight.get(), starts, false, results);
    // load is still in its 30 ms sleep here, so the flight is destroyed with a run under way and a
    // caller waiting on it.
    flight.reset();
    ASSERT_TRUE(testing::waitUntil([&] { return results->size() == 1; }));
    EXPECT_EQ(results->front(), 1);
}

} // namespace
} // namespace velto
