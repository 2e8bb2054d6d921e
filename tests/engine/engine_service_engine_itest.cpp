/*
 * Starts the real engine process from a built configuration and checks it from outside, through
 * its controller port and through traffic. A test request enters the engine's mixed inbound, goes
 * through the shadowsocks server of the fixture and ends at a local web server. The fixture must
 * prepare the ports and deployment values before a configuration is built, and building it also
 * records the tag index from which tests look up a node's outbound tag by its server port.
 * Authorized controller calls take their secret from the engine's session, so they belong after a
 * successful start.
 */
#include "app/control_plane/control_plane_api.h"
#include "app/engine/core_config_builder.h"
#include "app/engine/engine_controller_client.h"
#include "app/engine/engine_service.h"
#include "app/platform/deployment.h"
#include "app/platform/http_client.h"
#include "app/platform/velto_error.h"
#include "support/local_http_server.h"
#include "support/ss_server_fixture.h"
#include "support/test_environment.h"

#include <QCoroTask>
#include <QFileInfo>
#include <QTcpServer>
#include <QUrlQuery>
#include <gtest/gtest.h>

#include <signal.h>

using namespace velto;
using namespace std::chrono_literals;
using velto::testing::LocalHttpServer;
using velto::testing::SsServerFixture;

namespace {

// The controller port this test process chose (the application keeps the
// engine's fixed one), so that suites run side by side.
const velto::testing::OwnControllerPort g_ownControllerPort;

quint16 testControllerPort()
{
    return quint16(velto::CoreConfigBuilder::controllerPort());
}
QString controllerBase()
{
    return QStringLiteral("http://127.0.0.1:%1").arg(testControllerPort());
}

// Signal 0 only probes the process. Ids of 0 and below are refused first, since kill() would apply
// them to process groups.
bool processAlive(qint64 pid)
{
    return pid > 0 && ::kill(pid_t(pid), 0) == 0;
}

// Tries to listen and lets the destructor release the port on return. The answer holds for that
// moment; nothing reserves the port afterwards.
bool portFree(quint16 port)
{
    QTcpServer probe;
    return probe.listen(QHostAddress::LocalHost, port);
}

// A transport failure as an empty response with status 0.
QCoro::Task<HttpResponse> sendOrZero(HttpRequest request)
{
    try {
        co_return co_await HttpClient::send(std::move(request));
    } catch (const VeltoError &) {
        co_return HttpResponse{};
    }
}

// Sends one request to the controller and blocks until it is answered, while the event loop keeps
// running. Leaving out the secret sends no authorization header, which lets a test see the
// refusal.
HttpResponse controller(const EngineService &engine, const QString &pathAndQuery, bool withSecret = true)
{
    HttpRequest request;
    request.url = QUrl(controllerBase() + pathAndQuery);
    // Longer than the 3000 and 4500 ms the delay tests hand to the engine, so the engine's own
    // time limit expires first.
    request.timeout = 8s;
    if (withSecret) {
        // The secret the running engine took from its document.
        request.headers = EngineControllerClient(engine.session()).authHeaders();
    }
    return QCoro::waitFor(sendOrZero(std::move(request)));
}

// Parsing runs with exceptions off, so an empty or malformed body gives a discarded value, for
// which is_object() and contains() are false.
Json jsonOf(const HttpResponse &response)
{
    return Json::parse(response.body.toStdString(), nullptr, false);
}

// The password travels in the "uuid" field. The server port does double duty: tagOfPort() later
// uses it to find the node, so nodes in one configuration need different ports.
NodeRecord shadowsocksNode(const QString &tag, quint16 port, const QString &password, const QString &cipher)
{
    NodeRecord node = NodeRecord::object();
    node["protocol"] = "shadowsocks";
    node["server"] = "127.0.0.1";
    node["server_port"] = port;
    node["uuid"] = password.toStdString();
    node["cipher"] = cipher.toStdString();
    node["tag"] = tag.toStdString();
    node["country_code"] = "HK";
    return node;
}

// Turns the outcome of a start into text that a test can compare: an empty string for success,
// otherwise the error's message. The configuration is taken by value so that it lives in the
// coroutine's frame across suspension; the engine pointer must stay valid until the task ends.
QCoro::Task<QString> startFailure(EngineService *engine, QString config, int port)
{
    try {
        co_await engine->startCore(std::move(config), port);
        co_return QString();
    } catch (const VeltoError &e) {
        co_return e.message();
    }
}

class EngineServiceEngineTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        velto::testing::ensureApp();
        ASSERT_TRUE(tmp.isValid());
        EngineService::setHostDirectoryForTesting(QStringLiteral(VELTO_BUILD_DIR "/bin"));
        EngineService::setTempDirectoryForTesting(tmp.path());
        ASSERT_TRUE(QFileInfo::exists(engine.engineBinaryFile()))
            << engine.engineBinaryFile().toStdString();
        // Checked up front so that a foreign process on the port shows as a setup failure and not
        // as a puzzling answer later.
        ASSERT_TRUE(portFree(testControllerPort())) << "something else holds the controller port";

