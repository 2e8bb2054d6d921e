/*
 * Runs a table of small scenarios against a cancel token and compares how often each registered
 * action ran. Each row's lambda gets a fresh token, registers counting actions, perhaps cancels,
 * and returns the counters. The loop then checks those counts and the token's final state.
 */
#include "app/platform/cancel_token.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>

namespace velto {
namespace {

struct CancelCase {
    const char *name;
    // What happens to the token and the registrations; returns how often
    // each registered action ran, in registration order.
    std::function<std::vector<int>(std::shared_ptr<CancelToken>)> act;
    std::vector<int> runs;
    bool cancelled;
};

TEST(CancelTokenTest, RunsEachActionOnceWhileItIsRegistered)
{
    const CancelCase cases[] = {
        {"nothing cancelled", [](auto token) {
             std::vector<int> runs(1);
             // Declared after the counters, so it is destroyed before them and the action's
             // reference stays valid while registered.
             CancelRegistration r(token, [&runs] { ++runs[0]; });
             return runs;
         }, {0}, false},
        {"cancelled while registered", [](auto token) {
             std::vector<int> runs(2);
             CancelRegistration a(token, [&runs] { ++runs[0]; });
             CancelRegistration b(token, [&runs] { ++runs[1]; });
             token->cancel();
             return runs;
         }, {1, 1}, true},
        {"cancelled twice", [](auto token) {
             std::vector<int> runs(1);
             CancelRegistration a(token, [&runs] { ++runs[0]; });
             token->cancel();
             token->cancel();
             return runs;
         }, {1}, true},
        {"registration ended before the cancel", [](auto token) {
             auto runs = std::make_shared<std::vector<int>>(1);
             { CancelRegistration a(token, [runs] { ++(*runs)[0]; }); }
             token->cancel();
             return *runs;
         }, {0}, true},
        {"registered after the cancel runs at once", [](auto token) {
             std::vector<int> runs(1);
             token->cancel();
             CancelRegistration a(token, [&runs] { ++runs[0]; });
             return runs;
         }, {1}, true},
        {"an action that cancels again does not recurse", [](auto token) {
             std::vector<int> runs(1);
             // The action cancels its own token while running; the count must still end at 1.
             CancelRegistration a(token, [&runs, token] { ++runs[0]; token->cancel(); });
             token->cancel();
             return runs;
         }, {1}, true},
        {"no token: nothing to register with", [](auto) {
             std::vector<int> runs(1);
             // The row's own token is never touched, so it stays uncancelled.
             CancelRegistration a(nullptr, [&runs] { ++runs[0]; });
             return runs;
         }, {0}, false},
    };
    for (const auto &row : cases) {
        SCOPED_TRACE(row.name);
        // A token shared between rows would carry an earlier cancel into later ones.
        auto token = CancelToken::create();
        EXPECT_EQ(row.act(token), row.runs);
        EXPECT_EQ(token->isCancelled(), row.cancelled);
    }
}

} // namespace
} // namespace velto
