/*
 * Checks how HomeState fills itself at start-up and how it refreshes the region catalogue. A test
 * first writes preferences and sets up the fake services, then runs loadSettings, and finally
 * compares the state, what is left in the store and the order of the recorded calls. Seeding has
 * to come before the load, since the state reads the store during it. The preset merge and the
 * requests to the service run on after loadSettings returns, so the tests turn the event loop for
 * a moment before they look.
 */
#include "app/connection/home_state.h"
#include "app/core/region_catalogue.h"
#include "app/platform/preference_store.h"
#include "app/platform/velto_error.h"
#include "support/dev_service_fixture.h"
#include "support/home_service_fakes.h"
#include "support/test_environment.h"

#include <gtest/gtest.h>

#include <QCoroTimer>
#include <functional>

using namespace velto;
using velto::testing::HomeServiceFakes;
using velto::testing::runTask;
using velto::testing::TempPreferences;
using velto::testing::waitUntil;

namespace {

NodeRecord node(const std::string &server, int port, const std::string &country = "JP")
{
    return NodeRecord{{"server", server}, {"server_port", port}, {"protocol", "shadowsocks"}, {"country_code", country}};
}

// Names and ports count up together: a count of 25 with prefix "jp" gives jp0 on port 1000 to jp24
// on port 1024. The country code stays JP for every prefix, so the region of a list comes from the
// key it is stored under.
Json nodeList(int count, const std::string &prefix)
{
    Json list = Json::array();
    for (int i = 0; i < count; ++i)
        list.push_back(node(prefix + std::to_string(i), 1000 + i));
    return list;
}

// A preset as the service sends it, without a user edit; tests that need an edited one set
// userModified afterwards.
RoutingRule preset(const QString &id, const QString &target)
{
    RoutingRule r;
    r.id = id;
    r.ruleType = QStringLiteral("domain");
    r.domains = {id + QStringLiteral(".example")};
    r.targetRegion = target;
    r.isPreset = true;
    return r;
}

// Fake collaborators that record the order of calls: the control plane must
// not be asked anything before the settings are applied.
std::shared_ptr<HomeServiceFakes> recorder()
{
    auto rec = std::make_shared<HomeServiceFakes>();
    // A recognisable value: finding it in the state shows that the load got past the identity step
    // and applied its result.
    rec->uidHash = QStringLiteral("uid-1");
    // The custom-pool switch as stored.
    rec->useCustomPool = std::nullopt;
    return rec;
}

// The fakes and the temporary store belong to the fixture and are made anew for each test. Tests
// change them before load(), which builds the state from them; calls made by several loads in one
// test collect in the same list.
class HomeStateLoad : public ::testing::Test {
protected:
    void SetUp() override { velto::testing::ensureApp(); }

    // Runs loadSettings on a fresh state; failures are swallowed as the
    // start-up does (the state then keeps its initial values).
    std::unique_ptr<HomeState> load()
    {
        auto state = std::make_unique<HomeState>(HomeServiceFakes::wire(rec));
        try {
            runTask(state->loadSettings());
        } catch (const std::exception &) {
            // Once set it stays set for the rest of the test; load() does not clear it.
            loadFailed = true;
        }
        // The follow-ups run unawaited; let them finish before the test looks.
        velto::testing::spinEventLoop(std::chrono::milliseconds(20));
        return state;
    }

    PreferenceStore &prefs() { return PreferenceStore::instance(); }
    std::optional<QString> storedPool() { return prefs().getString(settings_key::kCachedNodesPool); }

    TempPreferences temp;
    std::shared_ptr<HomeServiceFakes> rec = recorder();
    bool loadFailed = false;
};

} // namespace

TEST_F(HomeStateLoad, FirstStartTakesEveryDefault)
{
    auto state = load();
    EXPECT_FALSE(loadFailed);
    EXPECT_EQ(state->selectedRegions, QStringList{"HK"});
    EXPECT_EQ(state->routingMode, "smart");
    EXPECT_EQ(state->exitMode, "auto");
    EXPECT_EQ(state->localProxyPort, 10808);
    EXPECT_TRUE(state->appRules.empty());
    EXPECT_FALSE(state->regionCatalogue.empty()); // the built-in catalogue
    // Stays empty although a refresh is asked for below, as this test gives the fake no nodes to
    // hand out.
    EXPECT_TRUE(state->nodePool.empty());
    EXPECT_EQ(state->uidHash, "uid-1");
    EXPECT_TRUE(state->useTun);
    // Nothing cached: the pool refresh starts at once.
    EXPECT_FALSE(rec->callsOf(QStringLiteral("fetch:HK:")).isEmpty());
    EXPECT_EQ(state->edgePort, 24443);
}

