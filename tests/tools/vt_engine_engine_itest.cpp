// The stand-in engine run as a real process: shadowsocks servers, a local
// HTTP target, the mixed inbound and the controller API on 127.0.0.1 at the port the test process chose.

#include "app/engine/core_config_builder.h"
#include "app/core/json.h"
#include "support/local_http_server.h"
#include "support/loopback_ports.h"
#include "support/ss_server_fixture.h"
#include "support/test_environment.h"

#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QProcess>
#include <QRandomGenerator>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QUrl>
#include <gtest/gtest.h>
#include <memory>
#include <vector>

namespace {

using velto::Json;
using velto::testing::LocalHttpServer;
using velto::testing::SsServerFixture;

// The controller port this test process chose (the application keeps the
// engine's fixed one), so that suites run side by side.
const velto::testing::OwnControllerPort g_ownControllerPort;

// The value is read from the builder on each call, and both the engine's document and the request
// URLs take it from here, so the two sides cannot disagree. The cast also gives it the type of
// m_mixedPort, which lets both ports stand in one braced list.
quint16 testControllerPort()
{
    return quint16(velto::CoreConfigBuilder::controllerPort());
}
// The limit in milliseconds for one polling wait and for a stalled transfer. The time-outs passed
// to the engine's delay tests mostly stay below it, so the engine answers before the client gives
// up.
constexpr int kWaitMs = 5000;

// A status of 0 means that no HTTP answer came at all. Qt also reports an error for answers such
// as 401 or 503, so tests for refusals compare the status and not the error text.
struct HttpResult {
    int status = 0;
    QByteArray body;
    QString error;
};

QString engineProgram()
{
    return QStringLiteral(VELTO_BUILD_DIR "/bin/data/bin/vt_engine");
}

// Each byte becomes two digits with its leading zero kept, so 16 bytes give 32 characters.
QString randomHex(int bytes)
{
    QByteArray raw;
    for (int i = 0; i < bytes; ++i)
        raw.append(char(QRandomGenerator::system()->bounded(256)));
    return QString::fromLatin1(raw.toHex());
}

// Makes Qt's asynchronous request look synchronous: it spins the event loop until the reply
// finishes, then copies status, body and error out, so that no caller has to own the reply.
HttpResult send(QNetworkAccessManager &nam, const QByteArray &verb, const QUrl &url,
                const QList<QPair<QByteArray, QByteArray>> &headers, const QByteArray &body = {})
{
    QNetworkRequest request(url);
    for (const auto &header : headers)
        request.setRawHeader(header.first, header.second);
    // A request without a body goes out without a content type, as the GET calls here do.
    if (!body.isEmpty())
        request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArray("application/json"));
    request.setTransferTimeout(kWaitMs);
    QNetworkReply *reply = nam.sendCustomRequest(request, verb, body);
    // The wait is one second longer than the transfer time-out, 6000 against 5000 ms. A stalled
    // request is therefore ended by Qt first and read as a finished reply with an error.
    LocalHttpServer::spinUntil([reply] { return reply->isFinished(); }, kWaitMs + 1000);
    HttpResult result;
    // The attribute is an invalid variant when no response line arrived, and toInt() turns that
    // into 0.
    result.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    result.body = reply->readAll();
    if (reply->error() != QNetworkReply::NoError)
        result.error = reply->errorString();
    reply->deleteLater();
    return result;
}