        QString error;
        ASSERT_TRUE(ss.start(&error)) << error.toStdString();
        ASSERT_TRUE(web.start());
        web.setResponse(QStringLiteral("/hello"), 200, QByteArray("hello through the tunnel"));
        // The body is 8192 times 12, or 98304 bytes, sent slowly enough for a test to watch the
        // connection while it is open.
        web.setTrickle(QStringLiteral("/slow"), 8192, 12, 150);

        // Keep the control plane's host apart from the test's web host, so
        // "localhost" is routed by the final rule through the node.
        DeploymentValues values = deployment();
        values.controlPlaneBases = {"https://cp.velto.test"};
        // The check address points at the local web server, so it names a port known only after
        // web.start().
        values.checkUrl = web.url(QStringLiteral("/generate_204")).toStdString();
        values.plainCheckUrl = values.checkUrl;
        setDeploymentForTesting(values);
        mixedPort = SsServerFixture::freeLoopbackPort();
    }

    // Also runs after a test that stopped the engine itself or failed before starting it. The
    // engine is stopped while its directory settings are still in force.
    void TearDown() override
    {
        QCoro::waitFor(engine.stopCore());
        EngineService::setHostDirectoryForTesting({});
        EngineService::setTempDirectoryForTesting({});
    }

    // Builds the document for one "HK" pool holding the given nodes. It replaces tagIndex, so tags
    // found after an earlier build must be looked up again.
    QString buildConfig(const NodeList &nodes)
    {
        const NodePool pool{{"HK", nodes}};
        BuiltCoreConfig built =
            CoreConfigBuilder::build(false, {}, QStringLiteral("auto"), mixedPort, pool, QStringLiteral("global"));
        tagIndex = std::move(built.session.outboundTagIndex);
        return QString::fromStdString(built.document);
    }

    // The tag the last build gave the node with this server port.
    QString tagOfPort(quint16 port) const
    {
        // The builder decides the final tag, so a node is found by its port and not by the label
        // the test gave it. An entry without a port counts as 0, and no match gives an empty
        // string.
        for (const auto &[tag, entry] : tagIndex.items()) {
            if (entry["node"].value("server_port", 0) == port)
                return QString::fromStdString(tag);
        }
        return {};
    }

    HttpRequest throughTunnel(const QString &path) const
    {
        HttpRequest request;
        // "localhost": a name, so no private-address rule sends it direct.
        request.url = QUrl(QStringLiteral("http://localhost:%1%2").arg(web.port()).arg(path));
        // Sends the request to the engine's mixed inbound as an HTTP proxy. The engine, not this
        // process, then resolves and routes the name.
        request.proxy = HttpProxy{QStringLiteral("127.0.0.1"), quint16(mixedPort)};
        request.timeout = 8s;
        return request;
    }

    // Members are destroyed in reverse order, so the engine service goes before the temporary
    // directory it works in.
    velto::testing::TempPreferences preferences;
    QTemporaryDir tmp;
    // The test's own engine service.
    EngineService engine;
    SsServerFixture ss;
    LocalHttpServer web;
    quint16 mixedPort = 0;
    // The outbound tag index of the last buildConfig().
    Json tagIndex = Json::object();
};

} // namespace

