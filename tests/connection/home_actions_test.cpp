/*
 * Checks HomeActions from two sides: the texts and counts it derives from a HomeState, and the
 * operations that store settings or test the tunnel and then update that state. The tests write
 * the state's fields by hand, or put a connection phase on it, and read the derived value straight
 * back. Coroutine operations are run to their end before the stored preference and the state are
 * compared. Services come from fakes, preferences from a temporary store, and the speed tests send
 * their requests to a local server that answers as the engine's proxy port.
 */
#include "app/connection/home_actions.h"
#include "app/connection/home_state.h"
#include "app/core/locale_controller.h"
#include "app/core/text_table.h"
#include "app/platform/deployment.h"
#include "app/platform/preference_store.h"
#include "support/connection_phase.h"
#include "support/dev_service_fixture.h"
#include "support/home_service_fakes.h"
#include "support/local_http_server.h"
#include "support/test_environment.h"
#include "support/test_locale.h"

#include <gtest/gtest.h>

using namespace velto;
using velto::testing::HomeServiceFakes;
using velto::testing::LocalHttpServer;
using velto::testing::numberedCustomNodes;
using velto::testing::runTask;
using velto::testing::TempPreferences;

namespace {

// The custom pool as the home screen's own operations read it.
HomeStateServices fakeServices(bool useCustom = false, int customNodes = 0)
{
    auto fakes = std::make_shared<HomeServiceFakes>();
    fakes->useCustomPool = useCustom;
    fakes->customPool = numberedCustomNodes(customNodes);
    return HomeServiceFakes::wire(fakes);
}

// Puts the codes in one sub-region of one continent, in the order given, with the code standing in
// for the name as well. A repeated code gives a second entry, which the node count test needs.
RegionCatalogue catalogue(std::initializer_list<const char *> codes)
{
    SubRegion sub;
    sub.subRegionCode = QStringLiteral("EA");
    for (const char *code : codes)
        sub.countries.push_back(newCountryEntry(QString::fromUtf8(code), QString::fromUtf8(code), QStringLiteral("🏳"), 0));
    Continent continent;
    continent.continentCode = QStringLiteral("AS");
    continent.subRegions.push_back(sub);
    return {continent};
}

void setConnected(HomeState &s)
{
    velto::testing::putConnection(s, ConnectionPhase::Connected);
}

// The domain is made from the id, so "p1" covers p1.example and rules with different ids also
// differ in their domains.
RoutingRule rule(const QString &id, bool preset)
{
    RoutingRule r;
    r.id = id;
    r.ruleType = QStringLiteral("domain");
    r.domains = {id + QStringLiteral(".example")};
    r.isPreset = preset;
    return r;
}

// Members are built from top to bottom: actions works on state, so state has to stand above it and
// outlives it on the way out. A test that needs other services builds its own HomeState or changes
// state.services() before the call.
class HomeActionsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        velto::testing::ensureApp();
    }

    // The labels below are compared with English literals, so the language is fixed before the
    // state is built.
    velto::testing::TestLocale locale{QStringLiteral("en")};
    TempPreferences temp;
    HomeState state{fakeServices()};
    HomeActions actions{state};
};

} // namespace

// Phase and engine state are given separately because the display depends on both: Idle with a
// stopped engine reads Idle, Idle with a stopping engine reads Busy.
struct DisplayCase {
    const char *name;
    ConnectionPhase phase;
    EngineState engine;
    HomeDisplayState expected;
    const char *label;
};

