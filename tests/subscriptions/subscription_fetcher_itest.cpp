/*
 * Tests the whole subscription fetch: checking the URL and headers, looking for the local proxy,
 * trying one user agent after another, and parsing the nodes. Most tests script a loopback server,
 * call the fixture's fetch() and compare the nodes or error text, then count requests to see how
 * many attempts were made. The fixture holds the limits and the mixed port, which fetch() reads
 * when called, so a test must change them first. By default the mixed port has no listener and
 * fetches go direct; RecordingProxy stands in for it where the proxy path matters.
 */
#include "app/engine/core_config_builder.h"
#include "app/engine/engine_service.h"
#include "app/platform/log.h"
#include "app/platform/velto_error.h"
#include "app/subscriptions/subscription_fetcher.h"
#include "support/dev_service_fixture.h"
#include "support/local_http_server.h"
#include "support/switch_http_server.h"
#include "support/test_environment.h"

#include <QElapsedTimer>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUrl>
#include <gtest/gtest.h>

using namespace velto;
using namespace std::chrono_literals;
using velto::testing::SwitchHttpServer;

namespace {

// The names after # become the node tags, which the alias filter tests match against. Two links
// also let tests tell a full parse from a partial one.
const QByteArray kTwoLinks = "trojan://pass1@127.0.0.1:8443#HK-01\ntrojan://pass2@127.0.0.1:8444#JP-02\n";
// Listed in the order the fetcher tries them. Their number is why a fetch that fails throughout is
// expected to make three requests.
const QStringList kBuiltInAgents{QStringLiteral("VeltoClient/1.1 (sing-box)"), QStringLiteral("v2rayN/6.0"),
                                 QStringLiteral("clash.meta")};

// Carries a thrown error out of the coroutine as a plain value, so that tests can compare nodes
// and message side by side.
struct FetchOutcome {
    NodeList nodes;
    QString error;   // empty on success
};

// Parameters are taken by value because the coroutine can suspend, and references to a caller's
// temporaries might not outlive that. Only VeltoError becomes an outcome; another exception type
// passes through to the test.
QCoro::Task<FetchOutcome> capture(QString url, QString alias, bool insecure, QString headers, QString agent,
                                  int mixedPort, SubscriptionFetchLimits limits)
{
    FetchOutcome outcome;
    try {
        outcome.nodes = co_await fetchSubscription(url, alias, insecure, headers, agent, mixedPort, limits);
    } catch (const VeltoError &e) {
        outcome.error = e.message();
    }
    co_return outcome;
}

// One entry per request in order of arrival, repeats included, so the list shows the order of the
// attempts.
QStringList agentsSeen(const SwitchHttpServer &server)
{
    QStringList agents;
    for (const auto &request : server.requests())
        agents << QString::fromUtf8(request.header("User-Agent"));
    return agents;
}

// A forward proxy on loopback that records what it was asked for: absolute
// URLs (plain HTTP) and CONNECT targets, both relayed to the real server.
class RecordingProxy : public QObject {
public:
    bool start()
    {
        // One signal may stand for several waiting connections, so the loop takes them until none
        // is left.
        connect(&m_server, &QTcpServer::pendingConnectionAvailable, this, [this] {
            while (QTcpSocket *client = m_server.nextPendingConnection())
                serve(client);
        });
        // Port 0 lets the system choose a free port, so port() is meaningful only after this
        // succeeds.
        return m_server.listen(QHostAddress::LocalHost, 0);
    }
    quint16 port() const { return m_server.serverPort(); }
    const QList<QByteArray> &requestLines() const { return m_lines; }

private:
    // Reads the client's first request head, opens one upstream connection for it, and from then
    // on copies bytes both ways. The upstream socket's state tells the phases apart: unconnected
    // means the head is still being collected, connected with an empty buffer means plain
    // relaying.
    void serve(QTcpSocket *client)
    {
        // A pending socket belongs to the QTcpServer at first. Here it moves to the proxy, and it
        // deletes itself once disconnected.
        client->setParent(this);
        // Shared so that the bytes of a head arriving in pieces survive between calls of the
        // readyRead handler.
        auto buffer = std::make_shared<QByteArray>();
        // As a child of the client socket, the upstream one is destroyed with it. The guarded
        // pointers cover signals that arrive while either side is going away.
        auto upstream = QPointer<QTcpSocket>(new QTcpSocket(client));
        QPointer<QTcpSocket> guardedClient(client);
        connect(client, &QTcpSocket::disconnected, client, &QObject::deleteLater);
        connect(upstream, &QTcpSocket::readyRead, client, [upstream, guardedClient] {
            if (guardedClient)
                guardedClient->write(upstream->readAll());
        });
        // The end of the upstream reply is passed on by closing the client side.
        // disconnectFromHost() still sends what is waiting to be written.
        connect(upstream, &QTcpSocket::disconnected, client, [guardedClient] {
            if (guardedClient)
                guardedClient->disconnectFromHost();
        });
        connect(client, &QTcpSocket::readyRead, client, [this, client, buffer, upstream] {
            // The buffer is emptied when the head has been handled, so from the moment upstream
            // connects, later client bytes go through untouched, TLS records included.
            if (upstream->state() == QAbstractSocket::ConnectedState && buffer->isEmpty()) {
                upstream->write(client->readAll());
                return;
            }
            *buffer += client->readAll();
            const qsizetype end = buffer->indexOf("\r\n\r\n");
            // Returns while the blank line that ends the head is still to come, and also once a
            // connection has been started, so that upstream is not dialled twice.
            if (end < 0 || upstream->state() != QAbstractSocket::UnconnectedState)
                return;
            const QByteArray line = buffer->left(buffer->indexOf("\r\n"));
            // Recorded before upstream is contacted, so a request counts even if the real server
            // cannot be reached.
            m_lines.append(line);
            const QList<QByteArray> parts = line.split(' ');
            if (parts.value(0) == "CONNECT") {
                const QList<QByteArray> hostPort = parts.value(1).split(':');
                // The CONNECT head is meant for the proxy and is not forwarded. Clearing it also
                // opens the relay path above.
                buffer->clear();
                // The 200 goes out only once upstream is connected, since the client may start its
                // handshake as soon as it reads it.
                connect(upstream, &QTcpSocket::connected, client,
                        [client] { client->write("HTTP/1.1 200 Connection established\r\n\r\n"); });
                upstream->connectToHost(QString::fromUtf8(hostPort.value(0)), quint16(hostPort.value(1).toUInt()));
                return;
            }
            const QUrl target(QString::fromUtf8(parts.value(1)));
            QByteArray forwarded = parts.value(0) + ' ' + target.path(QUrl::FullyEncoded).toUtf8();
            if (target.hasQuery())
                forwarded += '?' + target.query(QUrl::FullyEncoded).toUtf8();
            // mid(line.size()) starts at the line break after the request line, so the headers and
            // whatever followed them are kept as received.
            forwarded += ' ' + parts.value(2) + buffer->mid(line.size());
            buffer->clear();
            // The rewritten request is held in the lambda until upstream connects; the buffer it
            // came from is already empty.
            connect(upstream, &QTcpSocket::connected, client, [upstream, forwarded] { upstream->write(forwarded); });
            upstream->connectToHost(target.host(), quint16(target.port(80)));
        });
    }

