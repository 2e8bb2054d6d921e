// A running tunnel keeping itself working, end to end on loopback: the real
// stand-in engine, the local control-plane service, shadowsocks servers the
// test can kill, and the home state with its real services. The timers'
// handlers are called directly. Holds the engine lock.
#include "app/connection/connect_flow.h"
#include "app/connection/connection_supervisor.h"
#include "app/connection/failover_controller.h"
#include "app/core/text_table.h"
#include "app/engine/core_config_builder.h"
#include "app/engine/engine_service.h"
#include "app/platform/http_client.h"
#include "support/connection_fixture.h"

#include <QTcpServer>
#include <QTcpSocket>
#include <gtest/gtest.h>

using namespace velto;
using velto::testing::ConnectionFixture;
using velto::testing::controllerNow;
using velto::testing::runTask;
using velto::testing::SsServerFixture;
using velto::testing::waitUntil;

namespace {

// A TCP relay in front of a shadowsocks server. Open, it passes bytes both
// ways; closed, it accepts and hangs up at once: a node a port probe finds
// alive that carries nothing.
class SwitchableRelay : public QObject {
public:
    explicit SwitchableRelay(quint16 target) : m_target(target)
    {
        m_server.listen(QHostAddress::LocalHost, 0);
        connect(&m_server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *client = m_server.nextPendingConnection())
                accept(client);
        });
    }
    quint16 port() const { return m_server.serverPort(); }
    void setOpen(bool open) { m_open = open; }
    qint64 relayedBytes() const { return m_relayed; }

private:
    void accept(QTcpSocket *client)
    {
        client->setParent(this);
        if (!m_open) {
            client->abort();
            client->deleteLater();
            return;
        }
        // Bytes the client sends before the upstream connection is up are
        // buffered by the socket and go out once it is.
        auto *upstream = new QTcpSocket(client);
        auto pipe = [this](QTcpSocket *from, QTcpSocket *to) {
            connect(from, &QTcpSocket::readyRead, to, [this, from, to] {
                const QByteArray bytes = from->readAll();
                m_relayed += bytes.size();
                to->write(bytes);
            });
            connect(from, &QTcpSocket::disconnected, to, [to] { to->disconnectFromHost(); });
        };
        pipe(client, upstream);
        pipe(upstream, client);
        connect(client, &QTcpSocket::disconnected, client, &QObject::deleteLater);
        upstream->connectToHost(QHostAddress::LocalHost, m_target);
    }

    QTcpServer m_server;
    quint16 m_target;
    bool m_open = false;
    qint64 m_relayed = 0;
};

QString keyOf(const NodeRecord &node)
{
    return QString::fromStdString(endpointKey(node));
}