// The engine process with its document in a temporary folder.
class EngineRun {
public:
    // A test that fails half way still leaves no engine behind. After a test that ended the
    // process itself the state is NotRunning and nothing is killed.
    ~EngineRun()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished(2000);
        }
    }

    // Starts the engine and waits until its controller answers.
    bool start(const Json &document, const QString &secret, QString *error)
    {
        const QString path = m_dir.path() + QStringLiteral("/vt_session.dat");
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly))
            return false;
        file.write(QByteArray::fromStdString(document.dump(2)));
        // Closing flushes the document to disk before the child process opens it.
        file.close();
        // With both channels merged, readAll() below also returns what the engine wrote to stderr.
        // SetUp searches that text to tell a taken port from other failures.
        m_process.setProcessChannelMode(QProcess::MergedChannels);
        m_process.start(engineProgram(), {QStringLiteral("run"), QStringLiteral("-c"), path});
        if (!m_process.waitForStarted(kWaitMs)) {
            *error = m_process.errorString();
            return false;
        }
        // A manager of its own without a proxy, so a proxy set on the machine cannot come between
        // the test and 127.0.0.1.
        QNetworkAccessManager nam;
        nam.setProxy(QNetworkProxy::NoProxy);
        // The wait also ends when the process has exited, so a failed start is reported at once
        // and not after the full five seconds. A refused connection gives status 0 and simply
        // leads to another try.
        const bool up = LocalHttpServer::spinUntil(
            [&] {
                if (m_process.state() != QProcess::Running)
                    return true;
                return send(nam, "GET", controllerUrl(QStringLiteral("/version")),
                            {{"Authorization", "Bearer " + secret.toUtf8()}})
                           .status == 200;
            },
            kWaitMs);
        // A true result alone is not enough, because the predicate is also true for a dead
        // process. The state is checked again to tell the two apart.
        if (!up || m_process.state() != QProcess::Running) {
            *error = QStringLiteral("engine did not come up: ") + QString::fromUtf8(m_process.readAll());
            return false;
        }
        return true;
    }

    QProcess &process() { return m_process; }

    // The path is inserted last, so percent sequences in it, such as %3A, are not taken for place
    // markers of arg(). An invalid URL becomes an empty one in strict mode instead of being
    // corrected silently.
    static QUrl controllerUrl(const QString &pathAndQuery)
    {
        return QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(testControllerPort()).arg(pathAndQuery),
                    QUrl::StrictMode);
    }

private:
    // Declared before the process and so destroyed after it: the folder with the document goes
    // only once the engine is gone.
    QTemporaryDir m_dir;
    QProcess m_process;
};

