// The HTTP client against servers that send what no sound server would:
// each case ends within its limit with the right failure, and memory stays
// bounded by the body cap whatever the server sends.
#include "app/platform/http_client.h"
#include "app/platform/velto_error.h"
#include "support/async_test.h"
#include "support/hostile_http_server.h"
#include "support/test_environment.h"

#include <QElapsedTimer>
#include <QFile>
#include <gtest/gtest.h>
#include <functional>
#include <optional>

using namespace std::chrono_literals;
using velto::HttpClient;
using velto::HttpError;
using velto::HttpRequest;
using velto::HttpResponse;
using velto::testing::HostileHttpServer;
using velto::testing::runTask;
using Kind = HttpError::Kind;
using Reply = HostileHttpServer::Reply;

namespace {

// Small limits, so every case ends in a few seconds.
constexpr auto kHeadLimit = 1500ms;
constexpr auto kIdleLimit = 2000ms;
constexpr auto kTotalLimit = 3000ms;
constexpr qint64 kBodyCap = 256 * 1024;
// Time to notice a limit and close up, on a loaded machine.
constexpr auto kSlack = 1500ms;

qint64 statusKb(const char *field)
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith(field))
            return line.mid(qsizetype(qstrlen(field))).trimmed().split(' ').first().toLongLong();
    }
    return -1;
}

Reply once(const QByteArray &bytes, bool close = false)
{
    return Reply{bytes, {}, 0ms, close};
}

// The same slice without end.
Reply endless(const QByteArray &head, QByteArray slice, std::chrono::milliseconds interval = 0ms)
{
    return Reply{head, [slice](int) { return std::optional<QByteArray>(slice); }, interval, false};
}

struct Outcome {
    std::optional<HttpResponse> response;
    std::optional<HttpError> error;
};

struct HostileCase {
    const char *name;
    HostileHttpServer::Script script;
    std::function<void(HttpRequest &)> adjust;
    // Expected failure; none when the request must succeed.
    std::optional<Kind> kind;
    QString failureHas;
    // For a success: the bodies of as many requests in a row, kept-alive.
    QList<QByteArray> bodies;
    // Whether the request must not reach the server at all.
    bool nothingSent = false;
};

class HttpHostileServerTest : public ::testing::Test {
protected:
    void SetUp() override { velto::testing::ensureApp(); }
    void TearDown() override { HttpClient::closeIdleConnections(); }

    static HttpRequest request(const QString &url)
    {
        HttpRequest r;
        r.url = QUrl(url);
        r.timeout = kHeadLimit;
        r.bodyIdleTimeout = kIdleLimit;
        r.totalTimeout = kTotalLimit;
        r.maxBodyBytes = kBodyCap;
        return r;
    }

    static Outcome outcomeOf(HttpRequest r)
    {
        Outcome outcome;
        try {
            outcome.response = runTask(HttpClient::send(std::move(r)));
        } catch (const HttpError &e) {
            outcome.error = e;
        }
        return outcome;
    }

    velto::testing::TempPreferences prefs;
};

