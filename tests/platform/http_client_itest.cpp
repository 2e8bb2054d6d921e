/*
 * Sends requests through HttpClient to loopback servers and checks the bytes that go out, the
 * reply that comes back and how failures are reported. The dev service covers TLS, host names and
 * certificates, RawServer plays scripted replies piece by piece, and ConnectProxy covers tunnels.
 * RawServer and ConnectProxy share the test's thread, so they make progress while runTask or
 * waitUntil turns the event loop. The client keeps connections and handles for the whole process,
 * which is why idle connections are closed after each test and several tests check that nothing
 * carries over from one request to the next.
 */
#include "app/platform/async_helpers.h"
#include "app/platform/curl_multi_driver.h"
#include "app/platform/http_client.h"
#include "app/platform/velto_error.h"
#include "support/async_test.h"
#include "support/dev_service_fixture.h"
#include "support/test_environment.h"

#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QElapsedTimer>
#include <gtest/gtest.h>
#include <algorithm>
#include <functional>
#include <memory>

using namespace std::chrono_literals;
using velto::HttpClient;
using velto::HttpError;
using velto::HttpRequest;
using velto::HttpResponse;
using velto::VeltoError;
using velto::dev::DevFault;
using velto::dev::DevRequest;
using velto::dev::DevResponse;
using velto::testing::DevServiceFixture;
using velto::testing::runTask;

namespace {

// A loopback HTTP server that keeps the bytes of every request as received
// and answers from a script; a connection stays open for the next request
// unless the answer closes it.
class RawServer : public QObject {
public:
    // What to send for one request. No pieces with close unset means the server stays silent; no
    // pieces with close set means it hangs up without an answer.
    struct Answer {
        // Written with a short pause between pieces.
        QList<QByteArray> pieces;
        bool close = false;
    };
    // connection counts from 0; request counts on that connection from 0.
    using Script = std::function<Answer(int connection, int request, const QByteArray &requestBytes)>;

    // No port is given, so the system picks a free one and port() is valid once the constructor
    // returns. A connection gets its number when it is accepted, even if it never sends a request.
    explicit RawServer(Script script) : m_script(std::move(script))
    {
        connect(&m_server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *socket = m_server.nextPendingConnection())
                serve(socket, m_connections++);
        });
        m_server.listen(QHostAddress::LocalHost);
    }

    quint16 port() const { return m_server.serverPort(); }
    QString url(const QString &path) const { return QStringLiteral("http://127.0.0.1:%1%2").arg(port()).arg(path); }
    int connections() const { return m_connections; }
    // Every complete request, in arrival order.
    const QList<QByteArray> &requests() const { return m_requests; }

    // The head of a request as lines: the request line, then each header.
    static QList<QByteArray> headLines(const QByteArray &request)
    {
        // Splitting at the line feed leaves a carriage return at the end of the lines, so callers
        // trim or cut what they compare.
        return request.left(request.indexOf("\r\n\r\n")).split('\n');
    }
    static QList<QByteArray> headerNames(const QByteArray &request)
    {
        // Names keep the order and repetitions of the wire, in lower case, so comparing the whole
        // list also catches a moved or doubled header.
        QList<QByteArray> names;
        const QList<QByteArray> lines = headLines(request);
        for (qsizetype i = 1; i < lines.size(); ++i)
            names.append(lines[i].left(lines[i].indexOf(':')).toLower());
        return names;
    }

private:
    void serve(QTcpSocket *socket, int connection)
    {
        // The socket comes as a child of m_server; from here it belongs to this object.
        socket->setParent(this);
        // Buffer and counter belong to one connection and have to outlive this call, so the
        // handler below shares their ownership.
        auto buffer = std::make_shared<QByteArray>();
        auto served = std::make_shared<int>(0);
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QTcpSocket::readyRead, this, [this, socket, buffer, served, connection] {
            *buffer += socket->readAll();
            // One read may bring part of a request or several at once, so the loop takes out
            // complete requests until the rest is too short.
            while (true) {
                const qsizetype end = buffer->indexOf("\r\n\r\n");
                if (end < 0)
                    return;
                // Stays 0 for a request without a Content-Length, which then ends with its head.
                qsizetype length = 0;
                // The name with its colon is 15 characters long, so "Content-Length: 2" leaves "
                // 2", which is trimmed and read as 2.
                for (const QByteArray &line : headLines(*buffer))
                    if (line.toLower().startsWith("content-length:"))
                        length = line.mid(15).trimmed().toLongLong();
                // The 4 is the blank line that ends the head. With the head ending at 100 and a
                // length of 2, the request is complete at 106 bytes.
                if (buffer->size() < end + 4 + length)
                    return;
                const QByteArray request = buffer->left(end + 4 + length);
                // Taken out before the script runs; bytes of a following request stay in the
                // buffer for the next turn of the loop.
                buffer->remove(0, end + 4 + length);
                // Recorded before it is answered, so requests that the script drops are counted
                // too.
                m_requests.append(request);
                // The script gets the number from before the increment, so the first request on a
                // connection is 0.
                answer(socket, m_script(connection, (*served)++, request));
            }
        });
    }

    void answer(QTcpSocket *socket, const Answer &a)
    {
        // The client may close the connection before the timers fire, and the socket deletes
        // itself then; the guarded pointer turns null and the write is skipped.
        QPointer<QTcpSocket> guarded(socket);
        // Pieces go out at 0, 30, 60 ms and so on, and a close follows 30 ms after the last one.
        // Three pieces and a close take 90 ms.
        int delay = 0;
        for (const QByteArray &piece : a.pieces) {
            // This object is the timer's context, so pieces still waiting when the server is
            // destroyed are not sent.
            QTimer::singleShot(delay, this, [guarded, piece] {
                if (guarded)
                    guarded->write(piece);
            });
            delay += 30;
        }
        if (a.close) {
            QTimer::singleShot(delay, this, [guarded] {
                if (guarded)
                    guarded->disconnectFromHost();
            });
        }
    }

    QTcpServer m_server;
    Script m_script;
    // Grows over the server's whole life; tests that send several requests compare sizes before
    // and after.
    QList<QByteArray> m_requests;
    int m_connections = 0;
};

// The usual answer: everything in one piece, with the connection left open unless asked otherwise.
RawServer::Answer reply(const QByteArray &bytes, bool close = false)
{
    return RawServer::Answer{{bytes}, close};
}

// An HTTP proxy on loopback that answers CONNECT: either refuses it, or
// opens the tunnel to a fixed loopback port whatever host was named.
class ConnectProxy : public QObject {
public:
    // The upstream port is fixed here because the names in the tests' CONNECT lines need not
    // resolve; the proxy records the name and connects to loopback regardless.
    ConnectProxy(quint16 upstreamPort, bool refuse) : m_upstreamPort(upstreamPort), m_refuse(refuse)
    {
        connect(&m_server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *socket = m_server.nextPendingConnection())
                serve(socket);
        });
        m_server.listen(QHostAddress::LocalHost);
    }
    quint16 port() const { return m_server.serverPort(); }
    const QList<QByteArray> &heads() const { return m_heads; }

