/*
 * Checks how fetched node lists find their way into stored subscription groups. The first tests
 * call the steps one by one: the rule that picks due groups, the merge of fetched nodes, and the
 * changes from editor and detail page applied to a list that has moved on meanwhile. The fixture
 * tests then run autoUpdateSubscriptions from the store, through a loopback HTTP server, back into
 * the store. Times are counted from one fixed instant, which the fixture also installs as the
 * clock, so results compare exactly.
 */
#include "app/engine/core_config_builder.h"
#include "app/engine/engine_service.h"
#include "app/platform/clock.h"
#include "app/platform/preference_store.h"
#include "app/subscriptions/subscription_fetcher.h"
#include "app/subscriptions/subscription_store.h"
#include "support/dev_service_fixture.h"
#include "support/switch_http_server.h"
#include "support/test_environment.h"

#include <gtest/gtest.h>

using namespace velto;
using namespace std::chrono_literals;
using velto::testing::SwitchHttpServer;

namespace {

// Milliseconds, like updatedAtMs. Tests get older times by subtraction: kNow - 59 * kMinute lies
// 3,540,000 ms back.
constexpr qint64 kNow = 1'900'000'000'000;
constexpr qint64 kMinute = 60'000;
// Two links, one per line. The text after # becomes the node's tag, and the tests rely on the
// order: HK-new first, JP-new second.
const QByteArray kLinks = "trojan://fresh1@127.0.0.1:8443#HK-new\ntrojan://fresh2@127.0.0.1:8444#JP-new\n";

// Builds a group with both update switches on, so URL, time and interval alone decide whether it
// is due. An updatedAtMs of 0 stands for a group that was never updated.
SubscriptionGroup group(const QString &id, const QString &url, qint64 updatedAtMs, qint64 intervalMin = 60)
{
    SubscriptionGroup g;
    g.id = id;
    g.name = id;
    g.url = url;
    g.updatedAtMs = updatedAtMs;
    g.autoUpdate = true;
    g.enableUpdate = true;
    g.autoUpdateIntervalMin = intervalMin;
    // The test URLs are plain HTTP. The flag is also one of the fetch options, so changing it
    // makes an earlier fetch stale.
    g.allowInsecureHttp = true;
    // The one node a group starts with. Its tag, port and uuid differ from those of the fetched
    // nodes, so a replaced list is easy to tell from a kept one.
    NodeRecord old = NodeRecord::object();
    old["tag"] = "old";
    old["protocol"] = "trojan";
    old["server"] = "127.0.0.1";
    old["server_port"] = 1;
    old["uuid"] = "old";
    g.nodes = {old};
    return g;
}

// A group is due when both switches are on, the URL is not blank and at least the interval has
// passed, where an interval under 15 minutes counts as 15.
TEST(AutoUpdateDueTest, DueRule)
{
    struct Case {
        const char *name;
        SubscriptionGroup g;
        bool due;
    };
    // Takes the group by value and hands back the changed copy, so a case can switch off one field
    // inside the table.
    auto with = [](SubscriptionGroup g, auto change) {
        change(g);
        return g;
    };
    const QString url = QStringLiteral("http://127.0.0.1:1/s");
    // The pairs sit on both sides of the limit, which itself counts as due: at interval 60, 59
    // minutes is too early and 60 is enough. At interval 10, 14 minutes is still too early because
    // of the floor of 15.
    const Case cases[] = {
        {"never updated", group("a", url, 0), true},
        {"interval passed", group("a", url, kNow - 60 * kMinute, 60), true},
        {"interval not passed", group("a", url, kNow - 59 * kMinute, 60), false},
        {"14 minutes at interval 15", group("a", url, kNow - 14 * kMinute, 15), false},
        {"15 minutes at interval 15", group("a", url, kNow - 15 * kMinute, 15), true},
        {"interval 10 counts as 15: 14 minutes", group("a", url, kNow - 14 * kMinute, 10), false},
        {"interval 10 counts as 15: 15 minutes", group("a", url, kNow - 15 * kMinute, 10), true},
        {"automatic update off", with(group("a", url, 0), [](auto &g) { g.autoUpdate = false; }), false},
        {"updating off", with(group("a", url, 0), [](auto &g) { g.enableUpdate = false; }), false},
        {"blank URL", group("a", QStringLiteral("   "), 0), false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(subscriptionUpdateDue(c.g, kNow), c.due) << c.name;
    // A stored interval below the floor reads as the floor.
    Json stored = subscriptionGroupToJson(group("a", url, 0));
    // The value goes straight into the JSON, over the 60 written by group(), so the floor is
    // tested on reading and not only in the due rule.
    stored["auto_update_interval_min"] = 10;
    EXPECT_EQ(subscriptionGroupFromJson(stored).autoUpdateIntervalMin, 15);
}

// A fetch takes time and the group may change under it. The result counts only if the group still
// has the options it was fetched with and no later fetch has landed.
TEST(MergeFetchedNodesTest, MergesOnlyWhileTheFetchOptionsHoldAndNeverRewindsTheUpdateTime)
{
    const QString url = QStringLiteral("http://127.0.0.1:1/s");
    NodeRecord fresh = NodeRecord::object();
    fresh["tag"] = "fresh";
    fresh["protocol"] = "trojan";
    fresh["server"] = "127.0.0.1";
    fresh["server_port"] = 2;
    fresh["uuid"] = "fresh";
    struct Case {
        const char *name;
        // A plain function pointer is enough because the lambdas in the table capture nothing.
        void (*change)(SubscriptionGroup &);
        qint64 fetchedAt;
        bool merged;
    };
    // The name is no fetch option, so a rename does not block the merge. Blanks around the URL are
    // ignored, while one more letter makes it another source.
    const Case cases[] = {
        {"same options, renamed meanwhile", [](SubscriptionGroup &g) { g.name = QStringLiteral("renamed"); }, kNow,
         true},
        {"URL padded by blanks is the same URL", [](SubscriptionGroup &g) { g.url += QStringLiteral("  "); }, kNow,
         true},
        {"URL changed", [](SubscriptionGroup &g) { g.url += QStringLiteral("x"); }, kNow, false},
        {"alias filter changed", [](SubscriptionGroup &g) { g.aliasRegexFilter = QStringLiteral("JP"); }, kNow, false},
        {"user agent changed", [](SubscriptionGroup &g) { g.userAgent = QStringLiteral("clash.meta"); }, kNow, false},
        {"headers changed", [](SubscriptionGroup &g) { g.customHeadersJson = QStringLiteral("{\"A\":1}"); }, kNow,
         false},
        {"insecure flag changed", [](SubscriptionGroup &g) { g.allowInsecureHttp = false; }, kNow, false},
        {"a newer fetch landed meanwhile", [](SubscriptionGroup &g) { g.updatedAtMs = kNow + 1; }, kNow, false},
    };
    for (const Case &c : cases) {
        const SubscriptionGroup original = group("a", url, 5);
        // The options are taken from the group before the change, as they would be when a fetch
        // starts.
        const FetchedGroupNodes fetched{QStringLiteral("a"), fetchOptionsOf(original), NodeList{fresh}, c.fetchedAt};
        SubscriptionGroupList stored{original};
        c.change(stored[0]);
        // Copied after the change: a refused merge must leave the group as the user made it, not
        // put the original back.
        const SubscriptionGroup before = stored[0];
        // The result is the number of groups merged.
        EXPECT_EQ(mergeFetchedNodes(stored, {fetched}), c.merged ? 1 : 0) << c.name;
        if (c.merged) {
            EXPECT_EQ(stored[0].nodes, NodeList{fresh}) << c.name;
            EXPECT_EQ(stored[0].updatedAtMs, c.fetchedAt) << c.name;
            EXPECT_EQ(stored[0].name, before.name) << c.name;
        } else {
            EXPECT_EQ(stored[0], before) << c.name;
        }
    }
    // A group deleted meanwhile stays deleted.
    SubscriptionGroupList none;
    // No stored group has this id, so the fetched nodes are dropped instead of creating a group.
    EXPECT_EQ(mergeFetchedNodes(none, {FetchedGroupNodes{QStringLiteral("a"), {}, NodeList{fresh}, kNow}}), 0);
    EXPECT_TRUE(none.empty());
}

// The off switch follows the node's identity, not its position in the list.
TEST(MergeFetchedNodesTest, ANodeTheUserSwitchedOffStaysOffInTheFetchedList)
{
    SubscriptionGroup g = group("a", QStringLiteral("http://127.0.0.1:1/s"), 5);
    // Copied before the switch is set below, so the fetched version carries no "enabled" key and
    // the merge has to bring the setting over.
    NodeRecord same = g.nodes[0];
    NodeRecord other = same;
    other["uuid"] = "other";
    g.nodes.edit()[0]["enabled"] = false;
    SubscriptionGroupList stored{g};
    // The fetched list puts the new node first, so the switched-off node moves from index 0 to 1.
    // Carrying the flag over by index would switch off the wrong node.
    ASSERT_EQ(mergeFetchedNodes(stored, {FetchedGroupNodes{g.id, fetchOptionsOf(g), NodeList{other, same}, kNow}}), 1);
    ASSERT_EQ(stored[0].nodes.size(), 2u);
    EXPECT_TRUE(nodeFlagNotFalse(stored[0].nodes[0], "enabled"));
    EXPECT_FALSE(nodeFlagNotFalse(stored[0].nodes[1], "enabled"));
}

// The editor works on a copy of the group as it was when opened. On saving, only what the user
// changed may go into the current list; the rest of that copy may be out of date.
TEST(GroupChangesTest, EditorChangesApplyToTheGroupAsItIsNow)
{
    const QString url = QStringLiteral("http://127.0.0.1:1/s");
    NodeRecord fetchedNode = group("x", url, 0).nodes[0];
    fetchedNode["uuid"] = "fetched";
    const SubscriptionGroup opened = group("a", url, 5);

    // The card's switch was flipped and an update landed while the editor
    // was open; the editor saved a rename without fetching.
    SubscriptionGroupList now{opened};
    now[0].enabled = false;
    now[0].updatedAtMs = kNow;
    now[0].nodes = NodeList{fetchedNode};
    // Its fields still hold the old switch, nodes and time from opened; none of these may
    // overwrite the current ones.
    GroupEditorChanges rename{opened, false, std::nullopt};
    rename.fields.name = QStringLiteral("renamed");
    EXPECT_EQ(applyEditorChanges(now, rename), 0);
    EXPECT_EQ(now[0].name, QStringLiteral("renamed"));
    EXPECT_FALSE(now[0].enabled) << "the switch flipped meanwhile";
    EXPECT_EQ(now[0].nodes, NodeList{fetchedNode}) << "the nodes that landed meanwhile";
    EXPECT_EQ(now[0].updatedAtMs, kNow);

    // The editor fetched with the same options before that newer update: the
    // newer nodes stay and the time does not go back.
    SubscriptionGroupList newer{now[0]};
    // Same options on both sides, so the time decides: kNow - 1 is older than the stored kNow and
    // the fetched nodes are ignored.
    GroupEditorChanges older{now[0], false,
                             FetchedGroupNodes{QStringLiteral("a"), fetchOptionsOf(now[0]), opened.nodes, kNow - 1}};
    applyEditorChanges(newer, older);
    EXPECT_EQ(newer[0].nodes, NodeList{fetchedNode});
    EXPECT_EQ(newer[0].updatedAtMs, kNow);

    // New options: the editor's nodes win whatever landed, the time never
    // goes back.
    SubscriptionGroupList other{now[0]};
    GroupEditorChanges filtered{now[0], false, std::nullopt};
    filtered.fields.aliasRegexFilter = QStringLiteral("JP");
    // The options come from the edited fields, with the JP filter. The stored nodes were fetched
    // without it, so they lose although they are newer by 1 ms.
    filtered.fetched = FetchedGroupNodes{QStringLiteral("a"), fetchOptionsOf(filtered.fields), opened.nodes, kNow - 1};
    applyEditorChanges(other, filtered);
    EXPECT_EQ(other[0].aliasRegexFilter, QStringLiteral("JP"));
    EXPECT_EQ(other[0].nodes, opened.nodes);
    // The later of kNow and kNow - 1 is kept.
    EXPECT_EQ(other[0].updatedAtMs, kNow);

    // Deleted meanwhile: the saved group comes back in front.
    SubscriptionGroupList gone{group("b", url, 0)};
    // Unlike mergeFetchedNodes, which leaves a deleted group deleted, an editor save puts it back.
    EXPECT_EQ(applyEditorChanges(gone, rename), 0);
    ASSERT_EQ(gone.size(), 2u);
    EXPECT_EQ(gone[0].id, QStringLiteral("a"));
}

// Switches are stored under the node's key, so they still find their node after an update has
// reordered or renamed the list.
TEST(GroupChangesTest, DetailChangesSwitchNodesByIdentityInTheGroupAsItIsNow)
{
    const QString url = QStringLiteral("http://127.0.0.1:1/s");
    const SubscriptionGroup opened = group("a", url, 5);
    // A new tag leaves the key unchanged, while the new uuid below makes a different node.
    NodeRecord moved = opened.nodes[0];
    moved["tag"] = "renamed by the update";
    NodeRecord other = moved;
    other["uuid"] = "other";
    // An update put the switched node second and renamed it.
    SubscriptionGroupList now{opened};
    now[0].nodes = NodeList{other, moved};
    now[0].updatedAtMs = kNow;
    GroupDetailChanges changes{QStringLiteral("a"), {{nodeKey(opened.nodes[0]), false}}, std::nullopt};
    ASSERT_TRUE(applyDetailChanges(now, changes));
    EXPECT_TRUE(nodeFlagNotFalse(now[0].nodes[0], "enabled"));
    EXPECT_FALSE(nodeFlagNotFalse(now[0].nodes[1], "enabled"));
    // Flipping a switch is not an update, so the time stays.
    EXPECT_EQ(now[0].updatedAtMs, kNow);
    // Nothing to apply to a group deleted meanwhile, and a group without
    // nodes takes switches without harm.
    SubscriptionGroupList none;
    EXPECT_FALSE(applyDetailChanges(none, changes));
    SubscriptionGroupList empty{group("a", url, 5)};
    empty[0].nodes = GroupNodes{};
    // True says that the group was found, not that a node was switched.
    EXPECT_TRUE(applyDetailChanges(empty, changes));
}

// Gives each test its own preferences, store and server, and a clock that stands still at kNow.
class AutoUpdateTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        velto::testing::ensureApp();
        ASSERT_TRUE(server.start());
        limits.download.head = 1s;
        limits.download.chunk = 1s;
        limits.localProxyTest = 250ms;
        // With the clock fixed, a group updated during the test must carry exactly kNow.
        Clock::setForTesting(kNow);
    }
    void TearDown() override
    {
        // The clock override is static and would reach later tests in the same process. TearDown
        // also runs when SetUp fails.
        Clock::resetForTesting();
    }

    QString url(const char *path) const { return server.url(QString::fromLatin1(path)); }

    // "/ok" serves links after delayMs, "/forbidden" 403, anything else 404.
    void serve(int delayMs = 0)
    {
        // The delay is captured by value because the handler runs long after serve() has returned.
        server.setHandler([delayMs](const SwitchHttpServer::Request &request, int) {
            if (request.target == "/ok") {
                auto reply = SwitchHttpServer::status(200, kLinks);
                reply.delayMs = delayMs;
                return reply;
            }
            if (request.target == "/forbidden")
                return SwitchHttpServer::status(403);
            return SwitchHttpServer::status(404);
        });
    }

    // Declared before the store, so it is set up first and goes away last.
    velto::testing::TempPreferences preferences;
    // The test's own store; it outlives the updates the test runs.
    SubscriptionStore store;
    SwitchHttpServer server;
    // The mixed port of the engine service's session: nothing listens there.
    const int mixedPort = velto::testing::DevServiceFixture::unusedPort();
    // Fetches talk to a loopback server; nothing waits long.
    SubscriptionFetchLimits limits;
};

TEST_F(AutoUpdateTest, UpdatesDueGroupsAndLeavesTheOthers)
{
    serve();
    // One group for each outcome: fetched, too recent at 5 of 60 minutes, refused by the server,
    // and without a URL.
    const SubscriptionGroupList before{
        group("due", url("/ok"), 0),
        group("recent", url("/ok"), kNow - 5 * kMinute, 60),
        group("failing", url("/forbidden"), 0),
        group("manual", QString(), 0),
    };
    store.writeStoredSubscriptions(before);

    EXPECT_EQ(velto::testing::runTask(autoUpdateSubscriptions(store, mixedPort, limits)), 1);
    const SubscriptionGroupList after = store.readStoredSubscriptions();
    ASSERT_EQ(after.size(), 4u);
    EXPECT_EQ(after[0].updatedAtMs, kNow);
    ASSERT_EQ(after[0].nodes.size(), 2u);
    EXPECT_EQ(after[0].nodes[0]["tag"], "HK-new");
    // With the old nodes and time put back, the group must equal its earlier self, which shows
    // that the update touched nothing else.
    EXPECT_EQ(copyGroupWith(after[0], before[0].nodes, 0), before[0]);
    EXPECT_EQ(after[1], before[1]);
    EXPECT_EQ(after[2], before[2]);
    EXPECT_EQ(after[3], before[3]);
    // Only the due groups with a URL were asked for: the updated one once,
    // the failing one once per built-in user agent.
    EXPECT_EQ(server.requests().size(), 1 + 3);
}

TEST_F(AutoUpdateTest, NothingDueStoresNothing)
{
    serve();
    store.writeStoredSubscriptions({group("recent", url("/ok"), kNow - kMinute, 60)});
    // The raw stored text is compared, so even a rewrite that changed only the formatting would
    // show.
    const QString storedBefore = *PreferenceStore::instance().getString(QString::fromLatin1(kSubscriptionsKey));
    EXPECT_EQ(velto::testing::runTask(autoUpdateSubscriptions(store, mixedPort, limits)), 0);
    EXPECT_EQ(*PreferenceStore::instance().getString(QString::fromLatin1(kSubscriptionsKey)), storedBefore);
    EXPECT_EQ(server.requests().size(), 0);
}

TEST_F(AutoUpdateTest, AnEditSavedDuringTheUpdateKeepsBothTheEditAndTheNodes)
{
    // The 300 ms leave room for the edit while the reply is pending, and stay below the 1 s limit
    // set in SetUp.
    serve(300);
    // Group b was updated at kNow and is not due, so exactly one request is expected.
    store.writeStoredSubscriptions({group("a", url("/ok"), 0), group("b", url("/ok"), kNow, 60)});

    QCoro::Task<int> running = autoUpdateSubscriptions(store, mixedPort, limits);
    // The task starts running when called. Waiting for the request makes sure that the group was
    // read before the edit is saved.
    ASSERT_TRUE(velto::testing::waitUntil([this] { return server.requests().size() == 1; }));
    // Meanwhile the user renames the group being fetched, deletes the other
    // one and adds a third; the page saves the whole list.
    SubscriptionGroupList edited = store.readStoredSubscriptions();
    edited[0] = copyGroupWith(edited[0]);
    edited[0].name = QStringLiteral("Renamed");
    edited.erase(edited.begin() + 1);
    edited.push_back(group("c", QString(), 0));
    store.writeStoredSubscriptions(edited);

    // The update must merge into the list as stored now. Writing back the list it read at the
    // start would undo the rename, bring b back and lose c.
    EXPECT_EQ(velto::testing::runTask(std::move(running)), 1);
    const SubscriptionGroupList after = store.readStoredSubscriptions();
    ASSERT_EQ(after.size(), 2u);
    EXPECT_EQ(after[0].name, QStringLiteral("Renamed"));
    EXPECT_EQ(after[0].updatedAtMs, kNow);
    ASSERT_EQ(after[0].nodes.size(), 2u);
    EXPECT_EQ(after[0].nodes[1]["tag"], "JP-new");
    EXPECT_EQ(after[1].id, QStringLiteral("c"));
}

} // namespace
