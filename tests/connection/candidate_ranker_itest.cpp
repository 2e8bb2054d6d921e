/*
 * Tests the choice of proxy nodes from end to end. The static steps run on hand-built pools:
 * sorting nodes into country groups, ranking them by origin, choosing the order to probe and
 * turning results into a ranked pool. The later tests run the whole probe against real loopback
 * sockets that answer, refuse or hang, and judge it by the returned pool and the elapsed time. A
 * pool is an ordered list of key and node-list pairs, so many checks compare the order of groups
 * as well as their content. The fixture owns the listeners and swaps in its own deployment values
 * for each test.
 */
#include "app/connection/candidate_ranker.h"
#include "app/platform/deployment.h"
#include "support/dev_service_fixture.h"
#include "support/loopback_ports.h"
#include "support/test_environment.h"

#include <QElapsedTimer>
#include <QHostAddress>
#include <QTcpServer>
#include <gtest/gtest.h>
#include <memory>

using namespace velto;
using velto::testing::HangingPort;
using velto::testing::RefusingPort;
using velto::testing::runTask;

namespace {

// Builds a record as a pool would hold it. The port is Json so that a test can pass a number, a
// string or null, and the type is kept as given. Fields in extra are written last and so replace
// the defaults, which is how a test sets its own tag or protocol.
NodeRecord node(const std::string &server, Json port, Json extra = Json::object())
{
    NodeRecord n = Json::object();
    n["tag"] = "n-" + server + "-" + port.dump();
    n["protocol"] = "vless";
    n["server"] = server;
    // A null port leaves the key out altogether, which is a different case from a port that is
    // present but unreadable.
    if (!port.is_null())
        n["server_port"] = port;
    for (auto &[k, v] : extra.items())
        n[k] = v;
    return n;
}

std::vector<std::string> groupKeys(const NodePool &pool)
{
    std::vector<std::string> out;
    for (const auto &[k, nodes] : pool)
        out.push_back(k);
    return out;
}

// The pointer refers into the pool passed in, so the pool must be a named variable that outlives
// it. Null means that no group has this key.
const NodeList *group(const NodePool &pool, const std::string &key)
{
    for (const auto &[k, nodes] : pool)
        if (k == key)
            return &nodes;
    return nullptr;
}

class RankerTest : public ::testing::Test {
protected:
    // The edge suffixes are fixed here because sourceRank depends on them. One is in mixed case,
    // so that a match with a lower-case host shows that case is ignored.
    RankerTest()
    {
        velto::testing::ensureApp();
        DeploymentValues values = deployment();
        values.edgeSuffixes = {"workers.dev", "", "Pages.Dev"};
        setDeploymentForTesting(values);
    }

    // A loopback listener; its port.
    quint16 listen(const QHostAddress &address = QHostAddress(QHostAddress::LocalHost), quint16 port = 0)
    {
        // Port 0 lets the system pick a free port, and a return of 0 means that listening failed.
        // The server moves into m_servers because the port stays open only as long as the object
        // lives.
        auto server = std::make_unique<QTcpServer>();
        if (!server->listen(address, port))
            return 0;
        const quint16 bound = server->serverPort();
        m_servers.push_back(std::move(server));
        return bound;
    }

    // Declared first, so it exists before the constructor body changes the deployment and is
    // destroyed last, after the listeners and the ranker.
    velto::testing::TempPreferences prefs;   // puts the deployment values back
    CandidateRanker ranker;
    std::vector<std::unique_ptr<QTcpServer>> m_servers;
};

} // namespace

