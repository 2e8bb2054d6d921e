/*
 * Checks how subscription groups turn into JSON and back, and how the store saves and loads them,
 * along with the custom pool switch and the pool drawn from enabled nodes. The JSON tests call the
 * conversion functions directly. The fixture tests drive a store's coroutines to their end with
 * QCoro::waitFor, over the process-wide PreferenceStore pointed at a temporary file. Text the
 * store would not write itself goes into PreferenceStore under the same key, and files are read
 * directly only after a flush.
 */
#include "app/platform/preference_store.h"
#include "app/subscriptions/subscription_store.h"
#include "support/test_environment.h"

#include <QCoreApplication>
#include <QFile>
#include <QCoroTask>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace velto;

namespace {

class SubscriptionStoreTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Loads and saves wait for worker threads on the event loop.
        velto::testing::ensureApp();
        ASSERT_TRUE(m_dir.isValid());
        // PreferenceStore is one instance for the whole process, so each test points it at a file
        // in its own temporary folder; otherwise values would leak from one test into the next.
        PreferenceStore::useFileForTesting(m_dir.filePath(QStringLiteral("prefs.json")));
    }

    // Puts raw text under the list's key without going through the store's encoder, so that
    // malformed values can be tested.
    static void storeText(const std::string &text)
    {
        PreferenceStore::instance().setString(QString::fromLatin1(kSubscriptionsKey), QString::fromStdString(text));
    }

    SubscriptionGroupList load() { return QCoro::waitFor(store.loadSubscriptions()); }

    // Declared before the store, so the folder is removed only after the store has been destroyed.
    QTemporaryDir m_dir;
    // The test's own store.
    SubscriptionStore store;
};

// Without the third argument the node has no "enabled" key at all, which the pool test relies on
// counting as enabled. Port, protocol and uuid are the same for each node built here, so two nodes
// differ only by server, tag and that flag.
NodeRecord node(const std::string &server, const std::string &tag, std::optional<bool> enabled = std::nullopt)
{
    NodeRecord n{{"tag", tag}, {"protocol", "trojan"}, {"server", server}, {"server_port", 443}, {"uuid", "pw"}};
    if (enabled)
        n["enabled"] = *enabled;
    return n;
}

} // namespace

TEST(SubscriptionGroupJson, ReadingRules)
{
    struct Case {
        const char *json;
        qint64 interval;
        bool enabled, enableUpdate, autoUpdate, allowInsecure;
    };
    // Numeric intervals lose their fraction (30.9 gives 30) and are raised to at least 15, so 5
    // gives 15, and so does -1e300, which does not fit a 64-bit integer. A missing or non-numeric
    // interval, even "60" as text, gives 1440. The flags lean towards their defaults: enabled and
    // enable_update turn off only for a JSON false, auto_update and allow_insecure_http turn on
    // only for a JSON true, so null, 1 and quoted words change nothing.
    const std::vector<Case> cases = {
        {R"({})", 1440, true, true, false, false},
        {R"({"auto_update_interval_min": 5})", 15, true, true, false, false},
        {R"({"auto_update_interval_min": "60"})", 1440, true, true, false, false},
        {R"({"auto_update_interval_min": 30.9})", 30, true, true, false, false},
        {R"({"auto_update_interval_min": -1e300})", 15, true, true, false, false},
        {R"({"enabled": null, "enable_update": "false", "auto_update": "true", "allow_insecure_http": 1})", 1440,
         true, true, false, false},
        {R"({"enabled": false, "enable_update": false, "auto_update": true, "allow_insecure_http": true})", 1440,
         false, false, true, true},
    };
    for (const auto &c : cases) {
        const auto g = subscriptionGroupFromJson(Json::parse(c.json));
        EXPECT_EQ(g.autoUpdateIntervalMin, c.interval) << c.json;
        EXPECT_EQ(g.enabled, c.enabled) << c.json;
        EXPECT_EQ(g.enableUpdate, c.enableUpdate) << c.json;
        EXPECT_EQ(g.autoUpdate, c.autoUpdate) << c.json;
        EXPECT_EQ(g.allowInsecureHttp, c.allowInsecure) << c.json;
    }

    // A numeric id becomes text, a null url becomes empty and a missing name becomes "Custom". Of
    // the four array entries only the object is a node; the others are dropped without failing the
    // group.
    const auto g = subscriptionGroupFromJson(Json::parse(
        R"({"id": 5, "url": null, "updated_at_ms": 1700000000123.7, "nodes": ["x", 3, {"tag": "only"}, null]})"));
    EXPECT_EQ(g.id, "5");
    EXPECT_EQ(g.name, "Custom");
    EXPECT_EQ(g.url, "");
    EXPECT_EQ(g.updatedAtMs, 1700000000123);
    ASSERT_EQ(g.nodes.size(), 1u);
    EXPECT_EQ(g.nodes[0]["tag"], "only");
    // Numbers are accepted as ids, but text is not accepted as a time: "12" gives 0, not 12.
    EXPECT_EQ(subscriptionGroupFromJson(Json::parse(R"({"updated_at_ms": "12"})")).updatedAtMs, 0);
}

