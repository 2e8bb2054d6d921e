// The home screen's "on backup nodes" flag after every way the engine's group
// in use changes: a start on the backup nodes, the verifier moving the
// selector, a failover to the backup group, the way back to the chosen
// nodes, a reconnect, a reload, the user's stop and an engine that ends on
// its own. Each row runs the real connection logic against the fake engine,
// whose tunnel answers only through the groups the row names.

#include "app/connection/connect_flow.h"
#include "app/connection/failover_controller.h"
#include "app/connection/home_state.h"
#include "support/async_test.h"
#include "support/fake_home_services.h"
#include "support/gated_home_harness.h"
#include "support/test_environment.h"

#include <gtest/gtest.h>

using namespace velto;
using namespace velto::testing;

namespace {

const QString kPublic = QStringLiteral("outbound-public");
const QString kFallback = QStringLiteral("outbound-fallback");

// Which group of the engine carries traffic.
enum class Answers { Both, FallbackOnly };

std::function<bool(const QString &)> answering(Answers answers)
{
    if (answers == Answers::Both)
        return [](const QString &) { return true; };
    return [](const QString &selector) { return selector == kFallback; };
}

struct Row {
    const char *name;
    // The free pool the service hands out holds public nodes (besides the
    // backup node).
    bool publicNodes;
    // The tunnel's answers while connecting.
    Answers atConnect;
    // The tunnel's answers while the operation runs.
    Answers atOperation;
    // After the connect; none: the connect is the row's operation.
    HomeOperation operation;
    bool onFallbackAfterConnect;
    bool onFallbackAfter;
    ConnectionPhase phaseAfter;
};

NodeList freePool(bool publicNodes)
{
    NodeList nodes;
    if (publicNodes)
        nodes = {fakeNode("10.0.0.1", 8388, "JP"), fakeNode("10.0.0.2", 8388, "SG")};
    nodes.push_back(fakeNode("10.0.9.1", 8388, "HK", "manual", true));
    return nodes;
}

const Row kRows[] = {
    {"public nodes answer", true, Answers::Both, Answers::Both, {}, false, false, ConnectionPhase::Connected},
    {"verification moves to the backup group", true, Answers::FallbackOnly, Answers::FallbackOnly, {}, true, true,
     ConnectionPhase::Connected},
    {"start on the backup nodes alone", false, Answers::Both, Answers::Both, {}, true, true,
     ConnectionPhase::Connected},
    {"failover to the backup group", true, Answers::Both, Answers::FallbackOnly,
     [](HomeState &s) { return s.failover().failoverToNextNode(); }, false, true, ConnectionPhase::Connected},
    {"refresh back to the chosen nodes", true, Answers::FallbackOnly, Answers::Both,
     [](HomeState &s) { return s.failover().refreshNodePool(); }, true, false, ConnectionPhase::Connected},
    {"reconnect with fresh nodes", true, Answers::FallbackOnly, Answers::Both,
     [](HomeState &s) { return s.failover().reconnectWithFreshNodes(); }, true, false, ConnectionPhase::Connected},
    {"idle reload of a fresh public pool", true, Answers::FallbackOnly, Answers::Both,
     [](HomeState &s) {
         NodePool fresh = {{"JP", {fakeNode("10.3.0.1", 8388, "JP")}}};
         return s.failover().idleReloadPublicPool(fresh);
     },
     true, false, ConnectionPhase::Connected},
    {"the user's disconnect", true, Answers::FallbackOnly, Answers::FallbackOnly,
     [](HomeState &s) { return s.connectFlow().toggleConnection(); }, true, false, ConnectionPhase::Idle},
};

class FallbackFlag : public ::testing::TestWithParam<int> {
protected:
    void SetUp() override { ensureApp(); }
};

TEST_P(FallbackFlag, FollowsTheGroupInUse)
{
    const Row &row = kRows[GetParam()];
    GatedHomeHarness h;
    HomeState &s = *h.state;
    s.exitMode = exit_mode::kFreeOnly;
    s.selectedRegions = {QStringLiteral("JP")};
    h.world.regionNodes[QStringLiteral("AUTO")] = freePool(row.publicNodes);
    h.world.reachable = answering(row.atConnect);

    runTask(s.connectFlow().toggleConnection());
    h.drain();
    ASSERT_EQ(s.phase(), ConnectionPhase::Connected) << h.world.calls.join(' ').toStdString();
    EXPECT_EQ(s.onFallback, row.onFallbackAfterConnect);
    if (row.operation) {
        h.world.reachable = answering(row.atOperation);
        runTask(row.operation(s));
        h.drain();
    }
    SCOPED_TRACE(h.world.calls.join(' ').toStdString());
    EXPECT_EQ(s.phase(), row.phaseAfter);
    EXPECT_EQ(s.onFallback, row.onFallbackAfter);
    if (s.phase() == ConnectionPhase::Connected) {
        // The flag names the group the engine's selector runs through.
        EXPECT_TRUE(h.world.engineRunning);
        if (s.engineSession.fallbackSplit) {
            EXPECT_EQ(h.world.selector, row.onFallbackAfter ? kFallback : kPublic);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Ways, FallbackFlag, ::testing::Range(0, int(std::size(kRows))),
                         [](const ::testing::TestParamInfo<int> &info) {
                             return velto::testing::testNameOf(kRows[info.param].name);
                         });

// An engine that ends on its own while the traffic runs over the backup
// group ends the connection, and the flag with it.
TEST(FallbackFlagEngineExit, ClearedWithTheConnection)
{
    ensureApp();
    GatedHomeHarness h;
    HomeState &s = *h.state;
    s.exitMode = exit_mode::kFreeOnly;
    s.selectedRegions = {QStringLiteral("JP")};
    h.world.regionNodes[QStringLiteral("AUTO")] = freePool(true);
    h.world.reachable = answering(Answers::FallbackOnly);
    runTask(s.connectFlow().toggleConnection());
    h.drain();
    ASSERT_TRUE(s.onFallback);
    h.world.exitEngine();
    h.drain();
    EXPECT_EQ(s.phase(), ConnectionPhase::Idle);
    EXPECT_FALSE(s.onFallback);
}

} // namespace