TEST_F(RankerTest, SourceRank)
{
    struct Case { const char *node; int rank; };
    // The first three nodes all have an edge host and still rank 0, 1 and 2, so source type and
    // the OR- tag are decided before the host is looked at. An edge host then ranks 4, behind a
    // plain node at 3. The match is not tied to the end of the name: X.WORKERS.DEV.example counts
    // too.
    const Case cases[] = {
        {R"({"source_type":"community_shared","tag":"OR-HK-1","sni":"a.workers.dev"})", 0},
        {R"({"source_type":"manual","sni":"a.workers.dev"})", 1},
        {R"({"source_type":"free_scraped","tag":"  or-hk-1","sni":"a.workers.dev"})", 2},
        {R"({"source_type":"free_scraped","sni":"X.WORKERS.DEV.example"})", 4},
        {R"({"ws_host":"site.pages.dev"})", 4},
        {R"({"sni":"plain.example","ws_host":"other.example"})", 3},
        {R"({"tag":"FB-1"})", 3},
        {R"({})", 3},
    };
    for (const auto &c : cases)
        EXPECT_EQ(CandidateRanker::sourceRank(Json::parse(c.node)), c.rank) << c.node;
}

TEST_F(RankerTest, GroupNodesByCountry)
{
    const NodeList nodes = {
        Json::parse(R"({"country_code":" jp "})"),
        Json::parse(R"({"tag":" or-hk-7"})"),
        Json::parse(R"({"country_code":"TOOLONG","tag":"OR-sg-1"})"),
        Json::parse(R"({"country_code":"CUSTOM"})"),
        Json::parse(R"({"tag":"OR-H1-x"})"),
        Json::parse(R"({"country_code":"JP","n":2})"),
        Json::parse(R"({"tag":"OR-HKG-1"})"),
        Json::parse(R"({"country_code":""})"),
    };
    // Groups come out in the order in which their keys first appear. A tag gives a country only
    // when exactly two letters follow OR-, so OR-H1-x and OR-HKG-1 both land in AUTO.
    const NodePool pool = CandidateRanker::groupNodesByCountry(nodes);
    // "CUSTOM" is longer than a country code: it falls back to the tag.
    EXPECT_EQ(groupKeys(pool), (std::vector<std::string>{"JP", "HK", "SG", "AUTO"}));
    EXPECT_EQ(group(pool, "JP")->size(), 2u);
    EXPECT_EQ(group(pool, "AUTO")->size(), 4u);
    EXPECT_EQ(group(pool, "HK")->front(), nodes[1]);
}

TEST_F(RankerTest, TenGroupsOfTenGiveTheFirstFiveOfEveryGroupBreadthFirst)
{
    NodePool pool;
    for (int g = 0; g < 10; ++g) {
        NodeList nodes;
        for (int i = 0; i < 10; ++i)
            nodes.push_back(node("g" + std::to_string(g) + "n" + std::to_string(i), 443));
        pool.emplace_back("G" + std::to_string(g), nodes);
    }
    const auto order = CandidateRanker::probeOrder(pool, {});
    // 50 is reached with every group five deep. It is not a limit of five per group: the in-flight
    // test below needs all 21 nodes of a single group to be probed.
    ASSERT_EQ(order.size(), 50u);
    for (std::size_t i = 0; i < order.size(); ++i) {
        // Index 23 must be G3 with host g3n2: the remainder names the group and the quotient the
        // depth. Nodes of equal rank keep their input order.
        EXPECT_EQ(order[i].groupKey, "G" + std::to_string(i % 10));
        EXPECT_EQ(order[i].host, "g" + std::to_string(i % 10) + "n" + std::to_string(i / 10));
    }
}

TEST_F(RankerTest, CandidatesSkipDuplicatesExcludedAndServerlessNodesAndSortByOrigin)
{
    // Group A covers the port forms: the string "8443" is read as a number, while "abc" and a
    // missing port both become 443. B's dup:1 is dropped although A's copy comes out only at depth
    // 2, so duplicates are removed group by group before the groups are interleaved.
    NodePool pool = {
        {"A", {node(" a ", "8443"), node("dup", 1), node("", 1), node("   ", 1), node("x", "abc"), node("y", Json()),
               node("z", 2, {{"source_type", "community_shared"}})}},
        {"B", {node("dup", 1), node("dup", "1"), node("excluded", 5), node("b", 3)}},
        {"C", {node("dup", 1)}},
    };
    const auto order = CandidateRanker::probeOrder(pool, {"excluded:5"});
    std::vector<std::string> seen;
    for (const auto &c : order)
        seen.push_back(c.groupKey + "/" + c.host + ":" + std::to_string(c.port));
    // Depth 0: A's best-ranked node first, then B; C held only a duplicate.
    EXPECT_EQ(seen, (std::vector<std::string>{"A/z:2", "B/b:3", "A/a:8443", "A/dup:1", "A/x:443", "A/y:443"}));
    // Candidates carry the pool's node as it was.
    EXPECT_EQ(nodeText(order[2].node, "server"), " a ");
}