// GoogleTest builds a new fixture object for each test, so each one gets its own engine, servers,
// secret and mixed port. A test may switch a selector or stop the engine without touching the
// next.
class VtEngineTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { velto::testing::ensureApp(); }

    // The order matters: the target, the servers, the secret and the closed port must exist before
    // document() reads them. A failed ASSERT here ends the set-up, and GoogleTest then skips the
    // test body.
    void SetUp() override
    {
        m_nam.setProxy(QNetworkProxy::NoProxy);
        ASSERT_TRUE(m_http.start());
        m_http.setResponse(QStringLiteral("/hello"), 200, "hello through the tunnel\n");
        for (const QString &cipher : SsServerFixture::aeadCiphers()) {
            m_servers.push_back(std::make_unique<SsServerFixture>(cipher));
            QString error;
            ASSERT_TRUE(m_servers.back()->start(&error)) << error.toStdString();
        }
        // Made once, outside the retry below, so each start attempt uses the same secret as the
        // later api() calls.
        m_secret = randomHex(16);
        // A dead node's port: bound, never listening, and held for the test.
        ASSERT_TRUE(m_closed.ok());
        m_closedPort = m_closed.port();
        // The mixed port is handed to the engine free; a test beside this one
        // may take it first, and the engine then gets a fresh one.
        QString error;
        const auto started = velto::testing::startWithFreshPorts([&] {
            // Set before document() is called in the next line, so each attempt writes the new
            // port into its document.
            m_mixedPort = velto::testing::portForAChild();
            if (m_engine.start(document(), m_secret, &error))
                return velto::testing::ChildStart::Up;
            return error.contains(QStringLiteral("cannot listen on 127.0.0.1:%1:").arg(m_mixedPort))
                ? velto::testing::ChildStart::PortTaken
                : velto::testing::ChildStart::Failed;
        });
        ASSERT_EQ(started, velto::testing::ChildStart::Up) << error.toStdString();
        // The start-up URL test moves the group off its dead first member.
        ASSERT_TRUE(LocalHttpServer::spinUntil([this] { return liveNodes().contains(groupNow("outbound-de")); },
                                               kWaitMs))
            << "now: " << groupNow("outbound-de").toStdString();
    }

    // The document and the expectations both build tags here, for example "ss-aes-256-gcm" from
    // "aes-256-gcm".
    static QString nodeTag(const QString &cipher) { return QStringLiteral("ss-") + cipher; }

    QStringList liveNodes() const
    {
        QStringList tags;
        for (const QString &cipher : SsServerFixture::aeadCiphers())
            tags << nodeTag(cipher);
        return tags;
    }

    // Builds the engine's whole configuration from the fixture's present state. It has to be
    // called again after a port change, because the result is a copy of the values and not a view
    // of them.
    Json document() const
    {
        Json outbounds = Json::array();
        // The list starts with the two dead members, and the loop appends one tag for each server.
        // With three ciphers the group has five members, the count the listing test expects.
        Json members = Json::array({"ss-closed-port", "ss-wrong-password"});
        for (const auto &server : m_servers) {
            outbounds.push_back({{"type", "shadowsocks"},
                                 {"tag", nodeTag(server->cipher()).toStdString()},
                                 {"server", "127.0.0.1"},
                                 {"server_port", server->port()},
                                 {"method", server->cipher().toStdString()},
                                 {"password", server->password().toStdString()}});
            members.push_back(nodeTag(server->cipher()).toStdString());
        }
        // This node points at a live server with the right cipher, so the TCP connection succeeds
        // and only the decryption fails. A delay test that merely connected would wrongly call it
        // alive.
        outbounds.push_back({{"type", "shadowsocks"},
                             {"tag", "ss-wrong-password"},
                             {"server", "127.0.0.1"},
                             {"server_port", m_servers.front()->port()},
                             {"method", m_servers.front()->cipher().toStdString()},
                             {"password", ("not-" + m_servers.front()->password()).toStdString()}});
        // The port refuses connections, so the password is never put to use.
        outbounds.push_back({{"type", "shadowsocks"},
                             {"tag", "ss-closed-port"},
                             {"server", "127.0.0.1"},
                             {"server_port", m_closedPort},
                             {"method", "aes-256-gcm"},
                             {"password", "unused"}});
        // The engine lists this node but cannot dial it, which makes it a recognisable end point:
        // its error text shows that a request came this far down the rules.
        outbounds.push_back({{"type", "vless"},
                             {"tag", "vless-node"},
                             {"server", "127.0.0.1"},
                             {"server_port", m_closedPort},
                             {"uuid", "7f1c2b58-3d6e-4c4a-9f0e-2a7c1d9b8e11"}});
        // The dead members come first, so only a URL test can pick a live one.
        outbounds.push_back({{"type", "urltest"},
                             {"tag", "outbound-de"},
                             {"outbounds", members},
                             {"url", m_http.url(QStringLiteral("/generate_204")).toStdString()},
                             {"interval", "3m"},
                             {"idle_timeout", "30m"},
                             {"interrupt_exist_connections", false},
                             {"tolerance", 100}});
        // The selector holds another group. Traffic therefore passes from outbound-auto to
        // outbound-de to a node, and the connection test expects that chain in reverse.
        outbounds.push_back({{"type", "selector"},
                             {"tag", "outbound-auto"},
                             {"outbounds", {"outbound-de", "direct"}},
                             {"default", "outbound-de"}});
        outbounds.push_back({{"type", "direct"}, {"tag", "direct"}});
        outbounds.push_back({{"type", "block"}, {"tag", "block"}});
        outbounds.push_back({{"type", "dns"}, {"tag", "dns-out"}});

        // The first matching rule wins, so the order is part of the test. The catch-all for
        // ".test" has to stay last, or it would take the names meant for the rules above it.
        Json rules = Json::array();
        rules.push_back({{"protocol", "dns"}, {"outbound", "dns-out"}});
        rules.push_back({{"network", "udp"}, {"port", 443}, {"outbound", "block"}});
        rules.push_back({{"domain_suffix", {"blocked.test"}}, {"outbound", "block"}});
        rules.push_back({{"ip_cidr", {"127.0.0.2/32"}}, {"outbound", "block"}});
        rules.push_back({{"domain_keyword", {"forbidden"}}, {"outbound", "block"}});
        rules.push_back({{"domain", {"exact.test"}}, {"outbound", "block"}});
        // After C++ unescaping the pattern is ^re[0-9]+\.test$, so re42.test matches and
        // re42x.test does not.
        rules.push_back({{"domain_regex", {"^re[0-9]+\\.test$"}}, {"outbound", "block"}});
        rules.push_back({{"port", 9999}, {"outbound", "block"}});
        // Rules with a condition the engine cannot evaluate are skipped whole.
        rules.push_back({{"process_name", {"Telegram"}}, {"domain", {"skipped.test"}}, {"outbound", "block"}});
        // The route section below declares no rule sets, so this name refers to nothing. The rule
        // must not match, or the ".test" names after it would go to direct.
        rules.push_back({{"rule_set", {"geosite-cn"}}, {"outbound", "direct"}});
        // Other .test names end at an outbound that cannot dial, so nothing
        // is ever looked up outside this machine.
        rules.push_back({{"domain_suffix", {".test"}}, {"outbound", "vless-node"}});

        Json doc;
        doc["log"] = {{"level", "debug"}, {"timestamp", true}};
        doc["experimental"] = {{"clash_api",
                                {{"external_controller", "127.0.0.1:" + std::to_string(testControllerPort())},
                                 {"secret", m_secret.toStdString()}}}};
        // A bare brace list leaves the JSON library to choose between object and array, and
        // Json::array settles it for a list with one entry.
        doc["dns"] = {{"servers", Json::array({{{"tag", "dns-direct"}, {"address", "127.0.0.1"}, {"detour", "direct"}}})},
                      {"final", "dns-direct"}};
        // One port serves both HTTP and SOCKS clients, which is why viaProxy() changes only the
        // proxy type and not the port.
        doc["inbounds"] = Json::array({{{"type", "mixed"},
                                        {"tag", "mixed-in"},
                                        {"listen", "127.0.0.1"},
                                        {"listen_port", m_mixedPort},
                                        {"sniff", true}}});
        doc["outbounds"] = outbounds;
        doc["route"] = {{"rule_set", Json::array()},
                        {"rules", rules},
                        {"final", "outbound-auto"},
                        {"auto_detect_interface", true}};
        return doc;
    }

    HttpResult api(const QByteArray &verb, const QString &pathAndQuery, const QByteArray &body = {})
    {
        return send(m_nam, verb, EngineRun::controllerUrl(pathAndQuery),
                    {{"Authorization", "Bearer " + m_secret.toUtf8()}}, body);
    }

    // A wrong status is recorded without stopping the test. Text that is not JSON gives a
    // discarded value instead of an exception, so callers check the type where it matters.
    Json apiJson(const QString &pathAndQuery)
    {
        const HttpResult r = api("GET", pathAndQuery);
        EXPECT_EQ(r.status, 200) << pathAndQuery.toStdString() << " " << r.body.toStdString();
        return Json::parse(r.body.toStdString(), nullptr, false);
    }

    // Used inside polling loops, so it does not go through apiJson(): an answer that is late or
    // incomplete should mean "not yet" and not a recorded failure. An entry without "now" also
    // gives an empty string.
    QString groupNow(const char *group)
    {
        const HttpResult r = api("GET", QStringLiteral("/proxies"));
        const Json body = Json::parse(r.body.toStdString(), nullptr, false);
        if (!body.is_object() || !body.contains("proxies") || !body["proxies"].contains(group))
            return {};
        return QString::fromStdString(body["proxies"][group].value("now", std::string()));
    }

    // A new manager for each call means a new connection to the inbound. A connection kept from an
    // earlier call could still follow the route chosen before a selector switch.
    HttpResult viaProxy(QNetworkProxy::ProxyType type, const QString &url)
    {
        QNetworkAccessManager nam;
        nam.setProxy(QNetworkProxy(type, QStringLiteral("127.0.0.1"), m_mixedPort));
        return send(nam, "GET", QUrl(url), {});
    }

    QString encodedCheckUrl() const
    {
        return QString::fromLatin1(QUrl::toPercentEncoding(m_http.url(QStringLiteral("/generate_204"))));
    }

    // Members are destroyed in reverse order, so the engine is stopped before the target and the
    // servers it talks to disappear. Keep m_engine below them.
    std::vector<std::unique_ptr<SsServerFixture>> m_servers;
    LocalHttpServer m_http;
    QNetworkAccessManager m_nam;
    EngineRun m_engine;
    QString m_secret;
    quint16 m_mixedPort = 0;
    velto::testing::RefusingPort m_closed;
    quint16 m_closedPort = 0;
};