TEST(SubscriptionGroupJson, FifteenKeysInOrderAndRoundTrip)
{
    SubscriptionGroup g;
    g.id = QStringLiteral("sub_1");
    g.name = QStringLiteral("名字");
    g.url = QStringLiteral("https://sub.example/a");
    g.updatedAtMs = 42;
    // The second node carries a probe result and a nested object, so the round trip also covers
    // node keys that the group code does not interpret.
    g.nodes = {node("a", "A"), NodeRecord{{"tag", "B"}, {"_probe_ms", 12}, {"extra", {{"k", 1}}}}};
    g.userAgent = QStringLiteral("ua");
    g.customHeadersJson = QStringLiteral(R"({"X":"1"})");
    g.aliasRegexFilter = QStringLiteral("hk");
    g.autoUpdate = true;
    g.autoUpdateIntervalMin = 60;
    g.frontProxyAlias = QStringLiteral("f");
    g.landingProxyAlias = QStringLiteral("l");

    const Json json = subscriptionGroupToJson(g);
    std::vector<std::string> keys;
    for (auto it = json.begin(); it != json.end(); ++it)
        keys.push_back(it.key());
    // The expected order is not alphabetical, so an object type that sorts its keys would fail
    // here.
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "url", "enabled", "updated_at_ms", "nodes", "user_agent",
                                              "custom_headers_json", "alias_regex_filter", "enable_update",
                                              "auto_update", "auto_update_interval_min", "allow_insecure_http",
                                              "front_proxy_alias", "landing_proxy_alias"}));
    // Goes through dumped text rather than the Json value itself, so escaping and the non-ASCII
    // name are covered too.
    EXPECT_EQ(subscriptionGroupFromJson(Json::parse(json.dump())), g);
}

TEST(SubscriptionGroupJson, CopyGroupWithReplacesOnlyGivenFields)
{
    SubscriptionGroup g;
    g.id = QStringLiteral("x");
    g.nodes = {node("a", "A")};
    g.updatedAtMs = 7;

    const auto same = copyGroupWith(g);
    EXPECT_EQ(same, g);

    // An empty NodeList is a given value and clears the nodes; only an omitted argument keeps the
    // old field.
    const auto changed = copyGroupWith(g, NodeList{}, 9, false);
    EXPECT_TRUE(changed.nodes.empty());
    EXPECT_EQ(changed.updatedAtMs, 9);
    EXPECT_FALSE(changed.enabled);
    EXPECT_EQ(changed.id, "x");
    EXPECT_EQ(g.nodes.size(), 1u);
    EXPECT_TRUE(g.enabled);
}

TEST_F(SubscriptionStoreTest, SaveThenLoadKeepsOrderAndNodeKeys)
{
    SubscriptionGroup a;
    a.id = QStringLiteral("a");
    a.nodes = {NodeRecord{{"tag", "A"}, {"server", "s"}, {"server_port", 1}, {"_probe_ms", 5}}};
    SubscriptionGroup b;
    b.id = QString::fromLatin1(kManualGroupId);
    QCoro::waitFor(store.saveSubscriptions({a, b}));

    const auto loaded = load();
    ASSERT_EQ(loaded.size(), 2u);
    EXPECT_EQ(loaded[0], a);
    EXPECT_EQ(loaded[1].id, "manual_nodes_bucket");
    // JSON numbers 1 and 1.0 compare equal, so the comparison above would not notice a port that
    // came back as floating point.
    EXPECT_TRUE(loaded[0].nodes[0]["server_port"].is_number_integer());
}