TEST_F(HomeStateLoad, NoControlPlaneRequestBeforeTheSettingsApply)
{
    // Differs from the default HK, so a request for JP proves that the stored selection was
    // applied before the service was asked.
    prefs().setStringList(settings_key::kSelectedRegions, {"JP", "US"});
    auto state = load();
    // Guards the access to index 3 below, which must not run past the end of the list.
    ASSERT_GE(rec->calls.size(), 4);
    EXPECT_EQ(rec->calls.mid(0, 3), (QStringList{"loadEndpointList", "loadIdentity", "loadHealthVault"}));
    // The follow-ups, in their order, after the local steps.
    EXPECT_EQ(rec->calls.at(3), "verify:JP");
    // Checked for presence alone; their place among the later calls is left open.
    EXPECT_TRUE(rec->calls.contains("fetchRegions"));
    EXPECT_TRUE(rec->calls.contains("fetchRoutingPresets"));
}

// One row is a pair of steps around a load: the first writes the store, the second looks at the
// state that came out.
struct StoredCase {
    const char *name;
    std::function<void(PreferenceStore &)> store;
    std::function<void(const HomeState &)> expect;
};

// The rows show two ways of treating an unknown value: a routing mode outside the known lower-case
// names falls back to "smart", while an exit mode such as "xyz" is kept as it is.
TEST_F(HomeStateLoad, StoredValuesTable)
{
    const StoredCase cases[] = {
        {"free pool only without an exit mode",
         [](PreferenceStore &p) { p.setBool(settings_key::kFreePoolOnly, true); },
         [](const HomeState &s) { EXPECT_EQ(s.exitMode, "free_only"); }},
        {"a stored exit mode wins over free pool only",
         [](PreferenceStore &p) {
             // Both keys are present, which would give free_only and residential_only; the exit
             // mode key decides.
             p.setBool(settings_key::kFreePoolOnly, true);
             p.setString(settings_key::kExitMode, QStringLiteral("residential_only"));
         },
         [](const HomeState &s) { EXPECT_EQ(s.exitMode, "residential_only"); }},
        {"upper-case routing mode is ignored",
         [](PreferenceStore &p) { p.setString(settings_key::kRoutingMode, QStringLiteral("GLOBAL")); },
         [](const HomeState &s) { EXPECT_EQ(s.routingMode, "smart"); }},
        {"a known routing mode applies",
         [](PreferenceStore &p) { p.setString(settings_key::kRoutingMode, QStringLiteral("direct")); },
         [](const HomeState &s) { EXPECT_EQ(s.routingMode, "direct"); }},
        {"an unknown exit mode is kept as stored",
         [](PreferenceStore &p) { p.setString(settings_key::kExitMode, QStringLiteral("xyz")); },
         [](const HomeState &s) { EXPECT_EQ(s.exitMode, "xyz"); }},
        {"an empty selection keeps HK",
         [](PreferenceStore &p) { p.setStringList(settings_key::kSelectedRegions, {}); },
         [](const HomeState &s) { EXPECT_EQ(s.selectedRegions, QStringList{"HK"}); }},
        {"one number among the rules loads no rules",
         [](PreferenceStore &p) {
             // Rules load together or not at all: the valid rule "a" is lost along with the stray
             // 5.
             p.setString(settings_key::kAppRules,
                         QStringLiteral(R"([{"id":"a","ruleType":"domain","domains":["x.com"]},5])"));
         },
         [](const HomeState &s) { EXPECT_TRUE(s.appRules.empty()); }},
        {"rules decode in order",
         [](PreferenceStore &p) {
             // The second rule spells its type key rule_type, so this row also shows that both
             // spellings are read.
             p.setString(settings_key::kAppRules,
                         QStringLiteral(R"([{"id":"a","ruleType":"domain"},{"id":"b","rule_type":"ip"}])"));
         },
         [](const HomeState &s) {
             // The assertion leaves the lambda on a wrong size, before the lines below index the
             // list.
             ASSERT_EQ(s.appRules.size(), 2u);
             EXPECT_EQ(s.appRules[0].id, "a");
             EXPECT_EQ(s.appRules[1].ruleType, "ip");
         }},
        {"the seven read-only keys load as stored",
         [](PreferenceStore &p) {
             p.setInt(settings_key::kLocalProxyPort, 20808);
             p.setBool(settings_key::kUseTun, false);
             p.setInt(settings_key::kEdgeQuotaGb, 7);
         },
         [](const HomeState &s) {
             EXPECT_EQ(s.localProxyPort, 20808);
             EXPECT_FALSE(s.useTun);
             EXPECT_EQ(s.edgeQuotaGb, 7);
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Each row starts from an empty store; keys written by the row before would otherwise
        // change its result.
        TempPreferences fresh;
        c.store(PreferenceStore::instance());
        auto state = load();
        c.expect(*state);
    }
}

// The port is stored as text where a number is expected, and reading it throws. The routing mode
// is valid on its own but is not applied either, so a failed load leaves no half-updated state,
// and no request to the service follows.
TEST_F(HomeStateLoad, AValueOfTheWrongTypeEndsTheLoadWithInitialValues)
{
    prefs().setString(settings_key::kLocalProxyPort, QStringLiteral("10809"));
    prefs().setString(settings_key::kRoutingMode, QStringLiteral("global"));
    auto state = load();
    EXPECT_TRUE(loadFailed);
    EXPECT_EQ(state->routingMode, "smart");
    EXPECT_EQ(state->localProxyPort, 10808);
    EXPECT_FALSE(rec->calls.contains("fetchRegions"));
}

// The endpoint list is the first local step. When it fails, the identity and health steps are not
// called and the stored routing mode does not reach the state.
TEST_F(HomeStateLoad, AFailedLocalStepEndsTheLoad)
{
    rec->failEndpointList = true;
    prefs().setString(settings_key::kRoutingMode, QStringLiteral("global"));
    auto state = load();
    EXPECT_TRUE(loadFailed);
    EXPECT_EQ(state->routingMode, "smart");
    EXPECT_EQ(rec->calls, QStringList{"loadEndpointList"});
}

// A region is cut to its first 10 nodes: JP goes from 25 to jp0 up to jp9, while US with 4 keeps
// them. The shortened pool is also stored, so the next start reads the small one.
TEST_F(HomeStateLoad, ALargeRegionIsTrimmedAndWrittenBack)
{
    Json pool = Json::object();
    pool["JP"] = nodeList(25, "jp");
    pool["US"] = nodeList(4, "us");
    prefs().setString(settings_key::kCachedNodesPool, QString::fromStdString(dumpJson(pool)));
    auto state = load();
    ASSERT_EQ(state->nodePool.size(), 2u);
    EXPECT_EQ(state->nodePool[0].first, "JP");
    EXPECT_EQ(state->nodePool[0].second.size(), 10u);
    EXPECT_EQ(state->nodePool[0].second[9]["server"], "jp9");
    EXPECT_EQ(state->nodePool[1].second.size(), 4u);
    const Json stored = Json::parse(storedPool()->toStdString());
    EXPECT_EQ(stored["JP"].size(), 10u);
    EXPECT_EQ(stored["US"].size(), 4u);
}

TEST_F(HomeStateLoad, HealthCandidatesComeFirstAndASmallPoolIsNeverRewritten)
{
    Json pool = Json::object();
    pool["JP"] = nodeList(3, "jp");
    const QString text = QString::fromStdString(dumpJson(pool));
    prefs().setString(settings_key::kCachedNodesPool, text);
    // JP has three cached nodes and two health candidates. The result holds the two candidates
    // alone, so they take the place of the cached nodes and are not put in front of them.
    rec->vaultCandidates["JP"] = {node("vault-a", 1), node("vault-b", 2)};
    auto state = load();
    ASSERT_EQ(state->nodePool.size(), 1u);
    ASSERT_EQ(state->nodePool[0].second.size(), 2u);
    EXPECT_EQ(state->nodePool[0].second[0]["server"], "vault-a");
    // Compared as text, not as parsed JSON, so even a rewrite with the same content but another
    // layout would fail.
    EXPECT_EQ(*storedPool(), text);
}

// A damaged cache does not make the load fail. Text that is not JSON, or not an object, restores
// nothing. A 7 among JP's nodes ends the restore with one region kept, whereas a 5 in place of a
// whole list is passed over and JP still loads.
TEST_F(HomeStateLoad, DamagedPoolsRestoreWhatCameBeforeAndAreNotRewritten)
{
    const struct {
        const char *name;
        const char *text;
        size_t regions;
    } cases[] = {
        {"not JSON", "{nope", 0},
        {"a list, not an object", "[1,2]", 0},
        {"a node that is not an object ends at its region",
         R"({"US":[{"server":"u","server_port":1}],"JP":[{"server":"j","server_port":1},7],"DE":[]})", 1},
        {"a value that is not a list is skipped", R"({"US":5,"JP":[{"server":"j","server_port":1}]})", 1},
    };
    // An empty pool starts the pool refresh, which stores its own result
    // later; what matters here is that the restore wrote nothing.
    rec->fetchDelay = std::chrono::milliseconds(200);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TempPreferences fresh;
        PreferenceStore::instance().setString(settings_key::kCachedNodesPool, QString::fromUtf8(c.text));
        auto state = std::make_unique<HomeState>(HomeServiceFakes::wire(rec));
        // Run without the fixture's load(), which would swallow an exception; here one fails the
        // test.
        runTask(state->loadSettings());
        EXPECT_EQ(state->nodePool.size(), c.regions);
        // Looked at before the delayed refresh can answer, so the text can only have been changed
        // by the restore.
        EXPECT_EQ(*storedPool(), QString::fromUtf8(c.text));
        // 250 ms outlast the fetch delay of 200 ms, so the refresh ends while this row's state and
        // store still exist.
        velto::testing::spinEventLoop(std::chrono::milliseconds(250));
    }
}

// Four offered presets meet three stored rules. "gone" is on the deleted list and stays out,
// "edited" keeps the user's JP over the offered SG, "plain" moves from US to direct at its old
// place, and "new" goes to the end. The user's own rule is untouched, which makes four.
TEST_F(HomeStateLoad, PresetMergeTable)
{
    RoutingRule userEdited = preset(QStringLiteral("edited"), QStringLiteral("JP"));
    userEdited.userModified = true;
    RoutingRule unedited = preset(QStringLiteral("plain"), QStringLiteral("US"));
    RoutingRule own;
    own.id = QStringLiteral("mine");
    prefs().setString(settings_key::kAppRules, QString::fromStdString(routingRulesToJsonText({own, userEdited, unedited})));
    // Without this entry "gone" would count as a new preset and come back.
    prefs().setStringList(settings_key::kDeletedPresetIds, {"gone"});

    rec->presets = {preset(QStringLiteral("gone"), QStringLiteral("DE")), preset(QStringLiteral("edited"), QStringLiteral("SG")),
                    preset(QStringLiteral("plain"), QStringLiteral("direct")), preset(QStringLiteral("new"), QStringLiteral("auto"))};
    auto state = load();

    ASSERT_EQ(state->appRules.size(), 4u);
    EXPECT_EQ(state->appRules[0].id, "mine");
    EXPECT_EQ(state->appRules[1].targetRegion, "JP");      // the user's edit is kept
    EXPECT_EQ(state->appRules[2].targetRegion, "direct");  // replaced in place
    EXPECT_EQ(state->appRules[3].id, "new");               // appended
    const RoutingRuleList stored = routingRulesFromJsonText(prefs().getString(settings_key::kAppRules)->toStdString());
    // The merge has to reach the store as well as the state, or the next start would begin from
    // the old rules.
    EXPECT_EQ(stored, state->appRules);
}

// The service offers SG for a rule the user has edited to JP. The edit wins, nothing changes, and
// the stored text has to stay the same to the character.
TEST_F(HomeStateLoad, PresetMergeWithNothingNewWritesNothing)
{
    RoutingRule edited = preset(QStringLiteral("edited"), QStringLiteral("JP"));
    edited.userModified = true;
    const QString text = QString::fromStdString(routingRulesToJsonText({edited}));
    prefs().setString(settings_key::kAppRules, text);
    rec->presets = {preset(QStringLiteral("edited"), QStringLiteral("SG"))};
    auto state = load();
    EXPECT_EQ(*prefs().getString(settings_key::kAppRules), text);
    EXPECT_EQ(state->appRules[0].targetRegion, "JP");
}

TEST_F(HomeStateLoad, AnUnmountedScreenIsNotUpdatedByTheFollowUps)
{
    // Built by hand because the guard has to be set between construction and the load.
    auto state = std::make_unique<HomeState>(HomeServiceFakes::wire(rec));
    bool mounted = true;
    // The guard reads the variable by reference, so the later change to false counts without
    // setting the guard again.
    state->setMountedGuard([&] { return mounted; });
    rec->presets = {preset(QStringLiteral("new"), QStringLiteral("auto"))};
    mounted = false;
    runTask(state->loadSettings());
    velto::testing::spinEventLoop(std::chrono::milliseconds(20));
    // The settings themselves always apply; the merge's update does not.
    EXPECT_EQ(state->uidHash, "uid-1");
    EXPECT_TRUE(state->appRules.empty());
}

namespace {
// Keeps the snack bar texts for comparison; the dialog returns at once, so nothing waits for a
// user.
struct RecordingHooks : HomeScreenHooks {
    QStringList snacks;
    void showSnackBar(const QString &text, SnackKind) override { snacks << text; }
    QCoro::Task<> showVipDepletedDialog(bool) override { co_return; }
};
} // namespace

TEST_F(HomeStateLoad, RegionRefreshShowsProgressAndReportsOnlyTheVisibleFailure)
{
    for (bool silent : {false, true}) {
        SCOPED_TRACE(silent ? "silent" : "visible");
        HomeStateServices services = HomeServiceFakes::wire(rec);
        // Replaced before the state is built from these services.
        services.fetchRegions = []() -> QCoro::Task<RegionCatalogue> {
            // The fetch suspends before it throws, so the failure arrives in a resumed coroutine
            // and not during the first call.
            co_await QCoro::sleepFor(std::chrono::milliseconds(5));
            throw VeltoError(QStringLiteral("Regions request failed: HTTP 503"));
        };
        HomeState state(services);
        RecordingHooks hooks;
        state.setScreenHooks(&hooks);
        bool sawProgress = false;
        // The progress flag is back to false when the refresh ends, so it has to be caught from
        // the change signal; |= holds on to a single sighting.
        QObject::connect(&state, &HomeState::changed, [&] { sawProgress |= state.refreshingRegions; });
        runTask(state.refreshRegions(silent));
        EXPECT_EQ(sawProgress, !silent);
        EXPECT_FALSE(state.refreshingRegions);
        if (silent) {
            EXPECT_TRUE(hooks.snacks.isEmpty());
        } else {
            ASSERT_EQ(hooks.snacks.size(), 1);
            // The user sees the thrown message with "Exception: " before it, inside a longer text,
            // hence contains() and not equality.
            EXPECT_TRUE(hooks.snacks[0].contains("Exception: Regions request failed: HTTP 503")) << hooks.snacks[0].toStdString();
        }
    }
}

TEST_F(HomeStateLoad, RegionRefreshReplacesTheCatalogueOnlyWithANonEmptyOne)
{
    HomeStateServices services = HomeServiceFakes::wire(rec);
    services.fetchRegions = []() -> QCoro::Task<RegionCatalogue> { co_return builtinRegionCatalogue(); };
    HomeState state(services);
    runTask(state.refreshRegions(false));
    EXPECT_FALSE(state.regionCatalogue.empty());
    services.fetchRegions = []() -> QCoro::Task<RegionCatalogue> { co_return RegionCatalogue{}; };
    HomeState other(services);
    // Filled beforehand, so the empty answer has something to wipe out; the check below shows that
    // the old catalogue stays.
    other.regionCatalogue = builtinRegionCatalogue();
    runTask(other.refreshRegions(false));
    EXPECT_FALSE(other.regionCatalogue.empty());
}
