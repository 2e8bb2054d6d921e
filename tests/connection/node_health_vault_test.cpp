/*
 * Exercises the vault of per-region node health records through its public calls. Tests write JSON
 * into a temporary preference store, let the vault load or change it, then check both the records
 * in memory and the JSON saved back. A node is identified inside its region by the text
 * "server:port". The loading and changing calls are coroutines, which runTask drives to their end
 * before the next check, while lookups and candidate picking are plain calls on what is already
 * loaded. Time comes from a test clock, so cooldown instants can be compared exactly.
 */
#include "app/connection/node_health_vault.h"
#include "app/platform/clock.h"
#include "app/platform/log.h"
#include "app/platform/preference_store.h"
#include "app/platform/velto_error.h"
#include "support/dev_service_fixture.h"
#include "support/test_environment.h"

#include <QFile>
#include <gtest/gtest.h>

using namespace velto;
using velto::testing::runTask;

namespace {

// Milliseconds. It lies far above zero, so a record with cooldown_until 0 counts as not cooling.
constexpr qint64 kNow = 1'800'000'000'000;

// The extra keys are written last, so they can replace a base field as well as add one.
NodeRecord node(const std::string &server, int port, const std::string &source = "manual", Json extra = Json::object())
{
    NodeRecord n = Json::object();
    n["tag"] = "n-" + server;
    n["server"] = server;
    n["server_port"] = port;
    n["source_type"] = source;
    for (auto &[k, v] : extra.items())
        n[k] = v;
    return n;
}

// The defaults describe a node that was never tried, with 9999 standing for no usable latency. The
// argument order differs from the JSON order: recordJson(n, 4, 0, 77, 120) gives success_count 4,
// fail_streak 0, last_success_at 77 and last_rtt_ms 120.
Json recordJson(const NodeRecord &n, qint64 successes = 0, qint64 streak = 0, qint64 lastSuccess = 0,
                qint64 rtt = 9999, qint64 cooldown = 0)
{
    return Json{{"node", n},          {"last_success_at", lastSuccess}, {"success_count", successes},
                {"fail_streak", streak}, {"last_rtt_ms", rtt},          {"cooldown_until", cooldown}};
}

// Keeps the order of the list, so comparing the result checks the ranking as well as the contents.
std::vector<std::string> servers(const NodeList &nodes)
{
    std::vector<std::string> out;
    for (const auto &n : nodes)
        out.push_back(nodeText(n, "server"));
    return out;
}

std::vector<std::string> keys(const NodeHealthVault::Region &region)
{
    std::vector<std::string> out;
    for (const auto &[k, r] : region)
        out.push_back(k);
    return out;
}

// GoogleTest builds a new fixture for each test, so every test starts with an unloaded vault and
// its own preferences. Nothing is loaded here: tests fill the store first, because the first
// operation that loads would otherwise find it empty.
class VaultTest : public ::testing::Test {
protected:
    VaultTest()
    {
        velto::testing::ensureApp();
        // Set on every construction, so a test that advances the clock does not shift the next
        // fixture test.
        Clock::setForTesting(kNow);
    }

    void put(const char *key, const Json &value)
    {
        PreferenceStore::instance().setString(QString::fromLatin1(key), qstr(value.dump()));
    }
    // Stores the text as it is, which lets a test save something that is not JSON at all.
    void putText(const char *key, const QString &text)
    {
        PreferenceStore::instance().setString(QString::fromLatin1(key), text);
    }
    // Returns a null Json when nothing is stored, so callers can check is_object() before
    // indexing.
    Json storedVault() const
    {
        const auto text = PreferenceStore::instance().getString(QString::fromLatin1(NodeHealthVault::kStoreKey));
        return text ? Json::parse(text->toStdString()) : Json();
    }
    // Regions form a sequence of name and region pairs, hence the scan. The result points into the
    // vault's own list, so use it before the next call that changes the regions. It is nullptr for
    // an unknown name.
    const NodeHealthVault::Region *region(const std::string &name) const
    {
        for (const auto &[n, r] : vault.regions())
            if (n == name)
                return &r;
        return nullptr;
    }