    QTcpServer m_server;
    QList<QByteArray> m_lines;
};

// Gives each test its own server, limits and mixed port, so requests counted in one test cannot
// come from another.
class SubscriptionFetcherTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        velto::testing::ensureApp();
        ASSERT_TRUE(server.start());
        // Nothing listens on the mixed port unless a test says so.
        pointMixedPortAt(velto::testing::DevServiceFixture::unusedPort());
    }
    void TearDown() override
    {
        // The log test installs a sink that refers to a list on its stack, so no sink may stay in
        // place after a test ends.
        setLogSinkForTesting({});
    }

    // maxBodyBytes is left alone, so the size limit test below does not run against a shortened
    // cap.
    static SubscriptionDownloadLimits shortLimits()
    {
        SubscriptionDownloadLimits download;
        download.connect = 2s;
        download.head = 300ms;
        download.chunk = 300ms;
        return download;
    }

    // The mixed port of the engine service's session the fetches are handed.
    void pointMixedPortAt(quint16 port) { mixedPort = port; }

    // Runs capture() to completion with the fixture's current limits and mixedPort. Plain HTTP is
    // allowed by default because the scripted servers speak it.
    FetchOutcome fetch(const QString &url, const QString &alias = {}, bool insecure = true,
                       const QString &headers = {}, const QString &agent = {}) const
    {
        return velto::testing::runTask(capture(url, alias, insecure, headers, agent, mixedPort, limits));
    }

    // Fetches talk to loopback servers; nothing waits long.
    SubscriptionFetchLimits limits{shortLimits(), 250ms};

    // The reply is copied into the handler, so a temporary may be passed. It answers whatever
    // target or attempt comes in.
    void serveAlways(const SwitchHttpServer::Reply &reply)
    {
        server.setHandler([reply](const SwitchHttpServer::Request &, int) { return reply; });
    }

    velto::testing::TempPreferences preferences;
    SwitchHttpServer server;
    int mixedPort = 0;
};

