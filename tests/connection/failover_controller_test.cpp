/*
 * Runs the failover controller against scripted services and checks the order of the service calls
 * as well as the state left behind. A test queues answers in World, starts one controller
 * coroutine and then compares the shared call list, the home state's fields and its timers. The
 * fakes write to that one list, so a missing, extra or misplaced step shows up as a different
 * sequence. World outlives the home state: a loop that builds a new state per case must also clear
 * the calls and give new answers, or the cases run into each other.
 */
#include "app/connection/connect_flow.h"
#include "app/connection/connection_supervisor.h"
#include "app/connection/failover_controller.h"
#include "app/connection/home_state.h"
#include "app/core/text_table.h"
#include "app/engine/core_config_builder.h"
#include "app/platform/clock.h"
#include "app/platform/preference_store.h"
#include "app/platform/velto_error.h"
#include "support/connection_phase.h"
#include "support/dev_service_fixture.h"
#include "support/fake_home_services.h"
#include "support/home_service_fakes.h"
#include "support/test_environment.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QRegularExpression>
#include <deque>

using namespace velto;
using velto::testing::poolKeys;
using velto::testing::putConnection;
using velto::testing::putEngine;
using velto::testing::runTask;
using velto::testing::TempPreferences;
using velto::testing::waitUntil;

namespace {

// The fixed wall clock in milliseconds. Because time stands still, tests can compare exact stamps
// such as kNow + 60'000 instead of allowing a margin.
constexpr qint64 kNow = 1'700'000'000'000;

// The defaults give a node of the free pool in JP. Tests of the other exit modes pass
// "community_shared" as the source, because those modes pick their candidates from such nodes.
NodeRecord ssNode(const std::string &server, int port, const std::string &country = "JP",
                  const std::string &source = "free_scraped")
{
    return velto::testing::fakeNode(server, port, country, source, false);
}

// The is_fallback mark sets the node apart from the public ones: a fetch that holds such nodes has
// them split off into the backup list. The region is HK, which is not among the fixture's selected
// regions, so a pool printed as "HK=..." can only have come from backup nodes.
NodeRecord backupNode(const std::string &server)
{
    NodeRecord n = ssNode(server, 8388, "HK", "manual");
    n["tag"] = "FB-" + server;
    n["is_fallback"] = true;
    return n;
}

// Everything the failover talks to: the home state's services from the
// shared fakes, the engine's start, stop and tunnel check, and the
// verifier's and connect flow's steps, all recorded in one list in the order
// of the calls.
struct World : velto::testing::HomeServiceFakes {
    // Each probe takes one answer from the front. An empty queue answers false, so a test that
    // queues too few sees failed probes, not a hang.
    std::deque<bool> checks;             // tunnel probe answers, in order
    // Taken from the elapsed timer below, since the application clock is frozen during a test and
    // would show no gap between two probes.
    std::vector<qint64> checkTimes;      // when each probe ran (monotonic ms)
    bool switchInPlace = false;
    // Read with operator[], so a group that the test did not enter answers false, the same as a
    // refused switch.
    std::map<QString, bool> hotSwitch;   // group -> answer
    std::deque<bool> connectResults;     // connectWithPool answers; false when used up
    std::vector<std::pair<NodePool, bool>> connectPools;
    std::deque<bool> verifyResults;
    // The three hooks run after their call is recorded and before its answer is taken. A test uses
    // them to change the home state in the middle of a controller step, for example to disconnect
    // while the engine stops.
    std::function<void()> onVerify;      // runs inside verifyConnection
    std::function<void()> onStop;        // runs inside stopCore
    std::function<void()> onConnect;     // runs inside connectWithPool
    bool connectThrows = false;          // the engine does not come up
    QStringList startedConfigs;
    QElapsedTimer clock;
};

HomeStateServices fakeServices(std::shared_ptr<World> w)
{
    // The shared fakes are wired first and the engine and step calls are replaced afterwards; in
    // the other order the wiring could overwrite them. The lambdas hold World through the shared
    // pointer. None of these fakes awaits anything, so each one runs to its end within the call.
    HomeStateServices services = World::wire(w);
    EngineCalls &engine = services.engineCalls;
    engine.checkThroughTunnel = [w](int, QString, EngineCalls::Ms) -> QCoro::Task<std::optional<int>> {
        w->checkTimes.push_back(w->clock.elapsed());
        bool ok = false;
        if (!w->checks.empty()) {
            ok = w->checks.front();
            w->checks.pop_front();
        }
        // The answer is part of the entry: "check:1" for a tunnel that answered, "check:0" for one
        // that did not. A test can therefore read the outcome of each probe from the call list
        // alone.
        w->calls << QStringLiteral("check:%1").arg(int(ok));
        // The number only has to be present, as success is told by the optional having a value.
        co_return ok ? std::optional<int>(42) : std::nullopt;
    };
    ConnectionSteps &steps = services.steps;
    steps.switchInPlace = [w]() -> QCoro::Task<bool> {
        w->calls << QStringLiteral("switchInPlace");
        co_return w->switchInPlace;
    };
    steps.hotSwitchOutbound = [w](QString group) -> QCoro::Task<bool> {
        w->calls << QStringLiteral("hotSwitch:") + group;
        // The lookup has a side effect: asking for an unknown group also inserts it with the
        // answer false.
        co_return w->hotSwitch[group];
    };
    steps.verifyConnection = [w](ScopeGuard guard) -> QCoro::Task<bool> {
        // 1: verified for the run that is current.
        w->calls << QStringLiteral("verify:%1").arg(int(guard.isCurrent()));
        if (w->onVerify)
            w->onVerify();
        bool ok = false;
        if (!w->verifyResults.empty()) {
            ok = w->verifyResults.front();
            w->verifyResults.pop_front();
        }
        co_return ok;
    };
    steps.connectWithPool = [w](NodePool pool, bool useBackupGroup) -> QCoro::Task<bool> {
        w->calls << QStringLiteral("connect:%1:%2").arg(poolKeys(pool)).arg(int(useBackupGroup));
        w->connectPools.emplace_back(pool, useBackupGroup);
        if (w->onConnect)
            w->onConnect();
        // Thrown after the call and its pool are recorded and before an answer is taken from the
        // queue, so a test still sees the attempt. Inside a coroutine the exception reaches the
        // caller when it awaits the task.
        if (w->connectThrows)
            throw VeltoError(QStringLiteral("engine exited at start"));
        bool ok = false;
        if (!w->connectResults.empty()) {
            ok = w->connectResults.front();
            w->connectResults.pop_front();
        }
        co_return ok;
    };
    engine.stop = [w]() -> QCoro::Task<> {
        w->calls << QStringLiteral("stop");
        if (w->onStop)
            w->onStop();
        co_return;
    };
    // Starting succeeds each time here and keeps the configuration text, which the reload tests
    // search for server addresses. Failed starts are played through connectWithPool instead.
    engine.start = [w](QString config, int, EngineSession, ScopeGuard, std::shared_ptr<CancelToken>) -> QCoro::Task<bool> {
        w->calls << QStringLiteral("start");
        w->startedConfigs << config;
        co_return true;
    };
    return services;
}

// Compares the start of each entry, so "report:" matches a report of whatever node. The contains()
// of the list, used elsewhere in these tests, needs the whole entry to be equal.
bool hasCall(const QStringList &calls, const QString &prefix)
{
    return std::any_of(calls.begin(), calls.end(), [&](const QString &c) { return c.startsWith(prefix); });
}

class Failover : public ::testing::Test {
protected:
    void SetUp() override
    {
        velto::testing::ensureApp();
        // The clock is fixed before the first home state is built, so no stamp in that state can
        // come from real time.
        Clock::setForTesting(kNow);
        world->clock.start();
        resetState();
    }
    void TearDown() override
    {
        // The state goes first, while the fixed clock is still in force and World is still alive.
        state.reset();
        Clock::resetForTesting();
    }