class FailoverE2ETest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(fx.setupError().isEmpty()) << fx.setupError().toStdString(); }
    void TearDown() override { fx.shutdown(); }

    HomeState &state() { return fx.state(); }

    // A node of the service's catalogue served by a shadowsocks server of
    // this test (so the test can kill it), at `port` when given (a relay).
    NodeRecord nodeOf(const SsServerFixture &server, const std::string &tag, const std::string &country,
                      const std::string &source, quint16 port = 0)
    {
        NodeRecord node = NodeRecord::object();
        node["tag"] = tag;
        node["protocol"] = "shadowsocks";
        node["server"] = "127.0.0.1";
        node["server_port"] = int(port ? port : server.port());
        node["cipher"] = server.cipher().toStdString();
        node["uuid"] = server.password().toStdString();
        node["security"] = "none";
        node["transport_type"] = "tcp";
        node["country_code"] = country;
        node["source_type"] = source;
        node["ip_type"] = "standard";
        return node;
    }
    SsServerFixture &newServer()
    {
        servers.push_back(std::make_unique<SsServerFixture>());
        QString error;
        EXPECT_TRUE(servers.back()->start(&error)) << error.toStdString();
        return *servers.back();
    }
    void serve(const NodeList &nodes)
    {
        Json list = Json::array();
        for (const auto &node : nodes)
            list.push_back(node);
        fx.catalogue().nodes = list;
    }
    void expectConnectedWithTraffic()
    {
        EXPECT_TRUE(state().tunnelVerified());
        EXPECT_FALSE(state().isBusy());
        EXPECT_EQ(state().statusText.text(),
                  velto::tr("status_connected_ok", {{"mode", state().supervisor().routingModeLabel()}}));
        EXPECT_EQ(fx.fetchThroughTunnel(), 200);
    }
    void expectStoppedWith(const char *textKey)
    {
        EXPECT_EQ(state().statusText.text(), velto::tr(textKey));
        EXPECT_EQ(state().engineStatus, EngineState::Stopped);
        EXPECT_FALSE(state().isBusy());
        EXPECT_FALSE(state().tunnelVerified());
        EXPECT_FALSE(state().healthTimer);
        EXPECT_FALSE(state().rotationTimer);
        EXPECT_FALSE(fx.engine().isEngineRunning());
        EXPECT_EQ(fx.lastWebProxyState(), QStringLiteral("off"));
        EXPECT_EQ(fx.fetchThroughTunnel(), 0);
    }
    int nodeReports(int port)
    {
        int count = 0;
        for (const auto &request : fx.service().service().requests(QStringLiteral("/api/v1/nodes/report")))
            if (request.body.contains(QByteArray::number(port)))
                ++count;
        return count;
    }

    ConnectionFixture fx;
    std::vector<std::unique_ptr<SsServerFixture>> servers;
};

TEST_F(FailoverE2ETest, KillingTheNodeInUseSwitchesInPlaceToTheOtherLiveNode)
{
    SsServerFixture &a = newServer();
    SsServerFixture &b = newServer();
    const NodeList nodes = {nodeOf(a, "OR-HK-01", "HK", "community_shared"),
                            nodeOf(b, "OR-HK-02", "HK", "community_shared")};
    serve(nodes);
    fx.toggle();
    expectConnectedWithTraffic();
    const qint64 enginePid = fx.engine().enginePid();
    const int inUse = state().currentNodeKey == keyOf(nodes[0]) ? 0 : 1;
    ASSERT_EQ(state().currentNodeKey, keyOf(nodes[size_t(inUse)]));

    (inUse == 0 ? a : b).stop();
    runTask(state().failover().probeTunnel());

    // Three failed probes, then the engine re-tested its group and the
    // other node was adopted without a restart.
    EXPECT_EQ(state().currentNodeKey, keyOf(nodes[size_t(1 - inUse)]));
    EXPECT_EQ(fx.engine().enginePid(), enginePid);
    EXPECT_EQ(state().failoverBatch, 0);
    EXPECT_TRUE(state().excludedNodeKeys.isEmpty() || !state().excludedNodeKeys.contains(keyOf(nodes[size_t(1 - inUse)])));
    EXPECT_EQ(state().probeFailureCount, 0);
    expectConnectedWithTraffic();
    EXPECT_TRUE(state().routeLabel.text().startsWith(
        state().supervisor().connectedNodeLabel(QStringLiteral("HK"), nodes[size_t(1 - inUse)])))
        << state().routeLabel.text().toStdString();
}

