/*
 * Drives the connection supervisor by hand against fakes that record calls. A test puts a
 * HomeState into a chosen phase and engine state, feeds it an engine status, a health tick or an
 * app lifecycle change, then reads the fields, timers and recorded calls that follow. The phase
 * decides the outcome: a busy connection takes the same status or resume differently from a
 * settled one. Table tests that need an untouched state build a HomeState for each row, but those
 * rows share the fixture's call recorder, so call counts add up over the whole test.
 */
#include "app/connection/connection_supervisor.h"
#include "app/connection/home_state.h"
#include "app/core/locale_controller.h"
#include "app/core/text_table.h"
#include "app/platform/clock.h"
#include "support/connection_phase.h"
#include "support/dev_service_fixture.h"
#include "support/home_service_fakes.h"
#include "support/test_environment.h"
#include "support/test_locale.h"

#include <gtest/gtest.h>

using namespace velto;
using velto::testing::putConnection;
using velto::testing::putEngine;
using velto::testing::HomeServiceFakes;
using velto::testing::TempPreferences;

namespace {

// The engine's state by the text the status stream names it with.
EngineState status(const char *s)
{
    // A name that engineStateOf does not know makes value() throw, so a misspelt status fails the
    // test instead of running it with some default state.
    return engineStateOf(QString::fromUtf8(s)).value();
}

// Member order matters here: the state is built last because its services are wired to the
// recorder above it, and it is destroyed first, while the preferences and fakes it was built on
// still exist.
class Supervisor : public ::testing::Test {
protected:
    void SetUp() override
    {
        velto::testing::ensureApp();
        // Time stands still during a test, so a start stamped nowMs() minus 1499 is exactly 1499
        // ms old when the next status arrives.
        Clock::setForTesting(1'700'000'000'000);
    }
    // The pinned time belongs to the class, not to this fixture; left in place, it would leak into
    // whatever test runs next.
    void TearDown() override { Clock::resetForTesting(); }

    ConnectionSupervisor &sup() { return state.supervisor(); }

    TempPreferences temp;
    // A health tick probes through the engine's ports: never the user's copy.
    velto::testing::NoEngineListening noEngine;
    // Traffic sessions and heartbeats, as the shared fakes record them.
    std::shared_ptr<HomeServiceFakes> calls = std::make_shared<HomeServiceFakes>();
    HomeState state{HomeServiceFakes::wire(calls)};
};

} // namespace

TEST_F(Supervisor, StoppedWhileBusyIsARestartThatKeepsSessionAndTimers)
{
    putConnection(state, ConnectionPhase::Recovering);
    // Armed by hand, so the check below proves that the stop left a running timer alone.
    sup().armHealthTimers();
    sup().onEngineStatus(status("Stopped"));
    // The stop is recorded as Starting, not Stopped: the operation that keeps the connection busy
    // is expected to bring the engine back.
    EXPECT_EQ(state.engineStatus, EngineState::Starting);
    EXPECT_EQ(state.statusText.text(), velto::tr("status_failover"));
    EXPECT_TRUE(state.healthTimer);
    EXPECT_EQ(calls->count(QStringLiteral("sessionStop")), 0);
}

TEST_F(Supervisor, StartedStartsTheSessionAndArmsTimersOnlyWhenNotBusy)
{
    for (bool busy : {false, true}) {
        SCOPED_TRACE(busy ? "busy" : "idle");
        HomeState s{HomeServiceFakes::wire(calls)};
        putConnection(s, busy ? ConnectionPhase::Recovering : ConnectionPhase::Connected, EngineState::Starting);
        // Set so that its clearing shows. Once Started has cleared it, a later stop can no longer
        // be taken for one that came right after the start.
        s.connectStartedAt = Clock::nowMs();
        s.supervisor().onEngineStatus(status("Started"));
        EXPECT_EQ(s.engineStatus, EngineState::Started);
        EXPECT_FALSE(s.connectStartedAt);
        EXPECT_EQ(bool(s.healthTimer), !busy);
    }
    // One session for each pass: being busy holds back the timers, not the traffic session.
    EXPECT_EQ(calls->count(QStringLiteral("sessionStart")), 2);
}

