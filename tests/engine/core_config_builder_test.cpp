/*
 * Checks the engine configuration that CoreConfigBuilder::build makes from a node pool, routing
 * rules and mode strings, together with the session returned beside it. Small helpers make node
 * records and rules, and most tests pass these to build and then look at the parsed document or at
 * the session's tag index. The golden tests go through expectGolden, which checks the formatting,
 * masks the parts that vary, checks that named tags exist and then compares with a stored file.
 * The builder reads its deployment values and test port from process-wide state, so the fixture
 * sets both before a test and a test that changes them sets them again.
 */
#include "app/engine/core_config_builder.h"
#include "app/engine/engine_controller_client.h"

#include "app/control_plane/control_plane_api.h"
#include "app/platform/deployment.h"
#include "support/test_environment.h"

#include <QFile>
#include <QRegularExpression>
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>

using velto::BuiltCoreConfig;
using velto::CoreConfigBuilder;
using velto::EngineSession;
using velto::Json;
using velto::NodeList;
using velto::NodePool;
using velto::NodeRecord;
using velto::RoutingRule;
using velto::RoutingRuleList;

namespace {

// Golden documents hold these two placeholders: the controller secret is new
// on every build, and the control-plane hosts come from the endpoint list.
constexpr const char *kSecretPlaceholder = "@SECRET@";
constexpr const char *kHostsPlaceholder = "@CONTROL_PLANE_HOSTS@";

// Starts from the current deployment and replaces the addresses that end up in documents, so
// golden files depend on these fixed example hosts. A field not assigned here keeps the value
// velto::deployment() returns.
velto::DeploymentValues testDeployment()
{
    velto::DeploymentValues d = velto::deployment();
    // The first and third entries differ in port, path and letter case but name the same host. The
    // list therefore yields two hosts, api-a.example and api-b.example, which exercises the
    // removal of duplicates in each golden build.
    d.controlPlaneBases = {"https://api-a.example:8443/v", "https://api-b.example", "https://API-A.example/other"};
    d.checkUrl = "https://check.example/generate_204";
    d.plainCheckUrl = "http://plain-check.example/generate_204";
    d.extraCheckHost = "www.web.example";
    d.speedTestUrl = "https://speed.example/files/10mb.bin";
    d.directResolver = "192.0.2.53";
    d.remoteResolver = "https://192.0.2.1/dns-query";
    d.ruleSetGeositeCnUrl = "https://cdn.example/rule-set/geosite-cn.srs";
    d.ruleSetGeoipCnUrl = "https://cdn.example/rule-set/geoip-cn.srs";
    return d;
}

// Fixture for tests that need fixed deployment values and temporary preferences. The controller
// port override is process-wide, so it is saved and put back around each test.
class CoreConfigTest : public ::testing::Test {
    // Port in force before SetUp cleared the override; TearDown hands it back.
    int m_testPort = 0;

protected:
    void SetUp() override
    {
        // Comes first because the port saved below is the one the test process uses once the
        // application is set up.
        velto::testing::ensureApp();
        // The documents as the application writes them: the engine's fixed
        // controller port, not the one this test process chose.
        m_testPort = CoreConfigBuilder::controllerPort();
        // Zero means no override, so the port comes from the deployment profile or, if that names
        // none, from the default. It must follow the line that saves the old port, or TearDown
        // would restore the wrong value.
        CoreConfigBuilder::setControllerPortForTesting(0);
        prefs = std::make_unique<velto::testing::TempPreferences>();
        velto::setDeploymentForTesting(testDeployment());
    }
    void TearDown() override
    {
        prefs.reset();
        CoreConfigBuilder::setControllerPortForTesting(m_testPort);
    }

