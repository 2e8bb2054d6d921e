// The user's disconnect wins at every wait of every connection operation.
//
// Each row is one operation against the fake world, in which every call the
// logic awaits passes a numbered gate. A first pass counts the gates the
// operation reaches. Then, for every gate k, a fresh run is held at gate k
// and the user presses the button: it must end in the idle state (first
// column), or, when the user presses connect again at once, in one clean
// connection (second column), whatever the held call does once it resumes.

#include "app/connection/connect_flow.h"
#include "app/connection/failover_controller.h"
#include "app/connection/home_state.h"
#include "app/connection/probe_result.h"
#include "app/core/text_table.h"
#include "support/async_test.h"
#include "support/connection_fixture.h"
#include "support/fake_home_services.h"
#include "support/gated_home_harness.h"
#include "support/test_environment.h"

#include <gtest/gtest.h>

using namespace velto;
using namespace velto::testing;

namespace {

struct Row {
    const char *name;
    // Settings and answers before anything runs.
    HomeArrange arrange;
    // The operation runs on a connection made first.
    bool connectFirst = false;
    // Answers changed between that connection and the operation.
    HomeArrange beforeOperation;
    HomeOperation operation;
};

NodeList freeNodes()
{
    return {fakeNode("10.0.0.1", 8388, "JP"), fakeNode("10.0.0.2", 8388, "SG")};
}

NodeList backupNodes()
{
    return {fakeNode("10.0.9.1", 8388, "HK", "manual", true)};
}

void freeOnly(FakeHomeWorld &world, HomeState &state)
{
    state.exitMode = exit_mode::kFreeOnly;
    NodeList all = freeNodes();
    for (const auto &n : backupNodes())
        all.push_back(n);
    world.regionNodes[QStringLiteral("AUTO")] = all;
}

QCoro::Task<> toggle(HomeState &state)
{
    co_await state.connectFlow().toggleConnection();
}

// Only the public group fails: verification and failover move to backups.
void publicGroupFails(FakeHomeWorld &world, HomeState &)
{
    world.reachable = [](const QString &selector) { return selector != QLatin1String("outbound-public"); };
}

const Row kRows[] = {
    {"connect, free pool", freeOnly, false, {}, toggle},
    {"connect, regions",
     [](FakeHomeWorld &world, HomeState &state) {
         state.exitMode = exit_mode::kAuto;
         state.selectedRegions = {QStringLiteral("JP"), QStringLiteral("US")};
         world.regionNodes[QStringLiteral("JP")] = {fakeNode("10.1.0.1", 443, "JP", "community_shared")};
         world.regionNodes[QStringLiteral("US")] = {fakeNode("10.1.0.2", 443, "US", "community_shared")};
     },
     false, {}, toggle},
    {"connect, custom pool",
     [](FakeHomeWorld &world, HomeState &) {
         world.useCustomPool = true;
         world.customPool = {fakeNode("10.2.0.1", 443, "DE", "manual")};
     },
     false, {}, toggle},
    {"connect, backup activation",
     [](FakeHomeWorld &world, HomeState &state) {
         state.exitMode = exit_mode::kFreeOnly;
         world.regionNodes[QStringLiteral("AUTO")] = backupNodes();
     },
     false, {}, toggle},
    {"verification switching to the backup group",
     [](FakeHomeWorld &world, HomeState &state) {
         freeOnly(world, state);
         publicGroupFails(world, state);
     },
     false, {}, toggle},
    {"failover in place", freeOnly, true,
     [](FakeHomeWorld &world, HomeState &state) {
         // The engine measured the first node of the document it runs.
         const Json &index = state.engineSession.outboundTagIndex;
         if (!index.empty())
             world.groupDelays = Json{{index.begin().key(), 80}};
     },
     [](HomeState &state) { return state.failover().failoverToNextNode(); }},
    {"failover by hot switch", freeOnly, true, {},
     [](HomeState &state) { return state.failover().failoverToNextNode(); }},
    {"failover escalating to a reconnect", freeOnly, true,
     [](FakeHomeWorld &world, HomeState &) {
         // The backup group fails too, until the reconnect starts afresh.
         world.reachable = [](const QString &selector) { return selector == QLatin1String("outbound-public"); };
         world.selector = QStringLiteral("outbound-fallback");
     },
     [](HomeState &state) { return state.failover().failoverToNextNode(); }},
    {"reconnect", freeOnly, true, {}, [](HomeState &state) { return state.failover().reconnectWithFreshNodes(); }},
    {"idle reload", freeOnly, true, {},
     [](HomeState &state) {
         NodePool fresh = {{"JP", {fakeNode("10.3.0.1", 8388, "JP")}}};
         return state.failover().idleReloadPublicPool(fresh);
     }},
    {"pool refresh back to the public group",
     [](FakeHomeWorld &world, HomeState &state) {
         freeOnly(world, state);
         publicGroupFails(world, state);
     },
     true, [](FakeHomeWorld &world, HomeState &) { world.reachable = [](const QString &) { return true; }; },
     [](HomeState &state) { return state.failover().refreshNodePool(); }},
};

class Harness : public GatedHomeHarness {
public:
    explicit Harness(const Row &row)
    {
        row.arrange(world, *state);
        prepare(row.connectFirst, row.beforeOperation);
    }
};

void expectIdle(Harness &h)
{
    HomeState &s = *h.state;
    EXPECT_EQ(s.phase(), ConnectionPhase::Idle);
    EXPECT_EQ(s.engineStatus, EngineState::Stopped);
    EXPECT_FALSE(s.isBusy());
    EXPECT_FALSE(s.isConnecting());
    EXPECT_FALSE(s.tunnelVerified());
    EXPECT_FALSE(h.world.engineRunning) << "an engine runs";
    EXPECT_FALSE(h.world.engineStarting) << "an engine is being started";
    ASSERT_FALSE(h.world.proxyLog.isEmpty());
    EXPECT_EQ(h.world.proxyLog.last(), QStringLiteral("off"));
    EXPECT_FALSE(s.healthTimer) << "health timer armed";
    EXPECT_FALSE(s.rotationTimer) << "rotation timer armed";
    EXPECT_FALSE(h.world.trafficSession) << "traffic session not ended";
    EXPECT_EQ(s.statusText.text(), velto::tr("status_idle"));
    EXPECT_EQ(h.world.failureReports, 0);
    EXPECT_TRUE(h.hooks.snacks.isEmpty());
}

void expectOneConnection(Harness &h)
{
    HomeState &s = *h.state;
    EXPECT_EQ(s.phase(), ConnectionPhase::Connected);
    EXPECT_EQ(s.engineStatus, EngineState::Started);
    EXPECT_TRUE(s.tunnelVerified());
    EXPECT_FALSE(s.isBusy());
    EXPECT_TRUE(h.world.engineRunning);
    EXPECT_FALSE(h.world.engineStarting);
    EXPECT_EQ(h.world.proxyLog.last(), QStringLiteral("on"));
    EXPECT_TRUE(s.healthTimer);
    EXPECT_TRUE(h.world.trafficSession);
    EXPECT_EQ(h.world.failureReports, 0);
    EXPECT_TRUE(h.hooks.snacks.isEmpty());
}

class DisconnectAtEveryAwait : public ::testing::TestWithParam<int> {
protected:
    void SetUp() override { ensureApp(); }
};

void runHeld(const Row &row, int k, bool connectAgain)
{
    SCOPED_TRACE(QStringLiteral("%1, held at gate %2%3")
                     .arg(QString::fromUtf8(row.name))
                     .arg(k)
                     .arg(connectAgain ? QStringLiteral(", connect again") : QString())
                     .toStdString());
    runHeldAtGate<Harness>(row, k, [&](Harness &h, const std::shared_ptr<bool> &opDone) {
        auto stopDone = std::make_shared<bool>(false);
        Harness::launch(h.state->connectFlow().toggleConnection(), stopDone);
        auto connectDone = std::make_shared<bool>(!connectAgain);
        if (connectAgain)
            Harness::launch(h.state->connectFlow().toggleConnection(), connectDone);
        // The held call resumes only now, after the user acted.
        ASSERT_TRUE(waitUntil([&] { return *stopDone; }));
        h.world.release();
        ASSERT_TRUE(waitUntil([&] { return *opDone && *connectDone; }));
        h.drain();
        if (connectAgain)
            expectOneConnection(h);
        else
            expectIdle(h);
    });
}

TEST_P(DisconnectAtEveryAwait, EndsIdleOrInOneCleanConnection)
{
    const Row &row = kRows[GetParam()];
    const int gates = countGates<Harness>(row);
    ASSERT_GT(gates, 0) << row.name;
    for (int k = 1; k <= gates; ++k) {
        runHeld(row, k, false);
        runHeld(row, k, true);
        if (::testing::Test::HasFatalFailure())
            return;
    }
}

// The probe found a node over IPv6 (its copy names the address that
// answered): the run keeps it and excludes nothing.
TEST(ConnectRun, ANodeThatAnsweredOverIpv6IsNotExcluded)
{
    ensureApp();
    Row row{"ipv6", freeOnly, false, {}, toggle};
    Harness h(row);
    h.world.probe = [](const NodePool &pool) {
        NodePool answered;
        for (const auto &[key, nodes] : pool) {
            NodeList copies;
            for (NodeRecord copy : nodes) {
                copy[kPoolKeyField] = poolEndpointKey(copy);
                copy["server"] = "2001:db8::" + std::to_string(copies.size() + 1);
                copy["_via_ipv6"] = true;
                copies.push_back(copy);
            }
            answered.emplace_back(key, copies);
        }
        return answered;
    };
    runTask(h.state->connectFlow().toggleConnection());
    h.drain();
    EXPECT_EQ(h.state->phase(), ConnectionPhase::Connected) << h.world.calls.join(' ').toStdString();
    EXPECT_TRUE(h.state->excludedNodeKeys.isEmpty()) << h.state->excludedNodeKeys.values().join(' ').toStdString();
}

INSTANTIATE_TEST_SUITE_P(Operations, DisconnectAtEveryAwait, ::testing::Range(0, int(std::size(kRows))),
                         [](const ::testing::TestParamInfo<int> &info) {
                             return velto::testing::testNameOf(kRows[info.param].name);
                         });

} // namespace
