// An impatient user (or the engine) does a second thing while an operation
// waits, at every wait of it.
//
// Each row is one operation against the fake world, in which every call the
// logic awaits passes a numbered gate; each column is a second action. A
// first pass counts the gates the operation reaches; then, for every gate k,
// a fresh run is held at gate k, the second action runs to its end, the held
// call resumes, and the end state must be one consistent connection: one
// phase, an engine running exactly when the phase says so, the proxy last
// set to match, at most one engine start ever in flight, no busy flag left
// set, one traffic session across restarts, and after the user's own
// disconnect nothing but the idle text.

#include "app/connection/connect_flow.h"
#include "app/connection/exit_modes.h"
#include "app/connection/failover_controller.h"
#include "app/connection/home_actions.h"
#include "app/connection/home_state.h"
#include "app/core/text_table.h"
#include "support/async_test.h"
#include "support/connection_fixture.h"
#include "support/fake_home_services.h"
#include "support/gated_home_harness.h"
#include "support/test_environment.h"

#include <QTcpServer>
#include <gtest/gtest.h>

using namespace velto;
using namespace velto::testing;

namespace {

struct Row {
    const char *name;
    bool connectFirst;
    // Answers changed between that connection and the operation.
    HomeArrange beforeOperation;
    HomeOperation operation;
    // The user's own disconnect: it must end idle, whatever came between.
    bool endsIdle = false;
};

NodeList freeNodes()
{
    return {fakeNode("10.0.0.1", 8388, "JP"), fakeNode("10.0.0.2", 8388, "SG"),
            fakeNode("10.0.9.1", 8388, "HK", "manual", true)};
}

void freeOnly(FakeHomeWorld &world, HomeState &state)
{
    state.exitMode = exit_mode::kFreeOnly;
    world.regionNodes[QStringLiteral("AUTO")] = freeNodes();
    world.regionNodes[QStringLiteral("JP")] = {fakeNode("10.1.0.1", 443, "JP", "community_shared")};
    state.selectedRegions = {QStringLiteral("JP")};
}

const Row kRows[] = {
    {"connect", false, {}, [](HomeState &s) { return s.connectFlow().toggleConnection(); }},
    {"disconnect", true, {}, [](HomeState &s) { return s.connectFlow().toggleConnection(); }, true},
    {"failover escalating to a reconnect", true,
     [](FakeHomeWorld &world, HomeState &) {
         world.reachable = [](const QString &selector) { return selector == QLatin1String("outbound-public"); };
         world.selector = QStringLiteral("outbound-fallback");
     },
     [](HomeState &s) { return s.failover().failoverToNextNode(); }},
    {"reconnect", true, {}, [](HomeState &s) { return s.failover().reconnectWithFreshNodes(); }},
    {"idle reload", true, {},
     [](HomeState &s) {
         NodePool fresh = {{"JP", {fakeNode("10.3.0.1", 8388, "JP")}}};
         return s.failover().idleReloadPublicPool(fresh);
     }},
};

enum class Action { OtherExitMode, RegionChange, SpeedTest, Refresh, EngineExit };

const struct {
    Action action;
    const char *name;
} kActions[] = {
    {Action::OtherExitMode, "other_exit_mode"},
    {Action::RegionChange, "region_change"},
    {Action::SpeedTest, "speed_test"},
    {Action::Refresh, "refresh"},
    {Action::EngineExit, "engine_exit"},
};

class Harness : public GatedHomeHarness {
public:
    explicit Harness(const Row &row)
    {
        freeOnly(world, *state);
        // The speed test measures through a port where nothing listens: its
        // check fails at once, as through a dead tunnel.
        closedPort.listen(QHostAddress::LocalHost, 0);
        state->localProxyPort = closedPort.serverPort();
        closedPort.close();
        prepare(row.connectFirst, row.beforeOperation);
        world.mostStartsInFlight = world.startsInFlight;
        sessionStopsBefore = world.count(QStringLiteral("sessionStop"));
    }
    // The actions refer to the state: it ends, with its work, before them.
    ~Harness()
    {
        drain();
        state.reset();
    }