    // Held by pointer so that it is created after ensureApp in SetUp and destroyed in TearDown
    // before the port is restored, not together with the fixture object.
    std::unique_ptr<velto::testing::TempPreferences> prefs;
};

// Makes a Shadowsocks record that converts to an outbound. The password travels in the "uuid"
// field, and server and port together form the endpoint by which repeated backups are recognised.
// The country code is left out entirely when empty, which is how a backup gets the region "FB"
// instead of its country.
NodeRecord ssNode(const std::string &server, int port, const std::string &source = "free_scraped",
                  const std::string &country = "")
{
    NodeRecord n = Json::object();
    n["tag"] = "node " + server;
    if (!country.empty())
        n["country_code"] = country;
    n["protocol"] = "shadowsocks";
    n["server"] = server;
    n["server_port"] = port;
    n["cipher"] = "aes-128-gcm";
    n["uuid"] = "pw-" + server;
    n["source_type"] = source;
    return n;
}

// Makes a VLESS record with a complete set of REALITY fields. The source type and ipType are what
// the tests vary: with "community_shared", a residential ipType changes the tag prefix from
// shared_ to shared_res_ and lets the node pass the "residential_only" mode.
NodeRecord vlessNode(const std::string &server, const std::string &source, const std::string &ipType = "standard")
{
    NodeRecord n = Json::object();
    n["tag"] = "OR-XX-" + server;
    n["protocol"] = "vless";
    n["server"] = server;
    n["server_port"] = 443;
    n["uuid"] = "11111111-2222-3333-4444-555555555555";
    n["flow"] = "xtls-rprx-vision";
    n["security"] = "reality";
    n["sni"] = "www.cover.example";
    n["reality_pubkey"] = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";
    n["reality_short_id"] = "abcd";
    n["fingerprint"] = "chrome";
    n["source_type"] = source;
    n["ip_type"] = ipType;
    return n;
}

NodeRecord brokenNode(const std::string &server)
{
    // The source type stays "free_scraped", so the record passes the "auto" and "free_only"
    // filters and is dropped later, when the empty uuid makes its conversion fail.
    NodeRecord n = ssNode(server, 443);
    n["uuid"] = "";
    return n;
}

// The conditions (domains, CIDRs, process or package name) are left for the caller to fill in; a
// rule used as returned has none.
RoutingRule rule(QString id, QString type, QString target)
{
    RoutingRule r;
    r.id = std::move(id);
    r.ruleType = std::move(type);
    // Reads the member, not the parameter, because id was moved from two lines above.
    r.appName = r.id;
    r.targetRegion = std::move(target);
    return r;
}

// Replaces what differs between runs, and checks it on the way: the
// document's secret is the one its session carries.
Json normalised(const BuiltCoreConfig &built)
{
    Json doc = Json::parse(built.document);
    // A reference into doc, so the assignment further down changes the document itself. As doc is
    // not const, a missing member turns up as null and fails the string check instead of breaking
    // the access.
    auto &secret = doc["experimental"]["clash_api"]["secret"];
    EXPECT_TRUE(secret.is_string());
    // The check above does not stop the function, and get would throw on another type, so a
    // non-string secret becomes an empty string that fails the pattern.
    const std::string s = secret.is_string() ? secret.get<std::string>() : std::string();
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^[0-9a-f]{32}$")).match(QString::fromStdString(s)).hasMatch())
        << s;
    EXPECT_EQ(QString::fromStdString(s), built.session.controllerSecret);
    secret = kSecretPlaceholder;

    // Built in the same order as the builder's own list, since JSON arrays compare element by
    // element.
    Json hosts = Json::array();
    for (const auto &h : CoreConfigBuilder::controlPlaneHosts(velto::ControlPlaneApi::builtInEndpoints()))
        hosts.push_back(h.toStdString());
    // Masks a host list only if it matches in full and the rule has the expected target. A list
    // with a missing host or a wrong target stays as it is and shows up as a difference from the
    // golden file. The empty default covers rules without the target key, such as the sniff rule.
    auto replaceHosts = [&](Json &rules, const char *targetKey, const char *targetValue) {
        for (auto &r : rules)
            if (r.contains("domain") && r["domain"] == hosts && r.value(targetKey, "") == targetValue)
                r["domain"] = Json::array({kHostsPlaceholder});
    };
    replaceHosts(doc["route"]["rules"], "outbound", "direct");
    replaceHosts(doc["dns"]["rules"], "server", "dns-direct");
    return doc;
}

// What the engine needs beyond the member names: every tag once, and every
// tag that something names exists.
void expectConsistentTags(const Json &doc)
{
    // Collected in a pass of its own, because a group may name an outbound that stands later in
    // the list.
    std::set<std::string> outboundTags;
    for (const auto &o : doc["outbounds"]) {
        const std::string tag = o["tag"];
        EXPECT_TRUE(outboundTags.insert(tag).second) << "duplicate outbound tag " << tag;
    }
    for (const auto &o : doc["outbounds"]) {
        if (!o.contains("outbounds"))
            continue;
        // A group without members could route nothing, so the builder has to leave such a group
        // out instead of writing it empty.
        EXPECT_FALSE(o["outbounds"].empty()) << o["tag"];
        for (const auto &m : o["outbounds"]) {
            EXPECT_TRUE(outboundTags.count(m.get<std::string>())) << "group " << o["tag"] << " names " << m;
        }
        if (o.contains("default")) {
            EXPECT_TRUE(outboundTags.count(o["default"].get<std::string>()));
        }
    }
    std::set<std::string> ruleSets;
    for (const auto &rs : doc["route"]["rule_set"])
        ruleSets.insert(rs["tag"].get<std::string>());
    for (const auto &r : doc["route"]["rules"]) {
        // A route rule either sends traffic to an outbound or is the sniff action; a rule of
        // another kind fails here and needs this branch extended.
        if (r.contains("outbound")) {
            EXPECT_TRUE(outboundTags.count(r["outbound"].get<std::string>())) << r.dump();
        } else {
            EXPECT_EQ(r.value("action", ""), "sniff") << r.dump();
        }
        if (r.contains("rule_set"))
            for (const auto &t : r["rule_set"]) {
                EXPECT_TRUE(ruleSets.count(t.get<std::string>())) << r.dump();
            }
        // Looks at each array member whatever its key, so a new kind of condition list is covered
        // without a change here.
        for (const auto &[key, value] : r.items())
            if (value.is_array()) {
                EXPECT_FALSE(value.empty()) << "empty condition list matches everything: " << r.dump();
            }
    }
    EXPECT_TRUE(outboundTags.count(doc["route"]["final"].get<std::string>()));
    std::set<std::string> servers;
    for (const auto &s : doc["dns"]["servers"]) {
        servers.insert(s["tag"].get<std::string>());
        // The detour is the outbound through which the resolver is reached, so it is looked up
        // among the outbound tags and not among the servers.
        EXPECT_TRUE(outboundTags.count(s["detour"].get<std::string>())) << s.dump();
    }
    for (const auto &r : doc["dns"]["rules"]) {
        EXPECT_TRUE(servers.count(r["server"].get<std::string>())) << r.dump();
        for (const auto &[key, value] : r.items())
            if (value.is_array()) {
                EXPECT_FALSE(value.empty()) << r.dump();
            }
    }
    EXPECT_TRUE(servers.count(doc["dns"]["final"].get<std::string>()));
}

std::string goldenPath(const std::string &name)
{
    return std::string(VELTO_SOURCE_DIR) + "/tests/engine/golden/" + name + ".json";
}

// Compared as two-space dumps of order-keeping JSON, so a member in the wrong
// place fails as surely as a wrong value. VELTO_UPDATE_GOLDEN=1 rewrites the
// files (review the diff before committing).
void expectGolden(const std::string &name, const BuiltCoreConfig &built)
{
    // Works on the raw text, before anything is masked, so it also covers spacing and escapes. A
    // failed ASSERT leaves only this helper; the calling test goes on to its own checks.
    ASSERT_EQ(Json::parse(built.document).dump(2), built.document) << "not two-space indented JSON";
    const Json actual = normalised(built);
    // Runs before the update branch, so rewriting the golden files still reports a document whose
    // tags do not fit together.
    expectConsistentTags(actual);
    const std::string actualText = actual.dump(2) + "\n";
    QFile file(QString::fromStdString(goldenPath(name)));
    if (qEnvironmentVariableIntValue("VELTO_UPDATE_GOLDEN") == 1) {
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(QByteArray::fromStdString(actualText));
        return;
    }
    ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << goldenPath(name);
    // The stored file is parsed and dumped again, so its own spacing does not matter, while the
    // order of its members does.
    const Json expected = Json::parse(file.readAll().toStdString());
    EXPECT_EQ(actualText, expected.dump(2) + "\n") << "golden " << name;
}

// The smallest input: no rules, nodes or backups. The document must still be consistent, so the
// main group cannot be left with an empty member list.
TEST_F(CoreConfigTest, GoldenEmptyPool)
{
    const auto built = CoreConfigBuilder::build(false, {}, "auto", 10808, {}, "smart");
    expectGolden("empty_pool", built);
    EXPECT_TRUE(built.session.outboundTagIndex.empty());
    EXPECT_FALSE(built.session.fallbackSplit);
}

TEST_F(CoreConfigTest, GoldenDirectMode)
{
    // Nodes and a rule that targets their region are supplied on purpose, so the golden file
    // records what direct mode does with input that the other modes would route through a group.
    NodePool pool = {{"HK", {vlessNode("hk1.example", "community_shared"), ssNode("hk2.example", 8388, "manual")}}};
    RoutingRuleList rules = {rule("r1", "domain", "HK")};
    rules[0].domains = {"example.org"};
    expectGolden("direct_mode", CoreConfigBuilder::build(false, rules, "auto", 10808, pool, "direct"));
}

// Covers filtering, failed conversion, repeated backups and the backup limit in one build. The
// list positions matter: node tags carry the index in the source list, so a dropped node leaves a
// gap and does not shift the ones after it.
TEST_F(CoreConfigTest, GoldenFreeOnlyWithBackups)
{
    NodeList autoNodes;
    autoNodes.push_back(ssNode("f0.example", 8000));
    autoNodes.push_back(vlessNode("shared.example", "community_shared"));  // filtered out by the exit mode
    autoNodes.push_back(ssNode("f2.example", 8002));
    autoNodes.push_back(brokenNode("f3.example"));                         // fails conversion
    autoNodes.push_back(ssNode("f4.example", 8004, "custom_local"));       // imported nodes always pass
    NodeList jp = {ssNode("jp0.example", 9000, "free_scraped", "JP")};
    NodePool pool = {{"AUTO", autoNodes}, {"JP", jp}};

    NodeList backups;
    backups.push_back(ssNode("b0.example", 7000, "manual", "SG"));
    backups.push_back(ssNode("b0.example", 7000, "manual", "SG"));   // same endpoint: skipped
    backups.push_back(brokenNode("b2.example"));                       // skipped without counting
    backups.push_back(brokenNode("b0.example"));                       // same endpoint as b0, skipped
    // Twelve distinct backups follow b0, which makes thirteen usable ones and takes the list past
    // its limit of ten.
    for (int i = 0; i < 12; ++i)
        backups.push_back(ssNode("bk" + std::to_string(i) + ".example", 7100 + i, "manual"));

    RoutingRuleList rules = {rule("r-jp", "domain", "JP"), rule("r-direct", "domain", "direct")};
    rules[0].domains = {"jp.example"};
    rules[1].domains = {"local.example"};
    // The last argument prefers the backups; the call in MainGroupShapes leaves it out and its
    // split starts on the public group.
    const auto built = CoreConfigBuilder::build(false, rules, "free_only", 10808, pool, "global", backups, true);
    expectGolden("free_only_with_backups", built);
    EXPECT_TRUE(built.session.fallbackSplit);

    const Json &index = built.session.outboundTagIndex;
    ASSERT_TRUE(index.contains("fb_node_0"));
    EXPECT_EQ(index["fb_node_0"]["region"], "SG");
    EXPECT_EQ(index["fb_node_1"]["region"], "FB");
    // Backups are numbered by those kept, unlike pool nodes. Positions 1 to 3 are skipped, so
    // position 4 (bk0) becomes fb_node_1, and bk8 becomes fb_node_9, the last one.
    EXPECT_EQ(index["fb_node_1"]["node"], backups[4]);
    EXPECT_TRUE(index.contains("fb_node_9"));
    EXPECT_FALSE(index.contains("fb_node_10"));
    EXPECT_EQ(index["free_AUTO_node_2"]["region"], "AUTO");
    EXPECT_EQ(index["custom_AUTO_node_4"]["node"], autoNodes[4]);
    // Position 3 is the node that fails conversion, so its number is not used again.
    EXPECT_FALSE(index.contains("free_AUTO_node_3"));
}

TEST_F(CoreConfigTest, GoldenFiveRegionsAuto)
{
    NodePool pool;
    const char *regions[] = {"HK", "JP", "SG", "US", "DE"};
    for (const char *region : regions) {
        NodeList nodes;
        for (int i = 0; i < 10; ++i) {
            const std::string server = std::string(region) + std::to_string(i) + ".example";
            // Of ten nodes, 0, 3, 6 and 9 are VLESS, with 3 and 9 residential; 1, 4 and 7 are
            // scraped; 2, 5 and 8 are manual. Each region thus holds several tag prefixes.
            if (i % 3 == 0)
                nodes.push_back(vlessNode(server, "community_shared", i % 2 ? "residential" : "standard"));
            else
                nodes.push_back(ssNode(server, 8000 + i, i % 3 == 1 ? "free_scraped" : "manual", region));
        }
        pool.emplace_back(region, std::move(nodes));
    }
    const auto built = CoreConfigBuilder::build(false, {}, "auto", 10808, pool, "smart");
    expectGolden("five_regions_auto", built);

    const Json doc = Json::parse(built.document);
    for (const auto &o : doc["outbounds"])
        if (o["tag"] == "outbound-auto") {
            EXPECT_EQ(o["outbounds"].size(), 12u) << "3 from each of the first four regions";
        }
    // Five regions of ten nodes: the index holds the nodes of the fifth region too, although the
    // main group takes none from it.
    EXPECT_EQ(built.session.outboundTagIndex.size(), 50u);
}

// Imported nodes pass "residential_only" without being marked residential, so only the size limit
// can reduce this list.
TEST_F(CoreConfigTest, GoldenCustomPoolOfSixty)
{
    NodeList nodes;
    for (int i = 0; i < 60; ++i)
        nodes.push_back(ssNode("c" + std::to_string(i) + ".example", 10000 + i, "custom_local", "CUSTOM"));
    const auto built =
        CoreConfigBuilder::build(false, {}, "residential_only", 10808, {{"CUSTOM", nodes}}, "global");
    expectGolden("custom_pool_60", built);
    // Sixty nodes go in and fifty are kept. The limit applies to one pool list:
    // LimitInAllCountsMembersOfEarlierKeys builds sixty nodes over five lists and loses none of
    // its forty custom ones.
    EXPECT_EQ(built.session.outboundTagIndex.size(), 50u);
}

// Feeds one build with good, partly bad, empty, disabled and unknown rules. Besides the golden
// comparison, expectConsistentTags requires that no surviving rule has an empty condition list or
// names an outbound that does not exist.
TEST_F(CoreConfigTest, GoldenRulesOfEveryType)
{
    NodePool pool = {{"HK", {ssNode("hk.example", 8388, "manual", "HK")}},
                     {"JP", {ssNode("jp.example", 8388, "manual", "JP")}}};
    RoutingRuleList rules;
    // The target has spaces and lower-case letters, unlike the pool key "HK", to cover the
    // clean-up of user input.
    auto ip = rule("ip", "ip", " hk ");
    // Mixes bare addresses, which need a prefix length, with ready prefixes and two entries that
    // are not addresses at all.
    ip.ipCidrs = {" 203.0.113.7 ", "198.51.100.0/24", "2001:db8::1", "2001:db8::/32", "10.0.0.x", "300.1.1.1"};
    rules.push_back(ip);
    auto ipBad = rule("ip-only-bad", "ip", "JP");
    // With its only entry unusable, this rule would have an empty condition list, which the
    // consistency check rejects.
    ipBad.ipCidrs = {"not-an-ip"};
    rules.push_back(ipBad);
    auto domain = rule("dom", "domain", "US");  // no US group in this build
    domain.domains = {"us.example", "shop.us.example"};
    rules.push_back(domain);
    auto domainEmpty = rule("dom-empty", "domain", "JP");
    rules.push_back(domainEmpty);
    auto app = rule("app", "app", "JP");
    app.processName = " Telegram ";
    app.packageName = "org.telegram.messenger";
    app.domains = {"telegram.org"};
    rules.push_back(app);
    auto exe = rule("exe", "app", "direct");
    // A package name that ends in .exe, with odd case and spaces, stands in for a Windows process
    // name; the "mobile" rule below is the counterpart without that ending.
    exe.packageName = " Game.EXE ";
    rules.push_back(exe);
    auto mobileOnly = rule("mobile", "app", "auto");
    mobileOnly.packageName = "com.example.app";
    mobileOnly.domains = {"example.app"};
    rules.push_back(mobileOnly);
    auto disabled = rule("off", "domain", "direct");
    disabled.domains = {"off.example"};
    disabled.enabled = false;
    rules.push_back(disabled);
    auto autoRule = rule("auto", "domain", "auto");
    autoRule.domains = {"auto.example"};
    rules.push_back(autoRule);
    auto otherType = rule("legacy", "process", "HK");
    otherType.processName = "curl";
    rules.push_back(otherType);

    // The port differs from the default 10808, so the session check below can pass only if the
    // argument is carried through.
    const auto built = CoreConfigBuilder::build(true, rules, "auto", 7890, pool, "smart");
    expectGolden("rules_every_type", built);
    EXPECT_EQ(built.session.mixedPort, 7890);
}

// Fixes the order of precedence: the test override, then the profile's port, then 19090. With
// 19191 in the profile and 21212 as override, the result is 21212.
TEST_F(CoreConfigTest, TheControllerListensWhereTheBuildProfileSays)
{
    struct Case {
        const char *name;
        int profilePort;   // 0: the profile names none
        int testPort;      // 0: no test override
        int expected;
    };
    const Case cases[] = {
        {"shipped profile", 0, 0, 19090},
        {"profile names a port", 19191, 0, 19191},
        {"a test's own port wins", 19191, 21212, 21212},
    };
    const NodePool pool = {{"AUTO", {ssNode("a.example", 1)}}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from a fresh copy and sets both ports, zeros included, so nothing is
        // carried over from the case before.
        velto::DeploymentValues d = testDeployment();
        d.controllerPort = c.profilePort;
        velto::setDeploymentForTesting(d);
        CoreConfigBuilder::setControllerPortForTesting(c.testPort);
        const auto built = CoreConfigBuilder::build(false, {}, "auto", 10808, pool, "global");
        EXPECT_EQ(built.session.controllerPort, c.expected);
        const Json doc = Json::parse(built.document);
        // The session tells the client where to connect and the document tells the engine where to
        // listen, so the two must agree.
        EXPECT_EQ(doc["experimental"]["clash_api"]["external_controller"], "127.0.0.1:" + std::to_string(c.expected));
    }
    CoreConfigBuilder::setControllerPortForTesting(0);
    velto::setDeploymentForTesting(testDeployment());
}

TEST_F(CoreConfigTest, EveryBuildReturnsASessionOfItsOwn)
{
    // No build yet: no secret, so no header, and the default mixed port.
    const EngineSession none;
    EXPECT_TRUE(none.controllerSecret.isEmpty());
    EXPECT_TRUE(velto::EngineControllerClient(none).authHeaders().empty());
    EXPECT_EQ(none.mixedPort, 10808);

    NodePool pool = {{"AUTO", {ssNode("a.example", 1)}}};
    NodeList backups = {ssNode("b.example", 2, "manual")};
    const BuiltCoreConfig first = CoreConfigBuilder::build(false, {}, "free_only", 2000, pool, "smart", backups);
    EXPECT_TRUE(first.session.fallbackSplit);
    // One entry is the pool node and the other the backup, since both are part of a split build.
    EXPECT_EQ(first.session.outboundTagIndex.size(), 2u);
    EXPECT_EQ(first.session.mixedPort, 2000);
    const auto headers = velto::EngineControllerClient(first.session).authHeaders();
    // Must be fatal, because the next lines read the first header.
    ASSERT_EQ(headers.size(), 1u);
    EXPECT_EQ(headers[0].first, "Authorization");
    EXPECT_EQ(headers[0].second, QByteArray("Bearer ") + first.session.controllerSecret.toUtf8());

    // Same inputs but another exit mode: backups ignored, no split, a new
    // secret; the first build's session is left as it was.
    const BuiltCoreConfig second = CoreConfigBuilder::build(false, {}, "auto", 3000, {}, "smart", backups);
    EXPECT_NE(second.session.controllerSecret, first.session.controllerSecret);
    EXPECT_EQ(second.session.controllerSecret.size(), 32);
    EXPECT_FALSE(second.session.fallbackSplit);
    // The pool passed to this build is empty too, so once the backups are ignored there is nothing
    // to index.
    EXPECT_TRUE(second.session.outboundTagIndex.empty());
    EXPECT_EQ(second.session.mixedPort, 3000);
    EXPECT_TRUE(first.session.fallbackSplit);
    EXPECT_EQ(first.session.outboundTagIndex.size(), 2u);
    EXPECT_EQ(first.session.mixedPort, 2000);
}

TEST_F(CoreConfigTest, MainGroupShapes)
{
    // Indexes the outbounds by tag, so the checks do not depend on their order. The results are
    // kept non-const: looking up a missing tag then gives null and a failed comparison.
    auto outboundsOf = [](const BuiltCoreConfig &built) {
        Json byTag = Json::object();
        const Json doc = Json::parse(built.document);
        for (const auto &o : doc["outbounds"])
            byTag[o["tag"].get<std::string>()] = o;
        return byTag;
    };
    NodeList backups = {ssNode("b.example", 2, "manual")};

    // Only backup nodes: the main group is a URL test over them.
    const auto onlyBuilt = CoreConfigBuilder::build(false, {}, "free_only", 1, {}, "smart", backups);
    auto only = outboundsOf(onlyBuilt);
    EXPECT_EQ(only["outbound-auto"]["type"], "urltest");
    EXPECT_EQ(only["outbound-auto"]["outbounds"], Json::array({"fb_node_0"}));
    EXPECT_FALSE(only["outbound-auto"].contains("idle_timeout"));
    // A split needs a public side as well as backups; here the pool is empty, so one group is
    // enough.
    EXPECT_FALSE(onlyBuilt.session.fallbackSplit);

    // Split without preferring the backups starts on the public group.
    NodePool pool = {{"AUTO", {ssNode("a.example", 1)}}};
    auto split = outboundsOf(CoreConfigBuilder::build(false, {}, "free_only", 1, pool, "smart", backups));
    EXPECT_EQ(split["outbound-auto"]["type"], "selector");
    EXPECT_EQ(split["outbound-auto"]["default"], "outbound-public");
}

// Runs one list through three exit modes. Tags show the position in the unfiltered list, so
// "free_only" leaves numbers 2 and 4. The free_ prefix does not decide the filter: the manual node
// and the one without a source carry it in "auto" but are dropped by "free_only".
TEST_F(CoreConfigTest, ExitModesFilterNodes)
{
    NodeList nodes = {vlessNode("std.example", "community_shared"),
                      vlessNode("res.example", "community_shared", "Residential"),
                      ssNode("free.example", 1, "free_scraped"), ssNode("manual.example", 2, "manual"),
                      ssNode("custom.example", 3, "custom_local"), ssNode("nosource.example", 4, "")};
    // Erased so that the key is missing, which is a different input from the empty string ssNode
    // stored.
    nodes[5].erase("source_type");
    const NodePool pool = {{"SG", nodes}};
    auto tagsFor = [&](const QString &mode) {
        const auto built = CoreConfigBuilder::build(false, {}, mode, 1, pool, "global");
        std::vector<std::string> tags;
        // The index keeps insertion order, so comparing the vectors checks the order of nodes as
        // well as the selection.
        for (const auto &[tag, entry] : built.session.outboundTagIndex.items())
            tags.push_back(tag);
        return tags;
    };
    using V = std::vector<std::string>;
    EXPECT_EQ(tagsFor("auto"), (V{"shared_SG_node_0", "shared_res_SG_node_1", "free_SG_node_2", "free_SG_node_3",
                                  "custom_SG_node_4", "free_SG_node_5"}));
    EXPECT_EQ(tagsFor("free_only"), (V{"free_SG_node_2", "custom_SG_node_4"}));
    EXPECT_EQ(tagsFor("residential_only"), (V{"shared_res_SG_node_1", "custom_SG_node_4"}));
}

// HK has only failing nodes and gets no group, while JP loses its first node and keeps the second
// under number 1. The expected list also fixes the order: nodes, their region group, the main
// group, then the fixed outbounds.
TEST_F(CoreConfigTest, PoolListWhoseNodesAllFailAddsNoGroup)
{
    NodePool pool = {{"HK", {brokenNode("x.example"), brokenNode("y.example")}},
                     {"JP", {brokenNode("z.example"), ssNode("jp.example", 1, "manual")}}};
    const Json doc = Json::parse(CoreConfigBuilder::build(false, {}, "auto", 1, pool, "global").document);
    std::vector<std::string> tags;
    for (const auto &o : doc["outbounds"])
        tags.push_back(o["tag"]);
    EXPECT_EQ(tags, (std::vector<std::string>{"free_JP_node_1", "outbound-jp", "outbound-auto", "direct", "block",
                                              "dns-out"}));
}

// Group tags use the key in lower case, so "AUTO" would clash with the main group outbound-auto,
// and "HK" with the group already made for "hk". The first key wins.
TEST_F(CoreConfigTest, KeysThatWouldRepeatAGroupTagGetNoGroup)
{
    NodePool pool = {{"AUTO", {ssNode("a.example", 1)}}, {"hk", {ssNode("h1.example", 1)}},
                     {"HK", {ssNode("h2.example", 1)}}, {"CUSTOM", {ssNode("c.example", 1, "custom_local")}}};
    const Json doc = Json::parse(CoreConfigBuilder::build(false, {}, "auto", 1, pool, "global").document);
    expectConsistentTags(doc);
    std::vector<std::string> groups;
    for (const auto &o : doc["outbounds"])
        if (o["type"] == "urltest" || o["type"] == "selector")
            groups.push_back(o["tag"]);
    EXPECT_EQ(groups, (std::vector<std::string>{"outbound-hk", "outbound-custom", "outbound-auto"}));
}

// Each of the four regions gives 3 of its 5 nodes, 12 in total. The custom key then fills the
// remaining 18 places, so positions 12 to 29 hold custom nodes 0 to 17. Its own group still lists
// all 40, as the limit concerns only the main group.
TEST_F(CoreConfigTest, LimitInAllCountsMembersOfEarlierKeys)
{
    // Four regions fill the main group to 12; a custom key after them may
    // still add up to 30 in all.
    NodePool pool;
    for (const char *r : {"A1", "A2", "A3", "A4"}) {
        NodeList nodes;
        for (int i = 0; i < 5; ++i)
            nodes.push_back(ssNode(std::string(r) + std::to_string(i), 1, "manual"));
        pool.emplace_back(r, std::move(nodes));
    }
    NodeList custom;
    for (int i = 0; i < 40; ++i)
        custom.push_back(ssNode("c" + std::to_string(i), 1, "custom_local"));
    pool.emplace_back("CUSTOM", custom);
    const Json doc = Json::parse(CoreConfigBuilder::build(false, {}, "auto", 1, pool, "global").document);
    for (const auto &o : doc["outbounds"]) {
        if (o["tag"] == "outbound-auto") {
            // Fatal, because the positions read below exist only if the size is right.
            ASSERT_EQ(o["outbounds"].size(), 30u);
            EXPECT_EQ(o["outbounds"][11], "free_A4_node_2");
            EXPECT_EQ(o["outbounds"][12], "custom_CUSTOM_node_0");
            EXPECT_EQ(o["outbounds"][29], "custom_CUSTOM_node_17");
        }
        if (o["tag"] == "outbound-custom") {
            EXPECT_EQ(o["outbounds"].size(), 40u);
        }
    }
}

TEST_F(CoreConfigTest, FreeOnlySendsEveryNonDirectRuleToTheMainGroup)
{
    // The JP node passes the "free_only" filter, so the redirect to the main group cannot be
    // explained by an empty region.
    NodePool pool = {{"JP", {ssNode("jp.example", 1, "free_scraped")}}};
    auto r = rule("jp", "domain", "JP");
    r.domains = {"jp.example"};
    const Json doc = Json::parse(CoreConfigBuilder::build(false, {r}, "free_only", 1, pool, "global").document);
    // Without this flag the test would pass when the rule is missing from the document altogether.
    bool seen = false;
    for (const auto &rr : doc["route"]["rules"])
        if (rr.contains("domain_suffix") && rr["domain_suffix"] == Json::array({"jp.example"})) {
            EXPECT_EQ(rr["outbound"], "outbound-auto");
            seen = true;
        }
    EXPECT_TRUE(seen);
}

// Holds the written text to what the JSON library would produce for the same data: parsing it and
// dumping it again must give identical bytes, escapes included.
TEST_F(CoreConfigTest, TextNeedingEscapesIsWrittenAsTheJsonLibraryWritesIt)
{
    NodeRecord odd = ssNode("\xe8\x8a\x82\xe7\x82\xb9.example", 1, "manual");
    // The space after each hex escape ends it; without the one after \xff, the "e" of "end" would
    // be read as another hex digit. The byte 0xff is never valid in UTF-8 and comes back as the
    // replacement character U+FFFD, bytes ef bf bd.
    odd["uuid"] = std::string("quote\" back\\ tab\t nl\n bell\x07 del\x7f bad\xff end");
    auto r = rule("r", "domain", "direct");
    r.domains = {QStringLiteral("\u4f8b\u3048.jp"), QStringLiteral("a\"b")};
    const std::string text = CoreConfigBuilder::build(false, {r}, "auto", 1, {{"HK", {odd}}}, "global").document;
    const Json doc = Json::parse(text);
    EXPECT_EQ(doc.dump(2), text);
    EXPECT_EQ(doc["outbounds"][0]["server"], "\xe8\x8a\x82\xe7\x82\xb9.example");
    EXPECT_EQ(doc["outbounds"][0]["password"],
              "quote\" back\\ tab\t nl\n bell\x07 del\x7f bad\xef\xbf\xbd end");
}

// Counting the second list would create the tag free_HK_node_0 twice, so the first list is used
// and the later one ignored.
TEST_F(CoreConfigTest, PoolKeyGivenTwiceCountsOnce)
{
    NodePool pool = {{"HK", {ssNode("a.example", 1, "manual")}}, {"HK", {ssNode("b.example", 1, "manual")}}};
    const auto built = CoreConfigBuilder::build(false, {}, "auto", 1, pool, "global");
    expectConsistentTags(Json::parse(built.document));
    EXPECT_EQ(built.session.outboundTagIndex.size(), 1u);
    EXPECT_EQ(built.session.outboundTagIndex["free_HK_node_0"]["node"]["server"], "a.example");
}

TEST(CoreConfigWithBuiltInProfile, EveryNamedTagExists)
{
    velto::testing::ensureApp();
    velto::testing::TempPreferences prefs;
    NodePool pool = {{"HK", {ssNode("hk.example", 1, "manual")}}};
    for (const char *mode : {"smart", "global", "direct"}) {
        const Json doc = Json::parse(CoreConfigBuilder::build(false, {}, "auto", 10808, pool, mode).document);
        expectConsistentTags(doc);
        // Position 0 is the only node and position 1 its region group, whose test URL comes from
        // the deployment. The value is read from there, not written out, so the check holds for
        // whichever profile is in force.
        EXPECT_EQ(doc["outbounds"][1]["url"], velto::deployment().checkUrl);
    }
}

// Bare IPv4 addresses get /32 and bare IPv6 addresses /128, a single host in both cases. An
// existing prefix length is kept, and surrounding spaces or newlines are removed.
TEST(IpToCidr, AppendsPrefixLengthToBareAddresses)
{
    const std::vector<std::pair<QString, QString>> cases = {
        {"1.2.3.4", "1.2.3.4/32"},         {" 1.2.3.4 ", "1.2.3.4/32"},     {"10.0.0.0/8", "10.0.0.0/8"},
        {" 10.0.0.0/8\n", "10.0.0.0/8"},   {"2001:db8::1", "2001:db8::1/128"}, {"2001:db8::/32", "2001:db8::/32"},
        {" ::1 ", "::1/128"},
    };
    for (const auto &[in, out] : cases) {
        EXPECT_EQ(CoreConfigBuilder::ipToCidr(in), out) << in.toStdString();
    }
}

TEST(GenerateClashSecret, ThirtyTwoLowerHexDigitsNewEachTime)
{
    std::set<QString> seen;
    for (int i = 0; i < 20; ++i) {
        const QString s = CoreConfigBuilder::generateClashSecret();
        EXPECT_TRUE(QRegularExpression(QStringLiteral("^[0-9a-f]{32}$")).match(s).hasMatch()) << s.toStdString();
        // The insert reports false for a value already present, so a generator that repeats itself
        // within twenty calls fails.
        EXPECT_TRUE(seen.insert(s).second);
    }
}

// Port and path are dropped and the host is lower-cased before comparing, so the third URL repeats
// the first and the earlier position is kept.
TEST_F(CoreConfigTest, ControlPlaneHostsInListOrderEachOnce)
{
    const QStringList bases{"https://api-a.example:8443/v", "https://api-b.example", "https://API-A.example/other"};
    EXPECT_EQ(CoreConfigBuilder::controlPlaneHosts(bases), (QStringList{"api-a.example", "api-b.example"}));
}

} // namespace
