/*
 * Checks when a RunGuard taken from a RunCounter stops being current. Another take leaves it
 * current, while advancing the counter or destroying it makes it stale.
 */
#include "app/platform/run_guard.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace velto {
namespace {

struct GuardCase {
    const char *name;
    // Gets the owning pointer by reference so that a row can destroy the counter, not just call
    // it.
    std::function<void(std::unique_ptr<RunCounter> &)> afterTake;
    bool current;
};

TEST(RunGuardTest, StaysCurrentUntilTheCounterMovesOnOrGoes)
{
    const GuardCase cases[] = {
        {"nothing happened", [](auto &) {}, true},
        {"another run joined", [](auto &c) { (void)c->take(); }, true},
        {"the counter advanced", [](auto &c) { c->advance(); }, false},
        {"the owner is gone", [](auto &c) { c.reset(); }, false},
    };
    for (const auto &row : cases) {
        SCOPED_TRACE(row.name);
        auto counter = std::make_unique<RunCounter>();
        const RunGuard guard = counter->take();
        row.afterTake(counter);
        // In the last row the counter is already destroyed here, so a guard must be able to answer
        // without it.
        EXPECT_EQ(guard.isCurrent(), row.current);
        EXPECT_EQ(guard.isStale(), !row.current);
    }
}

TEST(RunGuardTest, AdvanceHandsBackACurrentGuardAndAnUnownedOneNeverGoesStale)
{
    RunCounter counter;
    const RunGuard older = counter.take();
    // One call does two things: it retires the older guard and returns one for the new generation.
    const RunGuard newer = counter.advance();
    EXPECT_FALSE(older.isCurrent());
    EXPECT_TRUE(newer.isCurrent());
    EXPECT_EQ(newer.generation(), counter.value());
    EXPECT_TRUE(RunGuard().isCurrent());
}

} // namespace
} // namespace velto