TEST_F(VtEngineTest, ProxiesListGroupsWithMembersAndSelection)
{
    const Json proxies = apiJson(QStringLiteral("/proxies"))["proxies"];
    ASSERT_TRUE(proxies.is_object());
    EXPECT_EQ(proxies["outbound-de"]["type"], "URLTest");
    EXPECT_EQ(proxies["outbound-de"]["all"].size(), 5u);
    EXPECT_EQ(proxies["outbound-auto"]["type"], "Selector");
    // The selector names the group it points at, not the node that group has picked.
    EXPECT_EQ(proxies["outbound-auto"]["now"], "outbound-de");
    EXPECT_EQ(proxies["outbound-auto"]["all"], Json::array({"outbound-de", "direct"}));
    // A protocol the engine cannot speak is still listed.
    EXPECT_EQ(proxies["vless-node"]["type"], "VLESS");
    EXPECT_EQ(proxies["ss-closed-port"]["type"], "Shadowsocks");
    EXPECT_FALSE(proxies["ss-closed-port"].contains("now"));
}

TEST_F(VtEngineTest, HttpAndSocksClientsReachTheTargetThroughShadowsocks)
{
    struct Case {
        const char *name;
        QNetworkProxy::ProxyType type;
    };
    for (const Case &c : {Case{"http proxy", QNetworkProxy::HttpProxy}, Case{"socks5", QNetworkProxy::Socks5Proxy}}) {
        const HttpResult r = viaProxy(c.type, m_http.url(QStringLiteral("/hello")));
        EXPECT_EQ(r.status, 200) << c.name << " " << r.error.toStdString();
        EXPECT_EQ(r.body, "hello through the tunnel\n") << c.name;
    }
    // One hit for each client. The engine's own URL tests ask for /generate_204 and do not disturb
    // this count.
    EXPECT_EQ(m_http.hits(QStringLiteral("/hello")), 2);
    // Both arrive in origin form, without the proxy's own headers.
    int forwarded = 0;
    // The target also records the heads of the URL tests, so the loop skips those. Qt sends an
    // HTTP proxy the full URL in the request line, which the engine has to shorten to "/hello".
    for (const QByteArray &head : m_http.requestHeads()) {
        if (!head.contains("/hello"))
            continue;
        ++forwarded;
        EXPECT_TRUE(head.startsWith("GET /hello HTTP/1.1\r\n")) << head.toStdString();
        EXPECT_FALSE(head.toLower().contains("proxy-connection")) << head.toStdString();
    }
    EXPECT_EQ(forwarded, 2);
}