TEST_F(SubscriptionFetcherTest, RefusesBadInputBeforeAnyConnection)
{
    serveAlways(SwitchHttpServer::status(200, kTwoLinks));
    const QString url = server.url(QStringLiteral("/sub"));
    struct Case {
        const char *name;
        QString url;
        bool insecure;
        QString headers;
        QString error;
    };
    const QString invalid = QString::fromUtf8(kSubscriptionInvalidUrlText);
    // Each row breaks one rule and keeps the rest valid: the ftp row names the running server's
    // port and allows insecure HTTP, so only the scheme can be the reason for refusal.
    const Case cases[] = {
        {"ftp scheme", QStringLiteral("ftp://127.0.0.1:%1/sub").arg(server.port()), true, {}, invalid},
        {"not a URI", QStringLiteral("not a url at all"), true, {}, invalid},
        {"no host", QStringLiteral("http://"), true, {}, invalid},
        {"empty", QStringLiteral("   "), true, {}, invalid},
        {"plain http not allowed", url, false, {}, QString::fromUtf8(kSubscriptionInsecureHttpText)},
        {"malformed headers", url, true, QStringLiteral("{\"X-A\": "), QString::fromUtf8(kInvalidHeadersText)},
    };
    for (const auto &c : cases) {
        const FetchOutcome outcome = fetch(c.url, {}, c.insecure, c.headers);
        EXPECT_EQ(outcome.error, c.error) << c.name;
        EXPECT_TRUE(outcome.nodes.empty()) << c.name;
    }
    // Counts connections and not requests, so even opening a socket before the checks are done
    // would fail here.
    EXPECT_EQ(server.connections(), 0);
    // Pins the wording itself; the table above compares with the constant and would not notice a
    // changed text.
    EXPECT_EQ(QString::fromUtf8(kSubscriptionInsecureHttpText),
              QStringLiteral("Insecure HTTP URL blocked (enable \"Allow insecure HTTP\" or use HTTPS)"));
}