private:
    void serve(QTcpSocket *client)
    {
        client->setParent(this);
        auto head = std::make_shared<QByteArray>();
        // Collects the CONNECT head, which may arrive in several reads. Once the tunnel flag is
        // set this handler leaves the bytes alone, because the relay connected further down reads
        // from the same socket.
        connect(client, &QTcpSocket::readyRead, this, [this, client, head] {
            if (client->property("tunnel").toBool())
                return;
            *head += client->readAll();
            if (!head->contains("\r\n\r\n"))
                return;
            m_heads.append(*head);
            // Set before either outcome, so later bytes are not taken for a second CONNECT head.
            client->setProperty("tunnel", true);
            if (m_refuse) {
                client->write("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n");
                client->disconnectFromHost();
                return;
            }
            // A child of the client socket, so it does not outlive the connection it serves.
            auto *upstream = new QTcpSocket(client);
            // Success is reported once the upstream connection stands, so the client begins its
            // TLS handshake with the other end already there.
            connect(upstream, &QTcpSocket::connected, client, [client] {
                client->write("HTTP/1.1 200 Connection established\r\n\r\n");
            });
            // From here bytes pass in both directions unread, and either side closing closes the
            // other. TLS therefore runs between the client and the real server.
            connect(upstream, &QTcpSocket::readyRead, client, [client, upstream] { client->write(upstream->readAll()); });
            connect(client, &QTcpSocket::readyRead, upstream, [client, upstream] { upstream->write(client->readAll()); });
            connect(upstream, &QTcpSocket::disconnected, client, [client] { client->disconnectFromHost(); });
            connect(client, &QTcpSocket::disconnected, upstream, [upstream] { upstream->disconnectFromHost(); });
            upstream->connectToHost(QHostAddress::LocalHost, m_upstreamPort);
        });
    }

    QTcpServer m_server;
    quint16 m_upstreamPort;
    bool m_refuse;
    QList<QByteArray> m_heads;
};

class HttpClientTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Answers any method with the method and body it received, and sends X-Multi twice to show
        // how repeated reply headers are joined.
        fixture.service().route("*", QStringLiteral("/echo"), [](const DevRequest &r) {
            DevResponse response = DevResponse::text(200, r.method + " " + r.body);
            response.headers.push_back({"X-Multi", "a"});
            response.headers.push_back({"X-Multi", "b"});
            return response;
        });
    }

    // The short default limit keeps a test that gets no answer from waiting long.
    HttpRequest request(const QString &url, std::chrono::milliseconds timeout = 2s)
    {
        HttpRequest r;
        r.url = QUrl(url);
        r.timeout = timeout;
        return r;
    }

    // The failure text of a request that must fail.
    QString failureOf(HttpRequest r)
    {
        // If the request succeeds, the test is marked as failed and an empty text comes back, so a
        // caller looking for a phrase fails too.
        try {
            runTask(HttpClient::send(std::move(r)));
        } catch (const VeltoError &e) {
            return e.message();
        }
        ADD_FAILURE() << "request succeeded";
        return {};
    }

    // The failure of a request that must fail, with its kind and what it knew.
    std::optional<HttpError> errorOf(HttpRequest r)
    {
        // Catches HttpError alone, unlike failureOf: an error of another kind leaves this method
        // and fails the test.
        try {
            runTask(HttpClient::send(std::move(r)));
        } catch (const HttpError &e) {
            return e;
        }
        ADD_FAILURE() << "request succeeded";
        return std::nullopt;
    }

    // Runs while the dev service still exists, so that kept connections do not stay behind in the
    // client when its server goes away.
    void TearDown() override { HttpClient::closeIdleConnections(); }

    velto::testing::TempPreferences prefs;
    DevServiceFixture fixture;
};

// Checks one round trip from both ends: the reply as the caller gets it, with lower-case header
// names, and the request as the server saw it.
TEST_F(HttpClientTest, PostsBodyAndReturnsStatusHeadersAndBody)
{
    HttpRequest r = request(fixture.baseUrl(0) + QStringLiteral("/echo"));
    r.method = "POST";
    r.body = QByteArray("{\"a\":1}");
    r.headers.push_back({"Content-Type", "application/json"});
    r.headers.push_back({"X-Test", "one"});
    r.headers.push_back({"x-test", "two"});  // same name: replaces
    const HttpResponse response = runTask(HttpClient::send(r));
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, QByteArray("POST {\"a\":1}"));
    // The two X-Multi lines arrive as one value, joined in their order.
    EXPECT_EQ(response.headers.value(QStringLiteral("x-multi")), QStringLiteral("a, b"));
    EXPECT_TRUE(response.headers.contains(QStringLiteral("content-type")));

    const auto seen = fixture.service().requests(QStringLiteral("/echo"));
    ASSERT_EQ(seen.size(), 1);
    // The later header wins although its name is written in another case.
    EXPECT_EQ(seen[0].header("x-test"), QByteArray("two"));
    EXPECT_EQ(seen[0].header("content-type"), QByteArray("application/json"));
    // HTTP/1.1 is the one protocol offered in the TLS handshake.
    EXPECT_EQ(seen[0].alpn, QList<QByteArray>{QByteArray("http/1.1")});
}

// A reply with an error status is still a complete reply, so send returns it and throws nothing.
TEST_F(HttpClientTest, ErrorStatusesAreResponsesNotFailures)
{
    fixture.service().setFault(fixture.base(0), DevFault::serverError(503));
    fixture.service().setFault(fixture.base(1), DevFault::clientError(404));
    EXPECT_EQ(runTask(HttpClient::send(request(fixture.baseUrl(0) + QStringLiteral("/x")))).status, 503);
    EXPECT_EQ(runTask(HttpClient::send(request(fixture.baseUrl(1) + QStringLiteral("/x")))).status, 404);
}

TEST_F(HttpClientTest, RedirectIsReturnedUnlessFollowingWasAsked)
{
    fixture.service().route("GET", QStringLiteral("/moved"), [](const DevRequest &) {
        DevResponse r = DevResponse::empty(302);
        r.headers.push_back({"Location", "/generate_204"});
        return r;
    });
    // Without the flag the caller gets the 302 itself. With it the relative Location is resolved
    // against the request's URL and leads to the 204.
    EXPECT_EQ(runTask(HttpClient::send(request(fixture.baseUrl(0) + QStringLiteral("/moved")))).status, 302);
    HttpRequest follow = request(fixture.baseUrl(0) + QStringLiteral("/moved"));
    follow.followRedirects = true;
    EXPECT_EQ(runTask(HttpClient::send(follow)).status, 204);

    // From https to plain http only with its flag.
    fixture.service().route("GET", QStringLiteral("/down"), [](const DevRequest &) {
        DevResponse r = DevResponse::empty(302);
        r.headers.push_back({"Location", "http://127.0.0.1:9/x"});
        return r;
    });
    HttpRequest down = request(fixture.baseUrl(0) + QStringLiteral("/down"));
    down.followRedirects = true;
    // The exact text matters, because the second try also has to fail, only for another reason:
    // once the flag is set the client goes on to the plain address.
    EXPECT_EQ(failureOf(down), QStringLiteral("Redirect to plain HTTP refused"));
    down.allowPlainHttpRedirect = true;
    EXPECT_NE(failureOf(down), QStringLiteral("Redirect to plain HTTP refused"));
}

