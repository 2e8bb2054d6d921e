// Sequences a user (or the engine) makes of a connection, each checked where
// it ends: the phase, the engine, the system proxy, the connect button, the
// supervision timers. Every row runs on the fake world, whose engine and
// services answer at once (one turn per wait).

#include "app/connection/connect_flow.h"
#include "app/connection/connection_supervisor.h"
#include "app/connection/exit_modes.h"
#include "app/connection/failover_controller.h"
#include "app/connection/home_actions.h"
#include "app/connection/home_state.h"
#include "app/core/text_table.h"
#include "support/async_test.h"
#include "support/connection_phase.h"
#include "support/fake_home_services.h"
#include "support/gated_home_harness.h"

#include <QRegularExpression>
#include <gtest/gtest.h>

using namespace velto;
using namespace velto::testing;

namespace {

// The fake world with one paid node in Japan, the region chosen.
struct World : GatedHomeHarness {
    World()
    {
        state->selectedRegions = {QStringLiteral("JP")};
        world.regionNodes[QStringLiteral("JP")] = {fakeNode("10.1.0.1", 443, "JP", "community_shared")};
    }
};

// Where a sequence must end.
struct End {
    ConnectionPhase phase;
    bool engineRunning;
    // The button's label key.
    const char *button;
    bool timers;
    // The status line's key; none: not checked.
    const char *status = nullptr;
    // The system proxy after an engine that ended on its own is the engine
    // service's to switch off, not the connection's.
    bool proxyChecked = true;
};

int tunnelChecks(const GatedHomeHarness &h)
{
    return int(h.world.calls.filter(QRegularExpression(QStringLiteral(":check$"))).size());
}

void expectEnd(const World &h, const End &end)
{
    const HomeState &s = *h.state;
    EXPECT_EQ(s.phase(), end.phase);
    EXPECT_EQ(h.world.engineRunning, end.engineRunning);
    // The proxy is on exactly while an engine runs.
    ASSERT_FALSE(end.engineRunning && h.world.proxyLog.isEmpty());
    if (end.proxyChecked && !h.world.proxyLog.isEmpty()) {
        EXPECT_EQ(h.world.proxyLog.last(), end.engineRunning ? QStringLiteral("on") : QStringLiteral("off"));
    }
    EXPECT_EQ(HomeActions::connectLabel(s), velto::tr(end.button));
    EXPECT_EQ(s.healthTimer != nullptr, end.timers);
    EXPECT_EQ(s.rotationTimer != nullptr, end.timers);
    if (end.status) {
        EXPECT_EQ(s.statusText.text(), velto::tr(end.status, {{"mode", h.state->supervisor().routingModeLabel()}}));
    }
    EXPECT_FALSE(s.isBusy());
    EXPECT_LE(h.world.mostStartsInFlight, 1);
}

const End kIdle{ConnectionPhase::Idle, false, "connect_btn", false, "status_idle"};
const End kConnected{ConnectionPhase::Connected, true, "connected", true, "status_connected_ok"};

// ---- presses in one turn ----------------------------------------------

struct PressRow {
    const char *name;
    bool connectedFirst;
    int presses;
    End end;
};

class PressesInOneTurn : public ::testing::TestWithParam<PressRow> {};

// Every press counts: an odd number of presses changes the connection, an
// even number leaves it as it was.
TEST_P(PressesInOneTurn, EveryPressCounts)
{
    const PressRow &row = GetParam();
    World h;
    h.prepare(row.connectedFirst, {});
    ASSERT_TRUE(h.ready);
    for (int i = 0; i < row.presses; ++i)
        h.state->startOwned(h.state->connectFlow().toggleConnection(), "TEST");
    h.drain();
    ASSERT_TRUE(waitUntil([&] { return h.state->runningWork() == 0; }));
    expectEnd(h, row.end);
}

const PressRow kPressRows[] = {
    {"idle_1", false, 1, kConnected},
    {"idle_2", false, 2, kIdle},
    {"idle_3", false, 3, kConnected},
    {"idle_4", false, 4, kIdle},
    {"connected_1", true, 1, kIdle},
    {"connected_2", true, 2, kConnected},
    {"connected_3", true, 3, kIdle},
    {"connected_4", true, 4, kConnected},
};

INSTANTIATE_TEST_SUITE_P(Rows, PressesInOneTurn, ::testing::ValuesIn(kPressRows),
                         [](const auto &info) { return std::string(info.param.name); });

// While the stop runs the button says where a press leads: the stop alone,
// or a connect after it.
TEST(PressWhileStopping, ButtonSaysWhatHappensNext)
{
    World h;
    h.prepare(true, {});
    ASSERT_TRUE(h.ready);
    h.world.holdAt(1);  // the engine's stop
    h.state->startOwned(h.state->connectFlow().toggleConnection(), "TEST");
    ASSERT_TRUE(waitUntil([&] { return h.world.isHolding(); }));
    EXPECT_EQ(h.state->phase(), ConnectionPhase::Stopping);
    EXPECT_EQ(HomeActions::connectLabel(*h.state), velto::tr("status_stopping"));
    EXPECT_EQ(h.state->healthTimer, nullptr);

    runTask(h.state->connectFlow().toggleConnection());
    EXPECT_EQ(HomeActions::connectLabel(*h.state), velto::tr("connecting_short"));
    runTask(h.state->connectFlow().toggleConnection());
    EXPECT_EQ(HomeActions::connectLabel(*h.state), velto::tr("status_stopping"));
    runTask(h.state->connectFlow().toggleConnection());

    h.world.release();
    h.drain();
    ASSERT_TRUE(waitUntil([&] { return h.state->runningWork() == 0; }));
    expectEnd(h, kConnected);
}

// ---- Suspect ------------------------------------------------------------

// A running connection that could not be confirmed, as a reconnect that
// failed in the background leaves it.
struct SuspectRow {
    const char *name;
    std::function<void(World &)> act;
    End end;
    // Engine starts the row makes.
    int startsAfter = 0;
};

void putSuspect(World &h)
{
    h.state->transition(phases::kSettled, {ConnectionPhase::Suspect, std::nullopt, TextRef::key("status_suspect")});
}

// A fresh public pool waits while the connection runs on the backup nodes.
void leaveReloadWaiting(World &h)
{
    HomeState &s = *h.state;
    s.transition(phases::kSettled, {.onFallback = true});
    s.pendingPublicReload = true;
    s.freshPublicPool = {{"JP", {fakeNode("10.3.0.1", 8388, "JP")}}};
}

void tick(World &h)
{
    h.state->supervisor().onHealthTick();
    h.drain();
}

class SuspectSequences : public ::testing::TestWithParam<SuspectRow> {};

TEST_P(SuspectSequences, SuspectMovesOn)
{
    const SuspectRow &row = GetParam();
    World h;
    h.prepare(true, {});
    ASSERT_TRUE(h.ready);
    putSuspect(h);
    // The phase's own status text, under the button's "Verifying...".
    EXPECT_EQ(h.state->statusText.text(), velto::tr("status_suspect"));
    EXPECT_NE(h.state->healthTimer, nullptr);
    const int startsBefore = h.world.enginesStarted;

    row.act(h);
    ASSERT_TRUE(waitUntil([&] { return h.state->runningWork() == 0; }));
    expectEnd(h, row.end);
    EXPECT_EQ(h.world.enginesStarted - startsBefore, row.startsAfter);
}

const SuspectRow kSuspectRows[] = {
    {"press_disconnects",
     [](World &h) { runTask(h.state->connectFlow().toggleConnection()); h.drain(); }, kIdle},
    {"engine_exit_ends_the_connection",
     [](World &h) { h.world.exitEngine(); h.drain(); },
     {ConnectionPhase::Idle, false, "connect_btn", false, "status_idle", false}},
    {"answering_probe_confirms", [](World &h) { tick(h); }, kConnected},
    {"answering_probe_confirms_with_a_reload_waiting",
     [](World &h) {
         leaveReloadWaiting(h);
         const int checks = tunnelChecks(h);
         tick(h);
         EXPECT_EQ(tunnelChecks(h), checks + 1);
     },
     kConnected},
    {"reload_waiting_runs_at_the_next_tick",
     [](World &h) {
         leaveReloadWaiting(h);
         tick(h);  // the probe confirms
         tick(h);  // the reload
         EXPECT_FALSE(h.state->pendingPublicReload);
     },
     kConnected, 1},
    {"silent_probes_fail_over",
     [](World &h) {
         h.world.reachable = [](const QString &) { return false; };
         tick(h);
     },
     // The reconnect tries the region's node once more, in vain.
     {ConnectionPhase::Idle, false, "connect_btn", false, "status_no_nodes"}, 1},
    {"exit_mode_change_reconnects",
     [](World &h) {
         runTask(h.state->exitModes().setExitMode(exit_mode::kAuto));
         h.drain();
     },
     kConnected, 1},
};

INSTANTIATE_TEST_SUITE_P(Rows, SuspectSequences, ::testing::ValuesIn(kSuspectRows),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- a fresh pool belongs to its connection ------------------------------

TEST(PendingReload, DroppedWithItsConnection)
{
    World h;
    h.prepare(true, {});
    ASSERT_TRUE(h.ready);
    leaveReloadWaiting(h);

    runTask(h.state->connectFlow().toggleConnection());  // disconnect
    h.drain();
    expectEnd(h, kIdle);
    EXPECT_FALSE(h.state->pendingPublicReload);
    EXPECT_TRUE(h.state->freshPublicPool.empty());

    runTask(h.state->connectFlow().toggleConnection());  // a new connection
    h.drain();
    expectEnd(h, kConnected);
    const int starts = h.world.enginesStarted;
    const int checks = tunnelChecks(h);
    tick(h);
    // The tick probes the new connection; the old pool never reaches the engine.
    EXPECT_EQ(h.world.enginesStarted, starts);
    EXPECT_EQ(tunnelChecks(h), checks + 1);
    expectEnd(h, kConnected);
}

// ---- the state's end ----------------------------------------------------

// Ending the state's work in any phase: everything it started unwinds,
// nothing starts an engine afterwards, and the phase stays where it was.
struct EndRow {
    const char *name;
    bool connectFirst;
    HomeOperation operation;
};

const EndRow kEndRows[] = {
    {"connect", false, [](HomeState &s) { return s.connectFlow().toggleConnection(); }},
    {"disconnect", true, [](HomeState &s) { return s.connectFlow().toggleConnection(); }},
    {"failover", true,
     [](HomeState &s) {
         s.transition(phases::kSettled, {ConnectionPhase::Suspect});
         return s.failover().failoverToNextNode();
     }},
    {"reconnect", true, [](HomeState &s) { return s.failover().reconnectWithFreshNodes(); }},
    {"idle reload", true,
     [](HomeState &s) {
         NodePool fresh = {{"JP", {fakeNode("10.3.0.1", 8388, "JP")}}};
         return s.failover().idleReloadPublicPool(fresh);
     }},
};

class EndInEveryPhase : public ::testing::TestWithParam<EndRow> {};

struct EndHarness : World {
    explicit EndHarness(const EndRow &row) { prepare(row.connectFirst, {}); }
};

TEST_P(EndInEveryPhase, EndedWorkTouchesNothing)
{
    const EndRow &row = GetParam();
    const int gates = countGates<EndHarness>(row);
    ASSERT_GT(gates, 0);
    for (int k = 1; k <= gates; ++k) {
        runHeldAtGate<EndHarness>(row, k, [&](EndHarness &h, const std::shared_ptr<bool> &done) {
            const ConnectionPhase phase = h.state->phase();
            const int starts = h.world.enginesStarted;
            // One call is held: the work cannot have unwound yet.
            h.state->endAllWork(std::chrono::milliseconds(0));
            h.world.release();
            ASSERT_TRUE(waitUntil([&] { return *done && h.state->runningWork() == 0; }));
            h.drain();
            EXPECT_EQ(h.state->phase(), phase);
            EXPECT_EQ(h.world.enginesStarted, starts);
            EXPECT_EQ(h.world.startsInFlight, 0);
        });
    }
}

// The state destroyed while one of its calls waits: the call resumes into
// nothing (the sanitized build reports any read of the gone state).
TEST_P(EndInEveryPhase, DestroyedStateIsNeverRead)
{
    const EndRow &row = GetParam();
    const int gates = countGates<EndHarness>(row);
    for (int k = 1; k <= gates; ++k) {
        runHeldAtGate<EndHarness>(row, k, [&](EndHarness &h, const std::shared_ptr<bool> &done) {
            const int starts = h.world.enginesStarted;
            h.state.reset();
            h.world.release();
            ASSERT_TRUE(waitUntil([&] { return *done; }));
            h.drain();
            EXPECT_EQ(h.world.enginesStarted, starts);
            EXPECT_EQ(h.world.startsInFlight, 0);
        });
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, EndInEveryPhase, ::testing::ValuesIn(kEndRows),
                         [](const auto &info) { return testNameOf(info.param.name); });

// Settled phases: the timers stop with the state's work and never tick into
// a state that is gone.
TEST(EndWhileSettled, TimersEndWithTheWork)
{
    for (const ConnectionPhase phase : {ConnectionPhase::Connected, ConnectionPhase::Suspect}) {
        World h;
        h.prepare(true, {});
        ASSERT_TRUE(h.ready);
        putConnection(*h.state, phase);
        EXPECT_NE(h.state->healthTimer, nullptr);
        h.state->supervisor().onHealthTick();  // a probe under way
        EXPECT_TRUE(h.state->endAllWork(std::chrono::seconds(3)));
        EXPECT_EQ(h.state->healthTimer, nullptr);
        EXPECT_EQ(h.state->rotationTimer, nullptr);
        EXPECT_EQ(h.state->runningWork(), 0);
    }
}

} // namespace