TEST_F(VtEngineTest, ControllerAnswersOnlyWithTheSecret)
{
    struct Case {
        const char *name;
        QList<QPair<QByteArray, QByteArray>> headers;
        int status;
    };
    const QByteArray good = "Bearer " + m_secret.toUtf8();
    // The last two cases catch loose comparisons: one that ignores the scheme would accept the
    // bare secret, and one that compares only the beginning would accept the extra "x".
    const std::vector<Case> cases{
        {"right secret", {{"Authorization", good}}, 200},
        {"no header", {}, 401},
        {"wrong secret", {{"Authorization", "Bearer " + randomHex(16).toUtf8()}}, 401},
        {"secret without Bearer", {{"Authorization", m_secret.toUtf8()}}, 401},
        {"secret with a suffix", {{"Authorization", good + "x"}}, 401},
    };
    for (const Case &c : cases) {
        for (const QString &path : {QStringLiteral("/version"), QStringLiteral("/proxies")}) {
            const HttpResult r = send(m_nam, "GET", EngineRun::controllerUrl(path), c.headers);
            EXPECT_EQ(r.status, c.status) << c.name << " " << path.toStdString();
        }
    }
    const Json version = apiJson(QStringLiteral("/version"));
    EXPECT_TRUE(version["version"].is_string());
}

TEST_F(VtEngineTest, GroupDelayTestsEveryMemberAndListsOnlyLiveOnes)
{
    // The engine gets 2000 ms for its members, well within the client's 5000, so dead members
    // cannot make the request itself time out.
    const HttpResult r =
        api("GET", QStringLiteral("/group/outbound-de/delay?url=%1&timeout=2000").arg(encodedCheckUrl()));
    ASSERT_EQ(r.status, 200) << r.body.toStdString();
    const Json delays = Json::parse(r.body.toStdString());
    for (const QString &tag : liveNodes()) {
        ASSERT_TRUE(delays.contains(tag.toStdString())) << tag.toStdString();
        EXPECT_GT(delays[tag.toStdString()].get<int>(), 0) << tag.toStdString();
    }
    EXPECT_FALSE(delays.contains("ss-closed-port"));
    EXPECT_FALSE(delays.contains("ss-wrong-password"));
    EXPECT_TRUE(liveNodes().contains(groupNow("outbound-de")));
}