TEST_F(Supervisor, AnEngineThatComesUpWithoutAConnectionIsNoSession)
{
    // A start that outlived the connection it was made for: recorded, but
    // no traffic session and no timers for a connection that ended.
    state.supervisor().onEngineStatus(status("Started"));
    EXPECT_EQ(state.engineStatus, EngineState::Started);
    EXPECT_EQ(state.phase(), ConnectionPhase::Idle);
    EXPECT_FALSE(state.healthTimer);
    EXPECT_EQ(calls->count(QStringLiteral("sessionStart")), 0);
}

TEST_F(Supervisor, StartedInDirectModeIsConnectedAtOnce)
{
    // In direct mode the Started status alone settles the connection: it counts as verified with
    // no health tick run in between.
    state.routingMode = QStringLiteral("direct");
    putConnection(state, ConnectionPhase::Connecting, EngineState::Starting);
    sup().onEngineStatus(status("Started"));
    EXPECT_FALSE(state.isConnecting());
    EXPECT_TRUE(state.tunnelVerified());
    EXPECT_EQ(state.connectProgress, 1);
    EXPECT_EQ(state.statusText.text(), velto::tr("status_connected_detail", {{"mode", velto::tr("mode_direct")}}));
}

// The status line and the route label are set in one language and read in
// another: every piece, the mode and the country name included, reads in the
// language in use when the screen renders them.
TEST_F(Supervisor, StatusAndRouteReadInTheLanguageInUse)
{
    velto::testing::TestLocale test;
    LocaleController &locale = test();
    CountryEntry jp;
    jp.countryCode = QStringLiteral("JP");
    jp.countryName = QStringLiteral("Japan");
    jp.flagEmoji = QStringLiteral("🇯🇵");
    SubRegion east;
    east.countries.push_back(jp);
    Continent asia;
    asia.subRegions.push_back(east);
    // The route label takes its flag and the country's fallback name from this catalogue.
    state.regionCatalogue = {asia};

    locale.setLanguageChoiceSilently(QStringLiteral("en"));
    state.routingMode = QStringLiteral("direct");
    putConnection(state, ConnectionPhase::Connecting, EngineState::Starting);
    sup().onEngineStatus(status("Started"));
    // Both texts are set once, before the loop, and only text() runs again for each language. A
    // piece stored as finished text would still read in English in the later passes.
    state.routeLabel = sup().connectedNodeText(QStringLiteral("JP"), NodeRecord{{"tag", "JP-Tokyo-01"}});
    for (const QString language : {"en", "ja", "zh_TW", "zh_CN"}) {
        locale.setLanguageChoiceSilently(language);
        EXPECT_EQ(state.statusText.text(),
                  trIn(language, "status_connected_detail", {{"mode", trIn(language, "mode_direct")}}))
            << language.toStdString();
        // The flag and the node's tag are the same in each language; only the country name between
        // them is looked up again.
        EXPECT_EQ(state.routeLabel.text(),
                  QStringLiteral("🇯🇵 ") + countryDisplayNameIn(language, QStringLiteral("JP"), QStringLiteral("Japan"))
                      + QStringLiteral(" · JP-Tokyo-01"))
            << language.toStdString();
    }
}

