// The HTTP client against servers that send what no sound server would:
// each case ends within its limit with the right failure, and memory stays
// bounded by the body cap whatever the server sends. A name lookup that
// hangs never holds the event loop, and nothing the environment or a URL
// carries lets secrets out.
#include "app/platform/cancel_token.h"
#include "app/platform/http_client.h"
#include "app/platform/velto_error.h"
#include "support/async_test.h"
#include "support/dev_service_fixture.h"
#include "support/hostile_http_server.h"
#include "support/sanitizer_build.h"
#include "support/test_environment.h"
#include "support/test_resolver.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>
#include <gtest/gtest.h>
#include <algorithm>
#include <functional>
#include <optional>
#include <utility>

using namespace std::chrono_literals;
using velto::HttpClient;
using velto::HttpError;
using velto::HttpRequest;
using velto::HttpResponse;
using velto::testing::DevServiceFixture;
using velto::testing::HostileHttpServer;
using velto::testing::runTask;
using velto::testing::TestResolver;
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
// A password that no failure text or request may carry on.
constexpr const char *kPassword = "hunter2";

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
    // Lookups of the names below must never leave the machine.
    ASSERT_TRUE(TestResolver::active());
    // The ports of the servers a cross-origin redirect leads to, set below.
    auto elsewhere = std::make_shared<quint16>(0);
    auto credentialsElsewhere = std::make_shared<quint16>(0);
    auto pinnedElsewhere = std::make_shared<quint16>(0);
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
        {"101 then a 200",
         [&](int, int, const QByteArray &) {
             return once("HTTP/1.1 101 Switching Protocols\r\nUpgrade: other\r\nConnection: Upgrade\r\n\r\n" + ok);
         },
         {}, Kind::Transport, QStringLiteral("(101)"), {}},
        {"200 KB header line",
         [&](int, int, const QByteArray &) {
             return once("HTTP/1.1 200 OK\r\nX-Long: " + QByteArray(200 * 1024, 'l') + "\r\nContent-Length: 2\r\n\r\nok");
         },
         {}, Kind::Transport, QStringLiteral("head from"), {}},
        {"user name and password in the URL",
         [&](int, int, const QByteArray &) { return once(ok); },
         [](HttpRequest &r) { r.url.setUserInfo(QStringLiteral("user:") + QLatin1String(kPassword)); }, Kind::Transport,
         QStringLiteral("user name or password"), {}, true},
        {"user name and password in an unusable URL",
         [&](int, int, const QByteArray &) { return once(ok); },
         [](HttpRequest &r) { r.url.setScheme(QStringLiteral("ftp")); r.url.setUserInfo(QStringLiteral("user:") + QLatin1String(kPassword)); },
         Kind::Transport, QStringLiteral("Invalid URL"), {}, true},
        {"user name and password in a redirect target",
         [&](int, int, const QByteArray &) {
             return once("HTTP/1.1 302 Found\r\nLocation: http://user:" + QByteArray(kPassword) + "@127.0.0.1:"
                         + QByteArray::number(*credentialsElsewhere) + "/landing\r\nContent-Length: 0\r\n\r\n");
         },
         [](HttpRequest &r) {
             r.followRedirects = true;
             r.headers = {{"Accept", "*/*"}};
         },
         std::nullopt, {}, {"landed"}},
        {"pinned redirect to another port of the same name",
         [&](int, int, const QByteArray &) {
             // The name is not found: only a pin kept past its origin reaches a server.
             return once("HTTP/1.1 302 Found\r\nLocation: http://" + QByteArray(TestResolver::kMissingHost) + ":"
                         + QByteArray::number(*pinnedElsewhere) + "/landing\r\nContent-Length: 0\r\n\r\n");
         },
         [](HttpRequest &r) {
             r.url.setHost(QString::fromLatin1(TestResolver::kMissingHost));
             r.pinnedAddress = QStringLiteral("127.0.0.1");
             r.followRedirects = true;
         },
         Kind::Transport, QStringLiteral("not found"), {}},
        {"pinned redirect within its origin",
         [&](int, int, const QByteArray &bytes) {
             if (bytes.startsWith("GET /landing "))
                 return once("HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nlanded");
             return once("HTTP/1.1 302 Found\r\nLocation: /landing\r\nContent-Length: 0\r\n\r\n");
         },
         [](HttpRequest &r) {
             r.url.setHost(QString::fromLatin1(TestResolver::kMissingHost));
             r.pinnedAddress = QStringLiteral("127.0.0.1");
             r.followRedirects = true;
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
    HostileHttpServer credentialsLanding([](int, int, const QByteArray &) {
        return once("HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nlanded");
    });
    *credentialsElsewhere = credentialsLanding.port();
    HostileHttpServer pinnedLanding([](int, int, const QByteArray &) { return once("HTTP/1.1 200 OK\r\n\r\n", true); });
    *pinnedElsewhere = pinnedLanding.port();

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
                EXPECT_FALSE(outcome.error->message().contains(QLatin1String(kPassword)))
                    << outcome.error->message().toStdString();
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

    // A user name and password in a redirect target: no credentials of
    // curl's own making.
    ASSERT_EQ(credentialsLanding.requests().size(), 1);
    EXPECT_EQ(HostileHttpServer::headerNames(credentialsLanding.requests().first()),
              (QList<QByteArray>{"host", "accept", "connection"}));
    EXPECT_FALSE(credentialsLanding.requests().first().contains(kPassword));
    // The pin stayed with its origin.
    EXPECT_EQ(pinnedLanding.connections(), 0);

    const qint64 residentPeak = statusKb("VmHWM:");
    ASSERT_GT(residentBefore, 0);
    if (!velto::testing::kUnderAddressSanitizer) {
        EXPECT_LE(residentPeak - residentBefore, (kBodyCap + 16 * 1024 * 1024) / 1024)
            << "peak " << residentPeak << " KB, before " << residentBefore << " KB";
    }
}

// A lookup that hangs (broken DNS, where the control plane's fallbacks and
// direct downloads end up) while the request is given up: the request ends
// at once, and the event loop never waits for curl's resolver thread.
struct SlowLookupCase {
    const char *name;
    // Names looked up before curl gets the request, as with a libcurl that
    // cannot leave its own lookup behind.
    bool ownLookups;
    // When the request is given up, into the lookup.
    std::chrono::milliseconds trigger;
    // By a cancel at that time, else by a connect limit of that length.
    bool byCancel;
    Kind kind;
};

TEST_F(HttpHostileServerTest, CancelOrConnectLimitDuringASlowLookupEndsAtOnce)
{
    ASSERT_TRUE(TestResolver::active());
    constexpr auto kLookupTime = 4s;
    // A request that waited for the lookup would end late, and stall the event
    // loop, by most of the lookup's time; anything well under that is the
    // machine's own scheduling (a loaded machine stalls a turn by hundreds of
    // milliseconds), not a wait for the lookup.
    constexpr auto kEndsWithin = std::chrono::milliseconds(kLookupTime) / 4;
    constexpr auto kLongestStall = std::chrono::milliseconds(kLookupTime) / 4;
    TestResolver::setSlowLookupTime(kLookupTime);
    // Whatever happens below, no lookup sleeps on into the next test.
    struct ReleaseAtEnd {
        ~ReleaseAtEnd()
        {
            HttpClient::lookUpNamesFirst(false);
            TestResolver::releaseSlowLookups();
        }
    } releaseAtEnd;
    HostileHttpServer server([](int, int, const QByteArray &) {
        return once("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    });
    const std::vector<SlowLookupCase> cases = {
        {"cancel 200 ms into curl's lookup", false, 200ms, true, Kind::Cancelled},
        {"connect limit of 500 ms during curl's lookup", false, 500ms, false, Kind::ConnectTimedOut},
        {"cancel 200 ms into a lookup before curl", true, 200ms, true, Kind::Cancelled},
        {"connect limit of 500 ms during a lookup before curl", true, 500ms, false, Kind::ConnectTimedOut},
    };
    for (const SlowLookupCase &c : cases) {
        SCOPED_TRACE(c.name);
        HttpClient::lookUpNamesFirst(c.ownLookups);
        HttpRequest r = request(QStringLiteral("http://%1:%2/x").arg(QLatin1String(TestResolver::kSlowHost)).arg(server.port()));
        // The event loop's longest pause while the request runs, and whether
        // curl was really inside the lookup.
        QElapsedTimer clock;
        clock.start();
        qint64 lastTurn = 0;
        qint64 longestStall = 0;
        int lookupsSeen = 0;
        // A cancel comes the given time into the lookup, however long the
        // request took to get there (a slow machine, a sanitized build).
        QTimer trigger;
        trigger.setSingleShot(true);
        bool triggerArmed = false;
        qint64 givenUpAt = c.trigger.count();
        if (c.byCancel) {
            r.cancel = velto::CancelToken::create();
            QObject::connect(&trigger, &QTimer::timeout, [&, token = r.cancel] {
                givenUpAt = clock.elapsed();
                token->cancel();
            });
        } else {
            r.connectTimeout = c.trigger;
        }
        QTimer ticker;
        ticker.setTimerType(Qt::PreciseTimer);
        QObject::connect(&ticker, &QTimer::timeout, [&] {
            const qint64 now = clock.elapsed();
            longestStall = std::max(longestStall, now - lastTurn);
            lastTurn = now;
            lookupsSeen = std::max(lookupsSeen, TestResolver::slowLookupsWaiting());
            if (c.byCancel && lookupsSeen >= 1 && !std::exchange(triggerArmed, true))
                trigger.start(c.trigger);
        });
        ticker.start(5ms);
        const Outcome outcome = outcomeOf(r);
        const qint64 ended = clock.elapsed();
        ticker.stop();
        longestStall = std::max(longestStall, ended - lastTurn);

        EXPECT_GE(lookupsSeen, 1);
        ASSERT_TRUE(outcome.error.has_value());
        EXPECT_EQ(outcome.error->kind(), c.kind) << outcome.error->message().toStdString();
        EXPECT_LT(ended - givenUpAt, kEndsWithin.count()) << "ended after " << ended << " ms";
        EXPECT_LT(longestStall, kLongestStall.count());
        // The lookup left behind ends here, before the next case counts.
        EXPECT_TRUE(TestResolver::releaseSlowLookups());
    }
    EXPECT_TRUE(server.requests().isEmpty());
}

// Names looked up before curl gets the request reach their server as
// they would through curl's own lookup; a name not found fails as there.
TEST_F(HttpHostileServerTest, NamesLookedUpBeforeCurlReachTheirServer)
{
    ASSERT_TRUE(TestResolver::active());
    HttpClient::lookUpNamesFirst(true);
    struct Restore {
        ~Restore()
        {
            HttpClient::lookUpNamesFirst(false);
            TestResolver::setSlowLookupTime(4s);
        }
    } restore;
    TestResolver::setSlowLookupTime(50ms);
    HostileHttpServer server([](int, int, const QByteArray &) {
        return once("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    });
    const QString found = QStringLiteral("http://%1:%2/x").arg(QLatin1String(TestResolver::kSlowHost)).arg(server.port());
    const Outcome reached = outcomeOf(request(found));
    ASSERT_TRUE(reached.response.has_value()) << reached.error->message().toStdString();
    EXPECT_EQ(reached.response->body, "ok");
    ASSERT_EQ(server.requests().size(), 1);
    EXPECT_TRUE(server.requests().first().contains(
        "\r\nHost: " + QByteArray(TestResolver::kSlowHost) + ":" + QByteArray::number(server.port()) + "\r\n"));

    const QString missing = QStringLiteral("http://%1:%2/x").arg(QLatin1String(TestResolver::kMissingHost)).arg(server.port());
    const Outcome notFound = outcomeOf(request(missing));
    ASSERT_TRUE(notFound.error.has_value());
    EXPECT_EQ(notFound.error->kind(), Kind::Transport);
    EXPECT_EQ(notFound.error->message(), QStringLiteral("Host %1 not found").arg(QLatin1String(TestResolver::kMissingHost)));
}

// Runs in a process of its own, started by the test below: curl reads
// SSLKEYLOGFILE once, as it starts.
TEST(HttpTlsKeyLogChild, OneHttpsRequest)
{
    const QByteArray build = qgetenv("VELTO_TEST_KEY_LOG_BUILD");
    if (build.isEmpty())
        GTEST_SKIP() << "started by TlsSecretsGoToSslKeyLogFileOnlyInADebugBuild";
    velto::testing::ensureApp();
    velto::testing::TempPreferences prefs;
    DevServiceFixture fixture;
    fixture.service().route("*", QStringLiteral("/echo"),
                            [](const velto::dev::DevRequest &) { return velto::dev::DevResponse::text(200, "ok"); });
    HttpClient::start(build == "release" ? HttpClient::Build::Release : HttpClient::Build::Debug);
    HttpRequest r;
    r.url = QUrl(QStringLiteral("https://cp.velto-api.test:%1/echo").arg(fixture.port(fixture.base(0))));
    r.pinnedAddress = QStringLiteral("127.0.0.1");
    EXPECT_EQ(runTask(HttpClient::send(r)).status, 200);
}

TEST_F(HttpHostileServerTest, TlsSecretsGoToSslKeyLogFileOnlyInADebugBuild)
{
    EXPECT_FALSE(HttpClient::writesTlsKeyLog(HttpClient::Build::Release));
    EXPECT_TRUE(HttpClient::writesTlsKeyLog(HttpClient::Build::Debug));
    struct Case {
        QByteArray build;
        bool written;
    };
    // A debug test build also shows that the child would have written the
    // file, had it been allowed to.
    std::vector<Case> cases = {{"release", false}};
    if (HttpClient::kThisBuild == HttpClient::Build::Debug)
        cases.push_back({"debug", true});
    for (const Case &c : cases) {
        SCOPED_TRACE(c.build.toStdString());
        QTemporaryDir dir;
        const QString keyLog = dir.filePath(QStringLiteral("keys.log"));
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("SSLKEYLOGFILE"), keyLog);
        environment.insert(QStringLiteral("VELTO_TEST_KEY_LOG_BUILD"), QString::fromLatin1(c.build));
        QProcess child;
        child.setProcessEnvironment(environment);
        child.setProcessChannelMode(QProcess::MergedChannels);
        child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--gtest_filter=HttpTlsKeyLogChild.*")});
        ASSERT_TRUE(child.waitForFinished(60'000));
        const QByteArray output = child.readAll();
        ASSERT_EQ(child.exitCode(), 0) << output.toStdString();
        ASSERT_TRUE(output.contains("[  PASSED  ] 1 test")) << output.toStdString();
        if (c.written)
            EXPECT_GT(QFileInfo(keyLog).size(), 0);
        else
            EXPECT_FALSE(QFileInfo::exists(keyLog));
    }
}

} // namespace