TEST_F(VtEngineTest, DelayTestsSpeakTlsToAnHttpsCheckUrl)
{
    LocalHttpServer https;
    ASSERT_TRUE(https.startTls());
    const QString checkUrl = https.url(QStringLiteral("/generate_204"));
    const HttpResult group = api("GET", QStringLiteral("/group/outbound-de/delay?url=%1&timeout=2000")
                                            .arg(QString::fromLatin1(QUrl::toPercentEncoding(checkUrl))));
    ASSERT_EQ(group.status, 200) << group.body.toStdString();
    const Json delays = Json::parse(group.body.toStdString());
    for (const QString &tag : liveNodes())
        EXPECT_GT(delays.value(tag.toStdString(), 0), 0) << tag.toStdString();
    // One request for each live node. The closed port and the wrong password never get as far as
    // the target.
    EXPECT_EQ(https.hits(QStringLiteral("/generate_204")), 3);

    struct Case {
        const char *name;
        QString url;
        int status;
    };
    // The statuses separate the kinds of failure: an answer with an unwanted status gives 503, and
    // no answer within the 1000 ms gives 504.
    const std::vector<Case> cases{
        {"direct over TLS", checkUrl, 200},
        {"status other than 200 or 204", https.url(QStringLiteral("/missing")), 503},
        // The plain server waits for a request line that never comes.
        {"TLS to a plain HTTP port", QStringLiteral("https://127.0.0.1:%1/generate_204").arg(m_http.port()), 504},
    };
    for (const Case &c : cases) {
        const HttpResult r = api("GET", QStringLiteral("/proxies/direct/delay?timeout=1000&url=%1").arg(c.url));
        EXPECT_EQ(r.status, c.status) << c.name << " " << r.body.toStdString();
    }
}

TEST_F(VtEngineTest, ProxyDelayReportsEachOutbound)
{
    struct Case {
        QString tag;
        int status;
    };
    std::vector<Case> cases;
    for (const QString &tag : liveNodes())
        cases.push_back({tag, 200});
    cases.push_back({QStringLiteral("outbound-auto"), 200}); // through its current selection
    // From here on the nodes exist but cannot pass the test, which is 503. Only a name the engine
    // does not know is 404.
    cases.push_back({QStringLiteral("ss-closed-port"), 503});
    cases.push_back({QStringLiteral("vless-node"), 503});
    cases.push_back({QStringLiteral("block"), 503});
    cases.push_back({QStringLiteral("no-such-node"), 404});
    // The engine's limit of 4500 ms is below the client's 5000, so even a slow failure arrives as
    // an answer with a status. Both place markers are filled in a single arg() call, so a percent
    // sequence in the tag is not mistaken for one.
    for (const Case &c : cases) {
        // The check URL goes into the query as it is, unencoded.
        const HttpResult r = api("GET", QStringLiteral("/proxies/%1/delay?timeout=4500&url=%2")
                                            .arg(QString::fromLatin1(QUrl::toPercentEncoding(c.tag)),
                                                 m_http.url(QStringLiteral("/generate_204"))));
        EXPECT_EQ(r.status, c.status) << c.tag.toStdString() << " " << r.body.toStdString();
        const Json body = Json::parse(r.body.toStdString(), nullptr, false);
        if (c.status == 200)
            EXPECT_GT(body.value("delay", 0), 0) << c.tag.toStdString();
        else
            EXPECT_TRUE(body.is_object() && body.contains("message")) << c.tag.toStdString();
    }
    // A request without a check URL is refused as malformed before it can count as a failed test.
    EXPECT_EQ(api("GET", QStringLiteral("/proxies/direct/delay?timeout=3000")).status, 400);
}

TEST_F(VtEngineTest, SelectorSwitchMovesTrafficAndRefusesBadRequests)
{
    struct Case {
        const char *name;
        QString path;
        QByteArray body;
        int status;
    };
    const std::vector<Case> refused{
        {"unknown member", QStringLiteral("/proxies/outbound-auto"), R"({"name":"ss-closed-port"})", 400},
        {"not a selector", QStringLiteral("/proxies/outbound-de"), R"({"name":"direct"})", 400},
        {"no such group", QStringLiteral("/proxies/outbound-xx"), R"({"name":"direct"})", 404},
        {"body without name", QStringLiteral("/proxies/outbound-auto"), R"({"now":"direct"})", 400},
        {"body not JSON", QStringLiteral("/proxies/outbound-auto"), "name=direct", 400},
    };
    for (const Case &c : refused)
        EXPECT_EQ(api("PUT", c.path, c.body).status, c.status) << c.name;
    // None of the refused requests may have moved the selection, including the one that named a
    // real node outside the group.
    EXPECT_EQ(groupNow("outbound-auto"), QStringLiteral("outbound-de"));

    EXPECT_EQ(api("PUT", QStringLiteral("/proxies/outbound-auto"), R"({"name":"direct"})").status, 204);
    EXPECT_EQ(groupNow("outbound-auto"), QStringLiteral("direct"));
    const HttpResult r = viaProxy(QNetworkProxy::HttpProxy, m_http.url(QStringLiteral("/hello")));
    EXPECT_EQ(r.body, "hello through the tunnel\n");
}