TEST_F(RankerTest, AliveBoundsRankingAndAnnotatedCopies)
{
    auto result = [](const char *group, NodeRecord n, int ms, std::string host = {}, bool v6 = false) {
        return ProbeResult{group, std::move(n), ms, std::move(host), v6};
    };
    const NodeRecord slowShared = node("s", 1, {{"source_type", "community_shared"}});
    // The limit is inclusive: 3000 ms stays and 3001 is dropped. A time of -1 means no connection,
    // whereas 0 is a valid, very fast result.
    std::vector<ProbeResult> results = {
        result("HK", node("limit", 1), 3000, "limit"),
        result("HK", node("over", 1), 3001, "over"),
        result("JP", node("dead", 1), -1, "dead"),
        result("JP", node("zero", 1), 0, "zero"),
        result("JP", node("v6", 1, {{"server_ipv6", "::1"}}), 40, "::1", true),
        result("SG", slowShared, 2000, "s"),
        result("SG", node("nohost", 1), 5, ""),
    };
    // SG leads although its best node took 2000 ms, because a shared origin outranks JP's 0 ms.
    // Inside SG the same rule puts the 5 ms node second.
    const NodePool ranked = CandidateRanker::rankResults(results);
    // Groups in the order of their best result; origin before latency.
    EXPECT_EQ(groupKeys(ranked), (std::vector<std::string>{"SG", "JP", "HK"}));
    ASSERT_EQ(group(ranked, "JP")->size(), 2u);
    EXPECT_EQ(group(ranked, "SG")->at(0)["_probe_ms"], 2000);
    EXPECT_EQ(group(ranked, "SG")->at(1)["server"], "nohost");
    const NodeRecord &zero = group(ranked, "JP")->at(0);
    EXPECT_EQ(zero["_probe_ms"], 0);
    // The flag is absent, not false, when IPv4 was used.
    EXPECT_FALSE(zero.contains("_via_ipv6"));
    const NodeRecord &v6 = group(ranked, "JP")->at(1);
    // The server field now holds the address that answered in place of the original "v6".
    EXPECT_EQ(v6["server"], "::1");
    EXPECT_EQ(v6["_via_ipv6"], true);
    ASSERT_EQ(group(ranked, "HK")->size(), 1u);
    EXPECT_EQ(group(ranked, "HK")->at(0)["_probe_ms"], 3000);
    // The inputs are untouched.
    EXPECT_FALSE(results[4].node.contains("_probe_ms"));
}

TEST(CandidateRankerRace, TheAlternativeWinsOnlyWhenStrictlyFasterOrAlone)
{
    struct Case { int host, alternative; bool wins; };
    // A negative time means that side failed. A tie such as 40 and 40 stays with the host, and 1
    // against 0 shows that zero counts as a real time.
    const Case cases[] = {{90, 40, true}, {40, 40, false}, {40, 90, false}, {-1, 40, true},
                          {40, -1, false}, {-1, -1, false}, {0, 0, false}, {1, 0, true}};
    for (const auto &c : cases)
        EXPECT_EQ(CandidateRanker::alternativeWins(c.host, c.alternative), c.wins) << c.host << " " << c.alternative;
}

