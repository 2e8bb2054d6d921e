#include "app/engine/core_config_builder.h"
#include "app/subscriptions/node_latency_probe.h"
#include "support/dev_service_fixture.h"
#include "support/loopback_ports.h"
#include "support/test_environment.h"

#include <QElapsedTimer>
#include <QTcpServer>
#include <gtest/gtest.h>

using namespace velto;
using namespace std::chrono_literals;

namespace {

NodeRecord node(const char *protocol, const Json &server, const Json &port, const char *uuid = "cred")
{
    NodeRecord n = NodeRecord::object();
    n["tag"] = "n";
    n["protocol"] = protocol;
    if (!server.is_null())
        n["server"] = server;
    if (!port.is_null())
        n["server_port"] = port;
    n["uuid"] = uuid;
    n["source_type"] = "custom_local";
    return n;
}

class NodeLatencyProbeTest : public ::testing::Test {
protected:
    void SetUp() override { velto::testing::ensureApp(); }

    // What an engine started from the last build would run with.
    void build(const NodeList &custom)
    {
        const EngineSession built =
            CoreConfigBuilder::build(false, {}, QStringLiteral("auto"), 1, {{"CUSTOM", custom}},
                                     QStringLiteral("global"))
                .session;
        lastBuild.controllerSecret = built.controllerSecret;
        lastBuild.outboundTagIndex = built.outboundTagIndex;
        // No engine runs: its controller port is one nobody serves, never the
        // application's, where a running copy's engine may answer.
        lastBuild.controllerPort = noEngine.port();
    }

    int probe(const NodeRecord &n) const { return velto::testing::runTask(probeNodeLatency(n, lastBuild)); }

    std::optional<QString> tagInLastBuild(const QString &host, int port, const NodeRecord &node) const
    {
        return findNodeOutboundTag(lastBuild.outboundTagIndex, host, port, node);
    }