    // A connected state, as a verified connect run leaves it.
    void resetState()
    {
        // Builds a fresh home state on the same World. Recorded calls, queued answers and hooks
        // stay as they were, which is why the loops below clear the calls right after this.
        state = std::make_unique<HomeState>(fakeServices(world));
        // Taken from the fixture's own copy, so a split chosen with buildSplit() survives a reset
        // and can be set once before a loop.
        state->engineSession.fallbackSplit = m_split;
        putConnection(*state, ConnectionPhase::Connected);
        state->selectedRegions = {"JP", "US"};
        state->currentNodeKey = QStringLiteral("1.1.1.1:443");
        state->statusText = TextRef::literal(QStringLiteral("connected"));
        // Its traffic session runs.
        state->startTrafficSession();
        // Starting the session records an entry of its own. It is taken out so that tests can
        // compare the whole list with only the calls the controller made.
        world->calls.removeAll(QStringLiteral("sessionStart"));
    }

    // Makes the running engine's document a split one (public and backup
    // group) or a plain one.
    void buildSplit(bool split)
    {
        // Written in both places: the member for states built later, the session for the one that
        // exists now.
        m_split = split;
        state->engineSession.fallbackSplit = split;
    }
    bool m_split = false;

    FailoverController &failover() { return state->failover(); }
    // Zero stands for no timer, so one comparison covers both that the timer exists and that its
    // period is right.
    int healthPeriodArmed() const { return state->healthTimer ? state->healthTimer->interval() : 0; }
    // Whole minutes by integer division: an interval of 120000 ms reads as 2.
    int rotationMinutes() const { return state->rotationTimer ? state->rotationTimer->interval() / 60000 : 0; }