TEST_F(HttpHostileServerTest, HostileRepliesEndWithinTheirLimitsAndBoundedMemory)
{
    // The port of the server a cross-origin redirect leads to, set below.
    auto elsewhere = std::make_shared<quint16>(0);
    const QByteArray ok = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
    const QByteArray chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    const std::vector<HostileCase> cases = {
        {"chunked trailer flood",
         [&](int, int, const QByteArray &) { return endless(chunked + "2\r\nok\r\n0\r\n", "X-Flood: " + QByteArray(100, 'a') + "\r\n"); },
         {}, Kind::Transport, QStringLiteral("trailer"), {}},
        {"one byte a second past the total limit",
         [&](int, int, const QByteArray &) {
             return endless("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n", "x", 1000ms);
         },
         {}, Kind::TotalTimedOut, QStringLiteral("total limit"), {}},
        {"both Content-Length and Transfer-Encoding",
         [&](int, int, const QByteArray &) {
             return once("HTTP/1.1 200 OK\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n");
         },
         {}, Kind::Transport, QStringLiteral("both Content-Length and Transfer-Encoding"), {}},
        {"folded header",
         [&](int, int, const QByteArray &) {
             return once("HTTP/1.1 200 OK\r\nX-A: 1\r\n Content-Length: 900\r\nContent-Length: 2\r\n\r\nok");
         },
         {}, Kind::Transport, QStringLiteral("folded header"), {}},
        {"1 MB head",
         [&](int, int, const QByteArray &) {
             return Reply{"HTTP/1.1 200 OK\r\n",
                          [](int index) -> std::optional<QByteArray> {
                              if (index >= 1024)
                                  return std::nullopt;
                              return "X-Pad-" + QByteArray::number(index) + ": " + QByteArray(1000, 'p') + "\r\n";
                          },
                          0ms, false};
         },
         {}, Kind::Transport, QStringLiteral("head from"), {}},
        {"stray bytes after a reply on a reused connection",
         [&](int, int index, const QByteArray &) {
             const QByteArray mine = "r" + QByteArray::number(index);
             // The reply, then a second unasked one a moment later.
             return Reply{"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n" + mine,
                          [](int slice) -> std::optional<QByteArray> {
                              if (slice > 0)
                                  return std::nullopt;
                              return QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 8\r\n\r\nPOISONED");
                          },
                          50ms, false};
         },
         [](HttpRequest &r) { r.reuseConnection = true; }, std::nullopt, {}, {"r0", "r0", "r0"}},
        {"overflowing chunk size",
         [&](int, int, const QByteArray &) { return once(chunked + "ffffffffffffffffff\r\nabc\r\n0\r\n\r\n"); },
         {}, Kind::Transport, QStringLiteral("failed"), {}},
        {"largest chunk size, then an endless body",
         [&](int, int, const QByteArray &) { return endless(chunked + "7fffffffffffffff\r\n", QByteArray(16 * 1024, 'x')); },
         {}, Kind::TooLarge, QStringLiteral("larger than"), {}},
        {"CR and LF in a caller's header value",
         [&](int, int, const QByteArray &) { return once(ok); },
         [](HttpRequest &r) { r.headers.push_back({"User-Agent", "ua\r\nX-Injected: 1"}); }, Kind::Transport,
         QStringLiteral("line break"), {}, true},
        {"cross-origin redirect carrying credentials and the ticket",
         [&](int, int, const QByteArray &) {
             return once("HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:" + QByteArray::number(*elsewhere)
                         + "/landing\r\nContent-Length: 0\r\n\r\n");
         },
         [](HttpRequest &r) {
             r.followRedirects = true;
             r.headers = {{"Accept", "*/*"},
                          {"Authorization", "Bearer secret"},
                          {"Proxy-Authorization", "Basic c2VjcmV0"},
                          {"Cookie", "session=secret"},
                          {"X-Velto-Ticket", "ticket"},
                          {"X-Velto-Signature", "signature"},
                          {"X-Group-Header", "kept"},
                          {"User-Agent", "velto-test"}};
         },
         std::nullopt, {}, {"landed"}},
        {"redirect loop",
         [&](int, int, const QByteArray &) { return once("HTTP/1.1 302 Found\r\nLocation: /again\r\nContent-Length: 0\r\n\r\n"); },
         [](HttpRequest &r) { r.followRedirects = true; }, Kind::Transport, QStringLiteral("More than 10 redirects"), {}},
    };

    HostileHttpServer landing([](int, int, const QByteArray &) {
        return once("HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nlanded");
    });
    *elsewhere = landing.port();

    const qint64 residentBefore = statusKb("VmRSS:");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        HttpClient::closeIdleConnections();
        HostileHttpServer server(c.script);
        const int requests = c.bodies.isEmpty() ? 1 : int(c.bodies.size());
        for (int i = 0; i < requests; ++i) {
            HttpRequest r = request(server.url(QStringLiteral("/x")));
            if (c.adjust)
                c.adjust(r);
            QElapsedTimer clock;
            clock.start();
            const Outcome outcome = outcomeOf(r);
            EXPECT_LT(clock.elapsed(), (kTotalLimit + kSlack).count());
            if (c.kind) {
                ASSERT_TRUE(outcome.error.has_value());
                EXPECT_EQ(outcome.error->kind(), *c.kind) << outcome.error->message().toStdString();
                EXPECT_TRUE(outcome.error->message().contains(c.failureHas)) << outcome.error->message().toStdString();
            } else {
                ASSERT_TRUE(outcome.response.has_value()) << outcome.error->message().toStdString();
                EXPECT_EQ(outcome.response->body, c.bodies[i]);
            }
            // The next request only once the stray bytes are there.
            velto::testing::waitUntil([] { return false; }, 150ms);
        }
        if (c.nothingSent) {
            EXPECT_TRUE(server.requests().isEmpty());
        }
    }

    // What the redirect took to the other origin: no credential, cookie or
    // header of the service's own.
    ASSERT_EQ(landing.requests().size(), 1);
    EXPECT_EQ(HostileHttpServer::headerNames(landing.requests().first()),
              (QList<QByteArray>{"host", "accept", "x-group-header", "user-agent", "connection"}));

    const qint64 residentPeak = statusKb("VmHWM:");
    ASSERT_GT(residentBefore, 0);
    EXPECT_LE(residentPeak - residentBefore, (kBodyCap + 16 * 1024 * 1024) / 1024)
        << "peak " << residentPeak << " KB, before " << residentBefore << " KB";
}

} // namespace