TEST_F(EngineServiceEngineTest, ServesTrafficThroughAShadowsocksNodeAndStopsCleanly)
{
    const QString config = buildConfig({shadowsocksNode(QStringLiteral("HK ss"), ss.port(), ss.password(), ss.cipher())});
    const QString nodeTag = tagOfPort(ss.port());
    ASSERT_FALSE(nodeTag.isEmpty());

    ASSERT_EQ(QCoro::waitFor(startFailure(&engine, config, mixedPort)), QString());
    EngineService &service = engine;
    // Kept so that the process itself can be checked after stopCore().
    const qint64 pid = service.enginePid();
    ASSERT_TRUE(processAlive(pid));

    // The controller checks its secret.
    EXPECT_EQ(controller(engine, QStringLiteral("/version")).status, 200);
    EXPECT_EQ(controller(engine, QStringLiteral("/version"), false).status, 401);

    // A plain GET through the mixed inbound reaches the local web server
    // through the shadowsocks server.
    const HttpResponse hello = QCoro::waitFor(sendOrZero(throughTunnel(QStringLiteral("/hello"))));
    EXPECT_EQ(hello.status, 200);
    EXPECT_EQ(hello.body, QByteArray("hello through the tunnel"));
    // Exactly one hit ties the answer to a single request that really arrived at the web server.
    EXPECT_EQ(web.hits(QStringLiteral("/hello")), 1);

    // A group delay test through the node.
    const Json proxies = jsonOf(controller(engine, QStringLiteral("/proxies")));
    ASSERT_TRUE(proxies.contains("proxies")) << proxies.dump();
    QUrlQuery query;
    // The nested address is encoded beforehand so that its own reserved characters cannot be read
    // as part of the outer query.
    query.addQueryItem(QStringLiteral("url"),
                       QString::fromUtf8(QUrl::toPercentEncoding(web.url(QStringLiteral("/generate_204")))));
    query.addQueryItem(QStringLiteral("timeout"), QStringLiteral("3000"));
    const Json delays =
        jsonOf(controller(engine, QStringLiteral("/group/outbound-auto/delay?") + query.toString(QUrl::FullyEncoded)));
    ASSERT_TRUE(delays.is_object()) << delays.dump();
    ASSERT_TRUE(delays.contains(nodeTag.toStdString())) << delays.dump();
    // The group's answer maps node tags to delays in milliseconds, so a value of at least 1 means
    // the node was measured.
    EXPECT_GE(delays[nodeTag.toStdString()].get<int>(), 1);

    // A slow download shows as a connection whose byte counts grow.
    auto slow = sendOrZero(throughTunnel(QStringLiteral("/slow")));
    // The download is already under way here, since a QCoro task starts when it is called. It
    // advances whenever the polling below runs the event loop.
    qint64 uploaded = 0;
    // Looks for the connection that passes through the node and returns its downloaded bytes,
    // storing its upload count and chain on the way. The result is -1 while no such connection is
    // listed, which keeps "not there yet" apart from a connection with 0 bytes.
    auto downloadedSoFar = [&](Json *chains) -> qint64 {
        const Json list = jsonOf(controller(engine, QStringLiteral("/connections"))).value("connections", Json::array());
        for (const Json &connection : list) {
            const Json chain = connection.value("chains", Json::array());
            // Other connections may be open, so those whose chain lacks the node's tag are passed
            // over.
            if (std::find(chain.begin(), chain.end(), Json(nodeTag.toStdString())) == chain.end())
                continue;
            EXPECT_TRUE(connection.value("id", Json()).is_string());
            uploaded = connection.value("upload", qint64(0));
            *chains = chain;
            return connection.value("download", qint64(0));
        }
        return -1;
    };
    Json chains;
    qint64 first = -1;
    // Waits for a first non-zero count as the baseline. The next wait needs a larger one, so a
    // count that appears once and then stands still does not pass.
    ASSERT_TRUE(LocalHttpServer::spinUntil([&] { return (first = downloadedSoFar(&chains)) > 0; }, 4000));
    qint64 later = first;
    EXPECT_TRUE(LocalHttpServer::spinUntil([&] { return (later = downloadedSoFar(&chains)) > first; }, 4000))
        << first << " then " << later;
    EXPECT_GT(uploaded, 0);
    // The chain names the group as well as the node, which shows that the traffic was routed
    // through the group.
    EXPECT_NE(std::find(chains.begin(), chains.end(), Json("outbound-auto")), chains.end()) << chains.dump();
    // Awaited before the engine stops, because stopping would cut the tunnel. The full 98304 bytes
    // show that the watched download was not truncated.
    const HttpResponse slowDone = QCoro::waitFor(std::move(slow));
    EXPECT_EQ(slowDone.status, 200);
    EXPECT_EQ(slowDone.body.size(), 8192 * 12);

    // Stop: the process ends and both ports are free again.
    QCoro::waitFor(service.stopCore());
    EXPECT_FALSE(service.isEngineRunning());
    // Polled because the process and its ports may take a moment to disappear after the stop
    // returns.
    EXPECT_TRUE(LocalHttpServer::spinUntil([&] { return !processAlive(pid); }, 4000));
    EXPECT_TRUE(LocalHttpServer::spinUntil([&] { return portFree(mixedPort) && portFree(testControllerPort()); }, 4000));
}