TEST_F(SubscriptionStoreTest, UnreadableStoredTextLoadsAsNoGroups)
{
    EXPECT_TRUE(load().empty());
    // Covers broken JSON, valid JSON that is not an array, and 100000 nested brackets, which must
    // end as an empty list instead of exhausting the stack.
    for (const std::string &text :
         std::vector<std::string>{"", "{not json", R"({"id":"a"})", "42", std::string(100000, '[')}) {
        storeText(text);
        EXPECT_TRUE(load().empty()) << text.substr(0, 40);
    }
    // One bad element does not spoil the array: the number and the string are skipped and the
    // object is kept.
    storeText(R"([1, "x", {"id": "kept"}])");
    const auto groups = load();
    ASSERT_EQ(groups.size(), 1u);
    EXPECT_EQ(groups[0].id, "kept");

    // A value of another type under the key also loads as no groups.
    PreferenceStore::instance().setBool(QString::fromLatin1(kSubscriptionsKey), true);
    EXPECT_TRUE(load().empty());
}

TEST_F(SubscriptionStoreTest, CustomPoolSwitch)
{
    EXPECT_FALSE(QCoro::waitFor(store.loadUseCustomPool()));
    QCoro::waitFor(store.setUseCustomPool(true));
    EXPECT_TRUE(QCoro::waitFor(store.loadUseCustomPool()));
    QCoro::waitFor(store.setUseCustomPool(false));
    EXPECT_FALSE(QCoro::waitFor(store.loadUseCustomPool()));
    // Only a stored boolean switches the pool on; text such as "yes" reads as off.
    PreferenceStore::instance().setString(QString::fromLatin1(kUseCustomPoolKey), QStringLiteral("yes"));
    EXPECT_FALSE(QCoro::waitFor(store.loadUseCustomPool()));
}

TEST_F(SubscriptionStoreTest, CustomPoolTakesFirstEnabledNodePerKey)
{
    SubscriptionGroup first;
    first.id = QStringLiteral("1");
    first.nodes = {node("a", "A1"), node("b", "B-off", false), node("a", "A-dup")};
    SubscriptionGroup disabled;
    disabled.id = QStringLiteral("2");
    disabled.enabled = false;
    disabled.nodes = {node("c", "C")};
    SubscriptionGroup manual;
    manual.id = QString::fromLatin1(kManualGroupId);
    manual.nodes = {node("b", "B-on", true), node("a", "A-other-group"), node("d", "D")};
    QCoro::waitFor(store.saveSubscriptions({first, disabled, manual}));

    auto pool = QCoro::waitFor(store.loadCustomPoolNodes());
    std::vector<std::string> tags;
    for (const auto &n : pool)
        tags.push_back(n["tag"]);
    // Traced in group order: A1 takes key "a", B-off is skipped without taking "b", and A-dup
    // falls to A1. The disabled group gives nothing, so C is missing although its node is not
    // switched off. In the manual group B-on takes the free "b", A-other-group is a duplicate
    // across groups, and D is new. The tag is therefore no part of the key.
    EXPECT_EQ(tags, (std::vector<std::string>{"A1", "B-on", "D"}));

    // The pool holds copies: changing them leaves the stored groups alone.
    pool[0]["_probe_ms"] = 1;
    EXPECT_FALSE(load()[0].nodes[0].contains("_probe_ms"));
}

namespace {

QByteArray readAll(const QString &path)
{
    QFile file(path);
    file.open(QIODevice::ReadOnly);
    return file.readAll();
}

} // namespace

