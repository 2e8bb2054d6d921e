/*
 * Runs latency probes and a subscription fetch against a started engine, a local Shadowsocks
 * server and local HTTP servers. SetUp points the check URLs at the web server and picks the mixed
 * port, and startEngineWith then builds a configuration, puts its tag index in the session and
 * starts the engine. A probe whose node is in that index can use the engine's delay test;
 * otherwise, or when that test fails, the node is measured directly. The web server's hit count
 * tells the two paths apart.
 */
#include "app/control_plane/control_plane_api.h"
#include "app/engine/core_config_builder.h"
#include "app/engine/engine_controller_client.h"
#include "app/engine/engine_service.h"
#include "app/platform/deployment.h"
#include "app/platform/http_client.h"
#include "app/platform/velto_error.h"
#include "app/subscriptions/node_latency_probe.h"
#include "app/subscriptions/subscription_fetcher.h"
#include "support/dev_service_fixture.h"
#include "support/local_http_server.h"
#include "support/ss_server_fixture.h"
#include "support/switch_http_server.h"
#include "support/test_environment.h"

#include <QFileInfo>
#include <QTcpServer>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace velto;
using velto::testing::LocalHttpServer;
using velto::testing::SsServerFixture;
using velto::testing::SwitchHttpServer;

namespace {

// The password is stored under "uuid", the key the tests change to get a node with another
// credential. The record is JSON and holds std::string, hence the conversions from QString.
NodeRecord shadowsocksNode(quint16 port, const QString &password, const QString &cipher)
{
    NodeRecord node = NodeRecord::object();
    node["tag"] = "ss";
    node["country_code"] = "CUSTOM";
    node["protocol"] = "shadowsocks";
    node["server"] = "127.0.0.1";
    node["server_port"] = port;
    node["uuid"] = password.toStdString();
    node["cipher"] = cipher.toStdString();
    node["source_type"] = "custom_local";
    return node;
}

// Turns a VeltoError from the start into its message and a successful start into an empty string,
// so the caller's comparison prints the reason when it fails. Other exception types pass through
// to the caller. The config is taken by value because a coroutine keeps its own copy of such a
// parameter, while a reference to a temporary could dangle after a suspension. The engine must
// outlive the task.
QCoro::Task<QString> startFailure(EngineService *engine, QString config, int port)
{
    try {
        co_await engine->startCore(std::move(config), port);
        co_return QString();
    } catch (const VeltoError &e) {
        co_return e.message();
    }
}

// Gives each test its own engine, servers and ports. Members are destroyed in reverse order of
// declaration, so the controller port, the preferences and the temporary directory outlive the
// engine that uses them; keep them declared above it.
class NodeLatencyProbeEngineTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        velto::testing::ensureApp();
        ASSERT_TRUE(tmp.isValid());
        // Both overrides are static and would outlast this fixture, so TearDown resets them.
        EngineService::setHostDirectoryForTesting(QStringLiteral(VELTO_BUILD_DIR "/bin"));
        EngineService::setTempDirectoryForTesting(tmp.path());
        ASSERT_TRUE(QFileInfo::exists(engine.engineBinaryFile()));
        QString error;
        ASSERT_TRUE(ss.start(&error)) << error.toStdString();
        ASSERT_TRUE(web.start());
        DeploymentValues values = deployment();
        values.controlPlaneBases = {"https://cp.velto.test"};
        // The engine's delay test fetches this through the node.
        values.checkUrl = web.url(QStringLiteral("/generate_204")).toStdString();
        // With both check URLs on the same local address, a fetch of either one is counted by the
        // web server.
        values.plainCheckUrl = values.checkUrl;
        setDeploymentForTesting(values);
        mixedPort = SsServerFixture::freeLoopbackPort();
    }
    void TearDown() override
    {
        // TearDown also runs when an assertion in SetUp fails, so the engine may not have been
        // started here. The stop is waited for before the directory overrides are reset.
        QCoro::waitFor(engine.stopCore());
        EngineService::setHostDirectoryForTesting({});
        EngineService::setTempDirectoryForTesting({});
    }

    // Builds a configuration with the given nodes in the CUSTOM group and starts the engine with
    // it. It returns void because the ASSERT macros leave a function with a bare return.
    void startEngineWith(const NodeList &custom)
    {
        const BuiltCoreConfig built = CoreConfigBuilder::build(false, {}, QStringLiteral("auto"), mixedPort,
                                                               {{"CUSTOM", custom}}, QStringLiteral("global"));
        // The connection names the started engine's tag index.
        EngineSession session;
        // Just the index is handed over, so the assertions after the start show that the session
        // received its secret and ports from the start and not from this copy.
        session.outboundTagIndex = built.session.outboundTagIndex;
        engine.setSession(session);
        ASSERT_EQ(QCoro::waitFor(startFailure(&engine, QString::fromStdString(built.document), mixedPort)), QString());
        // The secret and ports come from the document itself.
        ASSERT_EQ(engine.session().controllerSecret, built.session.controllerSecret);
        ASSERT_EQ(built.session.mixedPort, mixedPort);
        ASSERT_EQ(engine.session().mixedPort, mixedPort);
        ASSERT_EQ(engine.session().controllerPort, CoreConfigBuilder::controllerPort());
    }

    // The documents name a controller port of this test's own, never the
    // application's.
    velto::testing::OwnControllerPort controllerPort;
    velto::testing::TempPreferences preferences;
    QTemporaryDir tmp;
    // The test's own engine service.
    EngineService engine;
    SsServerFixture ss;
    LocalHttpServer web;
    quint16 mixedPort = 0;
};