    velto::testing::TempPreferences preferences;
    velto::testing::RefusingPort noEngine;
    EngineSession lastBuild;
};

TEST_F(NodeLatencyProbeTest, BlankServerIsUnreachableAtOnce)
{
    for (const Json &server : {Json(), Json(""), Json("   ")}) {
        QElapsedTimer clock;
        clock.start();
        EXPECT_EQ(probe(node("trojan", server, 443)), kLatencyUnreachable) << server.dump();
        EXPECT_EQ(probe(node("hysteria2", server, 443)), kLatencyUnreachable) << server.dump();
        // Nothing was tried: no connect limit ran.
        EXPECT_LT(clock.elapsed(), kDirectConnectLimit.count() / 2);
    }
}

TEST_F(NodeLatencyProbeTest, MeasuresATcpConnectWhenTheEngineCannotHelp)
{
    QTcpServer listener;
    ASSERT_TRUE(listener.listen(QHostAddress::LocalHost, 0));
    const NodeRecord open = node("trojan", " 127.0.0.1 ", listener.serverPort());
    const int latency = probe(open);
    EXPECT_GE(latency, kMinConnectLatencyMs);
    EXPECT_LE(latency, kMaxConnectLatencyMs);

    // In the last build's index, but no engine answers for it: the connect
    // time still comes through.
    build({open});
    ASSERT_TRUE(tagInLastBuild(QStringLiteral("127.0.0.1"), listener.serverPort(), open).has_value());
    const int viaIndex = probe(open);
    EXPECT_GE(viaIndex, kMinConnectLatencyMs);
    EXPECT_LE(viaIndex, kMaxConnectLatencyMs);

    const quint16 closed = velto::testing::DevServiceFixture::unusedPort();
    EXPECT_EQ(probe(node("trojan", "127.0.0.1", closed)), kLatencyUnreachable);
    EXPECT_EQ(probe(node("shadowsocks", "127.0.0.1", Json("70000"))), kLatencyUnreachable);
    EXPECT_EQ(probe(node("vmess", "::1", closed)), kLatencyUnreachable);
}

// A refused connect is an answer: the measure ends with it, well before the
// connect limit.
TEST_F(NodeLatencyProbeTest, RefusedConnectEndsAtOnce)
{
    for (bool ipv6 : {false, true}) {
        SCOPED_TRACE(ipv6 ? "::1" : "127.0.0.1");
        velto::testing::RefusingPort refusing(ipv6);
        ASSERT_TRUE(refusing.ok());
        QElapsedTimer clock;
        clock.start();
        EXPECT_EQ(probe(node("trojan", ipv6 ? "::1" : "127.0.0.1", refusing.port())), kLatencyUnreachable);
        EXPECT_LT(clock.elapsed(), kDirectConnectLimit.count() / 2);
    }
}

TEST_F(NodeLatencyProbeTest, Hysteria2OnlyTellsWhetherTheHostResolves)
{
    const quint16 closed = velto::testing::DevServiceFixture::unusedPort();
    // Nothing listens, and UDP cannot be measured: a resolvable host is "UDP".
    EXPECT_EQ(probe(node("hysteria2", "localhost", closed)), kLatencyUdpOnly);
    EXPECT_EQ(probe(node(" HY2 ", "127.0.0.1", closed)), kLatencyUdpOnly);
    // A name no resolver can answer (not a valid host name at all).
    EXPECT_EQ(probe(node("hy2", "no such host!", closed)), kLatencyUnreachable);
}

TEST_F(NodeLatencyProbeTest, PortFallsBackTo443)
{
    struct Case {
        Json port;
        int expected;
    };
    const Case cases[] = {
        {Json(), 443}, {Json(8443), 8443}, {Json("8443"), 8443}, {Json("abc"), 443}, {Json(""), 443},
        {Json(true), 443},
    };
    for (const auto &c : cases)
        EXPECT_EQ(latencyProbePort(node("vless", "h", c.port)), c.expected) << c.port.dump();
}

TEST_F(NodeLatencyProbeTest, TagLookupMatchesServerPortAndCredential)
{
    const NodeRecord first = node("trojan", "127.0.0.1", 443, "alpha");
    const NodeRecord second = node("trojan", "127.0.0.1", 443, "beta");
    NodeRecord noPort = node("trojan", "localhost", Json(), "gamma");
    build({first, second, noPort});
    const auto tagOfFirst = tagInLastBuild(QStringLiteral("127.0.0.1"), 443, first);
    const auto tagOfSecond = tagInLastBuild(QStringLiteral("127.0.0.1"), 443, second);
    ASSERT_TRUE(tagOfFirst && tagOfSecond);
    EXPECT_NE(*tagOfFirst, *tagOfSecond);
    EXPECT_EQ(*tagOfFirst, QStringLiteral("custom_CUSTOM_node_0"));
    EXPECT_EQ(*tagOfSecond, QStringLiteral("custom_CUSTOM_node_1"));
    // An absent port in the index reads as 443; a wrong port or credential finds nothing.
    EXPECT_EQ(tagInLastBuild(QStringLiteral("localhost"), 443, noPort), QStringLiteral("custom_CUSTOM_node_2"));
    EXPECT_FALSE(tagInLastBuild(QStringLiteral("127.0.0.1"), 8443, first));
    EXPECT_FALSE(tagInLastBuild(QStringLiteral("127.0.0.1"), 443, node("trojan", "x", 443, "alpha ")));

    // Entries without a node map are passed over; the first match wins.
    Json index = Json::object();
    index["broken"] = Json{{"region", "X"}};
    index["text"] = Json{{"region", "X"}, {"node", "not a map"}};
    index["a"] = Json{{"region", "X"}, {"node", first}};
    index["b"] = Json{{"region", "X"}, {"node", first}};
    EXPECT_EQ(findNodeOutboundTag(index, QStringLiteral("127.0.0.1"), 443, first), QStringLiteral("a"));
    EXPECT_FALSE(findNodeOutboundTag(Json::array(), QStringLiteral("127.0.0.1"), 443, first));
}

} // namespace
