// Every shape of document the configuration builder writes must run on the
// stand-in engine: all routing and exit modes, every rule kind, every node
// protocol. The builder puts the controller on a port of this test's own,
// never the application's, so that suites run side by side.

#include "app/control_plane/control_plane_api.h"
#include "app/core/json.h"
#include "app/engine/core_config_builder.h"
#include "app/engine/engine_controller_client.h"
#include "support/local_http_server.h"
#include "support/loopback_ports.h"
#include "support/ss_server_fixture.h"
#include "support/test_environment.h"

#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <optional>

namespace {

using velto::CoreConfigBuilder;
using velto::Json;
using velto::NodeList;
using velto::NodePool;
using velto::RoutingRule;
using velto::RoutingRuleList;
using velto::testing::LocalHttpServer;
using velto::testing::SsServerFixture;

// Bounds separately the engine's start, its first answer and its exit, so one case can take
// several times this long before it fails.
constexpr int kWaitMs = 5000;

// Gives one node for each of the five protocols, all aimed at the same loopback port, which the
// caller keeps closed so that no node ever connects. The trojan, shadowsocks and hysteria2 nodes
// carry plain text in uuid, where vless and vmess carry a real UUID.
NodeList nodesFor(const char *country, quint16 closedPort)
{
    const int port = closedPort;
    return {
        Json{{"protocol", "vless"}, {"server", "127.0.0.1"}, {"server_port", port}, {"uuid", "7f1c2b58-3d6e-4c4a-9f0e-2a7c1d9b8e11"},
             {"security", "reality"}, {"reality_pubkey", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8"},
             {"reality_short_id", "0123abcd"}, {"flow", "xtls-rprx-vision"}, {"country_code", country}},
        Json{{"protocol", "vmess"}, {"server", "127.0.0.1"}, {"server_port", port}, {"uuid", "0b7c1d3e-1111-4a4a-9f0e-2a7c1d9b8e12"},
             {"security", "tls"}, {"transport_type", "ws"}, {"ws_path", "/ws?ed=2048"}, {"country_code", country}},
        Json{{"protocol", "trojan"}, {"server", "127.0.0.1"}, {"server_port", port}, {"uuid", "secret-1"},
             {"country_code", country}},
        Json{{"protocol", "shadowsocks"}, {"server", "127.0.0.1"}, {"server_port", port}, {"uuid", "pw"},
             {"cipher", "chacha20-ietf-poly1305"}, {"country_code", country}},
        Json{{"protocol", "hysteria2"}, {"server", "127.0.0.1"}, {"server_port", port}, {"uuid", "pw"},
             {"obfs", "salamander"}, {"obfs_password", "o"}, {"country_code", country}},
    };
}

// Covers the forms a rule value can take: a network with a prefix, an address with blanks around
// it, an IPv6 address without a prefix, a domain, a process name and a package name in mixed case.
// The two application rules leave ruleType at its default, and the first of them also leaves
// targetRegion unset.
RoutingRuleList everyRuleKind()
{
    RoutingRule ip;
    ip.ruleType = QStringLiteral("ip");
    ip.ipCidrs = {QStringLiteral("10.1.0.0/16"), QStringLiteral(" 192.0.2.7 "), QStringLiteral("2001:db8::1")};
    ip.targetRegion = QStringLiteral("direct");
    RoutingRule domain;
    domain.ruleType = QStringLiteral("domain");
    domain.domains = {QStringLiteral("example.test")};
    domain.targetRegion = QStringLiteral("DE");
    RoutingRule app;
    app.processName = QStringLiteral("Telegram");
    app.domains = {QStringLiteral("telegram.org")};
    RoutingRule windowsApp;
    windowsApp.packageName = QStringLiteral("Game.EXE");
    windowsApp.targetRegion = QStringLiteral("JP");
    return {ip, domain, app, windowsApp};
}

// Holds what status() and the test share: the test stores the session of each new document in
// m_session, and status() reads the port and the credentials from it. A request made before that
// assignment would go to the previous engine's port.
class VtEngineBuilderDocumentTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { velto::testing::ensureApp(); }

    // Keeps a proxy configured on the machine from taking the requests meant for the loopback
    // controller.
    void SetUp() override { m_nam.setProxy(QNetworkProxy::NoProxy); }

    // Sends a GET to the controller and waits for it while events are processed. The result is the
    // HTTP status, or 0 when no response came, since a missing attribute converts to 0. The body
    // stays in m_body until the next call replaces it.
    int status(const QString &path)
    {
        QNetworkRequest request(QUrl(QStringLiteral("http://127.0.0.1:%1").arg(m_session.controllerPort) + path));
        for (const auto &header : velto::EngineControllerClient(m_session).authHeaders())
            request.setRawHeader(header.first, header.second);
        request.setTransferTimeout(1000);
        QNetworkReply *reply = m_nam.get(request);
        // Waits longer than the 1000 ms transfer timeout, so a silent controller makes the reply
        // finish with an error before this wait gives up.
        LocalHttpServer::spinUntil([reply] { return reply->isFinished(); }, 2000);
        m_body = reply->readAll();
        const int code = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        reply->deleteLater();
        return code;
    }

    velto::testing::TempPreferences m_preferences;
    QTemporaryDir m_dir;
    QNetworkAccessManager m_nam;
    QByteArray m_body;
    // The session of the document the engine runs now.
    velto::EngineSession m_session;
};

TEST_F(VtEngineBuilderDocumentTest, EngineRunsEveryDocumentShapeTheBuilderWrites)
{
    struct Case {
        const char *routingMode;
        const char *exitMode;
        bool withFallback;
        bool preferFallback;
        bool emptyPool;
    };
    // The rows with an empty pool differ in what is left: the free_only one still has its fallback
    // nodes, while the last one has no node at all.
    const std::vector<Case> cases{
        {"smart", "auto", false, false, false},     {"global", "auto", false, false, false},
        {"direct", "auto", false, false, false},    {"smart", "free_only", true, false, false},
        {"global", "free_only", true, true, false}, {"smart", "free_only", true, false, true},
        {"global", "auto", false, false, true},
    };
    for (const Case &c : cases) {
        // For example, the sixth row becomes "smart/free_only/empty/fallback". preferFallback is
        // not part of the name.
        const std::string name = std::string(c.routingMode) + "/" + c.exitMode + (c.emptyPool ? "/empty" : "") +
                                 (c.withFallback ? "/fallback" : "");
        // Dead nodes: a port bound and never listening, held for the case.
        const velto::testing::RefusingPort closedPort;
        ASSERT_TRUE(closedPort.ok()) << name;
        const quint16 closed = closedPort.port();
        NodePool pool;
        if (!c.emptyPool)
            pool = {{"DE", nodesFor("DE", closed)}, {"JP", nodesFor("JP", closed)}, {"AUTO", nodesFor("", closed)}};
        const NodeList fallback = c.withFallback ? nodesFor("US", quint16(closed + 0)) : NodeList{};
        std::string text;
        QProcess engine;
        QString log;
        std::optional<velto::testing::OwnControllerPort> controllerPort;
        // The mixed and controller ports are handed to the engine free; a test
        // beside this one may take one first, and the engine then gets fresh ones.
        const auto started = velto::testing::startWithFreshPorts([&] {
            // The holder lives outside the lambda, so the port object of the last attempt lasts
            // until the case ends. It has to be made before build() runs, which writes the
            // controller's port into the document.
            controllerPort.reset();
            controllerPort.emplace();
            const quint16 mixedPort = velto::testing::portForAChild();
            velto::BuiltCoreConfig built =
                CoreConfigBuilder::build(false, everyRuleKind(), QString::fromLatin1(c.exitMode), mixedPort, pool,
                                         QString::fromLatin1(c.routingMode), fallback, c.preferFallback);
            text = std::move(built.document);
            // Must come before the polling below, because status() takes the port and the headers
            // from m_session.
            m_session = std::move(built.session);
            const QString path = m_dir.path() + QStringLiteral("/vt_session.dat");
            QFile file(path);
            if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
                return velto::testing::ChildStart::Failed;
            file.write(QByteArray::fromStdString(text));
            // Closing flushes the text to disk; the engine could otherwise read a file that is
            // still incomplete.
            file.close();
            engine.start(QStringLiteral(VELTO_BUILD_DIR "/bin/data/bin/vt_engine"),
                         {QStringLiteral("run"), QStringLiteral("-c"), path});
            if (!engine.waitForStarted(kWaitMs))
                return velto::testing::ChildStart::Failed;
            // Also ends when the engine exits, so a refused document does not cost the full wait.
            // That is why the process state is checked once more afterwards.
            const bool up = LocalHttpServer::spinUntil(
                [&] { return engine.state() != QProcess::Running || status(QStringLiteral("/version")) == 200; },
                kWaitMs);
            if (up && engine.state() == QProcess::Running)
                return velto::testing::ChildStart::Up;
            engine.waitForFinished(kWaitMs);
            log = QString::fromUtf8(engine.readAllStandardError());
            // The colon after the number keeps port 4001 from matching a message about 40012. Only
            // these two messages lead to another attempt; a document refused for another reason
            // counts as a failure.
            const bool taken = log.contains(QStringLiteral("cannot listen on 127.0.0.1:%1:").arg(mixedPort))
                || log.contains(QStringLiteral("cannot listen on 127.0.0.1:%1:").arg(m_session.controllerPort));
            return taken ? velto::testing::ChildStart::PortTaken
                : velto::testing::ChildStart::Failed;
        });
        // Does not leave the test, so an engine that is still running is stopped further down.
        EXPECT_EQ(started, velto::testing::ChildStart::Up) << name << ": " << log.toStdString();

        if (engine.state() == QProcess::Running) {
            EXPECT_EQ(status(QStringLiteral("/proxies")), 200) << name;
            const Json proxies = Json::parse(m_body.toStdString(), nullptr, false).value("proxies", Json::object());
            // text holds the document of the last attempt, the one this engine was started with.
            // Each outbound in it must be listed by the controller under its own tag.
            const Json document = Json::parse(text);
            for (const Json &outbound : document["outbounds"])
                EXPECT_TRUE(proxies.contains(outbound["tag"].get<std::string>()))
                    << name << " " << outbound["tag"].get<std::string>();
            // The automatic group is expected only when some node exists. The row
            // "global/auto/empty" has neither pool nor fallback and skips this check.
            if (!c.emptyPool || c.withFallback) {
                ASSERT_TRUE(proxies.contains("outbound-auto")) << name;
                EXPECT_TRUE(proxies["outbound-auto"]["now"].is_string()) << name;
            }
        }
        // The engine has to end on a polite request and report 0, so a crash or a hang while
        // stopping fails the case too. It must be gone before the next case rewrites the same
        // document file.
        engine.terminate();
        EXPECT_TRUE(engine.waitForFinished(kWaitMs)) << name;
        EXPECT_EQ(engine.exitCode(), 0) << name;
    }
}

} // namespace