// A preference file as the previous version wrote it: the groups as JSON
// text inside the file's JSON.
TEST_F(SubscriptionStoreTest, ValuesStoredByThePreviousVersionLoadUnchanged)
{
    const QString fixtures = QStringLiteral(VELTO_SOURCE_DIR "/tests/subscriptions/stored_values/");
    const QString path = m_dir.filePath(QStringLiteral("old.json"));
    // Works on a copy, because the save below rewrites the preference file.
    ASSERT_TRUE(QFile::copy(fixtures + QStringLiteral("preferences_with_subscriptions.json"), path));
    const QByteArray storedText = readAll(fixtures + QStringLiteral("subscriptions_value.txt"));
    // Replaces the file chosen in SetUp and has to come before the first load.
    PreferenceStore::useFileForTesting(path);

    const SubscriptionGroupList groups = load();
    ASSERT_EQ(groups.size(), 2u);
    const SubscriptionGroup &remote = groups[0];
    EXPECT_EQ(remote.id, QStringLiteral("sub_1765000000000"));
    // The quotes are escaped twice in the old file, once in the group text and again as a string
    // inside the outer JSON.
    EXPECT_EQ(remote.name, QStringLiteral("机场 \"A\""));
    EXPECT_EQ(remote.url, QStringLiteral("https://conv.example/sub?target=clash&include=HK|JP"));
    EXPECT_EQ(remote.updatedAtMs, 1765000123456);
    EXPECT_EQ(remote.userAgent, QStringLiteral("clash.meta"));
    EXPECT_EQ(remote.aliasRegexFilter, QStringLiteral("HK|JP"));
    EXPECT_TRUE(remote.autoUpdate);
    EXPECT_EQ(remote.autoUpdateIntervalMin, 60);
    EXPECT_EQ(remote.frontProxyAlias, QStringLiteral("HK 香港 01"));
    ASSERT_EQ(remote.nodes.size(), 2u);
    EXPECT_EQ(remote.nodes[0]["_probe_ms"], 87);
    EXPECT_TRUE(remote.nodes[0]["_probe_ms"].is_number_integer());
    EXPECT_FALSE(nodeFlagNotFalse(remote.nodes[1], "enabled"));
    EXPECT_EQ(groups[1].id, QStringLiteral("manual_nodes_bucket"));
    EXPECT_FALSE(groups[1].enableUpdate);
    EXPECT_TRUE(QCoro::waitFor(store.loadUseCustomPool()));

    // The same text comes back: written now, it is byte for byte what the
    // previous version stored, only in a file of its own.
    EXPECT_EQ(encodeSubscriptions(groups).toUtf8(), storedText);
    QCoro::waitFor(store.saveSubscriptions(groups));
    // The checks below read the files directly, so pending writes must have reached the disk
    // first.
    PreferenceStore::instance().flush();
    EXPECT_EQ(readAll(PreferenceStore::instance().largeValuePath(QString::fromLatin1(kSubscriptionsKey))), storedText);
    EXPECT_FALSE(readAll(path).contains("velto_custom_subscriptions_v1"));
    // An unrelated setting still present shows that only the list was moved out and the rest of
    // the file was kept.
    EXPECT_TRUE(readAll(path).contains("velto_app_locale"));
}

TEST_F(SubscriptionStoreTest, ALoadAfterASaveSeesItAndTheLastSaveStartedIsStored)
{
    SubscriptionGroup a;
    a.id = QStringLiteral("a");
    a.nodes = NodeList{node("h1", "one")};
    SubscriptionGroup b = a;
    // Only the id differs, so it alone tells which of the two saves a load has seen.
    b.id = QStringLiteral("b");
    // Two saves under way at once: loads see the newest at once, and the
    // older one finishing later does not overwrite it.
    QCoro::Task<> first = store.saveSubscriptions({a});
    // QCoro tasks start running when called, so both saves are already under way before either is
    // awaited.
    QCoro::Task<> second = store.saveSubscriptions({b});
    const SubscriptionGroupList seen = load();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].id, QStringLiteral("b"));
    QCoro::waitFor(std::move(first));
    QCoro::waitFor(std::move(second));
    PreferenceStore::instance().flush();
    // The flush comes first so that the newest list is in the file before the reload; the second
    // check is then about what was stored, not what was held in memory.
    PreferenceStore::instance().reload();
    const SubscriptionGroupList stored = load();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].id, QStringLiteral("b"));
    EXPECT_EQ(stored[0].nodes, b.nodes);
}