TEST_F(VtEngineTest, ConnectionsShowGrowingByteCountsAndTheChain)
{
    // The slow answer keeps the connection open long enough for the controller to be asked about
    // it several times.
    m_http.setTrickle(QStringLiteral("/stream"), 4096, 60, 50);
    QTcpSocket client;
    // A plain socket keeps the tunnel under the test's control: it stays open between the polls
    // and is dropped at a chosen moment.
    client.connectToHost(QHostAddress::LocalHost, m_mixedPort);
    ASSERT_TRUE(LocalHttpServer::spinUntil([&] { return client.state() == QAbstractSocket::ConnectedState; }, kWaitMs));
    const QByteArray target = "127.0.0.1:" + QByteArray::number(m_http.port());
    client.write("CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n");
    QByteArray received;
    // Connecting the signal after the write loses nothing, because the event loop does not run
    // between the two lines.
    QObject::connect(&client, &QTcpSocket::readyRead, [&] { received += client.readAll(); });
    ASSERT_TRUE(LocalHttpServer::spinUntil([&] { return received.contains("\r\n\r\n"); }, kWaitMs));
    EXPECT_TRUE(received.startsWith("HTTP/1.1 200")) << received.left(40).toStdString();
    client.write("GET /stream HTTP/1.1\r\nHost: " + target + "\r\n\r\n");

    // Finds the tunnel by its destination port, which the controller gives as a string. A null
    // value means that it is not listed, and the end of the test waits for exactly that.
    auto connection = [&]() -> Json {
        const Json body = apiJson(QStringLiteral("/connections"));
        for (const Json &c : body.value("connections", Json::array()))
            if (c["metadata"].value("destinationPort", std::string()) == std::to_string(m_http.port()))
                return c;
        return Json();
    };
    Json first;
    ASSERT_TRUE(LocalHttpServer::spinUntil(
        [&] {
            first = connection();
            return first.is_object() && first.value("download", 0) > 0;
        },
        kWaitMs));
    EXPECT_TRUE(first["id"].is_string() && !first["id"].get<std::string>().empty());
    EXPECT_GT(first.value("upload", 0), 0);
    const std::string node = groupNow("outbound-de").toStdString();
    // The chain runs from the node that dialled outwards to the group the route rule named.
    EXPECT_EQ(first["chains"], Json::array({node, "outbound-de", "outbound-auto"}));

    Json later;
    ASSERT_TRUE(LocalHttpServer::spinUntil(
        [&] {
            later = connection();
            return later.is_object() && later.value("download", 0) > first.value("download", 0);
        },
        kWaitMs));
    // The same id shows that the larger count belongs to the same connection and not to a second
    // one to the same port.
    EXPECT_EQ(later["id"], first["id"]);

    // Drops the socket at once, without a closing exchange, and the engine must still take the
    // connection off its list.
    client.abort();
    EXPECT_TRUE(LocalHttpServer::spinUntil([&] { return connection().is_null(); }, kWaitMs));
}

TEST_F(VtEngineTest, RouteRulesPickTheOutboundOfTheFirstMatch)
{
    struct Case {
        const char *url;
        bool blocked; // else it reached the vless catch-all
    };
    // The skipped.test case guards the rule that also names a process. If the engine dropped only
    // the condition it cannot evaluate, the domain alone would match and the name would be
    // blocked.
    const std::vector<Case> cases{
        {"http://www.blocked.test/", true},  {"http://blocked.test/", true},     {"http://notblocked.test/", false},
        {"http://a.forbidden-name.test/", true}, {"http://exact.test/", true},  {"http://sub.exact.test/", false},
        {"http://re42.test/", true},          {"http://re42x.test/", false},    {"http://port.test:9999/", true},
        {"http://port.test:9998/", false},    {"http://skipped.test/", false},
    };
    for (const Case &c : cases) {
        const HttpResult r = viaProxy(QNetworkProxy::HttpProxy, QString::fromLatin1(c.url));
        // Both outcomes are a 502, so only the text of the body tells a blocked request from one
        // that reached the vless node.
        EXPECT_EQ(r.status, 502) << c.url;
        if (c.blocked)
            EXPECT_TRUE(r.body.contains("blocked")) << c.url << " " << r.body.toStdString();
        else
            EXPECT_TRUE(r.body.contains("cannot dial protocol \"vless\"")) << c.url << " " << r.body.toStdString();
    }
    const HttpResult cidr = viaProxy(QNetworkProxy::HttpProxy, QStringLiteral("http://127.0.0.2:%1/hello").arg(m_http.port()));
    EXPECT_EQ(cidr.status, 502);
    EXPECT_TRUE(cidr.body.contains("blocked"));
    EXPECT_EQ(m_http.hits(QStringLiteral("/hello")), 0);
}