TEST_F(Supervisor, StoppedEntersTheIdleStateWithTheRightText)
{
    const struct {
        const char *name;
        // Milliseconds between the start and the stop; with no value connectStartedAt stays unset
        // and the early-stop rule cannot apply.
        std::optional<qint64> startedAgo;
        // The text on screen when the stop arrives. It matters because a time-out or no-nodes text
        // explains the stop and must survive it, while the stopping and failure texts are
        // replaced.
        TextRef before;
        QString expected;
    } cases[] = {
        {"a plain stop", std::nullopt, TextRef::key("status_stopping"), velto::tr("status_idle")},
        {"a stop 1499 ms after the start is a core error", 1499, TextRef::key("status_fail"), velto::tr("status_core_err")},
        {"a stop 1500 ms after the start is not", 1500, TextRef::key("status_fail"), velto::tr("status_idle")},
        {"the connect time-out text stays", std::nullopt, TextRef::key("connect_timeout_30s"), velto::tr("connect_timeout_30s")},
        {"the no-nodes text stays", std::nullopt, TextRef::key("status_no_nodes"), velto::tr("status_no_nodes")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        HomeState s{HomeServiceFakes::wire(calls)};
        velto::testing::putConnection(s, ConnectionPhase::Connected, EngineState::Started);
        s.supervisor().armHealthTimers();
        // Values other than the resting ones, so the zeros checked below can only come from the
        // stop.
        s.uploadSpeedText = QStringLiteral("1.0 MB/s");
        s.paidUsageText = QStringLiteral("3 MB");
        s.connectProgress = 1;
        s.statusText = c.before;
        if (c.startedAgo)
            s.connectStartedAt = Clock::nowMs() - *c.startedAgo;
        s.supervisor().onEngineStatus(status("Stopped"));
        EXPECT_EQ(s.engineStatus, EngineState::Stopped);
        // The border is 1500 ms: a start 1499 ms ago gives the core error, one 1500 ms ago the
        // plain idle text.
        EXPECT_EQ(s.statusText.text(), c.expected);
        EXPECT_FALSE(s.healthTimer);
        EXPECT_FALSE(s.rotationTimer);
        EXPECT_FALSE(s.tunnelVerified());
        EXPECT_EQ(s.connectProgress, 0);
        EXPECT_EQ(s.uploadSpeedText, "0 B/s");
        EXPECT_EQ(s.paidUsageText, "0 B");
        EXPECT_FALSE(s.connectStartedAt);
    }
}

TEST_F(Supervisor, EventsAreIgnoredWhenTheScreenIsGone)
{
    state.setMountedGuard([] { return false; });
    sup().onEngineStatus(status("Started"));
    // Stopped is the value the state began with: the event is dropped whole, not even recorded,
    // unlike a Started that reaches a mounted but idle state.
    EXPECT_EQ(state.engineStatus, EngineState::Stopped);
    EXPECT_EQ(calls->count(QStringLiteral("sessionStart")), 0);
}

TEST_F(Supervisor, RotationPeriodTable)
{
    // In free_only the period is 15 minutes on the public nodes, whatever the backoff. On the
    // fallback nodes it is the backoff itself, capped at 10: 2 gives 2, 8 gives 8, 40 gives 10.
    // The other two modes give 30 and ignore the backoff, even on fallback.
    const struct {
        QString exitMode;
        bool onFallback;
        int backoff;
        int minutes;
    } cases[] = {
        {"free_only", false, 2, 15}, {"free_only", true, 2, 2}, {"free_only", true, 8, 8},
        {"free_only", true, 40, 10}, {"auto", true, 2, 30},     {"residential_only", false, 2, 30},
    };
    for (const auto &c : cases) {
        state.exitMode = c.exitMode;
        state.onFallback = c.onFallback;
        state.fallbackBackoffMinutes = c.backoff;
        EXPECT_EQ(sup().rotationPeriod().count(), c.minutes) << c.exitMode.toStdString() << c.onFallback << c.backoff;
        // The state is shared by all rows, so arming again must replace the earlier timer;
        // otherwise the interval of the row before would still be read.
        sup().armHealthTimers();
        ASSERT_TRUE(state.rotationTimer);
        // The period is in minutes and the timer in milliseconds: 15 becomes 900,000. The health
        // timer keeps its 45 seconds in every row.
        EXPECT_EQ(state.rotationTimer->interval(), c.minutes * 60 * 1000);
        EXPECT_EQ(state.healthTimer->interval(), 45'000);
    }
}

TEST_F(Supervisor, NoRotationOnTheCustomPoolAndArmingResetsCounters)
{
    state.connectedOnCustomPool = true;
    // Leftovers of an earlier connection. Arming must clear them, or old failures and ticks would
    // count towards the new one.
    state.probeFailureCount = 2;
    state.healthTickCount = 7;
    sup().armHealthTimers();
    EXPECT_FALSE(state.rotationTimer);
    EXPECT_TRUE(state.healthTimer);
    EXPECT_EQ(state.probeFailureCount, 0);
    EXPECT_EQ(state.healthTickCount, 0);
}

TEST_F(Supervisor, HealthTicksSendAHeartbeatOnEveryThird)
{
    putConnection(state, ConnectionPhase::Connected);
    state.uidHash = QStringLiteral("uid");
    state.selectedRegions = {"JP", "US"};
    // The count runs from 1 to 6, and a heartbeat goes out at 3 and at 6.
    for (int i = 0; i < 6; ++i)
        sup().onHealthTick();
    EXPECT_EQ(state.healthTickCount, 6);
    // The heartbeat names the first selected region only, so US does not appear.
    EXPECT_EQ(calls->callsOf(QStringLiteral("heartbeat:")), (QStringList{"JP/uid", "JP/uid"}));
}

TEST_F(Supervisor, HealthTicksDoNothingWhileBusyOrAway)
{
    const struct {
        const char *name;
        std::function<void(HomeState &)> set;
    } cases[] = {
        {"busy", [](HomeState &s) { putConnection(s, ConnectionPhase::Recovering); }},
        {"connecting", [](HomeState &s) { putConnection(s, ConnectionPhase::Connecting); }},
        {"a failover acts", [](HomeState &s) { putConnection(s, ConnectionPhase::Checking); }},
        {"stopping", [](HomeState &s) { putConnection(s, ConnectionPhase::Stopping); }},
        {"background", [](HomeState &s) { s.inForeground = false; }},
        {"not started", [](HomeState &s) { putEngine(s, EngineState::Starting); }},
        {"unmounted", [](HomeState &s) { s.setMountedGuard([] { return false; }); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        HomeState s{HomeServiceFakes::wire(calls)};
        // Each row starts from a connection whose ticks do count, then spoils one condition, so a
        // count of 0 is due to that condition alone.
        putConnection(s, ConnectionPhase::Connected);
        c.set(s);
        s.supervisor().onHealthTick();
        // A skipped tick does not advance the count, so it does not bring the next heartbeat
        // closer either.
        EXPECT_EQ(s.healthTickCount, 0);
    }
}

TEST_F(Supervisor, TrafficIdleTable)
{
    // Idle needs both directions under 5 KB/s: 4.9 passes, 5.0 does not. Letter case and outer
    // spaces are ignored. A text that cannot be read as number, space and unit counts as traffic,
    // as "abc KB/s" and "900B/s" show.
    const struct {
        const char *up;
        const char *down;
        bool idle;
    } cases[] = {
        {"0 B/s", "0 B/s", true},       {"512 B/s", "4.9 KB/s", true}, {"3.1 KB/s", "12.0 KB/s", false},
        {"", " 4 kb/s ", true},         {"5.0 KB/s", "0 B/s", false},  {"1.2 MB/s", "0 B/s", false},
        {"abc KB/s", "0 B/s", false},   {"0 B/s", "900B/s", false},
    };
    for (const auto &c : cases) {
        state.uploadSpeedText = QString::fromUtf8(c.up);
        state.downloadSpeedText = QString::fromUtf8(c.down);
        EXPECT_EQ(sup().isTrafficIdle(), c.idle) << c.up << " | " << c.down;
    }
}

TEST_F(Supervisor, LifecycleCancelsAndRearmsTheTimers)
{
    putConnection(state, ConnectionPhase::Connected);
    sup().armHealthTimers();
    // Not zero, so the check at the end shows that resuming starts the count afresh; the next
    // heartbeat is then three ticks away.
    state.healthTickCount = 4;
    sup().didChangeAppLifecycleState(AppLifecycleState::Inactive);
    EXPECT_FALSE(state.inForeground);
    EXPECT_FALSE(state.healthTimer);
    EXPECT_FALSE(state.rotationTimer);
    sup().didChangeAppLifecycleState(AppLifecycleState::Detached);
    EXPECT_FALSE(state.inForeground);
    sup().didChangeAppLifecycleState(AppLifecycleState::Resumed);
    EXPECT_TRUE(state.inForeground);
    EXPECT_TRUE(state.healthTimer);
    EXPECT_EQ(state.healthTickCount, 0);
}

TEST_F(Supervisor, ResumeWhileBusyOnlyMarksTheForeground)
{
    putConnection(state, ConnectionPhase::Recovering);
    state.inForeground = false;
    sup().didChangeAppLifecycleState(AppLifecycleState::Resumed);
    // The flag must turn even though no timer is armed: ticks are ignored while it is false, so a
    // stale value would silence the checks after the operation ends.
    EXPECT_TRUE(state.inForeground);
    EXPECT_FALSE(state.healthTimer);
}

TEST_F(Supervisor, ConnectedNodeLabelTable)
{
    Continent asia;
    SubRegion east;
    CountryEntry jp;
    jp.countryCode = QStringLiteral("JP");
    jp.countryName = QStringLiteral("Japan");
    jp.flagEmoji = QStringLiteral("🇯🇵");
    east.countries.push_back(jp);
    asia.subRegions.push_back(east);
    state.regionCatalogue = {asia};

    // Looked up rather than written out, so the expected labels follow whatever language the test
    // runs in.
    const QString japan = countryDisplayName(QStringLiteral("JP"), QStringLiteral("Japan"));
    // The tag is trimmed, then cut to 22 characters, or 26 for CUSTOM, with three dots after a
    // cut: "JP-Tokyo-Premium-Line-0001" keeps "JP-Tokyo-Premium-Line-". A region missing from the
    // catalogue shows its bare code without a flag, and a node without a tag drops the separator
    // too.
    const struct {
        const char *region;
        NodeRecord node;
        QString expected;
    } cases[] = {
        {"JP", NodeRecord{{"tag", "  JP-Tokyo-01 "}}, QStringLiteral("🇯🇵 ") + japan + QStringLiteral(" · JP-Tokyo-01")},
        {"JP", NodeRecord{{"tag", "JP-Tokyo-Premium-Line-0001"}},
         QStringLiteral("🇯🇵 ") + japan + QStringLiteral(" · JP-Tokyo-Premium-Line-...")},
        {"JP", NodeRecord::object(), QStringLiteral("🇯🇵 ") + japan},
        {"SG", NodeRecord{{"tag", "sg-1"}}, QStringLiteral("SG · sg-1")},
        {"CUSTOM", NodeRecord{{"tag", "my own node"}}, QStringLiteral("CUSTOM · my own node")},
        {"CUSTOM", NodeRecord{{"tag", "abcdefghijklmnopqrstuvwxyz0123"}}, QStringLiteral("CUSTOM · abcdefghijklmnopqrstuvwxyz...")},
        {"CUSTOM", NodeRecord::object(), QStringLiteral("CUSTOM")},
        // Cut by characters: 21 letters and an emoji of two UTF-16 units are
        // 22 characters and stay whole; the flag (two code points) is one.
        {"SG", NodeRecord{{"tag", "abcdefghijklmnopqrstu🚀tail"}}, QStringLiteral("SG · abcdefghijklmnopqrstu🚀...")},
        {"SG", NodeRecord{{"tag", "abcdefghijklmnopqrstu🇯🇵x"}}, QStringLiteral("SG · abcdefghijklmnopqrstu🇯🇵...")},
        {"CUSTOM", NodeRecord{{"tag", "🚀🚀🚀🚀🚀🚀🚀🚀🚀🚀🚀🚀🚀🚀🚀🚀🚀🚀🚀🚀🚀🚀🚀🚀🚀"}},
         QStringLiteral("CUSTOM · 🚀🚀🚀🚀🚀🚀🚀🚀🚀🚀🚀🚀🚀🚀🚀🚀🚀🚀🚀🚀🚀🚀🚀🚀🚀")},
        {"CUSTOM", NodeRecord{{"tag", "🚀🚀🚀🚀🚀🚀🚀🚀🚀🚀🚀🚀🚀🚀🚀🚀🚀🚀🚀🚀🚀🚀🚀🚀🚀🚀🚀"}},
         QStringLiteral("CUSTOM · 🚀🚀🚀🚀🚀🚀🚀🚀🚀🚀🚀🚀🚀🚀🚀🚀🚀🚀🚀🚀🚀🚀🚀🚀🚀🚀...")},
    };
    for (const auto &c : cases)
        EXPECT_EQ(sup().connectedNodeLabel(QString::fromUtf8(c.region), c.node), c.expected) << c.node.dump();
}

TEST_F(Supervisor, FallbackNodeTable)
{
    // The flag counts only as a boolean; the string "true" does not. Without it the trimmed tag
    // decides, and it must begin with the prefix: "fb-hk-1" does, while "HK-FB-1" has it in the
    // middle.
    EXPECT_TRUE(ConnectionSupervisor::isFallbackNode(NodeRecord{{"is_fallback", true}}));
    EXPECT_FALSE(ConnectionSupervisor::isFallbackNode(NodeRecord{{"is_fallback", "true"}}));
    EXPECT_TRUE(ConnectionSupervisor::isFallbackNode(NodeRecord{{"tag", "  fb-hk-1"}}));
    EXPECT_FALSE(ConnectionSupervisor::isFallbackNode(NodeRecord{{"tag", "HK-FB-1"}}));
    EXPECT_FALSE(ConnectionSupervisor::isFallbackNode(NodeRecord::object()));
}

TEST_F(Supervisor, RoutingModeLabels)
{
    // An unknown mode reads as smart. Only the first pair spells out its type and the others take
    // theirs from it, so the first must stay a std::pair.
    for (const auto &[mode, key] : {std::pair{"global", "mode_global"}, {"direct", "mode_direct"}, {"smart", "mode_smart"},
                                    {"other", "mode_smart"}}) {
        state.routingMode = QString::fromUtf8(mode);
        EXPECT_EQ(sup().routingModeLabel(), velto::tr(key));
    }
}

TEST_F(Supervisor, StartingAndStoppingTexts)
{
    const struct {
        const char *status;
        QString text;
    } cases[] = {
        {"Starting", velto::tr("status_starting")},
        {"Stopping", velto::tr("status_stopping")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.status);
        HomeState s{HomeServiceFakes::wire(calls)};
        putConnection(s, ConnectionPhase::Connected);
        s.supervisor().armHealthTimers();
        // A text no status sets, so each row proves that the status replaced it.
        s.statusText = TextRef::literal(QStringLiteral("unchanged"));
        s.supervisor().onEngineStatus(status(c.status));
        EXPECT_EQ(s.engineStatus, status(c.status));
        EXPECT_EQ(s.statusText.text(), c.text);
        // Only "Stopped" ends the connection's timers and session.
        EXPECT_TRUE(s.healthTimer);
        EXPECT_TRUE(s.tunnelVerified());
    }
    // Counted once after the loop, because both rows record into the same fakes.
    EXPECT_EQ(calls->count(QStringLiteral("sessionStop")), 0);
    EXPECT_EQ(calls->count(QStringLiteral("sessionStart")), 0);
}

TEST_F(Supervisor, AFailoverRestartKeepsOneTrafficSession)
{
    // Connected, then a reconnect holds the engine: its stop and start are
    // restarts, the timers stay, and the session is neither stopped nor new.
    putConnection(state, ConnectionPhase::Connected);
    // The connection is settled here, so this first Started both opens the session and arms the
    // timers that must last through the restart.
    sup().onEngineStatus(status("Started"));
    ASSERT_EQ(calls->count(QStringLiteral("sessionStart")), 1);
    putConnection(state, ConnectionPhase::Recovering);
    sup().onEngineStatus(status("Stopped"));
    EXPECT_EQ(state.statusText.text(), velto::tr("status_failover"));
    sup().onEngineStatus(status("Starting"));
    EXPECT_EQ(state.statusText.text(), velto::tr("status_starting"));
    // A busy Started does open a session when none runs, so what holds it back here is the session
    // still open from the first start.
    sup().onEngineStatus(status("Started"));
    EXPECT_EQ(calls->count(QStringLiteral("sessionStop")), 0);
    EXPECT_TRUE(state.healthTimer);
    // One session: the state does not ask for another while one runs.
    EXPECT_EQ(calls->count(QStringLiteral("sessionStart")), 1);
}