    // Declared before the vault so that it is built first and destroyed last: the vault never
    // outlives the preferences it works on.
    velto::testing::TempPreferences prefs;
    NodeHealthVault vault;
};

} // namespace

TEST(NodeHealthRecordJson, ReadsDefaultsAndWritesKeysInOrder)
{
    // Only two fields are given: the fraction in 2.9 is cut off, not rounded, and absent fields
    // take their defaults.
    const auto r = NodeHealthVault::healthRecordFromJson(Json::parse(R"({"node":{"server":"a"},"fail_streak":2.9})"));
    EXPECT_EQ(r.node, Json::parse(R"({"server":"a"})"));
    EXPECT_EQ(r.failStreak, 2);
    EXPECT_EQ(r.lastSuccessAt, 0);
    EXPECT_EQ(r.successCount, 0);
    EXPECT_EQ(r.lastRttMs, 9999);
    EXPECT_EQ(r.cooldownUntil, 0);
    // Compared as text, because this also pins the order of the keys in the saved form.
    EXPECT_EQ(NodeHealthVault::healthRecordToJson(r).dump(),
              R"({"node":{"server":"a"},"last_success_at":0,"success_count":0,"fail_streak":2,"last_rtt_ms":9999,"cooldown_until":0})");

    // A node that is not a map becomes an empty map, whereas a counter of the wrong type makes the
    // whole record fail.
    EXPECT_EQ(NodeHealthVault::healthRecordFromJson(Json::parse(R"({"node":"text"})")).node, Json::object());
    // A field that is present but null is an error, unlike an absent one. Number-like text and
    // booleans are not converted, and 1e300 does not fit a 64-bit integer.
    for (const char *bad : {R"({"success_count":"3"})", R"({"last_rtt_ms":null})", R"({"cooldown_until":[1]})",
                            R"({"last_success_at":1e300})", R"({"fail_streak":true})"})
        EXPECT_THROW(NodeHealthVault::healthRecordFromJson(Json::parse(bad)), VeltoError) << bad;
}

// Unlike the record reader, this one never throws on these inputs: negative, non-numeric and
// oversized values fall back to 9999. Zero is a real measurement and must not be mistaken for a
// missing one.
TEST(NodeHealthRecordJson, LatencyOfANodeMap)
{
    struct Case { const char *node; qint64 latency; };
    const Case cases[] = {
        {R"({"_probe_ms":120})", 120},
        {R"({"_probe_ms":0})", 0},            // loopback connects take 0 ms
        {R"({"_probe_ms":12.7})", 12},
        {R"({"_probe_ms":-1})", 9999},
        {R"({"_probe_ms":"120"})", 9999},
        {R"({"_probe_ms":null})", 9999},
        {R"({"_probe_ms":1e300})", 9999},
        {R"({})", 9999},
    };
    for (const auto &c : cases)
        EXPECT_EQ(NodeHealthVault::nodeLatency(Json::parse(c.node)), c.latency) << c.node;
}