    QCoro::Task<> secondAction(Action action)
    {
        switch (action) {
        case Action::OtherExitMode: {
            QString other = exit_mode::kFreeOnly;
            if (state->exitMode == exit_mode::kFreeOnly)
                other = exit_mode::kAuto;
            co_await state->exitModes().setExitMode(other);
            co_return;
        }
        case Action::RegionChange: {
            // Built apart from the co_await (a GCC 12 trap).
            QStringList regions;
            regions << QStringLiteral("JP") << QStringLiteral("US");
            co_await actions().saveSelectedRegions(regions);
            co_return;
        }
        case Action::SpeedTest:
            co_await actions().runSpeedTest();
            co_return;
        case Action::Refresh:
            co_await state->failover().refreshNodePool();
            co_return;
        case Action::EngineExit:
            world.exitEngine();
            co_return;
        }
    }

    HomeActions &actions()
    {
        if (!m_actions)
            m_actions = std::make_unique<HomeActions>(*state);
        return *m_actions;
    }

    QTcpServer closedPort;
    int sessionStopsBefore = 0;

private:
    std::unique_ptr<HomeActions> m_actions;
};

const char *phaseName(ConnectionPhase phase)
{
    static const char *const kNames[] = {"Idle",    "Connecting", "Verifying",  "Connected",
                                         "Suspect", "Checking",   "Recovering", "Stopping"};
    return kNames[int(phase)];
}

void expectConsistent(Harness &h, const Row &row, Action action)
{
    HomeState &s = *h.state;
    FakeHomeWorld &w = h.world;
    SCOPED_TRACE(std::string("ends ") + phaseName(s.phase()) + ", calls: " + w.calls.join(' ').toStdString());
    // Every operation is over: nothing holds the engine or checks it.
    EXPECT_FALSE(s.phaseIn(phases::kBusy));
    EXPECT_NE(s.phase(), ConnectionPhase::Checking);
    EXPECT_NE(s.phase(), ConnectionPhase::Stopping);
    EXPECT_FALSE(s.isBusy());
    EXPECT_FALSE(s.isConnecting());
    EXPECT_FALSE(s.stopRunning());
    EXPECT_FALSE(s.speedTestRunning) << "the speed test button stays disabled";
    EXPECT_EQ(s.tunnelVerified(), s.phase() == ConnectionPhase::Connected);
    // One engine start at a time, and an engine exactly when connected.
    EXPECT_LE(w.mostStartsInFlight, 1);
    EXPECT_FALSE(w.engineStarting);
    const bool up = s.phase() == ConnectionPhase::Connected || s.phase() == ConnectionPhase::Suspect;
    EXPECT_EQ(w.engineRunning, up) << "an engine runs in the wrong phase";
    if (up) {
        EXPECT_EQ(s.engineStatus, EngineState::Started);
        ASSERT_FALSE(w.proxyLog.isEmpty());
        EXPECT_EQ(w.proxyLog.last(), QStringLiteral("on"));
        EXPECT_TRUE(s.healthTimer);
        EXPECT_TRUE(w.trafficSession);
        // A restart of a connection keeps its one traffic session.
        if (row.connectFirst) {
            EXPECT_EQ(w.count(QStringLiteral("sessionStop")), h.sessionStopsBefore);
        }
    } else {
        EXPECT_EQ(s.phase(), ConnectionPhase::Idle);
        EXPECT_EQ(s.engineStatus, EngineState::Stopped);
        // An engine that ended on its own leaves the proxy to the next
        // start or stop; every stop of the logic switched it off.
        if (action != Action::EngineExit && !w.proxyLog.isEmpty()) {
            EXPECT_EQ(w.proxyLog.last(), QStringLiteral("off"));
        }
        EXPECT_FALSE(s.healthTimer);
        EXPECT_FALSE(s.rotationTimer);
        EXPECT_FALSE(w.trafficSession);
    }
    if (row.endsIdle) {
        EXPECT_EQ(s.phase(), ConnectionPhase::Idle);
        EXPECT_EQ(s.statusText.text(), velto::tr("status_idle")) << "a failure text after the user's own disconnect";
    }
    EXPECT_EQ(w.failureReports, 0);
}

class SecondActionAtEveryGate : public ::testing::TestWithParam<std::tuple<int, int>> {
protected:
    void SetUp() override { ensureApp(); }
};

void runHeld(const Row &row, Action action, int k)
{
    SCOPED_TRACE(QStringLiteral("%1, held at gate %2").arg(QString::fromUtf8(row.name)).arg(k).toStdString());
    runHeldAtGate<Harness>(row, k, [&](Harness &h, const std::shared_ptr<bool> &opDone) {
        auto actionDone = std::make_shared<bool>(false);
        Harness::launch(h.secondAction(action), actionDone);
        ASSERT_TRUE(waitUntil([&] { return *actionDone; }, std::chrono::seconds(10)));
        h.world.release();
        ASSERT_TRUE(waitUntil([&] { return *opDone; }, std::chrono::seconds(10)));
        h.drain();
        expectConsistent(h, row, action);
    });
}

TEST_P(SecondActionAtEveryGate, EndsInOneConsistentConnection)
{
    const Row &row = kRows[std::get<0>(GetParam())];
    const Action action = kActions[std::get<1>(GetParam())].action;
    const int gates = countGates<Harness>(row);
    ASSERT_GT(gates, 0) << row.name;
    for (int k = 1; k <= gates; ++k) {
        runHeld(row, action, k);
        if (::testing::Test::HasFatalFailure() || ::testing::Test::HasNonfatalFailure())
            return;
    }
}

INSTANTIATE_TEST_SUITE_P(Operations, SecondActionAtEveryGate,
                         ::testing::Combine(::testing::Range(0, int(std::size(kRows))),
                                            ::testing::Range(0, int(std::size(kActions)))),
                         [](const ::testing::TestParamInfo<std::tuple<int, int>> &info) {
                             return velto::testing::testNameOf(std::string(kRows[std::get<0>(info.param)].name) + "_then_"
                                                               + kActions[std::get<1>(info.param)].name);
                         });

// The engine exits in its start window: the failure text first, then, once
// the start's own "Stopped" is handled, the core error (the engine stopped
// within moments of its start).
TEST(FailedStart, TheStatusLineEndsOnTheCoreError)
{
    ensureApp();
    Harness h(kRows[0]);
    h.world.engineExitsAtStart = true;
    runTask(h.state->connectFlow().toggleConnection());
    h.drain();
    EXPECT_EQ(h.state->phase(), ConnectionPhase::Idle);
    EXPECT_EQ(h.state->statusText.text(), velto::tr("status_core_err"));
    ASSERT_EQ(h.hooks.snacks.size(), 1);
    EXPECT_EQ(h.hooks.snacks.first().text, QStringLiteral("Exception: Engine failed to start (code=1)."));
    EXPECT_EQ(h.world.failureReports, 1);
}

// Choosing another exit mode while the user's stop still switches the proxy
// off only stores the choice: no reconnect, no engine, the idle text.
TEST(ExitModeDuringStop, OnlyStoresTheChoice)
{
    ensureApp();
    for (const char *mode : {"auto", "free_only"}) {
        SCOPED_TRACE(mode);
        Harness h(kRows[1]);
        ASSERT_TRUE(h.ready);
        h.state->exitMode = QString::fromLatin1(mode) == exit_mode::kFreeOnly ? exit_mode::kAuto : exit_mode::kFreeOnly;
        h.world.holdAt(1);
        auto stopDone = std::make_shared<bool>(false);
        Harness::launch(h.state->connectFlow().toggleConnection(), stopDone);
        ASSERT_TRUE(waitUntil([&] { return h.world.isHolding(); }));
        EXPECT_EQ(h.state->phase(), ConnectionPhase::Stopping);
        runTask(h.state->exitModes().setExitMode(QString::fromLatin1(mode)));
        EXPECT_EQ(h.state->exitMode, QString::fromLatin1(mode));
        h.world.release();
        ASSERT_TRUE(waitUntil([&] { return *stopDone; }));
        h.drain();
        EXPECT_EQ(h.state->phase(), ConnectionPhase::Idle);
        EXPECT_FALSE(h.world.engineRunning);
        EXPECT_EQ(h.world.proxyLog.last(), QStringLiteral("off"));
        EXPECT_EQ(h.state->statusText.text(), velto::tr("status_idle"));
        EXPECT_EQ(h.world.enginesStarted, 1) << "only the first connection's engine";
    }
}

} // namespace
