/*
 * Checks the decisions of the connect flow one at a time, without starting an engine. Entitlement,
 * exit mode filter, region list and fastest member are driven by tables of cases, mostly against a
 * home state built without services. The verifier tests point that state's engine session at a
 * small HTTP server on loopback, which records the requests, so that their order and content can
 * be compared exactly. A run guard goes with each verifier call, and one taken before a newer run
 * began must lead to no request. The remaining tests cover the check hosts of the local profile
 * and the pool key of a node that answered over IPv6.
 */
#include "app/connection/candidate_ranker.h"
#include "app/connection/connect_flow.h"
#include "app/connection/exit_modes.h"
#include "app/connection/home_state.h"
#include "app/connection/tunnel_verifier.h"
#include "app/engine/core_config_builder.h"
#include "app/platform/deployment.h"
#include "support/dev_service_fixture.h"
#include "support/ss_server_fixture.h"
#include "support/test_environment.h"

#include <QDateTime>
#include <QHostAddress>
#include <QUrl>
#include <QTcpServer>
#include <QTcpSocket>
#include <gtest/gtest.h>

using namespace velto;
using velto::testing::runTask;

namespace {

// A fixed instant, so the paid-pool cases do not change with the real date: an expiry of
// 2026-07-01 lies ahead of it and one of 2026-05-01 behind it.
const qint64 kNow = QDateTime::fromString(QStringLiteral("2026-06-01T12:00:00Z"), Qt::ISODate).toMSecsSinceEpoch();

struct EntitlementCase {
    const char *name;
    AccountEntitlement account;
    bool paid;
    bool residential;
};

// The order is tier, VIP tier, expiry, credits, shared megabytes. The two numbers are easy to
// swap, and they decide different cases in the table below.
AccountEntitlement account(const char *tier, const char *vipTier, const char *expiry, double credits, double sharedMb)
{
    return {QString::fromUtf8(tier), QString::fromUtf8(vipTier), QString::fromUtf8(expiry), credits, sharedMb};
}

TEST(ExitModesEntitlement, PaidPoolAndResidentialRule)
{
    // For a VIP, an empty or unparsable expiry counts as not expired, and after a real expiry
    // either 3 credits or 10 MB of quota keeps the paid pool open. The residential rule differs:
    // quota opens it for the other tiers, while a standard VIP needs credits, so 900 MB with 0
    // credits gives false.
    const EntitlementCase cases[] = {
        {"free tier with shared quota", account("free", "standard", "", 0, 500), true, true},
        {"free tier without quota", account("free", "standard", "", 0, 0), false, false},
        {"banned: never paid, residential rule reads only the quota", account("banned", "residential", "", 99, 500), false, true},
        {"vip empty expiry", account("vip", "standard", "", 0, 0), true, false},
        {"vip unparsable expiry", account("vip", "standard", "next tuesday", 0, 0), true, false},
        {"vip expiry ahead", account("vip", "standard", "2026-07-01T00:00:00Z", 0, 0), true, false},
        {"vip expiry with blanks ahead", account("vip", "standard", "  2026-07-01T00:00:00Z ", 0, 0), true, false},
        {"vip expired, credits", account("vip", "standard", "2026-05-01T00:00:00Z", 3, 0), true, true},
        {"vip expired, shared quota", account("vip", "standard", "2026-05-01T00:00:00Z", 0, 10), true, false},
        {"vip expired, nothing", account("vip", "standard", "2026-05-01T00:00:00Z", 0, 0), false, false},
        {"vip residential tier", account("vip", "residential", "", 0, 0), true, true},
        {"vip standard, credits 0, quota", account("vip", "standard", "", 0, 900), true, false},
    };
    for (const auto &c : cases) {
        // Adds the case name to a failure message, since all cases fail on the same two lines.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ExitModes::canUsePaidPool(c.account, kNow), c.paid);
        EXPECT_EQ(ExitModes::residentialAllowed(c.account), c.residential);
    }
}

// Builds a minimal node record. The optional fields are left out altogether when not given, so the
// cases also cover records without source_type, ip_type or is_fallback.
NodeRecord node(const char *server, int port, const char *source, const char *ipType = nullptr,
                const char *tag = "n", bool isFallback = false)
{
    NodeRecord n = NodeRecord::object();
    n["server"] = server;
    n["server_port"] = port;
    n["tag"] = tag;
    if (source)
        n["source_type"] = source;
    if (ipType)
        n["ip_type"] = ipType;
    if (isFallback)
        n["is_fallback"] = true;
    return n;
}

// Gives each test temporary preferences and its own home state. prefs is declared first, so it is
// built before the state and destroyed after it. The state gets default services, so tests here
// should call only paths that do not need them.
class ConnectFlowUnitTest : public ::testing::Test {
protected:
    void SetUp() override { velto::testing::ensureApp(); }
    velto::testing::TempPreferences prefs;
    HomeState state{HomeStateServices{}};
};

TEST_F(ConnectFlowUnitTest, FilterNodesByExitMode)
{
    struct Case {
        const char *name;
        const char *exitMode;
        NodeRecord node;
        bool passes;
    };
    // In free-only mode a backup node passes whatever its source, recognised by its flag or by its
    // tag; " fb-hk-1" shows that blanks and letter case do not matter. Residential-only needs both
    // a shared source and the residential type, so a manual residential node is refused.
    const Case cases[] = {
        {"free: scraped", "free_only", node("1.1.1.1", 1, "free_scraped"), true},
        {"free: shared", "free_only", node("1.1.1.1", 1, "community_shared"), false},
        {"free: backup by flag", "free_only", node("1.1.1.1", 1, "community_shared", nullptr, "x", true), true},
        {"free: backup by tag", "free_only", node("1.1.1.1", 1, nullptr, nullptr, " fb-hk-1"), true},
        {"free: excluded", "free_only", node("9.9.9.9", 9, "free_scraped"), false},
        {"res: shared residential", "residential_only", node("1.1.1.1", 1, "community_shared", "Residential"), true},
        {"res: shared standard", "residential_only", node("1.1.1.1", 1, "community_shared"), false},
        {"res: manual residential", "residential_only", node("1.1.1.1", 1, "manual", "residential"), false},
        {"auto: anything", "auto", node("1.1.1.1", 1, nullptr), true},
        {"auto: excluded", "auto", node("9.9.9.9", 9, "community_shared"), false},
    };
    state.excludedNodeKeys = {QStringLiteral("9.9.9.9:9")};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        state.exitMode = QString::fromUtf8(c.exitMode);
        EXPECT_EQ(state.connectFlow().filterNodesByExitMode(c.node), c.passes);
    }
    state.exitMode = exit_mode::kFreeOnly;
    // The list overload must keep the input order. Of a, b and c the manual node b drops out, so c
    // moves up to index 1.
    const NodeList kept = state.connectFlow().filterNodesByExitMode(
        NodeList{node("a", 1, "free_scraped"), node("b", 2, "manual"), node("c", 3, "free_scraped")});
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_EQ(nodeText(kept[1], "server"), "c");
}