// The order of comparison is source, any streak or none, successes, last success, latency. Sources
// have three ranks: community_shared, manual, then the rest.
TEST(NodeHealthRecordJson, CompareHealthTakesTheFirstDifference)
{
    auto rec = [](const char *source, qint64 streak, qint64 successes, qint64 last, qint64 rtt) {
        NodeHealthRecord r;
        r.node = node("h", 1, source);
        r.failStreak = streak;
        r.successCount = successes;
        r.lastSuccessAt = last;
        r.lastRttMs = rtt;
        return r;
    };
    // Where an early field decides, the losing record gets values as good or better in the later
    // fields. A comparison that looked at those too soon would therefore give the wrong sign.
    struct Case { NodeHealthRecord a, b; int expected; const char *why; };
    const Case cases[] = {
        {rec("community_shared", 5, 0, 0, 9999), rec("manual", 0, 9, 9, 1), -1, "source before everything"},
        {rec("manual", 0, 0, 0, 9999), rec("free_scraped", 0, 9, 9, 1), -1, "manual before others"},
        {rec("free_scraped", 0, 0, 0, 9999), rec("custom_local", 0, 0, 0, 9999), 0, "other sources are equal"},
        {rec("manual", 0, 0, 0, 9999), rec("manual", 1, 9, 9, 1), -1, "no streak before a streak"},
        {rec("manual", 1, 0, 0, 9999), rec("manual", 7, 0, 0, 9999), 0, "streak size does not matter"},
        {rec("manual", 1, 3, 0, 9999), rec("manual", 1, 2, 9, 1), -1, "more successes first"},
        {rec("manual", 0, 2, 10, 9999), rec("manual", 0, 2, 9, 1), -1, "later success first"},
        {rec("manual", 0, 2, 9, 40), rec("manual", 0, 2, 9, 41), -1, "lower latency last"},
        {rec("manual", 0, 2, 9, 40), rec("manual", 0, 2, 9, 40), 0, "all equal"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(NodeHealthVault::compareHealth(c.a, c.b), c.expected) << c.why;
        // Swapping the arguments must flip the sign, as sorting needs a consistent order; for
        // equal records 0 stays 0.
        EXPECT_EQ(NodeHealthVault::compareHealth(c.b, c.a), -c.expected) << c.why;
    }
}

TEST_F(VaultTest, StoredRegionLoadsAsItsBestTenAndSkipsRecordsWithoutServer)
{
    Json hk = Json::array();
    for (int i = 0; i < 14; ++i)   // more successes ranks higher: 13 .. 4 survive
        hk.push_back(recordJson(node("hk" + std::to_string(i), 443), i));
    // With 100 successes these two would rank first if they were kept, so their absence below
    // shows that they are dropped before the trim to ten.
    hk.push_back(recordJson(Json::object(), 100));
    hk.push_back(recordJson(node("", 443), 100));
    Json jp = Json::array({recordJson(node("jp", 1)), "not a map", recordJson(node("jp", 1), 5)});
    // A region that is not a list, or is an empty one, does not appear at all, which leaves two
    // regions out of four.
    put(NodeHealthVault::kStoreKey, Json{{"HK", hk}, {"JP", jp}, {"US", "not a list"}, {"SG", Json::array()}});
    // A decoy: the cached pool must stay unused when the stored vault yields at least one region.
    put(NodeHealthVault::kCachedPoolKey, Json{{"XX", Json::array({node("cached", 1)})}});

    runTask(vault.loadHealthVault());
    ASSERT_EQ(vault.regions().size(), 2u);
    EXPECT_EQ(vault.regions()[0].first, "HK");
    EXPECT_EQ(keys(vault.regions()[0].second),
              (std::vector<std::string>{"hk13:443", "hk12:443", "hk11:443", "hk10:443", "hk9:443", "hk8:443",
                                        "hk7:443", "hk6:443", "hk5:443", "hk4:443"}));
    // A later record with the same key replaces the earlier one.
    ASSERT_EQ(region("JP")->size(), 1u);
    EXPECT_EQ(region("JP")->front().second.successCount, 5);
}

// A region counts only once all its records are read. The text in success_count makes b2 fail,
// which discards B together with its valid b1, and ends the reading before C. Region A is enough
// to keep the cached pool out.
TEST_F(VaultTest, DamagedStoreKeepsTheRegionsReadBeforeTheFault)
{
    Json broken = recordJson(node("b2", 1));
    broken["success_count"] = "many";
    put(NodeHealthVault::kStoreKey,
        Json{{"A", Json::array({recordJson(node("a", 1))})},
             {"B", Json::array({recordJson(node("b1", 1)), broken})},
             {"C", Json::array({recordJson(node("c", 1))})}});
    put(NodeHealthVault::kCachedPoolKey, Json{{"XX", Json::array({node("cached", 1)})}});

    runTask(vault.loadHealthVault());
    ASSERT_EQ(vault.regions().size(), 1u);
    EXPECT_EQ(vault.regions()[0].first, "A");
}

TEST_F(VaultTest, EmptyOrUnreadableStoreIsSeededFromTheCachedPool)
{
    // Four ways to end up with no region: no stored value, text that does not parse, JSON of the
    // wrong shape, and a fault in the very first region.
    const QString stored[] = {QString(), QStringLiteral("{not json"), QStringLiteral("[1,2]"),
                              QStringLiteral(R"({"A":[{"node":{"server":"a"},"fail_streak":"x"}]})")};
    for (const auto &text : stored) {
        SCOPED_TRACE(text.toStdString());
        // Without the reset the later rounds would not read the store, since a loaded vault does
        // not load again.
        vault.resetForTests();
        // The previous round saved its seed under this key, so it has to go before the null case
        // can mean "nothing stored".
        PreferenceStore::instance().remove(QString::fromLatin1(NodeHealthVault::kStoreKey));
        if (!text.isNull())
            putText(NodeHealthVault::kStoreKey, text);
        // A node without a port still gets a key, with "null" in place of the port.
        NodeRecord noPort = node("np", 1);
        noPort.erase("server_port");
        // The number 7 is skipped as it is no node, JP and AUTO give no region, and the latency of
        // -3 is read as 9999.
        put(NodeHealthVault::kCachedPoolKey,
            Json{{"HK", Json::array({node("h1", 1, "manual", {{"_probe_ms", 0}}), noPort, 7,
                                     node("h2", 2, "manual", {{"_probe_ms", -3}})})},
                 {"JP", Json::array()},
                 {"AUTO", "not a list"},
                 {"US", Json::array({node("", 5, "manual", {{"_probe_ms", 33}})})}});

        runTask(vault.loadHealthVault());
        ASSERT_EQ(vault.regions().size(), 2u);
        EXPECT_EQ(keys(*region("HK")), (std::vector<std::string>{"h1:1", "np:null", "h2:2"}));
        EXPECT_EQ(vault.findRecord("HK", "h1:1")->lastRttMs, 0);
        EXPECT_EQ(vault.findRecord("HK", "h2:2")->lastRttMs, 9999);
        // The cached pool is taken as it is: no empty-server check.
        EXPECT_EQ(vault.findRecord("US", ":5")->lastRttMs, 33);
        // And the seed is saved at once.
        const Json saved = storedVault();
        ASSERT_TRUE(saved.is_object());
        EXPECT_EQ(saved["HK"].size(), 3u);
        // A seeded record starts with zero counters, takes its latency from _probe_ms, and keeps
        // that key in its node data.
        EXPECT_EQ(saved["HK"][0], recordJson(node("h1", 1, "manual", {{"_probe_ms", 0}}), 0, 0, 0, 0));
    }
}

TEST_F(VaultTest, OnlyTheFirstLoadReadsTheStore)
{
    put(NodeHealthVault::kStoreKey, Json{{"A", Json::array({recordJson(node("a", 1))})}});
    runTask(vault.loadHealthVault());
    // Replaces the stored value behind the loaded vault; the second load must return without
    // looking at it.
    put(NodeHealthVault::kStoreKey, Json{{"B", Json::array({recordJson(node("b", 1))})}});
    runTask(vault.loadHealthVault());
    ASSERT_EQ(vault.regions().size(), 1u);
    EXPECT_EQ(vault.regions()[0].first, "A");

    // Neither the vault nor the cached pool: the vault stays empty and nothing is written.
    vault.resetForTests();
    PreferenceStore::instance().remove(QString::fromLatin1(NodeHealthVault::kStoreKey));
    runTask(vault.loadHealthVault());
    // A load that finds nothing still counts as done.
    EXPECT_TRUE(vault.isLoaded());
    EXPECT_TRUE(vault.regions().empty());
    EXPECT_FALSE(PreferenceStore::instance().contains(QString::fromLatin1(NodeHealthVault::kStoreKey)));
}

TEST_F(VaultTest, FailuresCoolANodeDownAndASuccessClearsItAtOnce)
{
    put(NodeHealthVault::kStoreKey, Json{{"HK", Json::array({recordJson(node("a", 1)), recordJson(node("b", 2))})}});

    // No explicit load comes before this: the call loads the vault itself. One failure only raises
    // the streak, and the second starts the cooldown.
    runTask(vault.demoteNode("HK", "a:1"));
    EXPECT_EQ(vault.findRecord("HK", "a:1")->failStreak, 1);
    EXPECT_EQ(vault.findRecord("HK", "a:1")->cooldownUntil, 0);

    runTask(vault.demoteNode("HK", "a:1"));
    EXPECT_EQ(vault.findRecord("HK", "a:1")->failStreak, 2);
    // 600'000 ms is ten minutes, counted from the failure.
    EXPECT_EQ(vault.findRecord("HK", "a:1")->cooldownUntil, kNow + 600'000);
    // The demoted node keeps its first place in the saved region, though candidates will list b
    // before it.
    EXPECT_EQ(storedVault()["HK"][0]["cooldown_until"], kNow + 600'000);
    EXPECT_EQ(servers(vault.healthCandidates("HK", "auto")), (std::vector<std::string>{"b"}));

    Clock::advanceForTesting(599'999);
    EXPECT_EQ(servers(vault.healthCandidates("HK", "auto")), (std::vector<std::string>{"b"}));
    Clock::advanceForTesting(1);   // the cooldown ends at its instant
    // At kNow + 600'000 the node is offered again, but its streak of 2 still ranks it behind b.
    EXPECT_EQ(servers(vault.healthCandidates("HK", "auto")), (std::vector<std::string>{"b", "a"}));

    runTask(vault.demoteNode("HK", "a:1"));
    runTask(vault.recordNodeSuccess("HK", "a:1"));
    // Looked up after the change, so the pointer refers to the record as it now stands.
    const auto *a = vault.findRecord("HK", "a:1");
    EXPECT_EQ(a->failStreak, 0);
    EXPECT_EQ(a->cooldownUntil, 0);
    EXPECT_EQ(a->successCount, 1);
    EXPECT_EQ(a->lastSuccessAt, Clock::nowMs());
    EXPECT_EQ(storedVault()["HK"][0], NodeHealthVault::healthRecordToJson(*a));
}

// Removal needs three things together: a free_scraped source, no success ever, and a sixth failure
// in a row. "worked" and "shared" each miss one of them and live on with a streak of 6.
TEST_F(VaultTest, OnlyAScrapedNodeThatNeverWorkedIsDroppedAtItsSixthFailure)
{
    put(NodeHealthVault::kStoreKey,
        Json{{"AUTO", Json::array({recordJson(node("scraped", 1, "free_scraped")),
                                   recordJson(node("worked", 1, "free_scraped"), 1),
                                   recordJson(node("shared", 1, "community_shared"))})}});
    // The clock stands still, so most of these failures arrive during a cooldown, and they count
    // all the same.
    for (int i = 1; i <= 5; ++i) {
        for (const char *key : {"scraped:1", "worked:1", "shared:1"})
            runTask(vault.demoteNode("AUTO", key));
    }
    EXPECT_EQ(vault.findRecord("AUTO", "scraped:1")->failStreak, 5);
    for (const char *key : {"scraped:1", "worked:1", "shared:1"})
        runTask(vault.demoteNode("AUTO", key));
    EXPECT_EQ(vault.findRecord("AUTO", "scraped:1"), nullptr);
    EXPECT_EQ(vault.findRecord("AUTO", "worked:1")->failStreak, 6);
    EXPECT_EQ(vault.findRecord("AUTO", "shared:1")->failStreak, 6);
    EXPECT_EQ(storedVault()["AUTO"].size(), 2u);
}

TEST_F(VaultTest, UnknownNodesAndEmptyKeysChangeNothing)
{
    put(NodeHealthVault::kStoreKey, Json{{"HK", Json::array({recordJson(node("a", 1))})}});
    const auto before = PreferenceStore::instance().getString(QString::fromLatin1(NodeHealthVault::kStoreKey));
    runTask(vault.recordNodeSuccess("HK", ""));
    EXPECT_FALSE(vault.isLoaded());   // an empty key does not even load
    // This one does load the vault, but finds no such record and must not create one.
    runTask(vault.demoteNode("HK", "b:1"));
    runTask(vault.recordNodeSuccess("JP", "a:1"));
    EXPECT_EQ(vault.findRecord("HK", "a:1")->failStreak, 0);
    EXPECT_EQ(vault.findRecord("HK", "a:1")->successCount, 0);
    EXPECT_EQ(PreferenceStore::instance().getString(QString::fromLatin1(NodeHealthVault::kStoreKey)), before);
}

TEST_F(VaultTest, MergeKeepsCountersReplacesNodeDataAndTrimsToTen)
{
    put(NodeHealthVault::kStoreKey,
        Json{{"HK", Json::array({recordJson(node("known", 1, "manual", {{"old", true}}), 4, 0, 77, 120),
                                 recordJson(node("kept", 2), 0, 0, 0, 300)})}});
    // Merging is stricter than seeding from the cached pool: a node without a port is refused, and
    // so is one whose server is only spaces.
    NodeRecord noPort = node("noport", 1);
    noPort.erase("server_port");
    NodeList incoming = {
        node("known", 1, "manual", {{"fresh", 1}}),              // no usable latency: old rtt stays
        node("kept", 2, "manual", {{"_probe_ms", 0}}),           // a measured 0 ms
        noPort,
        node("  ", 3),
    };
    // Latencies run from 50 to 59 ms, so new0 is the fastest and new9 the slowest.
    for (int i = 0; i < 10; ++i)
        incoming.push_back(node("new" + std::to_string(i), 9, "free_scraped", {{"_probe_ms", 50 + i}}));
    runTask(vault.mergeProbeResults("HK", incoming));

    const auto *known = vault.findRecord("HK", "known:1");
    ASSERT_NE(known, nullptr);
    EXPECT_EQ(known->successCount, 4);
    EXPECT_EQ(known->lastSuccessAt, 77);
    EXPECT_EQ(known->lastRttMs, 120);
    // The node data is replaced as a whole, not merged key by key, which is why "old" is gone
    // while the counters remain.
    EXPECT_EQ(known->node, incoming[0]);
    EXPECT_FALSE(known->node.contains("old"));
    EXPECT_EQ(vault.findRecord("HK", "kept:2")->lastRttMs, 0);
    EXPECT_EQ(vault.findRecord("HK", "noport:null"), nullptr);
    // 12 records trimmed to 10: manual nodes first, then the fastest scraped ones.
    EXPECT_EQ(region("HK")->size(), 10u);
    // The two manual nodes take two of the ten places, leaving eight for new0 to new7. Had a
    // refused manual node slipped in, it would have pushed new7 out.
    EXPECT_NE(vault.findRecord("HK", "new7:9"), nullptr);
    EXPECT_EQ(vault.findRecord("HK", "new8:9"), nullptr);
    EXPECT_EQ(storedVault()["HK"].size(), 10u);

    // A region met for the first time is created.
    runTask(vault.mergeProbeResults("JP", {node("jp", 1, "manual", {{"_probe_ms", 20}})}));
    EXPECT_EQ(vault.findRecord("JP", "jp:1")->lastRttMs, 20);
}

TEST_F(VaultTest, CandidatesByExitModeExcludeAndCooldown)
{
    // The leading space matters: the type is matched without regard to case but is not trimmed, so
    // "RESIDENTIAL" matches and " Residential" does not.
    const Json residential = {{"ip_type", " Residential"}};
    const Json residentialExact = {{"ip_type", "RESIDENTIAL"}};
    put(NodeHealthVault::kStoreKey,
        Json{{"HK", Json::array({
                        recordJson(node("free", 1, "free_scraped"), 1),
                        recordJson(node("res", 1, "community_shared", residentialExact), 0, 3, 0, 9999, kNow + 1),
                        recordJson(node("res-space", 1, "community_shared", residential)),
                        recordJson(node("std", 1, "community_shared")),
                        recordJson(node("manual", 1, "manual", residentialExact)),
                    })}});
    runTask(vault.loadHealthVault());

    struct Case { const char *mode; std::set<std::string> exclude; std::vector<std::string> expected; };
    // The manual node is not offered for residential_only, even with a matching type. A cooldown
    // is waived when nothing else matches, but an exclusion is not: leaving out the one free node
    // gives an empty list. In auto mode "res" stays out because other nodes are available.
    const Case cases[] = {
        {"free_only", {}, {"free"}},
        // The cooling node is all that matches: it is offered anyway.
        {"residential_only", {}, {"res"}},
        {"auto", {}, {"res-space", "std", "manual", "free"}},
        {"auto", {"std:1", "free:1"}, {"res-space", "manual"}},
        {"free_only", {"free:1"}, {}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(servers(vault.healthCandidates("HK", c.mode, c.exclude)), c.expected) << c.mode;
    EXPECT_TRUE(vault.healthCandidates("JP", "auto").empty());

    // Candidates are copies.
    NodeList out = vault.healthCandidates("HK", "free_only");
    // Changes the returned list only; the record looked up next must still hold the old server.
    out[0]["server"] = "changed";
    EXPECT_EQ(nodeText(vault.findRecord("HK", "free:1")->node, "server"), "free");
}

TEST_F(VaultTest, CandidatesAreCappedAtTenAndNeedALoad)
{
    Json hk = Json::array();
    for (int i = 0; i < 10; ++i)
        hk.push_back(recordJson(node("h" + std::to_string(i), 1), i));
    put(NodeHealthVault::kStoreKey, Json{{"HK", hk}});
    // Picking candidates does not load the vault, so before a load the list is empty even though
    // the store has nodes.
    EXPECT_TRUE(vault.healthCandidates("HK", "auto").empty());
    runTask(vault.loadHealthVault());
    // An eleventh node with no successes; the result stays at ten, led by h9 with its nine
    // successes.
    runTask(vault.mergeProbeResults("HK", {node("extra", 1)}));
    const NodeList out = vault.healthCandidates("HK", "auto");
    ASSERT_EQ(out.size(), 10u);
    EXPECT_EQ(nodeText(out[0], "server"), "h9");
}

TEST_F(VaultTest, AFailedSaveKeepsTheChangeInMemory)
{
    put(NodeHealthVault::kStoreKey, Json{{"HK", Json::array({recordJson(node("a", 1))})}});
    runTask(vault.loadHealthVault());
    // A store whose folder is a plain file cannot be written.
    const QString blocker = prefs.dir() + QStringLiteral("/blocker");
    QFile f(blocker);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.close();
    // Switched only after the load, so the record is already in memory when writing starts to
    // fail.
    PreferenceStore::useFileForTesting(blocker + QStringLiteral("/prefs.json"));
    QStringList logged;
    setLogSinkForTesting([&logged](const QString &, const QString &message) { logged << message; });
    EXPECT_NO_THROW(runTask(vault.demoteNode("HK", "a:1")));
    // The vault's value is written in the background; its failure is logged there.
    PreferenceStore::instance().flush();
    // The sink refers to the local list, so it is removed before that list ends, but only after
    // the flush has let the background write report its failure.
    setLogSinkForTesting({});
#ifndef VELTO_SILENT_LOG
    const QString log = logged.join('\n');
    EXPECT_TRUE(log.contains(QStringLiteral("saving the vault failed")) || log.contains(QStringLiteral("cannot write")))
        << log.toStdString();
#endif
    // The failed write does not roll the streak back.
    EXPECT_EQ(vault.findRecord("HK", "a:1")->failStreak, 1);
}

TEST_F(VaultTest, SavedVaultLoadsBackIntoAFreshOne)
{
    // The extra key "unread_key" checks that node data passes through a save and a load untouched,
    // including keys with no matching record field.
    runTask(vault.mergeProbeResults("HK", {node("a", 1, "manual", {{"_probe_ms", 10}, {"unread_key", "kept"}})}));
    runTask(vault.recordNodeSuccess("HK", "a:1"));
    NodeHealthVault fresh;
    runTask(fresh.loadHealthVault());
    ASSERT_NE(fresh.findRecord("HK", "a:1"), nullptr);
    EXPECT_EQ(NodeHealthVault::healthRecordToJson(*fresh.findRecord("HK", "a:1")),
              NodeHealthVault::healthRecordToJson(*vault.findRecord("HK", "a:1")));
    EXPECT_EQ(nodeText(fresh.findRecord("HK", "a:1")->node, "unread_key"), "kept");
}

TEST_F(VaultTest, AVaultCanBeStartedAfresh)
{
    NodeHealthVault shared;
    runTask(shared.mergeProbeResults("HK", {node("a", 1)}));
    EXPECT_TRUE(shared.isLoaded());
    // Drops the records and the loaded flag in memory. Tests that also need an empty store remove
    // the stored key themselves.
    shared.resetForTests();
    EXPECT_FALSE(shared.isLoaded());
    EXPECT_TRUE(shared.regions().empty());
}