TEST_F(RankerTest, ProbesKeepAnsweringNodesAndAbortHangingOnesAtTheLimit)
{
    const quint16 up1 = listen();
    const quint16 up2 = listen();
    ASSERT_TRUE(up1 && up2);
    RefusingPort closed;
    HangingPort hanging;
    ASSERT_TRUE(closed.ok());
    ASSERT_TRUE(hanging.ok()) << "could not fill a loopback accept queue";

    NodePool pool = {
        {"HK", {node("127.0.0.1", closed.port()), node("127.0.0.1", std::to_string(up1)),
                node("127.0.0.1", hanging.port(), {{"source_type", "community_shared"}})}},
        {"JP", {node("127.0.0.1", up2, {{"source_type", "manual"}, {"extra", "kept"}}),
                node("127.0.0.2", closed.port(), {{"protocol", " HY2 "}})}},
    };
    // Kept to show at the end that probing annotates copies and leaves the caller's pool
    // unchanged.
    const NodePool input = pool;
    QElapsedTimer clock;
    clock.start();
    const NodePool out = runTask(ranker.probeNodes(pool));
    const qint64 elapsed = clock.elapsed();

    // The hanging connect is given its full limit, and no more.
    EXPECT_GE(elapsed, CandidateRanker::kTcpConnectTimeout.count() - 5);
    // Probes overlap, so the one hanging connect sets the total time. The margin absorbs
    // scheduling delays.
    EXPECT_LT(elapsed, CandidateRanker::kTcpConnectTimeout.count() + 1400);
    // JP comes first because its best node is manual, rank 1. HK's shared node would have ranked
    // 0, but it hangs and drops out, leaving a node of rank 3.
    EXPECT_EQ(groupKeys(out), (std::vector<std::string>{"JP", "HK"}));
    const NodeList &jp = *group(out, "JP");
    ASSERT_EQ(jp.size(), 2u);
    EXPECT_EQ(jp[0]["server_port"], up2);
    EXPECT_EQ(jp[0]["extra"], "kept");
    EXPECT_GE(jp[0]["_probe_ms"].get<int>(), 0);
    EXPECT_LT(jp[0]["_probe_ms"].get<int>(), 1000);
    // Hysteria2 is never dialled: its closed port does not matter.
    EXPECT_EQ(jp[1]["_probe_ms"], 250);
    EXPECT_EQ(jp[1]["server"], "127.0.0.2");
    const NodeList &hk = *group(out, "HK");
    ASSERT_EQ(hk.size(), 1u);
    // The port comes back as the string that was put in, although it was dialled as a number.
    EXPECT_EQ(hk[0]["server_port"], std::to_string(up1));
    EXPECT_EQ(pool, input);
}

TEST_F(RankerTest, AtMostTwentyProbesAreInFlight)
{
    // 21 hanging endpoints: the last can only start when one of the first 20
    // has reached its limit, so the run takes two limits.
    std::vector<std::unique_ptr<HangingPort>> ports;
    NodeList nodes;
    for (int i = 0; i < CandidateRanker::kMaxInFlight + 1; ++i) {
        // Each node needs a port of its own, since nodes with the same host and port would be
        // reduced to one candidate.
        ports.push_back(std::make_unique<HangingPort>());
        ASSERT_TRUE(ports.back()->ok());
        nodes.push_back(node("127.0.0.1", ports.back()->port()));
    }
    QElapsedTimer clock;
    clock.start();
    const NodePool out = runTask(ranker.probeNodes({{"AUTO", nodes}}));
    EXPECT_TRUE(out.empty());
    EXPECT_GE(clock.elapsed(), 2 * CandidateRanker::kTcpConnectTimeout.count() - 10);
}

TEST_F(RankerTest, TenGroupsOfTenListeningNodesReturnFivePerGroup)
{
    NodePool pool;
    for (int g = 0; g < 10; ++g) {
        NodeList nodes;
        for (int i = 0; i < 10; ++i) {
            const quint16 port = listen();
            ASSERT_NE(port, 0);
            nodes.push_back(node("127.0.0.1", port, {{"tag", "g" + std::to_string(g) + "-" + std::to_string(i)}}));
        }
        pool.emplace_back("G" + std::to_string(g), nodes);
    }
    const NodePool out = runTask(ranker.probeNodes(pool));
    ASSERT_EQ(out.size(), 10u);
    for (const auto &[key, nodes] : out) {
        ASSERT_EQ(nodes.size(), 5u) << key;
        for (const auto &n : nodes) {
            const std::string tag = nodeText(n, "tag");
            // For the tag g3-7 this compares G3 with the key, and the next check reads 7 as the
            // index. Both offsets rely on group numbers of a single digit.
            EXPECT_EQ("G" + tag.substr(1, 1), key);
            EXPECT_LT(std::stoi(tag.substr(3)), 5) << tag;
        }
    }
}