// Only the target region and the enabled flag matter to regionsToFetch, so the other fields keep
// their defaults.
RoutingRule rule(const char *target, bool enabled = true)
{
    RoutingRule r;
    r.targetRegion = QString::fromUtf8(target);
    r.enabled = enabled;
    return r;
}

TEST_F(ConnectFlowUnitTest, RegionsToFetch)
{
    struct Case {
        const char *name;
        QStringList selected;
        RoutingRuleList rules;
        QStringList expected;
    };
    // R0 to R11, a selection that already holds twelve regions.
    QStringList twelve;
    for (int i = 0; i < 12; ++i)
        twelve.append(QStringLiteral("R%1").arg(i));
    // The selection comes first, then regions named by enabled rules. In the first case " jp "
    // becomes JP and is appended, DIRECT and auto are not regions, us is already selected, and the
    // second jp is a duplicate, which leaves HK, US, SG, JP. With twelve selected, the rule for JP
    // adds nothing.
    const Case cases[] = {
        {"rule targets appended once, trimmed and upper-cased",
         {"HK", "US", "SG"},
         {rule(" jp "), rule("DIRECT"), rule("auto"), rule("us"), rule("jp")},
         {"HK", "US", "SG", "JP"}},
        {"disabled and empty targets skipped", {"HK"}, {rule("DE", false), rule("  "), rule("fr")}, {"HK", "FR"}},
        {"twelve selected: nothing more", twelve, {rule("JP")}, twelve},
        {"nothing selected", {}, {rule("JP")}, {"JP"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        state.selectedRegions = c.selected;
        state.appRules = c.rules;
        EXPECT_EQ(state.connectFlow().regionsToFetch(), c.expected);
    }
}

// An index entry pairs the region with its node. An empty region marks a member that must not show
// up in the counts per region.
Json indexEntry(const char *region, const char *server)
{
    return Json{{"region", region}, {"node", Json{{"server", server}, {"server_port", 1}}}};
}

TEST(TunnelVerifierChoice, SwitchInPlacePicksFirstOfEqualDelays)
{
    // The order of this index settles ties between equal delays.
    Json index = Json::object();
    index["shared_HK_node_0"] = indexEntry("HK", "a");
    index["shared_HK_node_1"] = indexEntry("HK", "b");
    index["shared_JP_node_0"] = indexEntry("JP", "c");
    index["fb_node_0"] = indexEntry("", "d");

    struct Case {
        const char *name;
        Json delays;
        std::optional<QString> tag;
        std::map<QString, int> counts;
    };
    // In the first case two members tie at 40 ms and shared_HK_node_1 wins because it stands
    // before the JP member in the index, not because of its place in the delays. The counts cover
    // each member with a usable delay: HK has 90 and 40, JP has 40, which gives 2 and 1. A delay
    // of 0 means a timeout, and text such as "12" is not accepted as a number.
    const Case cases[] = {
        {"equal smallest: first in index order",
         Json{{"shared_JP_node_0", 40}, {"shared_HK_node_1", 40}, {"shared_HK_node_0", 90}},
         QStringLiteral("shared_HK_node_1"),
         {{"HK", 2}, {"JP", 1}}},
        {"zero and text delays skipped; fractions truncated",
         Json{{"shared_HK_node_0", 0}, {"shared_HK_node_1", "12"}, {"shared_JP_node_0", 55.9}},
         QStringLiteral("shared_JP_node_0"),
         {{"JP", 1}}},
        {"member without region counts nowhere", Json{{"fb_node_0", 7}}, QStringLiteral("fb_node_0"), {}},
        {"every member timed out", Json{{"shared_HK_node_0", 0}}, std::nullopt, {}},
        {"not an object", Json::array(), std::nullopt, {}},
        {"tags outside the index ignored", Json{{"other", 1}}, std::nullopt, {}},
        // The controller's numbers are checked before the conversion.
        {"hostile numbers skipped",
         Json{{"shared_HK_node_0", 1e300}, {"shared_HK_node_1", -1e300}, {"shared_JP_node_0", 9.3e18}},
         std::nullopt,
         {}},
        {"a huge delay beside a real one", Json{{"shared_HK_node_0", 1e300}, {"fb_node_0", 30}},
         QStringLiteral("fb_node_0"), {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::map<QString, int> counts;
        const auto fastest = TunnelVerifier::pickFastest(index, c.delays, &counts);
        // Fatal, so that the tag of a case expecting no result is never read below.
        ASSERT_EQ(fastest.has_value(), c.tag.has_value());
        if (fastest) {
            EXPECT_EQ(fastest->tag, *c.tag);
        }
        EXPECT_EQ(counts, c.counts);
    }
    // The counts argument may be left out. The fraction is cut and not rounded, so 55.9 gives 55.
    const auto fastest = TunnelVerifier::pickFastest(index, Json{{"shared_JP_node_0", 55.9}});
    ASSERT_TRUE(fastest);
    EXPECT_EQ(fastest->delayMs, 55);
}

// A stand-in controller: records every request (method, path, body, the
// authorization header) and answers 204 to a PUT, {} otherwise.
class FakeController : public QObject {
public:
    // One complete request, kept as raw bytes so that the tests can compare bodies and paths
    // exactly.
    struct Call {
        QByteArray method;
        QByteArray path;
        QByteArray body;
        QByteArray authorization;
    };
    FakeController()
    {
        // Port 0 lets the system pick a free port; session() reads back the real number, so tests
        // do not collide on a fixed one.
        server.listen(QHostAddress::LocalHost, 0);
        connect(&server, &QTcpServer::newConnection, this, [this] {
            // One signal can stand for several waiting connections, so the queue is drained each
            // time.
            while (QTcpSocket *socket = server.nextPendingConnection())
                serve(socket);
        });
    }
    // The session of an engine whose controller is this stand-in.
    EngineSession session(bool split = false) const
    {
        // Carries the port and secret that the verifier has to use. Tests compare the
        // authorization header with this same secret.
        EngineSession s;
        s.controllerPort = server.serverPort();
        s.controllerSecret = QStringLiteral("0123456789abcdef0123456789abcdef");
        s.fallbackSplit = split;
        return s;
    }
    QList<Call> calls;
    // Answer to PUT requests only, changed between cases to play an accepted or a refused switch.
    int putStatus = 204;

private:
    // Handles one request per connection. Data may arrive in pieces, so each readyRead appends to
    // the buffer and starts parsing from the beginning until head and body are complete.
    void serve(QTcpSocket *socket)
    {
        // Shared with the lambda, so the buffer outlives this function and goes away with the
        // socket's connection.
        auto buffer = std::make_shared<QByteArray>();
        connect(socket, &QTcpSocket::readyRead, socket, [this, socket, buffer] {
            buffer->append(socket->readAll());
            const int headEnd = buffer->indexOf("\r\n\r\n");
            if (headEnd < 0)
                return;
            const QList<QByteArray> lines = buffer->left(headEnd).split('\n');
            Call call;
            // Splitting at the line feed leaves a carriage return at the end of each line, which
            // trimmed removes before the words are separated.
            const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
            call.method = requestLine.value(0);
            call.path = requestLine.value(1);
            int length = 0;
            for (const QByteArray &line : lines.mid(1)) {
                const int colon = line.indexOf(':');
                // Header names are case-insensitive in HTTP, so they are compared in lower case.
                const QByteArray name = line.left(colon).trimmed().toLower();
                const QByteArray value = line.mid(colon + 1).trimmed();
                if (name == "content-length")
                    length = value.toInt();
                if (name == "authorization")
                    call.authorization = value;
            }
            // The 4 is the length of the blank-line separator. With a head of 100 bytes and the
            // 26-byte body {"name":"outbound-public"} the buffer must hold 130 bytes. Recording
            // earlier would store a cut-off body.
            if (buffer->size() < headEnd + 4 + length)
                return;
            call.body = buffer->mid(headEnd + 4, length);
            calls.append(call);
            const int status = call.method == "PUT" ? putStatus : 200;
            // A 204 answer carries no body; other answers get an empty JSON object, which holds no
            // delays.
            const QByteArray body = status == 204 ? QByteArray() : QByteArray("{}");
            socket->write("HTTP/1.1 " + QByteArray::number(status) + " OK\r\nContent-Length: "
                          + QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
            // Closes once the pending bytes are written. The socket then deletes itself through
            // the disconnected signal below.
            socket->disconnectFromHost();
        });
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    }
    QTcpServer server;
};

// Checks where the selector ends up when a switch cannot be verified: the order and number of PUT
// requests show it.
TEST_F(ConnectFlowUnitTest, HotSwitchWayBackWhenTheCheckFails)
{
    FakeController controller;
    state.engineSession = controller.session();
    const QByteArray bearer = "Bearer " + state.engineSession.controllerSecret.toUtf8();
    // Nothing listens on the mixed port: every check through it fails.
    state.localProxyPort = velto::testing::SsServerFixture::freeLoopbackPort();

    struct Case {
        const char *name;
        const char *group;
        int putStatus;
        QList<QByteArray> putBodies;
    };
    // After an accepted switch to the public group the failing check must trigger a second PUT
    // back to the backup group. If the backup group itself fails there is nowhere further to go,
    // so one PUT is enough. A 500 means that the selector never moved, so there is nothing to
    // undo.
    const Case cases[] = {
        {"public group failing: back to the backup group", "outbound-public", 204,
         {R"({"name":"outbound-public"})", R"({"name":"outbound-fallback"})"}},
        {"backup group failing: stays there", "outbound-fallback", 200, {R"({"name":"outbound-fallback"})"}},
        {"refused switch: no way back", "outbound-public", 500, {R"({"name":"outbound-public"})"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The same controller serves all cases, so the requests of the previous case must go
        // before the next one is compared.
        controller.calls.clear();
        controller.putStatus = c.putStatus;
        // The guard is taken fresh and no newer run begins, so the false result comes from the
        // switch or the check and not from a stale run.
        const bool ok = runTask(state.verifier().hotSwitchOutbound(state.runGuard(), QString::fromUtf8(c.group)));
        EXPECT_FALSE(ok);
        QList<QByteArray> bodies;
        for (const auto &call : controller.calls) {
            EXPECT_EQ(call.authorization, bearer);
            EXPECT_EQ(call.method, "PUT");
            EXPECT_EQ(call.path, "/proxies/outbound-auto");
            bodies.append(call.body);
        }
        EXPECT_EQ(bodies, c.putBodies);
        EXPECT_FALSE(state.tunnelVerified());
    }
}

TEST_F(ConnectFlowUnitTest, SwitchInPlaceAsksTheEngineToTestTheActiveGroup)
{
    FakeController controller;
    state.engineSession = controller.session();
    const bool adopted = runTask(state.verifier().switchInPlace(state.runGuard()));
    EXPECT_FALSE(adopted);  // the stand-in measured nothing
    // A single request: with nothing measured there is no fastest member, so no selector change
    // may follow.
    ASSERT_EQ(controller.calls.size(), 1);
    // The check URL travels as a query value, so its own colons, slashes and question marks have
    // to be encoded, or they would mix with the controller's query.
    const QByteArray encoded = QUrl::toPercentEncoding(QString::fromStdString(deployment().checkUrl));
    EXPECT_EQ(controller.calls[0].method, "GET");
    EXPECT_EQ(controller.calls[0].path, "/group/outbound-auto/delay?url=" + encoded + "&timeout=3000");
    EXPECT_EQ(controller.calls[0].authorization, "Bearer " + state.engineSession.controllerSecret.toUtf8());
}

// A stale verification never moves the selector: the engine it would move
// may belong to a newer run.
TEST_F(ConnectFlowUnitTest, StaleRunSendsNoControllerRequest)
{
    FakeController controller;
    // Uses a session with the fallback split on, so that missing groups are not the reason for
    // sending nothing.
    state.engineSession = controller.session(true);
    const ScopeGuard guard = state.runGuard();
    // Beginning another run makes the guard taken above stale, while the session still points at a
    // controller that would answer.
    state.beginRun();
    EXPECT_FALSE(runTask(state.verifier().hotSwitchOutbound(guard, QStringLiteral("outbound-fallback"))));
    EXPECT_FALSE(runTask(state.verifier().switchInPlace(guard)));
    EXPECT_FALSE(runTask(state.verifier().verifyConnection(guard)));
    // Checked after all three calls, so a request from any one of them fails the test.
    EXPECT_TRUE(controller.calls.isEmpty());
}

// The local profile's check hosts must reach the check server only through
// the tunnel: the engine sends control-plane hosts and private addresses
// direct, so a check host that were either would make a dead node look alive.
TEST(LocalProfile, CheckHostsAreNamesApartFromTheControlPlane)
{
    velto::testing::ensureApp();
    const DeploymentValues &d = deployment();
    const QStringList controlPlane = CoreConfigBuilder::controlPlaneHosts(velto::ControlPlaneApi::builtInEndpoints());
    // Without this the check below would pass for any host, since an empty list contains nothing.
    ASSERT_FALSE(controlPlane.isEmpty());
    for (const auto &url : {d.checkUrl, d.plainCheckUrl, d.speedTestUrl}) {
        const QString host = QUrl(QString::fromStdString(url)).host();
        SCOPED_TRACE(url);
        EXPECT_FALSE(host.isEmpty());
        EXPECT_FALSE(controlPlane.contains(host));
        // QHostAddress is null when the text does not parse as an address, so a null result means
        // that the host is a name.
        EXPECT_TRUE(QHostAddress(host).isNull()) << "an address literal is routed direct";
    }
}

} // namespace

// A node that answered over IPv6 is the same pool node: its probed copy
// names the address that answered but keeps its pool key, so the connect
// run does not exclude it as dead.
TEST_F(ConnectFlowUnitTest, AnIpv6AnswerKeepsItsPoolKey)
{
    // The listed record carries the host name, while the answer below comes from the address that
    // was reached.
    NodeRecord listed = node("node.example", 8443, "free_scraped");
    ProbeResult answered;
    answered.groupKey = "JP";
    answered.node = listed;
    answered.latencyMs = 40;
    answered.host = "2001:db8::7";
    answered.viaIpv6 = true;
    const NodePool ranked = CandidateRanker::rankResults({answered});
    ASSERT_EQ(ranked.size(), 1u);
    // Refers into ranked, which has to stay alive while the copy is used.
    const NodeRecord &copy = ranked[0].second.at(0);
    EXPECT_EQ(nodeText(copy, "server"), "2001:db8::7");
    EXPECT_EQ(poolEndpointKey(copy), "node.example:8443");
    EXPECT_EQ(poolEndpointKey(listed), "node.example:8443");

    // The filter and exclusions read the pool key.
    state.exitMode = exit_mode::kAuto;
    // Names the host, not the address. The copy's server is now 2001:db8::7, so the exclusion can
    // match only through the kept pool key; auto mode would otherwise let the node pass.
    state.excludedNodeKeys = {QStringLiteral("node.example:8443")};
    EXPECT_FALSE(state.connectFlow().filterNodesByExitMode(copy));
}