TEST_F(HomeActionsTest, DisplayStateAndButtonLabelTable)
{
    const DisplayCase cases[] = {
        {"idle", ConnectionPhase::Idle, EngineState::Stopped, HomeDisplayState::Idle, "Connect"},
        {"connect run before the engine starts", ConnectionPhase::Connecting, EngineState::Stopped,
         HomeDisplayState::Busy, "Connecting..."},
        {"engine starting again", ConnectionPhase::Recovering, EngineState::Starting, HomeDisplayState::Busy,
         "Connecting..."},
        {"an engine stopping on its own reads connecting", ConnectionPhase::Idle, EngineState::Stopping,
         HomeDisplayState::Busy, "Connecting..."},
        {"started, not verified", ConnectionPhase::Suspect, EngineState::Started, HomeDisplayState::Verifying,
         "Verifying..."},
        {"started during a connect run", ConnectionPhase::Verifying, EngineState::Started,
         HomeDisplayState::Verifying, "Verifying..."},
        {"connected", ConnectionPhase::Connected, EngineState::Started, HomeDisplayState::Connected, "Connected"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The rows share one state, so both halves of the connection are set anew for each of
        // them.
        velto::testing::putConnection(state, c.phase, c.engine);
        const HomeDisplayState display = HomeActions::displayState(state);
        EXPECT_EQ(display, c.expected);
        // The label is taken from the display state just computed, not from the expected one, so a
        // wrong state shows up here as well.
        EXPECT_EQ(HomeActions::connectLabel(display), QString::fromUtf8(c.label));
    }
}

// The exit mode is plain text as stored, not an enum, so a row can hold a value that no mode
// knows.
struct ChipCase {
    const char *name;
    bool useCustomPool;
    int customNodes;
    const char *exitMode;
    ModeChipRow row;
    const char *text;
};

// The custom row needs both the switch and at least one node: on with 3 nodes it beats free_only,
// on with 0 nodes or off with 5 it falls through to the exit mode. An unknown mode ends in the
// same row as "auto".
TEST_F(HomeActionsTest, ModeChipFirstMatchingRowWins)
{
    const ChipCase cases[] = {
        {"custom pool in use", true, 3, "free_only", ModeChipRow::Custom, "Custom Subscription · 3 nodes (0 quota)"},
        {"custom switched on without nodes follows the mode", true, 0, "free_only", ModeChipRow::Free,
         "Free Public Pool (0 quota)"},
        {"nodes but switched off", false, 5, "residential_only", ModeChipRow::VipResidential,
         "VIP Paid Mode · Native Residential"},
        {"auto", false, 0, "auto", ModeChipRow::VipShared, "VIP Paid Mode · Smart Shared"},
        {"an unknown stored mode", false, 0, "xyz", ModeChipRow::VipShared, "VIP Paid Mode · Smart Shared"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The three inputs are written for each row; one left out would carry over from the row
        // before.
        state.useCustomPool = c.useCustomPool;
        state.customNodeCount = c.customNodes;
        state.exitMode = QString::fromUtf8(c.exitMode);
        EXPECT_EQ(HomeActions::modeChipRow(state), c.row);
        EXPECT_EQ(HomeActions::modeChipText(state), QString::fromUtf8(c.text));
    }
}

TEST_F(HomeActionsTest, NodeCountsAreZeroUntilTheConnectionIsVerified)
{
    state.regionCatalogue = catalogue({"JP", "US", "JP"});
    // The total walks the catalogue and looks each code up here: JP 3 + US 0 + JP 3 = 6, while
    // SG's 4 have no catalogue entry and stay out.
    state.aliveNodes = {{QStringLiteral("JP"), 3}, {QStringLiteral("US"), 0}, {QStringLiteral("SG"), 4}};
    // A started engine is not enough for a count; the Connected phase put on the state further
    // down is what makes the same numbers visible.
    state.engineStatus = EngineState::Started;
    EXPECT_EQ(HomeActions::availableNodeCount(state, QStringLiteral("JP")), 0);
    EXPECT_EQ(HomeActions::countAllAvailableNodes(state), 0);

    velto::testing::putConnection(state, ConnectionPhase::Connected, EngineState::Started);
    EXPECT_EQ(HomeActions::availableNodeCount(state, QStringLiteral("JP")), 3);
    // A code without an entry in the alive map counts as zero.
    EXPECT_EQ(HomeActions::availableNodeCount(state, QStringLiteral("FR")), 0);
    // JP is listed twice in the catalogue; SG is not listed at all.
    EXPECT_EQ(HomeActions::countAllAvailableNodes(state), 6);
}

// The steps build on each other: each changes the same state and leaves the earlier settings in
// place.
TEST_F(HomeActionsTest, RoutingSummaryLabels)
{
    state.regionCatalogue = catalogue({"JP", "US"});
    state.selectedRegions = {QStringLiteral("JP"), QStringLiteral("US")};
    state.aliveNodes = {{QStringLiteral("JP"), 3}, {QStringLiteral("US"), 0}};

    EXPECT_EQ(HomeActions::routingSummaryLabel(state), "Smart Split · 0 regions · 0 online");
    // Two regions are selected, but the label counts those with nodes online: JP has 3 and US has
    // 0, hence "1 region" in the singular and 3 online. Before the connection both figures are 0.
    setConnected(state);
    EXPECT_EQ(HomeActions::routingSummaryLabel(state), "Smart Split · 1 region · 3 online");

    // With free_only and global routing set together the label no longer counts regions, while the
    // 3 online nodes stay.
    state.exitMode = QStringLiteral("free_only");
    state.routingMode = QStringLiteral("global");
    EXPECT_EQ(HomeActions::routingSummaryLabel(state), "Global Proxy · Global Auto · 3 online");

    // The custom pool takes over the last two parts and reports the 7 configured nodes instead of
    // the 3 alive ones.
    state.useCustomPool = true;
    state.customNodeCount = 7;
    EXPECT_EQ(HomeActions::routingSummaryLabel(state), "Global Proxy · Custom Sub · 7 ready");
}

TEST_F(HomeActionsTest, TrafficLinesFollowThePool)
{
    state.uploadSpeedText = QStringLiteral("1.2 KB/s");
    state.downloadSpeedText = QStringLiteral("3.4 MB/s");
    state.paidUsageText = QStringLiteral("5 MB");
    state.freeUsageText = QStringLiteral("6 MB");
    EXPECT_EQ(HomeActions::trafficSpeedLine(state), "↑ 1.2 KB/s   ↓ 3.4 MB/s");
    EXPECT_EQ(HomeActions::trafficUsageLine(state), "Shared: 5 MB · Free: 6 MB (0 cost)");
    // The pool the connection was made on decides here. The custom line reuses the free usage
    // text, 6 MB, and drops the paid one.
    state.connectedOnCustomPool = true;
    EXPECT_EQ(HomeActions::trafficUsageLine(state), "Custom Sub: 6 MB (100% local · 0 quota)");
}

struct SpeedCase {
    qint64 bytes;
    qint64 elapsedMs;
    const char *expected;
};

// Bytes are divided by the elapsed time held between 0.05 s and 60 s. 524288 bytes in 500 ms are
// 1048576 bytes a second, so 1.00 MB/s; in 10 ms they count as 0.05 s and give 10.00 MB/s instead
// of 50. The floor also keeps an elapsed time of 0 from dividing by zero.
TEST_F(HomeActionsTest, SpeedFormatting)
{
    const SpeedCase cases[] = {
        {524288, 500, "1.00 MB/s"},
        {524288, 10, "10.00 MB/s"},  // counted as the 0.05 s floor
        {524288, 0, "10.00 MB/s"},
        {102400, 1000, "100 KB/s"},
        {1048575, 1000, "1024 KB/s"}, // just below 1 MiB/s rounds up in the KB form
        {1048576, 1000, "1.00 MB/s"},
        {1024, 120000, "0 KB/s"},     // counted as the 60 s ceiling
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(HomeActions::formatSpeed(c.bytes, c.elapsedMs), QString::fromUtf8(c.expected));
    }
    EXPECT_EQ(HomeActions::speedTestResultLabel(42, QStringLiteral("1.00 MB/s")), "⚡ 42ms · ↓ 1.00 MB/s");
    // Without a speed text the separator and the arrow go too, which is the label a failed
    // download leaves.
    EXPECT_EQ(HomeActions::speedTestResultLabel(42, {}), "⚡ 42ms");
}

// The result follows the order of the selection, not of the catalogue. A code the catalogue lacks
// still gets an entry, with the code as its name and a globe as its flag, so no selected region
// drops out.
TEST_F(HomeActionsTest, SelectedCountriesResolveInOrderWithPlaceholders)
{
    state.regionCatalogue = catalogue({"JP", "US"});
    state.selectedRegions = {QStringLiteral("US"), QStringLiteral("ZZ"), QStringLiteral("JP")};
    const auto countries = HomeActions::resolveSelectedCountries(state);
    // Stops the test on a wrong size, since the lines below index the result.
    ASSERT_EQ(countries.size(), 3u);
    EXPECT_EQ(countries[0].countryCode, "US");
    EXPECT_EQ(countries[1].countryCode, "ZZ");
    EXPECT_EQ(countries[1].countryName, "ZZ");
    EXPECT_EQ(countries[1].flagEmoji, "🌐");
    EXPECT_EQ(countries[2].countryCode, "JP");
}

TEST_F(HomeActionsTest, SettingsCallbacksStoreThenUpdate)
{
    runTask(actions.saveSelectedRegions({QStringLiteral("JP"), QStringLiteral("SG")}));
    EXPECT_EQ(PreferenceStore::instance().getStringList(settings_key::kSelectedRegions), (QStringList{"JP", "SG"}));
    EXPECT_EQ(state.selectedRegions, (QStringList{"JP", "SG"}));

    runTask(actions.saveRoutingMode(QStringLiteral("global")));
    EXPECT_EQ(PreferenceStore::instance().getString(settings_key::kRoutingMode), "global");
    EXPECT_EQ(state.routingMode, "global");

    // An unmounted screen: stored, but the state is left alone.
    state.setMountedGuard([] { return false; });
    runTask(actions.saveRoutingMode(QStringLiteral("direct")));
    EXPECT_EQ(PreferenceStore::instance().getString(settings_key::kRoutingMode), "direct");
    EXPECT_EQ(state.routingMode, "global");
}

// The deleted preset ids are worked out by comparing the state's current rules with the list being
// saved. From "old" and "back", the restored "back" is taken out and the missing preset p2 is
// added, giving "old", "p2"; the missing u1 is no preset and leaves no trace.
TEST_F(HomeActionsTest, SavedRulesRememberDeletedPresets)
{
    auto &prefs = PreferenceStore::instance();
    prefs.setStringList(settings_key::kDeletedPresetIds, {QStringLiteral("old"), QStringLiteral("back")});
    // This is the list the save compares with, so it has to be in place before saveAppRules runs.
    state.appRules = {rule("p1", true), rule("p2", true), rule("u1", false)};

    // p2 removed by the user, the user rule u1 removed too (not a preset),
    // and the earlier deleted preset "back" restored.
    const RoutingRuleList kept = {rule("p1", true), rule("back", true), rule("u2", false)};
    runTask(actions.saveAppRules(kept));

    EXPECT_EQ(prefs.getStringList(settings_key::kDeletedPresetIds), (QStringList{"old", "p2"}));
    const Json stored = Json::parse(prefs.getString(settings_key::kAppRules).value_or(QString()).toStdString());
    ASSERT_TRUE(stored.is_array());
    ASSERT_EQ(stored.size(), 3u);
    EXPECT_EQ(stored[1]["id"], "back");
    EXPECT_EQ(state.appRules, kept);
}

// Needs a state of its own, because the fixture's services are wired with the custom pool off and
// without nodes. One refresh brings over both the switch and the count.
TEST_F(HomeActionsTest, CustomPoolSummaryCountsTheNodes)
{
    HomeState custom{fakeServices(true, 4)};
    HomeActions customActions{custom};
    runTask(customActions.refreshCustomPoolSummary());
    EXPECT_TRUE(custom.useCustomPool);
    EXPECT_EQ(custom.customNodeCount, 4);
}

TEST_F(HomeActionsTest, AnEmptyCatalogueBecomesTheBuiltInOneBeforeTheSettingsOpen)
{
    // The service answers with nothing, so a catalogue in the state can only be the built-in one.
    state.services().fetchRegions = []() -> QCoro::Task<RegionCatalogue> { co_return RegionCatalogue{}; };
    ASSERT_TRUE(state.regionCatalogue.empty());
    // This is a plain call, not an awaited task: the catalogue has to be there as soon as it
    // returns.
    actions.ensureRegionCatalogue();
    EXPECT_EQ(state.regionCatalogue, builtinRegionCatalogue());
    // Lets work still waiting on the event loop run while the fixture's state exists.
    velto::testing::spinEventLoop(std::chrono::milliseconds(20));
}

// The speed test through a local server standing in for the engine's mixed
// port: a plain HTTP proxy receives the absolute URL and answers by path.
class SpeedTestTest : public HomeActionsTest {
protected:
    void SetUp() override
    {
        HomeActionsTest::SetUp();
        // A failed assertion in SetUp keeps the test body from running against a server that is
        // not there.
        ASSERT_TRUE(proxy.start());
        DeploymentValues values = deployment();
        // Names under .invalid do not resolve, so a request to them gets an answer only by way of
        // the proxy.
        values.checkUrl = "http://check.invalid/generate_204";
        values.speedTestUrl = "http://files.invalid/speedtest.bin";
        setDeploymentForTesting(values);
        // The port is read after start(), when the server is listening.
        state.localProxyPort = proxy.port();
        setConnected(state);
        state.aliveNodes = {{QStringLiteral("JP"), 2}};
        // The failover a failed check starts ends at once in the background.
        state.inForeground = false;
    }
    void TearDown() override
    {
        // The changed deployment values live outside the fixture and would otherwise reach the
        // tests that run after this one.
        resetDeploymentForTesting();
        HomeActionsTest::TearDown();
    }

    LocalHttpServer proxy;
};

TEST_F(SpeedTestTest, LatencyAndSpeedGoInTheLabel)
{
    // 512 * 1024 = 524288 bytes, exactly the range 0-524287 the download asks for. No response is
    // set for the check path; the server's default answer passes as a working tunnel.
    proxy.setResponse(QStringLiteral("/speedtest.bin"), 206, QByteArray(512 * 1024, 'x'), "application/octet-stream");
    QStringList seen;
    // The progress text is replaced before runSpeedTest ends, so it is collected from the change
    // signal. The lambda refers to a local list, which outlives the awaited run.
    QObject::connect(&state, &HomeState::changed, [&] { seen << state.speedTestLabel.text(); });
    runTask(actions.runSpeedTest());

    EXPECT_EQ(seen.value(0), "Testing...");
    EXPECT_FALSE(state.speedTestRunning);
    EXPECT_TRUE(state.tunnelVerified());
    // Latency and speed are measured and differ from run to run, so the label is checked by its
    // fixed parts.
    EXPECT_TRUE(state.speedTestLabel.text().startsWith(QStringLiteral("⚡ "))) << state.speedTestLabel.text().toStdString();
    EXPECT_TRUE(state.speedTestLabel.text().contains(QStringLiteral("ms · ↓ "))) << state.speedTestLabel.text().toStdString();
    EXPECT_TRUE(state.speedTestLabel.text().endsWith(QStringLiteral("/s")));
    // Both requests went through the proxy, the download with its range.
    ASSERT_EQ(proxy.requestHeads().size(), 2);
    EXPECT_TRUE(proxy.requestHeads()[0].startsWith("GET http://check.invalid/generate_204"));
    EXPECT_TRUE(proxy.requestHeads()[1].toLower().contains("range: bytes=0-524287"));
}

TEST_F(SpeedTestTest, AFailedDownloadLeavesOnlyTheLatency)
{
    // An error page has a body, but it is no measure of the speed.
    proxy.setResponse(QStringLiteral("/speedtest.bin"), 404, QByteArray(4096, 'e'));
    runTask(actions.runSpeedTest());
    EXPECT_TRUE(state.tunnelVerified());
    EXPECT_TRUE(state.speedTestLabel.text().startsWith(QStringLiteral("⚡ ")));
    // Ending in "ms" shows that no speed part follows the latency.
    EXPECT_TRUE(state.speedTestLabel.text().endsWith(QStringLiteral("ms"))) << state.speedTestLabel.text().toStdString();
}

// A check answered with an error ends the test early: the connection stops counting as verified,
// the two JP nodes from SetUp are cleared, and both the label and the status line show the
// failover text.
TEST_F(SpeedTestTest, AFailedCheckIsADeadTunnel)
{
    proxy.setResponse(QStringLiteral("/generate_204"), 502, QByteArray("bad gateway"));
    runTask(actions.runSpeedTest());
    EXPECT_FALSE(state.tunnelVerified());
    EXPECT_TRUE(state.aliveNodes.empty());
    EXPECT_EQ(state.speedTestLabel.text(), velto::tr("status_failover"));
    EXPECT_EQ(state.statusText.text(), velto::tr("status_failover"));
    EXPECT_FALSE(state.speedTestRunning);
    EXPECT_EQ(proxy.requestHeads().size(), 1); // no download after a failed check
    // Gives the failover started in the background time to end before the fixture goes away.
    velto::testing::spinEventLoop(std::chrono::milliseconds(20));
}

TEST_F(SpeedTestTest, OnlyOneTestAtATimeAndOnlyWhileStarted)
{
    // Set by hand to stand for a test under way; the second call has to return without sending a
    // request.
    state.speedTestRunning = true;
    runTask(actions.runSpeedTest());
    EXPECT_TRUE(proxy.requestHeads().isEmpty());
    state.speedTestRunning = false;
    velto::testing::putConnection(state, ConnectionPhase::Idle, EngineState::Stopped);
    runTask(actions.runSpeedTest());
    EXPECT_TRUE(proxy.requestHeads().isEmpty());
    // Still empty after both attempts, so neither got as far as writing the progress text.
    EXPECT_TRUE(state.speedTestLabel.text().isEmpty());
}