// The name is not one that resolves publicly, so the request depends on the pinned address. That
// address decides where to connect; the name from the URL still goes into the handshake and the
// Host header.
TEST_F(HttpClientTest, PinnedRequestKeepsHostNameForHostHeaderSniAndCertificate)
{
    const quint16 port = fixture.port(fixture.base(0));
    HttpRequest r = request(QStringLiteral("https://cp.velto-api.test:%1/echo").arg(port));
    r.pinnedAddress = QStringLiteral("127.0.0.1");
    const HttpResponse response = runTask(HttpClient::send(r));
    EXPECT_EQ(response.status, 200);

    const auto seen = fixture.service().requests(QStringLiteral("/echo"));
    ASSERT_EQ(seen.size(), 1);
    EXPECT_EQ(seen[0].serverName, QStringLiteral("cp.velto-api.test"));
    // The port belongs in the Host header because it is not the default one for https.
    EXPECT_EQ(seen[0].header("host"), QStringLiteral("cp.velto-api.test:%1").arg(port).toUtf8());
    EXPECT_EQ(seen[0].alpn, QList<QByteArray>{QByteArray("http/1.1")});
}

// Pinning replaces the name lookup, not the certificate check. The hello shows that the handshake
// began with the right name, and the empty request list shows that nothing was sent after it
// failed.
TEST_F(HttpClientTest, CertificateForAnotherNameFailsEvenWhenPinned)
{
    const int wrong = fixture.service().addEndpoint({QStringLiteral("wrong"), 0, true,
                                                      velto::dev::DevCertificate::WrongName});
    HttpRequest r = request(QStringLiteral("https://cp.velto-api.test:%1/echo").arg(fixture.port(wrong)));
    r.pinnedAddress = QStringLiteral("127.0.0.1");
    EXPECT_FALSE(failureOf(r).isEmpty());
    EXPECT_TRUE(fixture.service().requests(QStringLiteral("/echo")).isEmpty());
    ASSERT_FALSE(fixture.service().tlsHellos().isEmpty());
    EXPECT_EQ(fixture.service().tlsHellos().last().serverName, QStringLiteral("cp.velto-api.test"));
}

TEST_F(HttpClientTest, WithoutTheExtraCaTheLocalCertificateIsNotTrusted)
{
    // Changing the values is not enough; install() makes them current for the client.
    fixture.values().extraCaFile.clear();
    fixture.install();
    EXPECT_FALSE(failureOf(request(fixture.baseUrl(0) + QStringLiteral("/echo"))).isEmpty());
    EXPECT_TRUE(fixture.service().requests(QStringLiteral("/echo")).isEmpty());
}

// Three ways to get no reply: a server that stays silent, one that drops the connection, and a
// port nobody listens on. Only the first has to wait for its limit, so that one is kept at 300 ms.
TEST_F(HttpClientTest, TransportFailuresThrowWithinTheTimeout)
{
    const int hang = fixture.base(0);
    const int drop = fixture.base(1);
    fixture.service().setFault(hang, DevFault::hang());
    fixture.service().setFault(drop, DevFault::drop());
    EXPECT_TRUE(failureOf(request(fixture.baseUrl(0) + QStringLiteral("/x"), 300ms)).contains(QStringLiteral("timed out")));
    EXPECT_FALSE(failureOf(request(fixture.baseUrl(1) + QStringLiteral("/x"))).isEmpty());
    EXPECT_FALSE(failureOf(request(QStringLiteral("https://localhost:%1/x").arg(DevServiceFixture::unusedPort()))).isEmpty());
}

struct BrokenReplyCase {
    const char *name;
    DevResponse response;
    // The cap for this request; the "larger than allowed" row sets it to 1024 against a body of
    // 4096 bytes.
    qint64 maxBodyBytes;
};

TEST_F(HttpClientTest, BrokenRepliesFailWithoutHanging)
{
    // Promises 100 bytes, sends 10 and closes, so the end of the connection must not pass for the
    // end of the body.
    DevResponse truncated;
    truncated.raw = QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 100\r\nConnection: close\r\n\r\nonly ten b");
    DevResponse garbage;
    garbage.raw = QByteArray("this is not HTTP at all\r\n\r\n");
    DevResponse stalled = DevResponse::text(200, QByteArray(1000, 'x'));
    // The head and 10 of 1000 bytes arrive and then nothing more; the 400 ms limit has to end this
    // one.
    stalled.stallAfterBodyBytes = 10;
    DevResponse oversized = DevResponse::text(200, QByteArray(4096, 'x'));
    const std::vector<BrokenReplyCase> cases = {
        {"truncated body", truncated, HttpRequest::kDefaultMaxBodyBytes},
        {"not HTTP", garbage, HttpRequest::kDefaultMaxBodyBytes},
        {"stalls after the head", stalled, HttpRequest::kDefaultMaxBodyBytes},
        {"larger than allowed", oversized, 1024},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        DevResponse reply = c.response;
        // The handler keeps its own copy of the reply, and every row sets the route anew for the
        // same path.
        fixture.service().route("GET", QStringLiteral("/broken"), [reply](const DevRequest &) { return reply; });
        HttpRequest r = request(fixture.baseUrl(0) + QStringLiteral("/broken"), 400ms);
        r.maxBodyBytes = c.maxBodyBytes;
        EXPECT_FALSE(failureOf(r).isEmpty());
    }
}

// Reuse has to be asked for: two plain requests to one server make two TLS handshakes.
TEST_F(HttpClientTest, EveryRequestOpensItsOwnConnection)
{
    for (int i = 0; i < 2; ++i)
        runTask(HttpClient::send(request(fixture.baseUrl(0) + QStringLiteral("/generate_204"))));
    EXPECT_EQ(fixture.service().tlsHellos().size(), 2);
}

// The host cannot be resolved, so a 204 shows that the request went to the proxy, here the dev
// service's plain endpoint, and that the lookup was left to it.
TEST_F(HttpClientTest, GoesThroughTheGivenHttpProxy)
{
    HttpRequest r = request(QStringLiteral("http://through-proxy.invalid/generate_204"));
    r.proxy = velto::HttpProxy{QStringLiteral("127.0.0.1"), fixture.port(fixture.plainEndpoint())};
    EXPECT_EQ(runTask(HttpClient::send(r)).status, 204);
    const auto seen = fixture.service().requests(QStringLiteral("/generate_204"));
    ASSERT_EQ(seen.size(), 1);
    EXPECT_EQ(seen[0].header("host"), QByteArray("through-proxy.invalid"));
}