TEST_F(SubscriptionFetcherTest, ParsesCustomHeaders)
{
    struct Case {
        const char *text;
        CustomHeaders expected;
    };
    // Blank text and valid JSON that is not an object give no headers. Names are trimmed and
    // dropped if nothing is left, and values that are not strings become their JSON text. "X-A"
    // and "X-A " are one name after trimming, so the later value, "second", wins.
    const Case cases[] = {
        {"", {}},
        {"   ", {}},
        {"[1, 2]", {}},
        {"\"text\"", {}},
        {R"({" X-A ": 1, "": "dropped", "  ": "dropped"})", {{"X-A", "1"}}},
        {R"({"X-B": true, "X-C": null, "X-D": "v"})", {{"X-B", "true"}, {"X-C", "null"}, {"X-D", "v"}}},
        {R"({"X-A": "first", "X-E": "e", "X-A ": "second"})", {{"X-A", "second"}, {"X-E", "e"}}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(parseCustomHeaders(QString::fromUtf8(c.text)), c.expected) << c.text;
    // Text that is no JSON must throw and must not count as "no headers", or a typing error would
    // silently drop what the user entered.
    for (const char *bad : {"{", "{'a': 1}", "nope"}) {
        try {
            parseCustomHeaders(QString::fromUtf8(bad));
            ADD_FAILURE() << bad << " was accepted";
        } catch (const VeltoError &e) {
            EXPECT_EQ(e.message(), QString::fromUtf8(kInvalidHeadersText)) << bad;
        }
    }
}

TEST_F(SubscriptionFetcherTest, TriesTheGroupAgentFirstWithoutRemovingDuplicates)
{
    // A refusal for every agent makes the fetch go through its whole list, which is what
    // agentsSeen() needs to show.
    serveAlways(SwitchHttpServer::status(403, "no"));
    const FetchOutcome outcome = fetch(server.url(QStringLiteral("/sub")), {}, true, {}, QStringLiteral(" v2rayN/6.0 "));
    EXPECT_EQ(outcome.error, QStringLiteral("Subscription returned HTTP 403"));
    // The group's agent is trimmed and put in front, and its built-in twin stays in place, so
    // v2rayN/6.0 is tried first and again third.
    const QStringList expected{QStringLiteral("v2rayN/6.0"), kBuiltInAgents[0], kBuiltInAgents[1], kBuiltInAgents[2]};
    EXPECT_EQ(agentsSeen(server), expected);
    EXPECT_EQ(subscriptionUserAgents(QStringLiteral("v2rayN/6.0")), expected);
    EXPECT_EQ(subscriptionUserAgents(QStringLiteral("  ")), kBuiltInAgents);
}

TEST_F(SubscriptionFetcherTest, SendsCustomHeadersWithTheAttemptAgentWinning)
{
    serveAlways(SwitchHttpServer::status(200, kTwoLinks));
    // In a raw string the \r\n is still a JSON escape. It turns into a real line break when the
    // headers are parsed, which is how one value could become two header lines.
    const QString headers = QStringLiteral(R"({"accept": "text/plain", "X-Token": "abc", "user-agent": "Custom/1",)"
                                           R"( "Bad Name": "x", "X-Split": "a\r\nX-Injected: 1"})");
    const FetchOutcome outcome = fetch(server.url(QStringLiteral("/sub")), {}, true, headers, QStringLiteral("Mine/2"));
    ASSERT_TRUE(outcome.error.isEmpty()) << outcome.error.toStdString();
    ASSERT_EQ(server.requests().size(), 1);
    const auto &request = server.requests().at(0);
    EXPECT_EQ(request.method, QByteArray("GET"));
    EXPECT_EQ(request.target, QByteArray("/sub"));
    EXPECT_EQ(request.header("Accept"), QByteArray("text/plain"));
    // The custom header is spelled "accept". A count of 1 shows that it replaces the default
    // Accept and is not sent next to it.
    EXPECT_EQ(request.headerCount("Accept"), 1);
    EXPECT_EQ(request.header("X-Token"), QByteArray("abc"));
    // The group's agent wins over a custom user-agent header, since the attempts differ by that
    // header and a fixed one would make them alike.
    EXPECT_EQ(request.header("User-Agent"), QByteArray("Mine/2"));
    EXPECT_EQ(request.headerCount("User-Agent"), 1);
    // Headers that would split the request are left out, not sent.
    EXPECT_EQ(request.headerCount("X-Split"), 0);
    EXPECT_EQ(request.headerCount("X-Injected"), 0);
    EXPECT_EQ(request.headerCount("Bad Name"), 0);
}

TEST_F(SubscriptionFetcherTest, DefaultAcceptIsAnything)
{
    serveAlways(SwitchHttpServer::status(200, kTwoLinks));
    ASSERT_TRUE(fetch(server.url(QStringLiteral("/sub"))).error.isEmpty());
    ASSERT_EQ(server.requests().size(), 1);
    EXPECT_EQ(server.requests().at(0).header("Accept"), QByteArray("*/*"));
    EXPECT_EQ(server.requests().at(0).header("User-Agent"), QByteArray("VeltoClient/1.1 (sing-box)"));
}

TEST_F(SubscriptionFetcherTest, FinalMessageFollowsTheLastStatus)
{
    SwitchHttpServer::Reply stall;
    stall.stall = true;
    SwitchHttpServer::Reply bodyStall = SwitchHttpServer::status(200, "trojan://p@127.0.0.1:1#A\n");
    bodyStall.declaredLength = 4096;
    bodyStall.stallAfterBody = true;
    struct Case {
        const char *name;
        std::function<SwitchHttpServer::Reply(int)> reply;
        QString error;
    };
    const QString failed = QString::fromUtf8(kSubscriptionFetchFailedText);
    // An HTTP error status is remembered for the final message. Attempts that time out leave it
    // standing, so 403 then time-outs reports 403; a later 200 clears it, so 403 then an empty 200
    // gives the general text; a later error sets it again, as in 200, 200, 503.
    const Case cases[] = {
        {"403 on every agent", [](int) { return SwitchHttpServer::status(403); },
         QStringLiteral("Subscription returned HTTP 403")},
        {"403 then time-outs", [stall](int i) { return i == 0 ? SwitchHttpServer::status(403) : stall; },
         QStringLiteral("Subscription returned HTTP 403")},
        {"403 then an empty 200", [](int i) { return SwitchHttpServer::status(i == 0 ? 403 : 200, "  \n "); }, failed},
        {"200 without nodes, then 503", [](int i) { return SwitchHttpServer::status(i < 2 ? 200 : 503, "hello"); },
         QStringLiteral("Subscription returned HTTP 503")},
        {"time-outs only", [stall](int) { return stall; }, failed},
        {"bodies that stall", [bodyStall](int) { return bodyStall; }, failed},
    };
    for (const auto &c : cases) {
        SwitchHttpServer fresh;
        ASSERT_TRUE(fresh.start());
        // The index passed to the handler picks the reply for an attempt. A new server per case
        // starts that count again at 0.
        fresh.setHandler([&c](const SwitchHttpServer::Request &, int index) { return c.reply(index); });
        QElapsedTimer clock;
        clock.start();
        const FetchOutcome outcome = fetch(fresh.url(QStringLiteral("/sub")));
        EXPECT_EQ(outcome.error, c.error) << c.name;
        // One attempt per built-in user agent.
        EXPECT_EQ(fresh.requests().size(), 3) << c.name;
        // Each stalled attempt ends at its (shortened) limit, not later.
        EXPECT_LT(clock.elapsed(), 3 * (300 + 250) + 1500) << c.name;
    }
}

TEST_F(SubscriptionFetcherTest, RefusesBodiesBeyondTheSizeLimit)
{
    // 5,242,880 is 5 * 1024 * 1024. The figure is asserted because the bodies below are built
    // around it.
    const qint64 cap = kSubscriptionMaxBodyBytes;
    ASSERT_EQ(cap, 5'242'880);
    SwitchHttpServer::Reply declared = SwitchHttpServer::status(200, kTwoLinks);
    declared.declaredLength = 6 * 1024 * 1024;
    declared.stallAfterBody = true;
    // The bodies begin with two valid links and are padded with spaces, so size is the only ground
    // for refusing them.
    QByteArray big = kTwoLinks;
    big += QByteArray(6 * 1024 * 1024, ' ');
    QByteArray exact = kTwoLinks;
    // The links take 72 bytes, so 5,242,808 spaces bring the body to exactly the cap. One more
    // space then tests that the limit itself is still accepted.
    exact += QByteArray(cap - exact.size(), ' ');
    QByteArray oneOver = exact + ' ';
    struct Case {
        const char *name;
        SwitchHttpServer::Reply reply;
        bool accepted;
    };
    const Case cases[] = {
        {"6 MiB body", SwitchHttpServer::status(200, big), false},
        {"6 MiB declared", declared, false},
        {"one byte over", SwitchHttpServer::status(200, oneOver), false},
        {"exactly the limit", SwitchHttpServer::status(200, exact), true},
    };
    for (const auto &c : cases) {
        SwitchHttpServer fresh;
        ASSERT_TRUE(fresh.start());
        fresh.setHandler([&c](const SwitchHttpServer::Request &, int) { return c.reply; });
        const FetchOutcome outcome = fetch(fresh.url(QStringLiteral("/sub")));
        if (c.accepted) {
            EXPECT_TRUE(outcome.error.isEmpty()) << c.name << ": " << outcome.error.toStdString();
            EXPECT_EQ(outcome.nodes.size(), 2u) << c.name;
            EXPECT_EQ(fresh.requests().size(), 1) << c.name;
        } else {
            EXPECT_EQ(outcome.error, QString::fromUtf8(kSubscriptionFetchFailedText)) << c.name;
            // An oversized body counts as a failed attempt and not as the end of the fetch, so the
            // other two agents are tried as well.
            EXPECT_EQ(fresh.requests().size(), 3) << c.name;
        }
    }
}

TEST_F(SubscriptionFetcherTest, FollowsAtMostFiveRedirects)
{
    // /r/N redirects to /r/N-1; /r/0 serves the links.
    server.setHandler([](const SwitchHttpServer::Request &request, int) {
        const int n = QByteArray(request.target).replace("/r/", "").toInt();
        if (n == 0)
            return SwitchHttpServer::status(200, kTwoLinks);
        // Odd steps answer 302 and even ones 301, so a chain longer than one hop exercises both
        // codes.
        return SwitchHttpServer::redirect("/r/" + QByteArray::number(n - 1), n % 2 ? 302 : 301);
    });
    const FetchOutcome five = fetch(server.url(QStringLiteral("/r/5")));
    EXPECT_TRUE(five.error.isEmpty()) << five.error.toStdString();
    EXPECT_EQ(five.nodes.size(), 2u);
    // The first request and five redirects: /r/5 down to /r/0.
    EXPECT_EQ(server.requests().size(), 6);

    // The server keeps the requests of the first fetch, so the second is measured from this point.
    const qsizetype before = server.requests().size();
    const FetchOutcome six = fetch(server.url(QStringLiteral("/r/6")));
    EXPECT_EQ(six.error, QString::fromUtf8(kSubscriptionFetchFailedText));
    // Every attempt stops after five redirects: six requests each, /r/0 never.
    EXPECT_EQ(server.requests().size() - before, 3 * 6);
    for (qsizetype i = before; i < server.requests().size(); ++i)
        EXPECT_NE(server.requests().at(i).target, QByteArray("/r/0"));
}

TEST_F(SubscriptionFetcherTest, RedirectsObeyTheSchemeRulesAndKeepCredentialsHome)
{
    // A second server has another port and so another origin, though the host is the same. That is
    // enough for credentials to be withheld.
    SwitchHttpServer other;
    ASSERT_TRUE(other.start());
    other.setHandler([](const SwitchHttpServer::Request &, int) { return SwitchHttpServer::status(200, kTwoLinks); });
    const QByteArray elsewhere = other.url(QStringLiteral("/final")).toUtf8();
    server.setHandler([elsewhere](const SwitchHttpServer::Request &request, int) {
        if (request.target == "/ftp")
            return SwitchHttpServer::redirect("ftp://127.0.0.1/x");
        return SwitchHttpServer::redirect(elsewhere);
    });

    EXPECT_EQ(fetch(server.url(QStringLiteral("/ftp"))).error, QString::fromUtf8(kSubscriptionFetchFailedText));
    // The ftp redirect must end the attempt without a request to some other place.
    EXPECT_EQ(other.requests().size(), 0);

    const FetchOutcome moved = fetch(server.url(QStringLiteral("/away")), {}, true,
                                     QStringLiteral(R"({"Authorization": "Bearer s3cret", "X-Keep": "1"})"));
    ASSERT_TRUE(moved.error.isEmpty()) << moved.error.toStdString();
    ASSERT_EQ(other.requests().size(), 1);
    // back() is the request for /away, the latest one this server saw. It shows that the header
    // was sent to the first host and dropped only on the hop.
    EXPECT_EQ(server.requests().back().header("Authorization"), QByteArray("Bearer s3cret"));
    EXPECT_EQ(other.requests().at(0).headerCount("Authorization"), 0);
    // Only the credential is removed; ordinary custom headers follow the redirect.
    EXPECT_EQ(other.requests().at(0).header("X-Keep"), QByteArray("1"));
}

TEST_F(SubscriptionFetcherTest, GoesThroughTheLocalMixedProxyWhenItListens)
{
    serveAlways(SwitchHttpServer::status(200, kTwoLinks));
    RecordingProxy proxy;
    ASSERT_TRUE(proxy.start());
    pointMixedPortAt(proxy.port());

    const FetchOutcome through = fetch(server.url(QStringLiteral("/sub")));
    ASSERT_TRUE(through.error.isEmpty()) << through.error.toStdString();
    EXPECT_EQ(through.nodes.size(), 2u);
    // One line for one fetch: looking for the proxy must not send a request of its own, and the
    // fetch must not be repeated directly.
    ASSERT_EQ(proxy.requestLines().size(), 1);
    // Plain HTTP goes through a proxy with the absolute URL in its request line, so finding the
    // URL there shows the proxy was really used as one.
    EXPECT_TRUE(proxy.requestLines().at(0).contains(server.url(QStringLiteral("/sub")).toUtf8()))
        << proxy.requestLines().at(0).toStdString();
    EXPECT_EQ(server.requests().size(), 1);

    // Nothing on the port: the same request goes direct.
    pointMixedPortAt(velto::testing::DevServiceFixture::unusedPort());
    const FetchOutcome direct = fetch(server.url(QStringLiteral("/sub")));
    ASSERT_TRUE(direct.error.isEmpty()) << direct.error.toStdString();
    // The proxy is still running, but the fetch no longer points at it, so its count stays at 1
    // while the server's rises to 2.
    EXPECT_EQ(proxy.requestLines().size(), 1);
    EXPECT_EQ(server.requests().size(), 2);
}

TEST_F(SubscriptionFetcherTest, ARefusedMixedPortSendsTheFetchDirectAtOnce)
{
    // With the engine stopped every fetch of an update looked for its proxy
    // until the limit ran out; a refused connect must end that look.
    serveAlways(SwitchHttpServer::status(200, kTwoLinks));
    constexpr auto proxyLookLimit = 5s;
    // Far longer than a refused loopback connection needs, so waiting the limit out would fail the
    // elapsed check below.
    limits.localProxyTest = proxyLookLimit;
    QElapsedTimer clock;
    clock.start();
    const FetchOutcome direct = fetch(server.url(QStringLiteral("/sub")));
    ASSERT_TRUE(direct.error.isEmpty()) << direct.error.toStdString();
    EXPECT_EQ(direct.nodes.size(), 2u);
    // The refusal ended the look for the proxy: its limit never ran out.
    EXPECT_LT(clock.elapsed(), std::chrono::milliseconds(proxyLookLimit).count());
}

TEST_F(SubscriptionFetcherTest, AliasFilterRemovingEverythingEndsTheFetch)
{
    serveAlways(SwitchHttpServer::status(200, kTwoLinks));
    // The filter matches neither HK-01 nor JP-02. The outcome is a success with no nodes, and
    // since the body did parse, the other agents are not asked.
    const FetchOutcome none = fetch(server.url(QStringLiteral("/sub")), QStringLiteral("^US"));
    EXPECT_TRUE(none.error.isEmpty()) << none.error.toStdString();
    EXPECT_TRUE(none.nodes.empty());
    EXPECT_EQ(server.requests().size(), 1);

    // The lower-case pattern finds JP-02, so the filter ignores case.
    const FetchOutcome some = fetch(server.url(QStringLiteral("/sub")), QStringLiteral("jp"));
    ASSERT_EQ(some.nodes.size(), 1u);
    EXPECT_EQ(some.nodes.at(0)["tag"], "JP-02");
}

TEST_F(SubscriptionFetcherTest, FallsBackToTheNextAgentWhenABodyHasNoNodes)
{
    server.setHandler([](const SwitchHttpServer::Request &request, int) {
        // Only one client gets the real document.
        if (request.header("User-Agent") == "clash.meta")
            return SwitchHttpServer::status(200, QByteArray(kTwoLinks).toBase64());
        return SwitchHttpServer::status(200, "<html>please use a client</html>");
    });
    const FetchOutcome outcome = fetch(server.url(QStringLiteral("/sub")));
    EXPECT_TRUE(outcome.error.isEmpty()) << outcome.error.toStdString();
    EXPECT_EQ(outcome.nodes.size(), 2u);
    EXPECT_EQ(server.requests().size(), 3);
}

TEST_F(SubscriptionFetcherTest, VerifiesCertificatesOfSubscriptionHosts)
{
    velto::testing::LocalHttpServer tls;
    ASSERT_TRUE(tls.startTls());
    tls.setResponse(QStringLiteral("/sub"), 200, kTwoLinks);
    const FetchOutcome outcome = fetch(tls.url(QStringLiteral("/sub")), {}, false);
    EXPECT_EQ(outcome.error, QString::fromUtf8(kSubscriptionFetchFailedText));
    // The handshake fails on the server's certificate, so the request is not sent. An error alone
    // would not show that the path and headers stayed private.
    EXPECT_EQ(tls.hits(QStringLiteral("/sub")), 0);
}

TEST_F(SubscriptionFetcherTest, LogsFailuresWithoutUrls)
{
    QStringList lines;
    setLogSinkForTesting([&lines](const QString &, const QString &message) { lines << message; });
    // A refused connection on a URL carrying a token.
    const quint16 closed = velto::testing::DevServiceFixture::unusedPort();
    const QString url = QStringLiteral("http://127.0.0.1:%1/sub?token=very-secret").arg(closed);
    EXPECT_EQ(fetch(url).error, QString::fromUtf8(kSubscriptionFetchFailedText));
    setLogSinkForTesting({});
    // Without a logged line the loop below would pass with nothing checked.
    EXPECT_FALSE(lines.isEmpty());
    for (const QString &line : lines) {
        EXPECT_FALSE(line.contains(QStringLiteral("very-secret"))) << line.toStdString();
        EXPECT_FALSE(line.contains(QStringLiteral("http://"))) << line.toStdString();
    }

    struct Case {
        const char *text;
        const char *expected;
    };
    const Case cases[] = {
        {"Error transferring https://h.example/sub?t=1 - server replied", "Error transferring [REDACTED_URL] - server replied"},
        {"(http://a/b) and [https://c/d]", "([REDACTED_URL]) and [[REDACTED_URL]]"},
        {"no url here", "no url here"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(redactUrls(QString::fromUtf8(c.text)), QString::fromUtf8(c.expected)) << c.text;
}

} // namespace

// Calls the URL check directly and needs neither server nor fixture. An empty refusal means that
// the URL was accepted.
TEST(SubscriptionUrlCheck, AcceptsWhatATolerantParserAcceptsAndRefusesOtherSchemesAndEmptyHosts)
{
    struct Case {
        const char *url;
        bool insecureAllowed;
        const char *refusal; // nullptr: accepted
    };
    const char *invalid = kSubscriptionInvalidUrlText;
    const char *insecure = kSubscriptionInsecureHttpText;
    // Rows expecting the invalid text allow insecure HTTP, so that flag cannot be the reason for
    // their refusal. Surrounding blanks and an upper-case scheme are accepted, while a space
    // inside the host name is not.
    const Case cases[] = {
        // Converter URLs and other forms a browser takes as they come.
        {"https://conv.example/sub?target=clash&url=a&include=HK|JP", false, nullptr},
        {"https://conv.example/sub?rename={a}", false, nullptr},
        {"https://conv.example/sub?x=a^b", false, nullptr},
        {"https://conv.example/sub?name=two words", false, nullptr},
        {"https://conv.example/sub?x=%zz&y=100%", false, nullptr},
        {"  https://h.example/s  ", false, nullptr},
        {"HTTPS://H.EXAMPLE/s", false, nullptr},
        {"https://[::1]:8443/s", false, nullptr},
        {"http://127.0.0.1:8080/s?include=HK|JP", true, nullptr},
        // Refused with the invalid-URL text.
        {"ftp://h.example/s", true, invalid},
        {"file:///etc/passwd", true, invalid},
        {"javascript:alert(1)", true, invalid},
        {"vless://uuid@h.example:443", true, invalid},
        {"https://", true, invalid},
        {"https:///only/a/path", true, invalid},
        {"h.example/s", true, invalid},
        {"not a url at all", true, invalid},
        {"", true, invalid},
        {"https://exa mple.com/s", true, invalid},
        // Plain HTTP only where the group allows it.
        {"http://h.example/s", false, insecure},
    };
    for (const Case &c : cases) {
        QString refusal;
        try {
            checkedSubscriptionUrl(QString::fromUtf8(c.url), c.insecureAllowed);
        } catch (const VeltoError &e) {
            refusal = e.message();
        }
        // Comparing texts and not just whether something was thrown keeps the two reasons for
        // refusal apart.
        EXPECT_EQ(refusal, c.refusal ? QString::fromUtf8(c.refusal) : QString()) << c.url;
    }
}

TEST_F(SubscriptionFetcherTest, AConverterUrlWithAPipeIsFetched)
{
    serveAlways(SwitchHttpServer::status(200, kTwoLinks));
    const FetchOutcome outcome = fetch(server.url(QStringLiteral("/sub?include=HK|JP&x={a}")));
    EXPECT_TRUE(outcome.error.isEmpty()) << outcome.error.toStdString();
    EXPECT_EQ(outcome.nodes.size(), 2u);
    ASSERT_FALSE(server.requests().isEmpty());
    // Checks the target only up to the pipe, which leaves open whether the pipe is sent raw or
    // percent-encoded.
    EXPECT_TRUE(server.requests().front().target.startsWith("/sub?include=HK"));
}

TEST_F(SubscriptionFetcherTest, AServerDrippingAByteASecondEndsEachAttemptAtItsDeadline)
{
    velto::testing::LocalHttpServer drip;
    ASSERT_TRUE(drip.start());
    // Every byte comes well within the body's idle limit, so only the
    // attempt's total deadline can end it.
    drip.setTrickle(QStringLiteral("/sub"), 1, 600, 1000);
    limits.download.connect = 2s;
    limits.download.head = 5s;
    limits.download.chunk = 5s;
    constexpr auto deadline = 600ms;
    // The deadline applies to one attempt and starts afresh for the next, which is why the total
    // below is three times as long.
    limits.deadline = deadline;

    QElapsedTimer timer;
    timer.start();
    const FetchOutcome outcome = fetch(drip.url(QStringLiteral("/sub")));
    const qint64 elapsed = timer.elapsed();
    EXPECT_EQ(outcome.error, QString::fromUtf8(kSubscriptionFetchFailedText));
    // One attempt per built-in agent, each cut at the deadline.
    EXPECT_EQ(drip.hits(QStringLiteral("/sub")), 3);
    // Three attempts of 600 ms take 1800 ms; the 100 ms taken off leaves room for timers that fire
    // slightly early.
    EXPECT_GE(elapsed, 3 * deadline.count() - 100);
    // Cut by the deadline, never by the longer chunk limit.
    EXPECT_LT(elapsed, std::chrono::milliseconds(limits.download.chunk).count());
    drip.stop();
}