TEST_F(EngineServiceEngineTest, DelayTestsThroughANodeAtAClosedPortFail)
{
    // Picked as free and then left without a listener, so connecting to this node's server should
    // be refused.
    const quint16 closedPort = SsServerFixture::freeLoopbackPort();
    const QString config =
        buildConfig({shadowsocksNode(QStringLiteral("HK ss"), ss.port(), ss.password(), ss.cipher()),
                     shadowsocksNode(QStringLiteral("HK closed"), closedPort, ss.password(), ss.cipher())});
    const QString goodTag = tagOfPort(ss.port());
    const QString deadTag = tagOfPort(closedPort);
    ASSERT_FALSE(deadTag.isEmpty());
    ASSERT_EQ(QCoro::waitFor(startFailure(&engine, config, mixedPort)), QString());

    const QString checkUrl =
        QString::fromUtf8(QUrl::toPercentEncoding(web.url(QStringLiteral("/generate_204"))));
    // The two-argument arg() fills both markers in one pass. With chained calls, an escape such as
    // %20 in the encoded tag could be taken for another marker.
    const Json single = jsonOf(controller(engine, QStringLiteral("/proxies/%1/delay?timeout=4500&url=%2")
                                              .arg(QString::fromUtf8(QUrl::toPercentEncoding(deadTag)), checkUrl)));
    // A failure may come as an error object without "delay", as a delay of 0 or as no object at
    // all. All three pass; {"delay": 57} would not.
    EXPECT_FALSE(single.is_object() && single.value("delay", 0) > 0) << single.dump();
    // The same request through the working node is the control: it shows that the failure above
    // comes from the closed port and not from the check address or the request.
    const Json alive = jsonOf(controller(engine, QStringLiteral("/proxies/%1/delay?timeout=4500&url=%2")
                                             .arg(QString::fromUtf8(QUrl::toPercentEncoding(goodTag)), checkUrl)));
    EXPECT_GT(alive.value("delay", 0), 0) << alive.dump();

    const Json group = jsonOf(controller(engine, QStringLiteral("/group/outbound-auto/delay?url=%1&timeout=3000").arg(checkUrl)));
    ASSERT_TRUE(group.is_object()) << group.dump();
    EXPECT_GE(group.value(goodTag.toStdString(), 0), 1) << group.dump();
    // A dead node may be absent from the group's answer or listed with 0. The default of 0 lets
    // both count as failed, while the working node must reach at least 1 in the same answer.
    EXPECT_LT(group.value(deadTag.toStdString(), 0), 1) << group.dump();
}