TEST_F(HttpClientTest, InvalidUrlFails)
{
    EXPECT_FALSE(failureOf(request(QStringLiteral("not a url"))).isEmpty());
}

// What the platform's HTTP stack would add on its own must never go out:
// each request carries the caller's headers, Host, and the framing ones.
struct WireHeadersCase {
    const char *name;
    QByteArray method;
    std::optional<QByteArray> body;
    bool reuse;
    bool viaProxy;
    QByteArray requestLine;
    QList<QByteArray> headerNames;
};

// Compares the full list of header names in wire order, so any addition by the transport makes a
// row fail. "connection" is sent when the connection is not to be kept, and the kept-alive row
// goes without it.
TEST_F(HttpClientTest, RequestsCarryExactlyTheCallersHeaders)
{
    RawServer server([](int, int, const QByteArray &) {
        return reply("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    });
    const std::vector<WireHeadersCase> cases = {
        {"plain GET", "GET", std::nullopt, false, false, "GET /x?q=1 HTTP/1.1", {"host", "x-velto-ticket", "connection"}},
        {"POST with a body", "POST", QByteArray("{}"), false, false, "POST /x?q=1 HTTP/1.1",
         {"host", "x-velto-ticket", "connection", "content-length"}},
        {"kept-alive GET", "GET", std::nullopt, true, false, "GET /x?q=1 HTTP/1.1", {"host", "x-velto-ticket"}},
        {"through an HTTP proxy", "GET", std::nullopt, false, true, "GET http://through-proxy.invalid/x?q=1 HTTP/1.1",
         {"host", "x-velto-ticket", "connection"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The name behind the proxy does not resolve. The request line must then hold the whole
        // URL instead of just the path.
        HttpRequest r = request(c.viaProxy ? QStringLiteral("http://through-proxy.invalid/x?q=1")
                                           : server.url(QStringLiteral("/x?q=1")));
        if (c.viaProxy)
            r.proxy = velto::HttpProxy{QStringLiteral("127.0.0.1"), server.port()};
        r.method = c.method;
        r.body = c.body;
        r.reuseConnection = c.reuse;
        r.headers.push_back({"X-Velto-Ticket", "t"});
        // One server serves all rows, so the new request is found by the change in the count.
        const qsizetype before = server.requests().size();
        EXPECT_EQ(runTask(HttpClient::send(r)).body, QByteArray("ok"));
        ASSERT_EQ(server.requests().size(), before + 1);
        const QByteArray sent = server.requests().last();
        EXPECT_EQ(RawServer::headLines(sent).first().trimmed(), c.requestLine);
        EXPECT_EQ(RawServer::headerNames(sent), c.headerNames) << sent.toStdString();
        // The whole text is searched here, not only the header names.
        EXPECT_FALSE(sent.toLower().contains("accept-language"));
        EXPECT_FALSE(sent.toLower().contains("accept-encoding"));
    }
}

struct KeepAliveCase {
    const char *name;
    QByteArray firstReply;
    bool closeAfterFirst;
    // How many connections the server has accepted after two requests: 1 means the second used the
    // first one again.
    int connections;
};

// A connection may be kept when the reply's end is known from its length or its last chunk, and
// the server did not announce a close.
TEST_F(HttpClientTest, KeptAliveConnectionIsReusedOnlyAfterACompleteReply)
{
    const std::vector<KeepAliveCase> cases = {
        {"complete reply", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", false, 1},
        {"chunked reply", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n", false, 1},
        {"server says close", "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\nok", false, 2},
        {"body read until the end", "HTTP/1.1 200 OK\r\n\r\nok", true, 2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Starts the row without connections left from the one before.
        HttpClient::closeIdleConnections();
        // The index counts per connection, so a second connection gets the first reply again. In
        // the "server says close" row the server leaves the socket open, and the client has to act
        // on the header.
        RawServer server([&c](int, int index, const QByteArray &) {
            if (index == 0)
                return reply(c.firstReply, c.closeAfterFirst);
            return reply("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
        });
        for (int i = 0; i < 2; ++i) {
            HttpRequest r = request(server.url(QStringLiteral("/connections")));
            r.reuseConnection = true;
            EXPECT_EQ(runTask(HttpClient::send(r)).body, QByteArray("ok"));
        }
        EXPECT_EQ(server.connections(), c.connections);
    }
}

TEST_F(HttpClientTest, StaleKeptAliveConnectionIsRetriedOnceOnAFreshOne)
{
    // The first connection answers once, then drops the next request unanswered.
    RawServer server([](int connection, int index, const QByteArray &) {
        // The second request on the first connection is read and then dropped, as when a server
        // gives up a connection that was idle.
        if (connection == 0 && index == 1)
            return RawServer::Answer{{}, true};
        return reply("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    });
    for (int i = 0; i < 2; ++i) {
        HttpRequest r = request(server.url(QStringLiteral("/connections")));
        r.reuseConnection = true;
        EXPECT_EQ(runTask(HttpClient::send(r)).body, QByteArray("ok"));
    }
    // Connection 0 takes two requests, the second one dropped, and the repeat goes out on
    // connection 1: three requests over two connections.
    EXPECT_EQ(server.connections(), 2);
    EXPECT_EQ(server.requests().size(), 3);

    // A connection of its own that closes unanswered is not retried.
    RawServer dropping([](int, int, const QByteArray &) { return RawServer::Answer{{}, true}; });
    EXPECT_TRUE(failureOf(request(dropping.url(QStringLiteral("/x")))).contains(QStringLiteral("before a reply")));
    EXPECT_EQ(dropping.connections(), 1);
}

struct WireReplyCase {
    const char *name;
    QList<QByteArray> pieces;
    bool close;
    // Rows without a cap of their own use the default; the others use 1000 bytes.
    qint64 maxBodyBytes;
    QByteArray body;        // expected when failureHas is empty
    QString failureHas;
};

// The pieces arrive 30 ms apart, so the reader has to keep its place across reads, even inside a
// header name.
TEST_F(HttpClientTest, RepliesAreReadAsTheyArrive)
{
    // In the chunked row "3;x=y" means 3 bytes with an extension to skip, then 2 more, which gives
    // "abcde". A declared length of 100000 fails on the head alone, while the undeclared body
    // fails once 800 + 800 bytes have passed 1000.
    const std::vector<WireReplyCase> cases = {
        {"head split across reads", {"HTTP/1.1 200 OK\r\nConte", "nt-Length: 5\r\n", "\r\nhel", "lo"}, false,
         HttpRequest::kDefaultMaxBodyBytes, "hello", {}},
        {"chunked with extensions and a trailer",
         {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3;x=y\r\nabc\r\n", "2\r\nde\r\n0\r\nT: 1\r\n\r\n"},
         false, HttpRequest::kDefaultMaxBodyBytes, "abcde", {}},
        {"interim answer", {"HTTP/1.1 100 Continue\r\n\r\n", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"}, false,
         HttpRequest::kDefaultMaxBodyBytes, "ok", {}},
        {"declared length over the cap", {"HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n"}, false, 1000, {},
         "larger than 1000 bytes"},
        {"undeclared body over the cap", {"HTTP/1.1 200 OK\r\n\r\n", QByteArray(800, 'x'), QByteArray(800, 'x')},
         false, 1000, {}, "larger than 1000 bytes"},
        {"closed mid-body", {"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nten bytes."}, true,
         HttpRequest::kDefaultMaxBodyBytes, {}, "ended early"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The script refers to the row, which is fine because the server ends with the same turn
        // of the loop.
        RawServer server([&c](int, int, const QByteArray &) { return RawServer::Answer{c.pieces, c.close}; });
        HttpRequest r = request(server.url(QStringLiteral("/x")));
        r.maxBodyBytes = c.maxBodyBytes;
        if (c.failureHas.isEmpty())
            EXPECT_EQ(runTask(HttpClient::send(r)).body, c.body);
        else
            EXPECT_TRUE(failureOf(r).contains(c.failureHas));
    }
}

// At 300 ms the head and 4 of 100 bytes are in and the 5 s limit is far off, so it is the cancel
// that ends a body half read.
TEST_F(HttpClientTest, CancelDuringTheBodyEndsTheRequest)
{
    RawServer server([](int, int, const QByteArray &) {
        return reply("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npart");
    });
    HttpRequest r = request(server.url(QStringLiteral("/x")), 5s);
    auto cancel = velto::CancelToken::create();
    r.cancel = cancel;
    QTimer::singleShot(300, [cancel] { cancel->cancel(); });
    EXPECT_TRUE(failureOf(r).contains(QStringLiteral("was cancelled")));
}

TEST_F(HttpClientTest, HttpsThroughAProxyTunnelsWithTheUrlsName)
{
    const quint16 port = fixture.port(fixture.base(0));
    // The proxy tunnels to the dev service's TLS port, whatever the CONNECT line names.
    ConnectProxy proxy(port, false);
    HttpRequest r = request(QStringLiteral("https://cp.velto-api.test:%1/echo").arg(port));
    r.proxy = velto::HttpProxy{QStringLiteral("127.0.0.1"), proxy.port()};
    r.headers.push_back({"X-Test", "1"});
    EXPECT_EQ(runTask(HttpClient::send(r)).status, 200);
    ASSERT_EQ(proxy.heads().size(), 1);
    // The proxy is given the host name and not an address, so the client need not resolve it.
    EXPECT_TRUE(proxy.heads().first().startsWith(QStringLiteral("CONNECT cp.velto-api.test:%1 HTTP/1.1\r\n").arg(port).toUtf8()));

    const auto seen = fixture.service().requests(QStringLiteral("/echo"));
    ASSERT_EQ(seen.size(), 1);
    EXPECT_EQ(seen[0].serverName, QStringLiteral("cp.velto-api.test"));
    // Inside the tunnel the server sees the caller's header and the usual two, and none that were
    // meant for the proxy.
    EXPECT_EQ(seen[0].headers.keys(), (QList<QByteArray>{"connection", "host", "x-test"}));
}

// The failure has to name the proxy's address and its status, so that it is not mistaken for an
// answer from the target server.
TEST_F(HttpClientTest, RefusedTunnelFailsNamingTheProxy)
{
    ConnectProxy proxy(fixture.port(fixture.base(0)), true);
    HttpRequest r = request(QStringLiteral("https://cp.velto-api.test:%1/echo").arg(fixture.port(fixture.base(0))));
    r.proxy = velto::HttpProxy{QStringLiteral("127.0.0.1"), proxy.port()};
    const QString failure = failureOf(r);
    EXPECT_TRUE(failure.contains(QStringLiteral("127.0.0.1:%1").arg(proxy.port()))) << failure.toStdString();
    EXPECT_TRUE(failure.contains(QStringLiteral("403"))) << failure.toStdString();
}

TEST_F(HttpClientTest, RedirectsAreFollowedWithTheMethodRules)
{
    // Both redirects lead to /done, which falls through to the plain 200, so the last recorded
    // request shows what was sent after the redirect.
    RawServer server([](int, int, const QByteArray &request) {
        if (request.startsWith("POST /303 "))
            return reply("HTTP/1.1 303 See Other\r\nLocation: /done\r\nContent-Length: 0\r\n\r\n");
        if (request.startsWith("POST /307 "))
            return reply("HTTP/1.1 307 Temporary Redirect\r\nLocation: /done\r\nContent-Length: 0\r\n\r\n");
        if (request.startsWith("GET /loop "))
            return reply("HTTP/1.1 302 Found\r\nLocation: /loop\r\nContent-Length: 0\r\n\r\n");
        return reply("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    });
    HttpRequest post = request(server.url(QStringLiteral("/303")));
    post.method = "POST";
    post.body = QByteArray("{}");
    post.headers.push_back({"Content-Type", "application/json"});
    post.headers.push_back({"Authorization", "Bearer t"});
    post.followRedirects = true;
    EXPECT_EQ(runTask(HttpClient::send(post)).status, 200);
    // A 303 turns the POST into a GET, which drops the body and, with it, the header describing
    // it.
    EXPECT_TRUE(server.requests().last().startsWith("GET /done "));
    EXPECT_FALSE(server.requests().last().toLower().contains("content-type"));

    // The same request is used again with another target: a 307 keeps the method and sends the
    // body a second time.
    post.url = QUrl(server.url(QStringLiteral("/307")));
    EXPECT_EQ(runTask(HttpClient::send(post)).status, 200);
    EXPECT_TRUE(server.requests().last().startsWith("POST /done "));
    EXPECT_TRUE(server.requests().last().endsWith("\r\n\r\n{}"));
    // The same origin keeps the caller's credentials.
    EXPECT_TRUE(RawServer::headerNames(server.requests().last()).contains("authorization"));

    // Every answer points back to the same path, so nothing but the limit on redirects can end it.
    HttpRequest loop = request(server.url(QStringLiteral("/loop")));
    loop.followRedirects = true;
    EXPECT_EQ(failureOf(loop), QStringLiteral("More than %1 redirects").arg(HttpRequest::kDefaultMaxRedirects));
}

struct ErrorKindCase {
    const char *name;
    QList<QByteArray> pieces;
    bool close;
    qint64 maxBodyBytes;
    HttpError::Kind kind;
    // The status from the reply's head, or 0 when no valid head arrived.
    int status;
    // -1 unless the request was refused for the length its head declared; the timed-out and
    // cut-off rows declare 100 and still expect -1.
    qint64 declaredBytes;
};

// The kind depends on how far the reply got: no head, a head and then silence, a body over the
// cap, or a broken connection. Callers can tell these apart without reading the message.
TEST_F(HttpClientTest, FailuresSayWhatKindTheyAre)
{
    using Kind = HttpError::Kind;
    const qint64 noCap = HttpRequest::kDefaultMaxBodyBytes;
    // The chunk row announces 7d0, hexadecimal for 2000, which is over the cap of 1000. It still
    // reports -1, since a chunk's size is not the length of the whole body.
    const std::vector<ErrorKindCase> cases = {
        {"no head in time", {}, false, noCap, Kind::HeadTimedOut, 0, -1},
        {"body goes quiet", {"HTTP/1.1 201 Created\r\nContent-Length: 100\r\n\r\npart"}, false, noCap,
         Kind::BodyTimedOut, 201, -1},
        {"declared length over the cap", {"HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n"}, false, 1000,
         Kind::TooLarge, 200, 100000},
        {"undeclared body over the cap", {"HTTP/1.1 200 OK\r\n\r\n", QByteArray(800, 'x'), QByteArray(800, 'x')},
         false, 1000, Kind::TooLarge, 200, -1},
        {"chunk over the cap",
         {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n7d0\r\n", QByteArray(2000, 'x')}, false, 1000,
         Kind::TooLarge, 200, -1},
        {"closed mid-body", {"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nten bytes."}, true, noCap,
         Kind::Transport, 200, -1},
        {"not HTTP", {"this is not HTTP at all\r\n\r\n"}, true, noCap, Kind::Transport, 0, -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        RawServer server([&c](int, int, const QByteArray &) { return RawServer::Answer{c.pieces, c.close}; });
        // The two rows that wait in silence end through this limit, so it also sets how long they
        // take.
        HttpRequest r = request(server.url(QStringLiteral("/x")), 300ms);
        r.maxBodyBytes = c.maxBodyBytes;
        const std::optional<HttpError> error = errorOf(r);
        ASSERT_TRUE(error.has_value());
        EXPECT_EQ(error->kind(), c.kind) << error->message().toStdString();
        EXPECT_EQ(error->status(), c.status);
        EXPECT_EQ(error->declaredBytes(), c.declaredBytes);
    }

    const std::optional<HttpError> refused =
        errorOf(request(QStringLiteral("http://127.0.0.1:%1/x").arg(DevServiceFixture::unusedPort())));
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(refused->kind(), Kind::Transport);

    // Neither answers nor closes, so with a 5 s limit the cancel at 100 ms is what ends the
    // request.
    RawServer silent([](int, int, const QByteArray &) { return RawServer::Answer{}; });
    HttpRequest r = request(silent.url(QStringLiteral("/x")), 5s);
    auto cancel = velto::CancelToken::create();
    r.cancel = cancel;
    QTimer::singleShot(100, [cancel] { cancel->cancel(); });
    const std::optional<HttpError> cancelled = errorOf(r);
    ASSERT_TRUE(cancelled.has_value());
    EXPECT_EQ(cancelled->kind(), Kind::Cancelled);
}

TEST_F(HttpClientTest, ConnectLimitIsSeparateFromTheHeadLimit)
{
    // TLS to a plain server: the handshake never completes, so only the
    // connect limit can end it.
    RawServer silent([](int, int, const QByteArray &) { return RawServer::Answer{}; });
    // The general limit is 10 s and the connect limit 300 ms. Ending in under 5 s shows that the
    // shorter one was applied.
    HttpRequest stuck = request(QStringLiteral("https://127.0.0.1:%1/x").arg(silent.port()), 10s);
    stuck.connectTimeout = 300ms;
    QElapsedTimer clock;
    clock.start();
    const std::optional<HttpError> error = errorOf(stuck);
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->kind(), HttpError::Kind::ConnectTimedOut);
    EXPECT_LT(clock.elapsed(), 5000);

    // Once connected, the head may take longer than the connect limit.
    RawServer late([](int, int, const QByteArray &) {
        // Empty pieces send nothing but still take 30 ms each, so the reply comes after about 600
        // ms: later than the 200 ms connect limit and well within the 5 s.
        QList<QByteArray> pieces(20, QByteArray());  // 20 pauses before the reply
        pieces << "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
        return RawServer::Answer{pieces, false};
    });
    HttpRequest slow = request(late.url(QStringLiteral("/x")), 5s);
    slow.connectTimeout = 200ms;
    EXPECT_EQ(runTask(HttpClient::send(slow)).body, QByteArray("ok"));

    // Without a connect limit, the one limit still covers the connect.
    HttpRequest plain = request(QStringLiteral("https://127.0.0.1:%1/x").arg(silent.port()), 300ms);
    const std::optional<HttpError> plainError = errorOf(plain);
    ASSERT_TRUE(plainError.has_value());
    EXPECT_EQ(plainError->kind(), HttpError::Kind::ConnectTimedOut);
}

// wantsBody is asked with the status once the head is in. If it says no, the request ends there
// with status and headers and an empty body.
TEST_F(HttpClientTest, UnwantedBodiesAreLeftUnread)
{
    RawServer server([](int, int, const QByteArray &request) {
        if (request.startsWith("GET /refused "))
            return reply("HTTP/1.1 403 Forbidden\r\nX-Why: no\r\nContent-Length: 100000\r\n\r\nthe start of it");
        if (request.startsWith("GET /moved "))
            return reply("HTTP/1.1 302 Found\r\nLocation: /there\r\nContent-Length: 50\r\n\r\n");
        return reply("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    });
    const auto only200 = [](int status) { return status == 200; };
    struct Case {
        const char *path;
        int status;
        QString header;
        QString value;
        QByteArray body;
    };
    // The 403 declares 100000 bytes against a cap of 1000 and sends a few; the 302 declares 50 and
    // sends none. Read normally, the first would be too large and the second would wait until its
    // limit.
    const Case cases[] = {
        {"/refused", 403, QStringLiteral("x-why"), QStringLiteral("no"), {}},
        {"/moved", 302, QStringLiteral("location"), QStringLiteral("/there"), {}},
        {"/fine", 200, QStringLiteral("content-length"), QStringLiteral("2"), "ok"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        // Neither the cap nor the wait for a body that never ends applies.
        HttpRequest r = request(server.url(QString::fromUtf8(c.path)), 5s);
        r.maxBodyBytes = 1000;
        r.wantsBody = only200;
        QElapsedTimer clock;
        clock.start();
        const HttpResponse response = runTask(HttpClient::send(r));
        // Less than the 5 s limit, so the request did not wait for the missing bytes.
        EXPECT_LT(clock.elapsed(), 3000);
        EXPECT_EQ(response.status, c.status);
        EXPECT_EQ(response.headers.value(c.header), c.value);
        EXPECT_EQ(response.body, c.body);
    }
}

} // namespace

namespace {

struct UnsafeRequestCase {
    const char *name;
    QByteArray method;
    QByteArray headerName;
    QByteArray headerValue;
    QString failureHas;
};

// Method, header names and values are checked before anything is sent, since a line break in one
// of them would start a new header or even a new request.
TEST_F(HttpClientTest, UnsafeRequestsFailUnsent)
{
    RawServer server([](int, int, const QByteArray &) { return reply("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"); });
    // The value with a NUL is given with its length of 3; as a plain literal it would end after
    // "a".
    const std::vector<UnsafeRequestCase> cases = {
        {"method with a space", "GET /evil HTTP/1.1\r\nX:", "X-A", "1", QStringLiteral("method is not a token")},
        {"header name with a colon", "GET", "X-A: 1\r\nX-B", "2", QStringLiteral("header name is not a token")},
        {"header name with a space", "GET", "X A", "1", QStringLiteral("header name is not a token")},
        {"line feed in a value", "GET", "User-Agent", "ua\nX-Injected: 1", QStringLiteral("line break or NUL")},
        {"NUL in a value", "GET", "X-A", QByteArray("a\0b", 3), QStringLiteral("line break or NUL")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        HttpRequest r = request(server.url(QStringLiteral("/x")));
        r.method = c.method;
        r.headers.push_back({c.headerName, c.headerValue});
        const QString failure = failureOf(r);
        EXPECT_TRUE(failure.contains(c.failureHas)) << failure.toStdString();
    }
    // Counts accepted connections and not requests, so the refusals came before any connection was
    // made.
    EXPECT_EQ(server.connections(), 0);
}

} // namespace

// Handles of finished requests serve the next ones: whatever the request
// before set (method, body, headers, a proxy, a head-only read, its own
// connection), the next plain GET goes out as if it were the first.
struct HandleReuseCase {
    const char *name;
    // Changes the first request of a round; the one after it is left plain in every case.
    std::function<void(HttpRequest &)> shapeFirst;
};

// Each round sends a shaped request and then a plain GET, and compares that GET's request line,
// header names and end with what an untouched request would send.
TEST_F(HttpClientTest, RequestsCarryNothingOfTheRequestBefore)
{
    RawServer server([](int, int, const QByteArray &bytes) {
        // The reply to HEAD declares 2 bytes and sends none, so the client must not wait for a
        // body.
        if (bytes.startsWith("HEAD "))
            return reply("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n");
        return reply("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    });
    // Copied into the cases that need it. The proxy and the pinned request also end at this
    // server, so it sees both requests of every round.
    const quint16 port = server.port();
    const std::vector<HandleReuseCase> cases = {
        {"POST with a body and headers",
         [](HttpRequest &r) {
             r.method = "POST";
             r.body = QByteArray("first-body");
             r.headers.push_back({"X-Before", "1"});
             r.headers.push_back({"Accept", "text/plain"});
         }},
        {"another method with a body",
         [](HttpRequest &r) {
             r.method = "DELETE";
             r.body = QByteArray("x");
         }},
        {"a method without a body", [](HttpRequest &r) { r.method = "OPTIONS"; }},
        {"HEAD", [](HttpRequest &r) { r.method = "HEAD"; }},
        {"through an HTTP proxy",
         [port](HttpRequest &r) {
             r.url = QUrl(QStringLiteral("http://through-proxy.invalid/first"));
             r.proxy = velto::HttpProxy{QStringLiteral("127.0.0.1"), port};
         }},
        {"pinned to an address",
         [port](HttpRequest &r) {
             r.url = QUrl(QStringLiteral("http://pinned.invalid:%1/first").arg(port));
             r.pinnedAddress = QStringLiteral("127.0.0.1");
         }},
        {"kept alive", [](HttpRequest &r) { r.reuseConnection = true; }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Several rounds: more requests than handles are kept, so every
        // kept handle has served each kind of request before a plain GET.
        for (int round = 0; round < 6; ++round) {
            HttpRequest first = request(server.url(QStringLiteral("/first")));
            c.shapeFirst(first);
            EXPECT_EQ(runTask(HttpClient::send(first)).status, 200);

            // Taken after the shaped request, so the last entry is the plain one.
            const qsizetype before = server.requests().size();
            const HttpResponse after = runTask(HttpClient::send(request(server.url(QStringLiteral("/after")))));
            EXPECT_EQ(after.body, QByteArray("ok"));
            ASSERT_EQ(server.requests().size(), before + 1);
            const QByteArray sent = server.requests().last();
            EXPECT_EQ(RawServer::headLines(sent).first().trimmed(), QByteArray("GET /after HTTP/1.1"));
            // The list has no X-Before or Accept, and "connection" shows that the kept-alive
            // setting is gone too.
            EXPECT_EQ(RawServer::headerNames(sent), (QList<QByteArray>{"host", "connection"})) << sent.toStdString();
            // The blank line is the end of the request, so no body of the earlier one was sent
            // along.
            EXPECT_TRUE(sent.endsWith("\r\n\r\n")) << sent.toStdString();
        }
    }
}

// The end of a request runs its caller's code at once: a caller that starts
// the next request there, or cancels another request in flight, leaves
// every other request's outcome intact.
namespace {

// Counts the good replies of requests sent one after another. The URL is passed by value because
// the coroutine outlives the expression that calls it, and a reference could be left dangling at
// the first wait.
QCoro::Task<int> requestsInARow(QString url, bool reuse, int count)
{
    int ok = 0;
    for (int i = 0; i < count; ++i) {
        HttpRequest r;
        r.url = QUrl(url);
        r.timeout = 2s;
        // With reuse set, every other request keeps its connection: of 12 these are 0, 2, 4 and so
        // on, six in all, so kept and single connections mix.
        r.reuseConnection = reuse && i % 2 == 0;
        QCoro::Task<HttpResponse> pending = HttpClient::send(std::move(r));
        const HttpResponse response = co_await std::move(pending);
        ok += response.body == "ok" ? 1 : 0;
    }
    co_return ok;
}

// Turns the outcome into a text, so a cancel, a success and another failure can be compared in one
// list and no exception leaves the task.
QCoro::Task<QString> cancellableRequest(QString url, std::shared_ptr<velto::CancelToken> cancel)
{
    HttpRequest r;
    r.url = QUrl(url);
    r.timeout = 2s;
    r.cancel = std::move(cancel);
    QCoro::Task<HttpResponse> pending = HttpClient::send(std::move(r));
    try {
        co_await std::move(pending);
    } catch (const HttpError &e) {
        co_return e.kind() == HttpError::Kind::Cancelled ? QStringLiteral("cancelled") : e.message();
    }
    co_return QStringLiteral("finished");
}

// The request itself is not cancelled; the token belongs to another one that is still running.
QCoro::Task<int> requestThenCancel(QString url, std::shared_ptr<velto::CancelToken> cancel)
{
    HttpRequest r;
    r.url = QUrl(url);
    r.timeout = 2s;
    QCoro::Task<HttpResponse> pending = HttpClient::send(std::move(r));
    const HttpResponse response = co_await std::move(pending);
    // Still inside the end of this request; the slow one is in flight.
    cancel->cancel();
    co_return response.status;
}

// QCoro tasks start when they are called, so all five are under way before the first wait. The
// slow one starts first, to be in flight when its token is cancelled.
QCoro::Task<std::vector<QString>> requestsSideBySide(QString fastUrl, QString slowUrl)
{
    auto cancel = velto::CancelToken::create();
    QCoro::Task<QString> slow = cancellableRequest(slowUrl, cancel);
    QCoro::Task<int> first = requestsInARow(fastUrl, true, 12);
    QCoro::Task<int> second = requestsInARow(fastUrl, false, 12);
    QCoro::Task<int> third = requestsInARow(fastUrl, true, 12);
    QCoro::Task<int> cancelling = requestThenCancel(fastUrl, cancel);
    std::vector<QString> results;
    // The waits follow the order of the expected list; a task that ends earlier keeps its result
    // until it is asked for.
    results.push_back(QString::number(co_await std::move(first)));
    results.push_back(QString::number(co_await std::move(second)));
    results.push_back(QString::number(co_await std::move(third)));
    results.push_back(QString::number(co_await std::move(cancelling)));
    results.push_back(co_await std::move(slow));
    co_return results;
}

} // namespace

TEST_F(HttpClientTest, CallersActingOnARequestsEndLeaveTheOthersIntact)
{
    RawServer server([](int, int, const QByteArray &bytes) {
        if (bytes.startsWith("GET /slow ")) {
            // A byte every 30 ms: in flight long after the others end.
            RawServer::Answer slow{{"HTTP/1.1 200 OK\r\nContent-Length: 30\r\n\r\n"}, false};
            // Thirty pieces of one byte match the declared length and end at about 900 ms, so a
            // cancel that had no effect would show up as "finished".
            for (int i = 0; i < 30; ++i)
                slow.pieces.append("s");
            return slow;
        }
        return reply("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    });
    const std::vector<QString> results
        = runTask(requestsSideBySide(server.url(QStringLiteral("/fast")), server.url(QStringLiteral("/slow"))));
    // Every request of the three rows succeeded, the cancelling one got its 200, and the slow one
    // reports the cancel.
    EXPECT_EQ(results, (std::vector<QString>{"12", "12", "12", "200", "cancelled"}));
}

namespace {

// Records how a request ended: "cancelled", "finished" or another failure;
// limits far beyond the test's own wait, so that only the cancel ends it.
QCoro::Task<> requestUntilCancelled(QString url, std::shared_ptr<velto::CancelToken> cancel, QString *end)
{
    HttpRequest r;
    r.url = QUrl(url);
    // Both limits are raised, since either of them could otherwise end a request before the cancel
    // does.
    r.timeout = 300s;
    r.totalTimeout = 300s;
    r.cancel = std::move(cancel);
    QCoro::Task<HttpResponse> pending = HttpClient::send(std::move(r));
    try {
        co_await std::move(pending);
        *end = QStringLiteral("finished");
    } catch (const HttpError &e) {
        *end = e.kind() == HttpError::Kind::Cancelled ? QStringLiteral("cancelled") : e.message();
    }
}

} // namespace

// Many requests in flight, all cancelled at once by one token: every one
// reports cancelled, and the driver lets go of every socket, transfer and
// wake-up it held for them.
TEST_F(HttpClientTest, ManyRequestsCancelledAtOnceAllEndAndLeaveNothingWatched)
{
    // The two rows catch requests at different stages, because the driver has to release a
    // connection attempt as well as one that waits for its reply.
    struct Case {
        const char *name;
        int requests;
        // Whether the server takes the connections (the requests then wait
        // for a reply) or leaves them in its backlog (some still connect).
        bool accepts;
    };
    const Case cases[] = {
        {"ten thousand, never accepted", 10000, false},
        {"five hundred, accepted and never answered", 500, true},
    };
    velto::CurlMultiDriver &driver = velto::CurlMultiDriver::instance();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QTcpServer server;
        // Holds the accepted sockets open. Their parent is cleared, since they come as children of
        // the server, and this list is then their one owner.
        std::vector<std::unique_ptr<QTcpSocket>> taken;
        if (c.accepts) {
            QObject::connect(&server, &QTcpServer::newConnection, &server, [&] {
                while (QTcpSocket *socket = server.nextPendingConnection())
                    taken.emplace_back(socket)->setParent(nullptr);
            });
        }
        ASSERT_TRUE(server.listen(QHostAddress::LocalHost));
        // Paused after listen, so the system still queues connections while the server takes none
        // of them.
        if (!c.accepts)
            server.pauseAccepting();
        const QString url = QStringLiteral("http://127.0.0.1:%1/wait").arg(server.serverPort());
        auto cancel = velto::CancelToken::create();
        // Sized once and not changed afterwards, because every task holds a pointer to its own
        // element.
        std::vector<QString> ends(size_t(c.requests));
        std::vector<QCoro::Task<>> running;
        running.reserve(ends.size());
        for (QString &end : ends)
            running.push_back(requestUntilCancelled(url, cancel, &end));
        // Checked without turning the event loop, so each call must have handed its request to the
        // driver at once.
        ASSERT_EQ(driver.runningCount(), size_t(c.requests));
        if (c.accepts) {
            // Makes sure that all requests are past connecting, which is the stage this row is
            // about.
            ASSERT_TRUE(velto::testing::waitUntil([&] { return taken.size() == size_t(c.requests); }, 30s));
        }

        cancel->cancel();
        const auto allEnded = [&] {
            return std::all_of(ends.begin(), ends.end(), [](const QString &end) { return !end.isEmpty(); });
        };
        ASSERT_TRUE(velto::testing::waitUntil(allEnded, 60s));
        // Counts the exact text, so a request that ended in another failure is not taken for a
        // cancelled one.
        EXPECT_EQ(std::count(ends.begin(), ends.end(), QStringLiteral("cancelled")), c.requests);
        // Running requests and wake-ups must be gone by the time the last caller has its result;
        // watchedCount gets some more turns of the event loop.
        EXPECT_EQ(driver.runningCount(), 0u);
        EXPECT_EQ(driver.wakeCount(), 0u);
        EXPECT_TRUE(velto::testing::waitUntil([&] { return driver.watchedCount() == 0; }));
        // Connections the client still holds idle would count as well, so they are closed before
        // the last check.
        HttpClient::closeIdleConnections();
        EXPECT_EQ(driver.watchCount(), 0u);
    }
}