TEST_F(VtEngineTest, SigtermEndsTheEngineAndFreesItsPorts)
{
    QProcess &engine = m_engine.process();
    engine.terminate();
    ASSERT_TRUE(engine.waitForFinished(kWaitMs));
    // A process that dies from the signal itself counts as a crash in Qt. NormalExit with code 0
    // therefore shows that the engine handled SIGTERM and returned on its own.
    EXPECT_EQ(engine.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(engine.exitCode(), 0);
    // Listening succeeds only if no other socket still listens on the port. On Unix, QTcpServer
    // allows address reuse, so connections that are still winding down do not fail the check.
    for (quint16 port : {m_mixedPort, testControllerPort()}) {
        QTcpServer again;
        EXPECT_TRUE(again.listen(QHostAddress::LocalHost, port)) << port;
    }
}

} // namespace

namespace {

// The answers the client reads, as the real engine gives them.
TEST_F(VtEngineTest, DelayAnswersMatchTheRealEngine)
{
    // A group test where no member answers is a 200 with an empty object.
    const velto::testing::RefusingPort dead;
    ASSERT_TRUE(dead.ok());
    const QString deadUrl = QString::fromLatin1(
        QUrl::toPercentEncoding(QStringLiteral("http://127.0.0.1:%1/generate_204").arg(dead.port())));
    const HttpResult none = api("GET", QStringLiteral("/group/outbound-de/delay?url=%1&timeout=1000").arg(deadUrl));
    EXPECT_EQ(none.status, 200) << none.body.toStdString();
    // The single-node test answers 503 for the same dead URL further down, so the two kinds of
    // delay request must not share their failure handling.
    EXPECT_EQ(Json::parse(none.body.toStdString(), nullptr, false), Json::object());

    // The time-out is required and a 16-bit signed number.
    const QString live = m_http.url(QStringLiteral("/generate_204"));
    struct Case {
        const char *name;
        QString query;
        int status;
    };
    // The limit is 2^15 - 1 = 32767. The value 32768 is the first one beyond it, and 65535 would
    // still fit an unsigned 16-bit number, so it catches a parser of the wrong signedness.
    const std::vector<Case> cases{
        {"no timeout", QStringLiteral("url=%1").arg(live), 400},
        {"timeout above 32767", QStringLiteral("timeout=32768&url=%1").arg(live), 400},
        {"timeout of 65535", QStringLiteral("timeout=65535&url=%1").arg(live), 400},
        {"timeout of 32767", QStringLiteral("timeout=32767&url=%1").arg(live), 200},
    };
    for (const Case &c : cases) {
        const HttpResult r = api("GET", QStringLiteral("/proxies/direct/delay?") + c.query);
        EXPECT_EQ(r.status, c.status) << c.name << " " << r.body.toStdString();
        if (c.status == 400) {
            EXPECT_EQ(Json::parse(r.body.toStdString(), nullptr, false), (Json{{"message", "Body invalid"}})) << c.name;
        }
    }

    // A failed test keeps no history entry (and drops the earlier ones).
    auto history = [this] { return apiJson(QStringLiteral("/proxies/direct"))["history"]; };
    // A success comes first so that there is an entry to lose. Without it, the empty history after
    // the failure would prove nothing.
    ASSERT_EQ(api("GET", QStringLiteral("/proxies/direct/delay?timeout=1000&url=%1").arg(live)).status, 200);
    EXPECT_FALSE(history().empty());
    ASSERT_EQ(api("GET", QStringLiteral("/proxies/direct/delay?timeout=1000&url=%1").arg(deadUrl)).status, 503);
    EXPECT_TRUE(history().empty()) << history().dump();
}

} // namespace