TEST_F(NodeLatencyProbeEngineTest, UsesTheEngineDelayForANodeOfTheRunningConfiguration)
{
    const NodeRecord node = shadowsocksNode(ss.port(), ss.password(), ss.cipher());
    // A node with the same endpoint but another credential is not the same
    // outbound: it is measured directly.
    NodeRecord stranger = node;
    stranger["uuid"] = "another-password";
    startEngineWith({node});
    ASSERT_TRUE(findNodeOutboundTag(engine.session().outboundTagIndex, QStringLiteral("127.0.0.1"), ss.port(), node).has_value());
    ASSERT_FALSE(findNodeOutboundTag(engine.session().outboundTagIndex, QStringLiteral("127.0.0.1"), ss.port(), stranger).has_value());

    // The tests compare counts before and after a probe, so earlier fetches of the URL do not
    // matter.
    const int hitsBefore = web.hits(QStringLiteral("/generate_204"));
    const int latency = velto::testing::runTask(probeNodeLatency(node, engine.session()));
    EXPECT_GT(latency, 0);
    // The check URL was fetched through the node by the engine.
    EXPECT_GT(web.hits(QStringLiteral("/generate_204")), hitsBefore);

    const int hitsAfter = web.hits(QStringLiteral("/generate_204"));
    // The wrong password does no harm to a direct measure: a TCP connect to the open port presents
    // no credential. The result must lie in the connect range, and the unchanged hit count shows
    // that the engine's delay test was not used.
    const int direct = velto::testing::runTask(probeNodeLatency(stranger, engine.session()));
    EXPECT_GE(direct, kMinConnectLatencyMs);
    EXPECT_LE(direct, kMaxConnectLatencyMs);
    EXPECT_EQ(web.hits(QStringLiteral("/generate_204")), hitsAfter);
}

TEST_F(NodeLatencyProbeEngineTest, AFailingEngineDelayFallsBackToTheDirectMeasure)
{
    // The node's server is gone: the engine's delay test fails, the direct
    // connect fails too.
    const quint16 closed = velto::testing::DevServiceFixture::unusedPort();
    const NodeRecord dead = shadowsocksNode(closed, QStringLiteral("pw"), QStringLiteral("aes-256-gcm"));
    NodeRecord hy2 = dead;
    hy2["protocol"] = "hysteria2";
    hy2["server"] = "localhost";
    startEngineWith({dead, hy2});
    // Shows that hy2 has an entry in the index, so the result below comes from falling back and
    // not from a missing tag.
    ASSERT_TRUE(findNodeOutboundTag(engine.session().outboundTagIndex, QStringLiteral("localhost"), closed, hy2).has_value());
    EXPECT_EQ(velto::testing::runTask(probeNodeLatency(dead, engine.session())), kLatencyUnreachable);
    // The stand-in engine cannot dial hysteria2: the name lookup decides.
    EXPECT_EQ(velto::testing::runTask(probeNodeLatency(hy2, engine.session())), kLatencyUdpOnly);
}

TEST_F(NodeLatencyProbeEngineTest, SubscriptionFetchLeavesThroughTheEngineMixedPort)
{
    SwitchHttpServer server;
    ASSERT_TRUE(server.start());
    server.setHandler([](const SwitchHttpServer::Request &, int) {
        auto reply = SwitchHttpServer::status(200, "trojan://p@127.0.0.1:8443#HK-01\n");
        // The delay keeps the request open while the controller is asked for its connections. With
        // an immediate reply the connection could be gone before it is listed.
        reply.delayMs = 800;
        return reply;
    });
    startEngineWith({shadowsocksNode(ss.port(), ss.password(), ss.cipher())});
    // "localhost" is a name, so the engine sends it through the node.
    const QString url = QStringLiteral("http://localhost:%1/sub").arg(server.port());
    // A QCoro task starts running when it is called, so the request leaves now while the test goes
    // on. The task is kept and its result collected at the end.
    QCoro::Task<NodeList> running = fetchSubscription(url, {}, true, {}, {}, engine.session().mixedPort);
    ASSERT_TRUE(velto::testing::waitUntil([&server] { return server.requests().size() == 1; }));

    // While the reply is held back, the engine lists the request as one of
    // its connections, carried by the node's outbound.
    HttpRequest connections;
    connections.url = QUrl(
        QStringLiteral("http://127.0.0.1:%1/connections").arg(engine.session().controllerPort));
    connections.headers = EngineControllerClient(engine.session()).authHeaders();
    const HttpResponse listed = velto::testing::runTask(HttpClient::send(connections));
    EXPECT_EQ(listed.status, 200);
    // This is the tag of the first node in the CUSTOM group; a second node would be
    // custom_CUSTOM_node_1.
    EXPECT_TRUE(listed.body.contains("custom_CUSTOM_node_0")) << listed.body.toStdString();

    // Waits for the delayed reply, whose single trojan line must become a single node.
    const NodeList nodes = velto::testing::runTask(std::move(running));
    ASSERT_EQ(nodes.size(), 1u);
    EXPECT_EQ(server.requests().at(0).target, QByteArray("/sub"));
}

} // namespace