TEST_F(FailoverE2ETest, WithNoLiveNodeLeftTheReconnectTakesFreshNodesThenStops)
{
    state().exitMode = exit_mode::kFreeOnly;
    SsServerFixture &a = newServer();
    const NodeRecord nodeA = nodeOf(a, "OR-JP-free-01", "JP", "free_scraped");
    serve({nodeA});
    fx.toggle();
    expectConnectedWithTraffic();
    ASSERT_EQ(state().currentNodeKey, keyOf(nodeA));

    // The service has a fresh node by now; the one in use dies.
    SsServerFixture &b = newServer();
    const NodeRecord nodeB = nodeOf(b, "OR-US-free-01", "US", "free_scraped");
    serve({nodeA, nodeB});
    a.stop();
    runTask(state().failover().probeTunnel());

    EXPECT_EQ(state().failoverBatch, 1);
    EXPECT_TRUE(state().excludedNodeKeys.contains(keyOf(nodeA)));
    EXPECT_TRUE(waitUntil([&] { return nodeReports(a.port()) == 1; }));
    EXPECT_EQ(state().currentNodeKey, keyOf(nodeB));
    EXPECT_TRUE(state().healthTimer);
    expectConnectedWithTraffic();

    // No live node left: the reconnect finds none and the client stops.
    b.stop();
    runTask(state().failover().probeTunnel());
    EXPECT_EQ(state().failoverBatch, 2);
    expectStoppedWith("status_no_nodes_free");
}

TEST_F(FailoverE2ETest, PastTheBatchLimitTheFailoverStopsWithTheNoNodesText)
{
    SsServerFixture &a = newServer();
    const NodeRecord nodeA = nodeOf(a, "OR-HK-01", "HK", "community_shared");
    serve({nodeA});
    fx.toggle();
    expectConnectedWithTraffic();
    // Three reconnects of this connection already spent.
    state().failoverBatch = FailoverController::kPaidBatchLimit;
    const auto nodeRequests = fx.service().service().requests(QStringLiteral("/api/v1/nodes")).size();

    a.stop();
    runTask(state().failover().probeTunnel());

    EXPECT_EQ(state().failoverBatch, FailoverController::kPaidBatchLimit);
    EXPECT_EQ(fx.service().service().requests(QStringLiteral("/api/v1/nodes")).size(), nodeRequests);
    EXPECT_TRUE(state().excludedNodeKeys.contains(keyOf(nodeA)));
    expectStoppedWith("status_no_nodes");
    // The engine's own "Stopped" came after the stop and left the text.
    velto::testing::spinEventLoop(std::chrono::milliseconds(200));
    EXPECT_EQ(state().statusText.text(), velto::tr("status_no_nodes"));
}

TEST_F(FailoverE2ETest, ARefreshOnBackupNodesSwitchesBackToThePublicGroup)
{
    state().exitMode = exit_mode::kFreeOnly;
    SsServerFixture &publicServer = newServer();
    SwitchableRelay relay(publicServer.port());
    SsServerFixture &backupServer = newServer();
    NodeRecord backup = nodeOf(backupServer, "FB-HK-01", "HK", "free_scraped");
    backup["is_fallback"] = true;
    const NodeRecord publicNode = nodeOf(publicServer, "OR-JP-free-01", "JP", "free_scraped", relay.port());
    serve({publicNode, backup});

    // The public node answers a port probe but carries nothing yet.
    fx.toggle();
    ASSERT_TRUE(state().onFallback);
    ASSERT_TRUE(state().engineSession.fallbackSplit);
    EXPECT_EQ(controllerNow(fx.engine(), QStringLiteral("outbound-auto")), QStringLiteral("outbound-fallback"));
    EXPECT_EQ(state().currentNodeKey, keyOf(backup));
    expectConnectedWithTraffic();

    relay.setOpen(true);
    runTask(state().failover().refreshNodePool());

    EXPECT_FALSE(state().onFallback);
    EXPECT_FALSE(state().pendingPublicReload);
    EXPECT_TRUE(state().lastPublicReloadAt);
    EXPECT_EQ(controllerNow(fx.engine(), QStringLiteral("outbound-auto")), QStringLiteral("outbound-public"));
    EXPECT_EQ(state().currentNodeKey, keyOf(publicNode));
    ASSERT_TRUE(state().rotationTimer);
    EXPECT_EQ(state().rotationTimer->interval(), 15 * 60 * 1000);
    const qint64 relayedBefore = relay.relayedBytes();
    expectConnectedWithTraffic();
    EXPECT_GT(relay.relayedBytes(), relayedBefore);
}

} // namespace