    TempPreferences temp;
    std::shared_ptr<World> world = std::make_shared<World>();
    std::unique_ptr<HomeState> state;
};

// ---- probes -------------------------------------------------------------

TEST_F(Failover, ThreeFailedProbesInARowStartAFailover)
{
    // One call of probeTunnel() uses all three answers: the first probe and two retries. The third
    // failure starts the failover, which ends at the in-place switch, and the count is back at
    // zero afterwards.
    world->checks = {false, false, false};
    world->switchInPlace = true;
    runTask(failover().probeTunnel());
    EXPECT_EQ(world->calls, (QStringList{"check:0", "check:0", "check:0", "switchInPlace"}));
    EXPECT_EQ(state->probeFailureCount, 0);
    // Each retry starts 1.2 s after the failure before it.
    ASSERT_EQ(world->checkTimes.size(), 3u);
    // The bound is below the nominal 1200 ms on purpose: 5% off gives 1140 ms, so 1100 leaves 40
    // ms to spare.
    for (size_t i = 1; i < 3; ++i)
        EXPECT_GE(world->checkTimes[i] - world->checkTimes[i - 1], 1100);   // a coarse timer may fire 5% early
}

TEST_F(Failover, ASuccessBetweenFailuresResetsTheCount)
{
    // The tick's probe fails once, its retry answers: no failover, count reset.
    world->checks = {false, true};
    // Starts from a suspected connection, so the checks below show that one answered retry is
    // enough to make the tunnel count as verified again.
    putConnection(*state, ConnectionPhase::Suspect);
    runTask(failover().probeTunnel());
    EXPECT_EQ(world->calls, (QStringList{"check:0", "check:1", "success:JP/1.1.1.1:443"}));
    EXPECT_EQ(state->probeFailureCount, 0);
    EXPECT_TRUE(state->tunnelVerified());
    EXPECT_EQ(state->statusText.text(), velto::tr("status_connected_ok", {{"mode", velto::tr("mode_smart")}}));

    // Two failures already counted by earlier ticks and one more: failover.
    world->calls.clear();
    world->checks = {false};
    world->switchInPlace = true;
    // With two failures on record, the single failed probe is the third. The expected list
    // therefore holds one check and no retry before the switch.
    state->probeFailureCount = 2;
    runTask(failover().probeTunnel());
    EXPECT_EQ(world->calls, (QStringList{"check:0", "switchInPlace"}));
}

TEST_F(Failover, RetriesStopWhenTheConnectionIsTakenMeanwhile)
{
    world->checks = {false, false, false};
    auto task = failover().probeTunnel();
    // Waits for the first probe to fail, so that the change of phase falls into the pause before
    // the retry. The two answers still queued must stay unused.
    ASSERT_TRUE(waitUntil([&] { return world->calls.size() == 1; }));
    putConnection(*state, ConnectionPhase::Recovering);   // a reconnect took the engine
    runTask(std::move(task));
    EXPECT_EQ(world->calls, QStringList{"check:0"});
    // The first failure was counted before the connection was taken. Giving up the retries neither
    // adds to the count nor resets it.
    EXPECT_EQ(state->probeFailureCount, 1);
}

TEST_F(Failover, ProbesOnlyRunWhileConnectedAndInFront)
{
    // Each case breaks one condition of an otherwise connected state, so an empty call list can be
    // put down to that condition alone.
    const struct {
        const char *name;
        std::function<void(HomeState &)> set;
    } cases[] = {
        {"busy", [](HomeState &s) { putConnection(s, ConnectionPhase::Recovering); }},
        {"connecting", [](HomeState &s) { putConnection(s, ConnectionPhase::Connecting); }},
        {"background", [](HomeState &s) { s.inForeground = false; }},
        {"starting", [](HomeState &s) { putEngine(s, EngineState::Starting); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        resetState();
        world->calls.clear();
        c.set(*state);
        runTask(failover().probeTunnel());
        EXPECT_TRUE(world->calls.isEmpty());
    }
}

// ---- failover -------------------------------------------------------------

TEST_F(Failover, AnInPlaceSwitchEndsTheFailover)
{
    // The in-place switch is the first remedy tried. When it works, the node in use is not
    // excluded and the attempt does not count towards the batch limit.
    world->switchInPlace = true;
    runTask(failover().failoverToNextNode());
    EXPECT_EQ(world->calls, QStringList{"switchInPlace"});
    EXPECT_TRUE(state->excludedNodeKeys.isEmpty());
    EXPECT_EQ(state->failoverBatch, 0);
}

TEST_F(Failover, TheCustomPoolIsNeverLeft)
{
    // The mode and the split are set so that a move to the backup group would be possible. The
    // in-place switch fails, as World's flag is false by default, yet the custom pool rules out
    // the later remedies and the engine stays up.
    state->connectedOnCustomPool = true;
    state->exitMode = QStringLiteral("free_only");
    buildSplit(true);
    runTask(failover().failoverToNextNode());
    EXPECT_EQ(world->calls, QStringList{"switchInPlace"});
    EXPECT_TRUE(state->tunnelVerified());
    // The text names the smart mode although the exit mode is free_only: on the custom pool the
    // mode shown does not follow the stored exit mode.
    EXPECT_EQ(state->statusText.text(), velto::tr("status_connected_ok", {{"mode", velto::tr("mode_smart")}}));
    EXPECT_TRUE(state->excludedNodeKeys.isEmpty());
    EXPECT_EQ(state->failoverBatch, 0);
}

TEST_F(Failover, FreePoolMovesToTheBackupGroupWithoutARestart)
{
    // The backoff doubles when the last public reload is less than 60 whole seconds old and starts
    // again at 2 otherwise. At 59'999 ms the age counts as 59 s, so 2 becomes 4; at 60'000 ms it
    // is 60 s and 8 falls back to 2. Doubling 8 would give 16, which the cap brings to 10.
    const struct {
        const char *name;
        std::optional<qint64> reloadAgoMs;
        int backoffBefore;
        int backoffAfter;
    } cases[] = {
        {"no public reload yet", std::nullopt, 8, 2},
        {"reload 30 s ago doubles", 30'000, 4, 8},
        {"reload 59.999 s ago is 59 whole seconds", 59'999, 2, 4},
        {"reload 60 s ago restarts at 2", 60'000, 8, 2},
        {"doubling stops at 10", 10'000, 8, 10},
    };
    buildSplit(true);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        resetState();
        world->calls.clear();
        state->exitMode = QStringLiteral("free_only");
        // A value other than zero shows that a move to the backup group leaves the batch count
        // alone; a reset or an increment would both be seen.
        state->failoverBatch = 5;
        state->fallbackBackoffMinutes = c.backoffBefore;
        if (c.reloadAgoMs)
            state->lastPublicReloadAt = kNow - *c.reloadAgoMs;
        world->hotSwitch[QStringLiteral("outbound-fallback")] = true;
        runTask(failover().failoverToNextNode());
        EXPECT_EQ(world->calls, (QStringList{"switchInPlace", "hotSwitch:outbound-fallback"}));
        EXPECT_TRUE(state->onFallback);
        EXPECT_EQ(state->fallbackBackoffMinutes, c.backoffAfter);
        EXPECT_EQ(state->failoverBatch, 5);
        EXPECT_TRUE(state->excludedNodeKeys.isEmpty());
        EXPECT_EQ(healthPeriodArmed(), 45'000);
        // The rotation timer takes the new backoff as its period, so the next attempt to return to
        // the public nodes comes after that many minutes.
        EXPECT_EQ(rotationMinutes(), c.backoffAfter);
    }
}

TEST_F(Failover, NoBackupGroupSwitchWithoutTheSplitOrWhenAlreadyOnIt)
{
    const struct {
        const char *name;
        QString exitMode;
        bool split;
        bool onFallback;
        bool switchAnswer;
    } cases[] = {
        {"auto mode", "auto", true, false, true},
        {"no split", "free_only", false, false, true},
        {"already on backups", "free_only", true, true, true},
        {"switch refused", "free_only", true, false, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Must come before resetState(), which copies the split into the new session.
        buildSplit(c.split);
        resetState();
        world->calls.clear();
        world->connectResults = {true};
        // Both sources get a node: free_only reconnects from a fetch, auto from the cached pool.
        // Without both, some cases would end for lack of candidates before the connect that is
        // checked below.
        world->fetched = {ssNode("5.5.5.5", 443)};
        state->nodePool = {{"JP", {ssNode("2.2.2.2", 443)}}};
        state->exitMode = c.exitMode;
        state->onFallback = c.onFallback;
        world->hotSwitch[QStringLiteral("outbound-fallback")] = c.switchAnswer;
        runTask(failover().failoverToNextNode());
        // The first three cases each lack one condition for the switch, so it is not even asked
        // for. The fourth meets them all and is refused; its path after that is the same.
        const bool tried = c.exitMode == "free_only" && c.split && !c.onFallback;
        EXPECT_EQ(world->calls.contains("hotSwitch:outbound-fallback"), tried);
        // Past the switch: exclusion and a reconnect.
        EXPECT_TRUE(state->excludedNodeKeys.contains("1.1.1.1:443"));
        EXPECT_EQ(state->failoverBatch, 1);
        EXPECT_TRUE(hasCall(world->calls, "connect:"));
    }
}

TEST_F(Failover, ExclusionDemotionAndReportOfTheNodeInUse)
{
    // A report needs a host and a port, which are cut out of the key. Only a key with a single
    // colon and a non-zero number after it qualifies. The other keys are still excluded and
    // demoted as they stand.
    const struct {
        const char *key;
        const char *report;   // empty: not reported
    } cases[] = {
        {"1.1.1.1:443", "report:1.1.1.1/443"},
        {"2001:db8::1:443", ""},   // an IPv6 server: more than one colon
        {"host.example:0", ""},
        {"host.example:https", ""},
        {"host.example", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.key);
        resetState();
        world->calls.clear();
        world->connectResults = {true};
        state->currentNodeKey = QString::fromUtf8(c.key);
        NodeRecord inUse = ssNode("1.1.1.1", 443);
        // The node in use is listed under two regions, so removing it from only one of them would
        // be noticed.
        state->nodePool = {{"JP", {inUse, ssNode("2.2.2.2", 443)}}, {"US", {ssNode("1.1.1.1", 443, "US")}}};
        runTask(failover().failoverToNextNode());
        EXPECT_TRUE(state->excludedNodeKeys.contains(QString::fromUtf8(c.key)));
        EXPECT_TRUE(world->calls.contains(QStringLiteral("demote:JP/") + c.key));
        EXPECT_EQ(hasCall(world->calls, "report:"), *c.report != 0);
        if (*c.report) {
            EXPECT_TRUE(world->calls.contains(QString::fromUtf8(c.report)));
        }
        if (QString::fromUtf8(c.key) == "1.1.1.1:443") {
            // Gone from every region of the pool; the reconnect starts the rest.
            EXPECT_EQ(poolKeys(state->nodePool), "JP=2.2.2.2 US=");
            // The state's pool keeps US as an empty region, while the pool handed to the connect
            // step leaves it out.
            EXPECT_EQ(poolKeys(world->connectPools.at(0).first), "JP=2.2.2.2");
        }
    }
}

TEST_F(Failover, NoExclusionWithoutANodeInUse)
{
    // Without a key there is nothing to exclude or demote. The failover goes on to the reconnect
    // all the same and counts it in the batch.
    state->currentNodeKey.clear();
    world->connectResults = {true};
    state->nodePool = {{"JP", {ssNode("1.1.1.1", 443)}}};
    runTask(failover().failoverToNextNode());
    EXPECT_TRUE(state->excludedNodeKeys.isEmpty());
    EXPECT_FALSE(hasCall(world->calls, "demote:"));
    EXPECT_EQ(state->failoverBatch, 1);
}

TEST_F(Failover, BatchLimitStopsWithTheNoNodesText)
{
    // The limit is 3 reconnects, or 12 in the free pool, and is checked before the count goes up.
    // At 2 in auto the reconnect runs and the count becomes 3; at 3 the failover stops and the
    // count stays at 3.
    const struct {
        QString exitMode;
        int batchBefore;
        bool reconnects;
        const char *text;
    } cases[] = {
        {"auto", 2, true, nullptr},                // the third reconnect
        {"auto", 3, false, "status_no_nodes"},     // the fourth failover
        {"residential_only", 3, false, "status_no_nodes"},
        {"free_only", 11, true, nullptr},
        {"free_only", 12, false, "status_no_nodes_free"},   // the thirteenth
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(QStringLiteral("%1 at %2").arg(c.exitMode).arg(c.batchBefore).toStdString());
        resetState();
        world->calls.clear();
        world->connectResults = {true};
        world->fetched = {ssNode("5.5.5.5", 443)};
        state->exitMode = c.exitMode;
        state->failoverBatch = c.batchBefore;
        state->nodePool = {{"JP", {ssNode("2.2.2.2", 443, "JP", "community_shared")}}};
        // Arms the timers beforehand, so that their absence after a stop shows they were taken
        // down and not merely never started.
        state->supervisor().armHealthTimers();
        runTask(failover().failoverToNextNode());
        if (c.reconnects) {
            EXPECT_EQ(state->failoverBatch, c.batchBefore + 1);
            EXPECT_TRUE(hasCall(world->calls, "connect:"));
            EXPECT_FALSE(state->isBusy());
            EXPECT_TRUE(state->healthTimer);
        } else {
            EXPECT_EQ(state->failoverBatch, c.batchBefore);
            EXPECT_FALSE(hasCall(world->calls, "connect:"));
            // filter() matches a substring with regard to case, so "sessionStop" is not counted as
            // a stop of the engine.
            EXPECT_EQ(world->calls.filter("stop").size(), 1);
            EXPECT_EQ(state->engineStatus, EngineState::Stopped);
            EXPECT_EQ(state->statusText.text(), velto::tr(c.text));
            EXPECT_FALSE(state->healthTimer);
            EXPECT_FALSE(state->rotationTimer);
            EXPECT_TRUE(world->calls.contains("sessionStop"));
            // The engine's own "Stopped" that follows keeps the text.
            state->supervisor().onEngineStatus(EngineState::Stopped);
            EXPECT_EQ(state->statusText.text(), velto::tr(c.text));
        }
    }
}

TEST_F(Failover, FailoverNeedsAConnectedIdleEngineInFront)
{
    for (auto set : std::vector<std::function<void(HomeState &)>>{
             [](HomeState &s) { putConnection(s, ConnectionPhase::Recovering); }, [](HomeState &s) { s.inForeground = false; },
             [](HomeState &s) { putEngine(s, EngineState::Stopped); }}) {
        resetState();
        world->calls.clear();
        set(*state);
        runTask(failover().failoverToNextNode());
        EXPECT_TRUE(world->calls.isEmpty());
        // The text set by resetState() is still there, so a refused failover does not touch the
        // status line either.
        EXPECT_EQ(state->statusText.text(), "connected");
    }
}

// ---- reconnect ------------------------------------------------------------

TEST_F(Failover, FreePoolReconnectKeepsTheTwelveFastestAcrossCountries)
{
    state->exitMode = QStringLiteral("free_only");
    state->excludedNodeKeys = {QStringLiteral("1.1.1.1:443")};
    // 30 free nodes in three countries, two backup nodes and one node of
    // another source.
    const char *countries[] = {"JP", "US", "SG"};
    // The port, 1000 + i, carries the node's number into the prober below. Countries go round in
    // turn, so the fastest nodes are spread over all three.
    for (int i = 0; i < 30; ++i)
        world->fetched.push_back(ssNode("10.0.0." + std::to_string(i), 1000 + i, countries[i % 3]));
    world->fetched.push_back(backupNode("9.9.9.1"));
    world->fetched.push_back(ssNode("8.8.8.8", 443, "DE", "community_shared"));
    world->fetched.push_back(backupNode("9.9.9.2"));
    // The prober answers with latencies: node i gets (37 * i) % 100 + 1 ms,
    // node 29 none at all (counted as 9999).
    world->probe = [](NodePool pool) {
        for (auto &[key, nodes] : pool)
            for (auto &n : nodes) {
                // Gets i back from the port, since the prober sees only the node records. 37 and
                // 100 share no factor, so the latencies of nodes 0 to 28 all differ and the order
                // has no ties.
                const int i = nodeInt(n, "server_port", 0) - 1000;
                if (i != 29)
                    n["_probe_ms"] = (37 * i) % 100 + 1;
            }
        return pool;
    };
    world->connectResults = {true};
    state->nodePool = {{"JP", {ssNode("7.7.7.7", 443)}}};

    runTask(failover().reconnectWithFreshNodes());

    // The excluded key is passed on to the fetch, so the service is asked to leave that node out.
    EXPECT_TRUE(world->calls.contains("fetch:AUTO:1.1.1.1:443:1:50"));
    ASSERT_EQ(world->connectPools.size(), 1u);
    const NodePool &pool = world->connectPools[0].first;
    std::vector<std::pair<int, std::string>> expected;
    // Node 29 is left out, as 9999 ms could not reach the first twelve. The fastest are node 0
    // with 1 ms, node 19 with 4 ms and node 11 with 8 ms; the twelfth is node 1 with 38 ms.
    for (int i = 0; i < 29; ++i)
        expected.emplace_back((37 * i) % 100 + 1, countries[i % 3]);
    std::stable_sort(expected.begin(), expected.end(), [](auto &a, auto &b) { return a.first < b.first; });
    std::map<std::string, std::vector<int>> wanted;
    std::vector<std::string> keyOrder;
    for (size_t k = 0; k < 12; ++k) {
        // Countries are noted in the order of their fastest node, here JP, US, SG, and the pool
        // has to list its regions in that order. The limit of twelve applies to the whole pool and
        // not to each country.
        if (!wanted.count(expected[k].second))
            keyOrder.push_back(expected[k].second);
        wanted[expected[k].second].push_back(expected[k].first);
    }
    size_t total = 0;
    ASSERT_EQ(pool.size(), keyOrder.size());
    for (size_t k = 0; k < pool.size(); ++k) {
        EXPECT_EQ(pool[k].first, keyOrder[k]);
        std::vector<int> ms;
        for (const auto &n : pool[k].second) {
            ms.push_back(n["_probe_ms"].get<int>());
            EXPECT_EQ(nodeText(n, "country_code"), pool[k].first);
        }
        EXPECT_EQ(ms, wanted[pool[k].first]);
        total += ms.size();
    }
    EXPECT_EQ(total, 12u);
    // The backup nodes of the fetch are the reconnect's backup list; the
    // cached pool is not used in the free pool.
    EXPECT_EQ(state->connectFlow().reconnectBackups.size(), 2u);
    EXPECT_FALSE(state->onFallback);
    EXPECT_FALSE(state->isBusy());
    EXPECT_TRUE(state->healthTimer);
}

TEST_F(Failover, FreePoolReconnectFallsBackToTheKnownBackupNodes)
{
    state->exitMode = QStringLiteral("free_only");
    state->excludedNodeKeys = {QStringLiteral("1.1.1.1:443")};
    state->fallbackNodes = {backupNode("9.9.9.1"), backupNode("9.9.9.2")};
    // The fetch fails, so the backup nodes already known become the pool itself. The exclusions
    // are dropped on this path, as the check on the excluded keys shows.
    world->fetchError = QStringLiteral("Connection to cp.example timed out");
    world->connectResults = {true};
    runTask(failover().reconnectWithFreshNodes());
    ASSERT_EQ(world->connectPools.size(), 1u);
    EXPECT_EQ(poolKeys(world->connectPools[0].first), "HK=9.9.9.1,9.9.9.2");
    EXPECT_TRUE(state->onFallback);
    EXPECT_TRUE(state->excludedNodeKeys.isEmpty());
    EXPECT_EQ(state->connectFlow().reconnectBackups.size(), 2u);
    EXPECT_FALSE(state->isBusy());
}

TEST_F(Failover, FreePoolReconnectTriesTheBackupsOnceMoreWhenThePublicNodesFail)
{
    state->exitMode = QStringLiteral("free_only");
    world->fetched = {ssNode("5.5.5.5", 443, "JP"), backupNode("9.9.9.1")};
    // The first start fails and the second works. The first carries the public nodes with the
    // backup group beside them; the second has the backup nodes as its main pool and so asks for
    // no extra group.
    world->connectResults = {false, true};
    runTask(failover().reconnectWithFreshNodes());
    ASSERT_EQ(world->connectPools.size(), 2u);
    EXPECT_EQ(poolKeys(world->connectPools[0].first), "JP=5.5.5.5");
    EXPECT_TRUE(world->connectPools[0].second);
    EXPECT_EQ(poolKeys(world->connectPools[1].first), "HK=9.9.9.1");
    EXPECT_FALSE(world->connectPools[1].second);
    EXPECT_TRUE(state->onFallback);
    EXPECT_TRUE(state->healthTimer);
}

TEST_F(Failover, ReconnectOutsideTheFreePoolProbesTheCachedRegions)
{
    state->exitMode = QStringLiteral("residential_only");
    NodeRecord residential = ssNode("3.3.3.3", 443, "JP", "community_shared");
    residential["ip_type"] = "Residential";
    NodeRecord standard = ssNode("4.4.4.4", 443, "JP", "community_shared");
    // The regions stand in another order than the selection (JP, US), and DE is not selected. The
    // order expected below can therefore only come from the selection.
    state->nodePool = {{"US", {residential}}, {"JP", {residential, standard}}, {"DE", {residential}}};
    world->connectResults = {true};
    runTask(failover().reconnectWithFreshNodes());
    // Selected regions in their order, only residential shared nodes, probed.
    EXPECT_TRUE(world->calls.contains("probe:JP=3.3.3.3 US=3.3.3.3"));
    EXPECT_FALSE(hasCall(world->calls, "fetch:"));
    ASSERT_EQ(world->connectPools.size(), 1u);
    EXPECT_EQ(poolKeys(world->connectPools[0].first), "JP=3.3.3.3 US=3.3.3.3");
}

TEST_F(Failover, ReconnectOnTheCustomPool)
{
    world->useCustomPool = true;
    // These nodes have a free-pool source and the mode is free_only, but the custom pool takes
    // precedence: the pool handed on is called CUSTOM and no region appears in it.
    world->customPool = {ssNode("6.6.6.1", 1), ssNode("6.6.6.2", 2)};
    state->exitMode = QStringLiteral("free_only");
    state->onFallback = true;

    // The excluded node is left out; nobody answers the probe, so the live
    // nodes start unprobed. A failed start keeps the engine and re-arms.
    state->excludedNodeKeys = {QStringLiteral("6.6.6.1:1")};
    world->probe = [](NodePool) { return NodePool{}; };
    world->connectResults = {false};
    runTask(failover().reconnectWithFreshNodes());
    EXPECT_TRUE(state->connectedOnCustomPool);
    EXPECT_FALSE(state->onFallback);
    EXPECT_EQ(poolKeys(world->connectPools.at(0).first), "CUSTOM=6.6.6.2");
    EXPECT_TRUE(state->healthTimer);
    EXPECT_FALSE(state->rotationTimer);
    // The one stop is the restart's own. Even in front, a failed start on the custom pool does not
    // stop the engine a second time, and only the health timer is armed, not the rotation.
    EXPECT_EQ(world->calls.filter("stop").size(), 1);

    // Every custom node excluded: the exclusions are cleared.
    world->connectPools.clear();
    // With both keys excluded no node would be left to start. Clearing the list brings both back,
    // so the pool below has two nodes again.
    state->excludedNodeKeys = {QStringLiteral("6.6.6.1:1"), QStringLiteral("6.6.6.2:2")};
    world->connectResults = {true};
    runTask(failover().reconnectWithFreshNodes());
    EXPECT_TRUE(state->excludedNodeKeys.isEmpty()) << world->calls.join(QLatin1Char(' ')).toStdString();
    ASSERT_EQ(world->connectPools.size(), 1u);
    EXPECT_EQ(poolKeys(world->connectPools[0].first), "CUSTOM=6.6.6.1,6.6.6.2");
}

TEST_F(Failover, ReconnectWithoutCandidatesEndsIdleWithTheNoNodesText)
{
    for (const QString &mode : {QStringLiteral("auto"), QStringLiteral("free_only")}) {
        SCOPED_TRACE(mode.toStdString());
        resetState();
        world->calls.clear();
        state->exitMode = mode;
        // Only auto uses this node, and the silent prober drops it. In free_only the fetch returns
        // nothing and no backups are known. Both ways end without candidates, unlike the custom
        // pool, which starts its nodes unprobed.
        state->nodePool = {{"JP", {ssNode("2.2.2.2", 443)}}};
        world->probe = [](NodePool) { return NodePool{}; };
        runTask(failover().reconnectWithFreshNodes());
        EXPECT_FALSE(hasCall(world->calls, "connect:"));
        EXPECT_FALSE(state->isBusy());
        EXPECT_EQ(state->engineStatus, EngineState::Stopped);
        EXPECT_EQ(state->statusText.text(), velto::tr(mode == "auto" ? "status_no_nodes" : "status_no_nodes_free"));
    }
}

TEST_F(Failover, AFailedReconnectStopsInFrontAndKeepsTheEngineInTheBackground)
{
    for (bool foreground : {true, false}) {
        SCOPED_TRACE(foreground ? "foreground" : "background");
        resetState();
        world->calls.clear();
        state->inForeground = foreground;
        state->nodePool = {{"JP", {ssNode("2.2.2.2", 443)}}};
        world->connectResults = {false};
        runTask(failover().reconnectWithFreshNodes());
        EXPECT_FALSE(state->isBusy());
        if (foreground) {
            // One stop for the restart and one after the failed start. In the background the
            // second is left out and the health timer stays armed instead.
            EXPECT_EQ(world->calls.filter("stop").size(), 2);
            EXPECT_EQ(state->engineStatus, EngineState::Stopped);
            EXPECT_EQ(state->statusText.text(), velto::tr("status_no_nodes"));
            EXPECT_FALSE(state->healthTimer);
        } else {
            EXPECT_EQ(world->calls.filter("stop").size(), 1);
            EXPECT_TRUE(state->healthTimer);
        }
    }
}

TEST_F(Failover, AnEngineThatDoesNotComeUpIsAFailedReconnect)
{
    state->nodePool = {{"JP", {ssNode("2.2.2.2", 443)}}};
    // The exception must not leave the reconnect: it ends like an answer of false, with the busy
    // state released and the no-nodes text shown.
    world->connectThrows = true;
    runTask(failover().reconnectWithFreshNodes());
    EXPECT_FALSE(state->isBusy());
    EXPECT_EQ(state->engineStatus, EngineState::Stopped);
    EXPECT_EQ(state->statusText.text(), velto::tr("status_no_nodes"));
}

TEST_F(Failover, ADisconnectDuringTheReconnectEndsItWithoutAnotherStart)
{
    // The user's disconnect: a new generation, the busy flag released.
    auto disconnect = [this] {
        // The new generation makes the guard held by the running reconnect stale. The reconnect
        // finds this out at its next check and has to leave the state as it is.
        state->beginRun();
        state->transition(PhaseSet::any(), {ConnectionPhase::Stopping, EngineState::Stopping});
    };
    state->nodePool = {{"JP", {ssNode("2.2.2.2", 443)}}};

    // While the engine stops for the restart.
    world->onStop = disconnect;
    runTask(failover().reconnectWithFreshNodes());
    EXPECT_FALSE(hasCall(world->calls, "connect:"));
    EXPECT_FALSE(state->isBusy());
    EXPECT_FALSE(state->healthTimer);

    // While the new engine is verified: the stale reconnect touches nothing
    // more (the disconnect stops the engine itself), and no backup start
    // follows.
    resetState();
    // Without this the disconnect would already strike at the stop, and the connect step that this
    // part is about would not be reached.
    world->onStop = nullptr;
    world->calls.clear();
    world->onConnect = disconnect;
    world->connectResults = {false};
    state->exitMode = QStringLiteral("free_only");
    state->fallbackNodes = {backupNode("9.9.9.1")};
    runTask(failover().reconnectWithFreshNodes());
    // Only the stop made for the restart. A second one would come from the stale reconnect
    // handling its failure as if the run were still its own.
    EXPECT_EQ(world->calls.filter("stop").size(), 1);
    EXPECT_EQ(world->calls.filter(QRegularExpression("^connect:")).size(), 1);
    EXPECT_FALSE(state->isBusy());
    EXPECT_FALSE(state->healthTimer);
    EXPECT_NE(state->statusText.text(), velto::tr("status_no_nodes_free"));

    // A new connect run holds the engine by then: it is left alone.
    resetState();
    state->nodePool = {{"JP", {ssNode("2.2.2.2", 443)}}};
    world->calls.clear();
    world->onConnect = [this, disconnect] {
        // Two generations go by inside the hook, the disconnect's and the new run's. Being busy
        // alone does not tell the reconnect whose run it is, so it has to go by the generation.
        disconnect();
        state->beginRun();
        state->transition(PhaseSet::any(), {ConnectionPhase::Connecting});
    };
    runTask(failover().reconnectWithFreshNodes());
    EXPECT_EQ(world->calls.filter("stop").size(), 1);
    // The busy state belongs to the new connect run. A stale reconnect that released it on its way
    // out would let a second operation start beside that run.
    EXPECT_TRUE(state->isBusy());
}

TEST_F(Failover, AReconnectWhileBusyDoesNothing)
{
    // The phase says that another recovery holds the engine, so the call returns before its first
    // stop.
    putConnection(*state, ConnectionPhase::Recovering);
    runTask(failover().reconnectWithFreshNodes());
    EXPECT_TRUE(world->calls.isEmpty());
}

// ---- idle reload ----------------------------------------------------------

TEST_F(Failover, IdleReloadOutcomes)
{
    const NodePool fresh = {{"JP", {ssNode("5.5.5.5", 443)}}};
    // With backup nodes known the reload's own build is a split one.
    const struct {
        const char *name;
        bool verified;
        bool verifyMovesToBackups;
        bool withBackups;
        bool switchAnswer;
        bool settled;
        bool onFallbackAfter;
        int backoffAfter;
        bool reloadTimeSet;
    } cases[] = {
        {"public nodes answer", true, false, true, false, true, false, 4, true},
        {"verification moved to the backups", true, true, true, false, true, true, 8, false},
        {"not verified, backup group answers", false, false, true, true, true, true, 4, false},
        {"not verified, no split", false, false, false, true, false, false, 4, false},
        {"not verified, backup group silent", false, false, true, false, false, false, 4, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        resetState();
        world->calls.clear();
        world->startedConfigs.clear();
        state->exitMode = QStringLiteral("free_only");
        // Set beforehand, so the cases that end with false show that the reload itself takes the
        // state off the backups.
        state->onFallback = true;
        state->pendingPublicReload = true;
        state->fallbackBackoffMinutes = 4;
        if (c.withBackups)
            state->fallbackNodes = {backupNode("9.9.9.1")};
        world->verifyResults = {c.verified};
        // Plays a verification that finds the public nodes silent and moves to the backup group.
        // The reload must not clear the flag after this, or the state would deny the group that is
        // really in use.
        world->onVerify = [this, &c] {
            if (c.verifyMovesToBackups)
                state->onFallback = true;
        };
        world->hotSwitch[QStringLiteral("outbound-fallback")] = c.switchAnswer;
        // The failover after an unsettled reload ends at its first remedy.
        world->switchInPlace = true;
        runTask(failover().idleReloadPublicPool(fresh));

        EXPECT_EQ(world->calls.mid(0, 3), (QStringList{"stop", "start", "verify:1"}));
        // The backup group is asked for only after a failed verification, and only if the engine
        // just started has such a group.
        EXPECT_EQ(world->calls.contains("hotSwitch:outbound-fallback"), !c.verified && c.withBackups);
        // The reload's own generation, and the failover's after it.
        EXPECT_EQ(world->calls.contains("switchInPlace"), !c.settled);
        EXPECT_FALSE(state->pendingPublicReload);
        ASSERT_EQ(world->startedConfigs.size(), 1);
        EXPECT_TRUE(world->startedConfigs[0].contains("5.5.5.5"));
        EXPECT_EQ(world->startedConfigs[0].contains("9.9.9.1"), c.withBackups);
        // The split follows the configuration of this very start: it is on if backup nodes were
        // built in, whatever the session had before.
        EXPECT_EQ(state->engineSession.fallbackSplit, c.withBackups);
        EXPECT_FALSE(state->isBusy());
        EXPECT_EQ(state->onFallback, c.onFallbackAfter);
        EXPECT_EQ(state->fallbackBackoffMinutes, c.backoffAfter);
        EXPECT_EQ(bool(state->lastPublicReloadAt), c.reloadTimeSet);
        if (c.settled) {
            EXPECT_TRUE(state->healthTimer);
        } else {
            // A failover follows, started without waiting.
            EXPECT_TRUE(waitUntil([&] { return world->calls.contains("switchInPlace"); }));
        }
    }
}

TEST_F(Failover, IdleReloadNeedsAnIdleConnectedEngine)
{
    const NodePool fresh = {{"JP", {ssNode("5.5.5.5", 443)}}};
    // Covers a state that is busy, connecting, without a running engine or no longer mounted. In
    // each case the reload has to return before it stops the engine, as a stop could not be taken
    // back.
    for (auto set : std::vector<std::function<void(HomeState &)>>{
             [](HomeState &s) { putConnection(s, ConnectionPhase::Recovering); }, [](HomeState &s) { putConnection(s, ConnectionPhase::Connecting); },
             [](HomeState &s) { putEngine(s, EngineState::Starting); },
             [](HomeState &s) { s.setMountedGuard([] { return false; }); }}) {
        resetState();
        world->calls.clear();
        set(*state);
        runTask(failover().idleReloadPublicPool(fresh));
        EXPECT_TRUE(world->calls.isEmpty());
    }
    runTask(failover().idleReloadPublicPool({}));
    EXPECT_TRUE(world->calls.isEmpty());
}

TEST_F(Failover, ADisconnectDuringTheReloadLeavesTheEngineStopped)
{
    state->onFallback = true;
    // Strikes while the reload has the engine down, which is the moment when going on would start
    // an engine the user no longer wants. The single "stop" in the list shows that no start
    // follows.
    world->onStop = [this] {
        state->beginRun();
        state->transition(PhaseSet::any(), {ConnectionPhase::Stopping});
    };
    runTask(failover().idleReloadPublicPool({{"JP", {ssNode("5.5.5.5", 443)}}}));
    EXPECT_EQ(world->calls, QStringList{"stop"});
    EXPECT_FALSE(state->isBusy());
    EXPECT_FALSE(state->healthTimer);
}

// ---- pool refresh ---------------------------------------------------------

TEST_F(Failover, FreePoolRefreshWhileConnectedDoesNotProbe)
{
    state->exitMode = QStringLiteral("free_only");
    // Nodes 0 to 6 are JP and 7 to 13 are US, seven each. The first twelve thus give 7 for JP and
    // 5 for US.
    for (int i = 0; i < 14; ++i)
        world->fetched.push_back(ssNode("10.0.0." + std::to_string(i), 1000 + i, i < 7 ? "JP" : "US"));
    // Put in front so that the order of filtering matters: if the backup node took one of the
    // twelve places, US would be left with 4 nodes and not 5.
    world->fetched.insert(world->fetched.begin(), backupNode("9.9.9.1"));
    // These servers differ from the fetched ones, so the check on the pool can tell the vault's
    // candidates from the plain result of the fetch.
    world->vaultCandidates[QStringLiteral("JP")] = {ssNode("7.7.7.7", 1)};
    world->vaultCandidates[QStringLiteral("US")] = {ssNode("7.7.7.8", 2, "US")};
    runTask(failover().refreshNodePool());
    EXPECT_EQ(world->probeCalls, 0);
    // The first 12 non-backup nodes, merged per country into the vault; the
    // pool takes the vault's candidates.
    EXPECT_TRUE(world->calls.contains("merge:JP:7"));
    EXPECT_TRUE(world->calls.contains("merge:US:5"));
    EXPECT_EQ(poolKeys(state->nodePool), "JP=7.7.7.7 US=7.7.7.8");
    // The refreshed pool is also written to the preferences, not just kept in the state.
    const auto stored = PreferenceStore::instance().getString(settings_key::kCachedNodesPool);
    ASSERT_TRUE(stored);
    EXPECT_TRUE(stored->contains("7.7.7.8"));

    // Not connected: the same refresh probes.
    world->calls.clear();
    putConnection(*state, ConnectionPhase::Idle, EngineState::Stopped);
    runTask(failover().refreshNodePool());
    EXPECT_EQ(world->probeCalls, 1) << world->calls.join(QLatin1Char(' ')).toStdString();
}

TEST_F(Failover, OfflineFailuresPauseTheRefreshForAMinute)
{
    // The failure is judged by its text alone. A 503 counts as offline and a 404 does not, so the
    // kind of status matters and not merely that the request failed.
    const struct {
        const char *text;
        bool offline;
    } cases[] = {
        {"Fetch nodes failed: HTTP 503", true},
        {"SocketException: reset", true},
        {"TimeoutException after 8s", true},
        {"Connection to https://cp.example timed out", true},
        {"Connection refused", true},
        {"Host cp.example not found", true},
        {"Fetch nodes failed: HTTP 404", false},
        {"Node list is not valid JSON: x", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(FailoverController::isOfflineFailureText(QString::fromUtf8(c.text)), c.offline);
        for (const QString &mode : {QStringLiteral("free_only"), QStringLiteral("auto")}) {
            resetState();
            world->calls.clear();
            state->exitMode = mode;
            world->fetchError = QString::fromUtf8(c.text);
            runTask(failover().refreshNodePool());
            if (c.offline) {
                ASSERT_TRUE(state->offlineBackoffUntil);
                EXPECT_EQ(*state->offlineBackoffUntil, kNow + 60'000);
            } else {
                EXPECT_FALSE(state->offlineBackoffUntil);
            }
            // In the region walk an offline failure ends the walk.
            if (mode == "auto") {
                // Two regions are selected. An offline failure at the first makes a request for
                // the second pointless, so there is 1 fetch; after another failure the second
                // region is still tried, which makes 2.
                EXPECT_EQ(world->calls.filter("fetch:").size(), c.offline ? 1 : 2);
            }
        }
    }

    // During the pause the refresh returns at once; after it, it runs again.
    world->calls.clear();
    world->fetchError.clear();
    state->offlineBackoffUntil = kNow + 60'000;
    // The end of the pause is exclusive: one millisecond before it the refresh makes no call, and
    // at exactly 60 s it runs again.
    Clock::setForTesting(kNow + 59'999);
    runTask(failover().refreshNodePool());
    EXPECT_TRUE(world->calls.isEmpty());
    Clock::setForTesting(kNow + 60'000);
    runTask(failover().refreshNodePool());
    EXPECT_FALSE(world->calls.isEmpty());
}

TEST_F(Failover, RegionRefreshExcludesSilentNodesAndTakesTheVaultCandidates)
{
    state->exitMode = QStringLiteral("auto");
    state->selectedRegions = {"JP"};
    world->fetched = {ssNode("2.2.2.1", 1), ssNode("2.2.2.2", 2), ssNode("2.2.2.3", 3)};
    // Only the second of the three nodes comes back. The other two count as silent and end up in
    // the exclusions under their server:port keys.
    world->probe = [](NodePool pool) {
        NodeList kept = {pool[0].second[1]};
        return NodePool{{pool[0].first, kept}};
    };
    world->vaultCandidates[QStringLiteral("JP")] = {ssNode("2.2.2.2", 2)};
    runTask(failover().refreshNodePool());
    // Joining the filtered entries also proves that there was exactly one fetch. Nothing is
    // excluded at that point, hence the empty place between the two colons.
    EXPECT_EQ(world->calls.filter("fetch:").join(' '), "fetch:JP::0:10");
    EXPECT_TRUE(world->calls.contains("merge:JP:1"));
    EXPECT_EQ(state->excludedNodeKeys, (QSet<QString>{"2.2.2.1:1", "2.2.2.3:3"}));
    EXPECT_EQ(poolKeys(state->nodePool), "JP=2.2.2.2");

    // Nobody answers: nothing is excluded and the region keeps its pool.
    world->calls.clear();
    state->excludedNodeKeys.clear();
    // An empty answer is not held against the single nodes. Excluding all three would leave the
    // region with nothing to start, so the pool from the first refresh stays in use.
    world->probe = [](NodePool) { return NodePool{}; };
    runTask(failover().refreshNodePool());
    EXPECT_TRUE(state->excludedNodeKeys.isEmpty());
    EXPECT_FALSE(hasCall(world->calls, "merge:"));
    EXPECT_EQ(poolKeys(state->nodePool), "JP=2.2.2.2");
}

TEST_F(Failover, RefreshOnBackupNodesSwitchesBackToThePublicGroup)
{
    buildSplit(true);
    state->exitMode = QStringLiteral("free_only");
    state->onFallback = true;
    state->pendingPublicReload = true;
    state->fallbackBackoffMinutes = 4;
    world->fetched = {ssNode("5.5.5.5", 443)};
    // The running engine already has a public group and it answers, so the return needs no
    // restart. That is why the pending reload is dropped and no stop may appear.
    world->hotSwitch[QStringLiteral("outbound-public")] = true;
    runTask(failover().refreshNodePool());
    EXPECT_TRUE(world->calls.contains("hotSwitch:outbound-public"));
    EXPECT_FALSE(state->onFallback);
    EXPECT_FALSE(state->pendingPublicReload);
    EXPECT_EQ(state->lastPublicReloadAt, kNow);
    // Back on the public nodes the rotation runs every 15 minutes, no longer at the backoff of 4.
    EXPECT_EQ(rotationMinutes(), 15);
    EXPECT_EQ(healthPeriodArmed(), 45'000);
    EXPECT_FALSE(hasCall(world->calls, "stop"));
}

TEST_F(Failover, AFreshPoolWaitsForIdleTrafficBeforeTheReload)
{
    buildSplit(true);
    state->exitMode = QStringLiteral("free_only");
    state->onFallback = true;
    state->fallbackNodes = {backupNode("9.9.9.1")};
    // With 40 KB/s coming in the connection counts as in use, and a reload would cut that traffic.
    // The fresh pool is therefore set aside and marked as pending.
    state->downloadSpeedText = QStringLiteral("40.0 KB/s");
    state->uploadSpeedText = QStringLiteral("1.0 KB/s");
    world->fetched = {ssNode("5.5.5.5", 443)};
    // The refused switch leaves a restart as the only way to the public nodes.
    world->hotSwitch[QStringLiteral("outbound-public")] = false;
    runTask(failover().refreshNodePool());
    EXPECT_TRUE(state->pendingPublicReload);
    EXPECT_EQ(poolKeys(state->freshPublicPool), "JP=5.5.5.5");
    EXPECT_FALSE(hasCall(world->calls, "stop"));

    // A busy tick probes instead of reloading.
    world->calls.clear();
    world->checks = {true};
    state->supervisor().onHealthTick();
    ASSERT_TRUE(waitUntil([&] { return world->calls.contains("check:1"); }));
    EXPECT_FALSE(hasCall(world->calls, "stop"));

    // The first idle tick reloads the fresh pool and does not probe.
    world->calls.clear();
    // Only the download changes. The upload stays at 1.0 KB/s, so a trickle of that size still
    // counts as idle.
    state->downloadSpeedText = QStringLiteral("0 B/s");
    world->verifyResults = {true};
    state->supervisor().onHealthTick();
    // The tick does not wait for the reload it starts. Not being busy also holds before the reload
    // begins, so the wait asks for the verification as well.
    ASSERT_TRUE(waitUntil([&] { return !state->isBusy() && world->calls.contains("verify:1"); }));
    EXPECT_FALSE(hasCall(world->calls, "check:"));
    EXPECT_FALSE(state->pendingPublicReload);
    EXPECT_FALSE(state->onFallback);
    EXPECT_EQ(state->lastPublicReloadAt, kNow);
}

TEST_F(Failover, AFreshPoolWithIdleTrafficIsReloadedAtOnce)
{
    // Without a split the engine has no public group to switch to, so the switch is not even asked
    // for. The new state's traffic counts as idle, and the refresh itself goes straight on to the
    // reload.
    buildSplit(false);
    state->exitMode = QStringLiteral("free_only");
    state->onFallback = true;
    world->fetched = {ssNode("5.5.5.5", 443)};
    world->verifyResults = {true};
    runTask(failover().refreshNodePool());
    EXPECT_FALSE(world->calls.contains("hotSwitch:outbound-public"));
    EXPECT_TRUE(world->calls.contains("start"));
    EXPECT_FALSE(state->pendingPublicReload);
    EXPECT_FALSE(state->onFallback);
}

TEST_F(Failover, RotationTickStartsARefreshOnlyWhenConnectedAndIdle)
{
    const struct {
        const char *name;
        std::function<void(HomeState &)> set;
        bool refreshes;
    } cases[] = {
        {"connected", [](HomeState &) {}, true},
        {"custom pool", [](HomeState &s) { s.connectedOnCustomPool = true; }, false},
        {"background", [](HomeState &s) { s.inForeground = false; }, false},
        {"busy", [](HomeState &s) { putConnection(s, ConnectionPhase::Recovering); }, false},
        {"connecting", [](HomeState &s) { putConnection(s, ConnectionPhase::Connecting); }, false},
        {"stopped", [](HomeState &s) { putEngine(s, EngineState::Stopped); }, false},
        {"unmounted", [](HomeState &s) { s.setMountedGuard([] { return false; }); }, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        resetState();
        world->calls.clear();
        // In this mode a refresh begins with a fetch, so a "fetch:" entry serves as the sign that
        // the tick started one.
        state->exitMode = QStringLiteral("free_only");
        c.set(*state);
        failover().onRotationTick();
        // The tick hands back nothing to wait for. The short spin gives a wrongly started refresh
        // time to show up in the cases that expect none.
        velto::testing::spinEventLoop(std::chrono::milliseconds(20));
        EXPECT_EQ(hasCall(world->calls, "fetch:"), c.refreshes);
    }
}

} // namespace