TEST_F(RankerTest, ADuplicateEndpointComesBackOnlyInTheFirstGroup)
{
    const quint16 up = listen();
    ASSERT_NE(up, 0);
    // One endpoint is written with a numeric port and once as a string. They count as the same,
    // and the earlier group keeps it.
    NodePool pool = {
        {"AUTO", {node("127.0.0.1", up, {{"tag", "first"}})}},
        {"HK", {node("127.0.0.1", std::to_string(up), {{"tag", "second"}})}},
    };
    const NodePool out = runTask(ranker.probeNodes(pool));
    EXPECT_EQ(groupKeys(out), (std::vector<std::string>{"AUTO"}));
    EXPECT_EQ(group(out, "AUTO")->at(0)["tag"], "first");

    // Exclusions are written as host:port and remove the only endpoint, so no group is left.
    EXPECT_TRUE(runTask(ranker.probeNodes(pool, {"127.0.0.1:" + std::to_string(up)})).empty());
    EXPECT_TRUE(runTask(ranker.probeNodes({})).empty());
    RefusingPort closed;
    EXPECT_TRUE(runTask(ranker.probeNodes({{"HK", {node("127.0.0.1", closed.port())}}})).empty());
}

TEST_F(RankerTest, TheIpv6AddressIsRacedAgainstTheServer)
{
    // One port number, listening on one family and refused on the other.
    quint16 v6Port = 0;
    std::unique_ptr<RefusingPort> v4Closed;
    // A port free on one family may be taken on the other, hence the retries. Listeners from
    // failed attempts stay open in m_servers, so the next attempt is given a different port.
    for (int attempt = 0; attempt < 20 && !v4Closed; ++attempt) {
        v6Port = listen(QHostAddress(QHostAddress::LocalHostIPv6));
        if (v6Port == 0)
            GTEST_SKIP() << "this machine has no ::1";
        auto refusing = std::make_unique<RefusingPort>(false, v6Port);
        if (refusing->ok())
            v4Closed = std::move(refusing);
    }
    ASSERT_TRUE(v4Closed);
    std::unique_ptr<RefusingPort> v6Closed;
    quint16 v4Port = 0;
    for (int attempt = 0; attempt < 20 && !v6Closed; ++attempt) {
        v4Port = listen();
        auto refusing = std::make_unique<RefusingPort>(true, v4Port);
        if (refusing->ok())
            v6Closed = std::move(refusing);
    }
    ASSERT_TRUE(v6Closed);

    NodePool pool = {
        {"V6", {node("127.0.0.1", v6Port, {{"server_ipv6", " ::1 "}})}},
        {"V4", {node("127.0.0.1", v4Port, {{"server_ipv6", "::1"}})}},
        // No race: the same address, or an alternative that is no IPv6 text.
        {"SAME", {node("::1", v6Port, {{"server_ipv6", "::1"}})}},
        {"NOTV6", {node("127.0.0.2", v6Port, {{"server_ipv6", "localhost"}})}},
    };
    const NodePool out = runTask(ranker.probeNodes(pool));
    ASSERT_NE(group(out, "V6"), nullptr);
    EXPECT_EQ(group(out, "V6")->at(0)["server"], "::1");
    EXPECT_EQ(group(out, "V6")->at(0)["_via_ipv6"], true);
    ASSERT_NE(group(out, "V4"), nullptr);
    EXPECT_EQ(group(out, "V4")->at(0)["server"], "127.0.0.1");
    EXPECT_FALSE(group(out, "V4")->at(0).contains("_via_ipv6"));
    ASSERT_NE(group(out, "SAME"), nullptr);
    EXPECT_EQ(group(out, "SAME")->at(0)["_via_ipv6"], true);   // an IPv6 server on its own
    // The name localhost might resolve to ::1, where this port does listen, so a missing group
    // shows that the name was not tried.
    EXPECT_EQ(group(out, "NOTV6"), nullptr);
}
