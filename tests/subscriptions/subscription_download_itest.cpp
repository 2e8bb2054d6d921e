/*
 * Runs SubscriptionDownload against a scripted HTTP server on loopback and checks the status, the
 * body and the exact failure text it returns. A test installs a handler on the fixture's server or
 * on one of its own, then calls download(), which runs the coroutine to its end and hands back the
 * result. The limits are short, so a reply that stalls on purpose costs a fraction of a second.
 * Several tests raise one limit far above another, and the time taken then shows which of them
 * ended the request.
 */
#include "app/subscriptions/subscription_download.h"
#include "support/async_test.h"
#include "support/switch_http_server.h"
#include "support/test_environment.h"

#include <QElapsedTimer>
#include <gtest/gtest.h>
#include <functional>

using namespace velto;
using namespace std::chrono_literals;
using velto::testing::SwitchHttpServer;

namespace {

// At 36 bytes this fits under the 1000-byte cap of shortLimits(), so the size check stays out of
// the tests that expect success.
const QByteArray kBody = "trojan://pass1@127.0.0.1:8443#HK-01\n";

SubscriptionDownloadLimits shortLimits()
{
    SubscriptionDownloadLimits limits;
    limits.connect = 2s;
    limits.head = 300ms;
    limits.chunk = 300ms;
    // The failure texts expected below quote this number, and the stalled and chunked replies are
    // sized around it. Change them together.
    limits.maxBodyBytes = 1000;
    return limits;
}

// Plain HTTP is allowed by default because the scripted server speaks it. A test of the redirect
// rule has to pass false itself.
SubscriptionDownloadResult download(const QString &url, SubscriptionDownload::Headers headers = {},
                                    bool allowInsecureHttp = true, SubscriptionDownloadLimits limits = shortLimits())
{
    return velto::testing::runTask(
        SubscriptionDownload::run(QUrl(url), std::move(headers), std::nullopt, allowInsecureHttp, limits));
}

class SubscriptionDownloadTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        velto::testing::ensureApp();
        // The port is known only after start(), so the address is built afterwards. A fatal
        // failure here also keeps the test body from running.
        ASSERT_TRUE(server.start());
        where = QStringLiteral("127.0.0.1:%1").arg(server.port());
    }

    velto::testing::TempPreferences preferences;
    SwitchHttpServer server;
    QString where;
};

TEST_F(SubscriptionDownloadTest, RequestsCarryOnlyTheGivenHeadersOnEveryHop)
{
    // Targets other than /moved get the body, so one download makes two requests: /moved, then
    // /sub.
    server.setHandler([](const SwitchHttpServer::Request &request, int) {
        if (request.target == "/moved")
            return SwitchHttpServer::redirect("/sub");
        return SwitchHttpServer::status(200, kBody);
    });
    const SubscriptionDownload::Headers headers{{"Accept", "*/*"}, {"User-Agent", "v2rayN/6.0"}};
    const SubscriptionDownloadResult result = download(server.url(QStringLiteral("/moved")), headers);
    EXPECT_TRUE(result.failure.isEmpty()) << result.failure.toStdString();
    EXPECT_EQ(result.status, 200);
    EXPECT_EQ(result.body, kBody);
    ASSERT_EQ(server.requests().size(), 2);
    for (const auto &request : server.requests()) {
        SCOPED_TRACE(request.target.toStdString());
        // No locale of the system, no compression the reader would have to undo.
        EXPECT_EQ(request.headerCount("Accept-Language"), 0);
        EXPECT_EQ(request.headerCount("Accept-Encoding"), 0);
        QList<QByteArray> names;
        for (const auto &header : request.headers)
            names << header.first.toLower();
        // The comparison covers order as well as content, so an extra header added by the network
        // library fails the test on either hop.
        EXPECT_EQ(names, (QList<QByteArray>{"host", "accept", "user-agent", "connection"}));
        EXPECT_EQ(request.header("User-Agent"), QByteArray("v2rayN/6.0"));
    }
}

struct FailureCase {
    const char *name;
    std::function<SwitchHttpServer::Reply(const SwitchHttpServer::Request &)> reply;
    bool allowInsecureHttp;
    QString failure;   // %1 is the server's host:port
    // Stays 0 when no head came or a redirect was refused. It is 200 when the final head arrived
    // and only the body failed.
    int status;
};

TEST_F(SubscriptionDownloadTest, FailuresSayWhatWentWrong)
{
    SwitchHttpServer::Reply stall;
    stall.stall = true;
    SwitchHttpServer::Reply bodyStall = SwitchHttpServer::status(200, "part");
    // 500 declared bytes are below the cap of 1000, so the wait for the missing 496 ends this
    // download and not the size check.
    bodyStall.declaredLength = 500;
    bodyStall.stallAfterBody = true;
    SwitchHttpServer::Reply declared = SwitchHttpServer::status(200, "part");
    // 6 * 1024 * 1024 is the 6291456 quoted in the expected text. The refusal comes from the
    // declared length, before the body could stall.
    declared.declaredLength = 6 * 1024 * 1024;
    declared.stallAfterBody = true;
    // Chunked, so the size shows only while reading.
    const QByteArray chunk = "258\r\n" + QByteArray(600, 'x') + "\r\n";
    // Hex 258 is 600, so one chunk fits under the cap of 1000 and the second brings the total to
    // 1200, which has to be noticed while reading.
    SwitchHttpServer::Reply big = SwitchHttpServer::status(200, chunk + chunk + "0\r\n\r\n");
    big.headers.append(qMakePair(QByteArray("Transfer-Encoding"), QByteArray("chunked")));
    const std::vector<FailureCase> cases = {
        {"no head", [stall](const auto &) { return stall; }, true,
         QStringLiteral("Waiting for the response from %1 timed out"), 0},
        {"body stalls", [bodyStall](const auto &) { return bodyStall; }, true,
         QStringLiteral("The body from %1 stalled"), 200},
        {"declared too large", [declared](const auto &) { return declared; }, true,
         QStringLiteral("Subscription declares 6291456 bytes, more than 1000"), 200},
        {"read too large", [big](const auto &) { return big; }, true,
         QStringLiteral("Subscription body is larger than 1000 bytes"), 200},
        {"redirect to ftp", [](const auto &) { return SwitchHttpServer::redirect("ftp://127.0.0.1/x"); }, true,
         QStringLiteral("Redirect to an unusable location refused"), 0},
        {"redirect to plain http", [](const auto &) { return SwitchHttpServer::redirect("/again"); }, false,
         QStringLiteral("Redirect to plain HTTP refused"), 0},
        {"endless redirects", [](const auto &) { return SwitchHttpServer::redirect("/again", 307); }, true,
         QStringLiteral("More than 5 redirects"), 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        SwitchHttpServer fresh;
        ASSERT_TRUE(fresh.start());
        fresh.setHandler([&c](const SwitchHttpServer::Request &request, int) { return c.reply(request); });
        // The first URL is plain HTTP even in the case that passes false. The expected text is
        // about the redirect, so run() applies the flag to the hops and leaves the first URL to
        // its caller.
        const SubscriptionDownloadResult result = download(fresh.url(QStringLiteral("/sub")), {}, c.allowInsecureHttp);
        // Texts without a %1, such as those about redirects, come back from arg() unchanged.
        EXPECT_EQ(result.failure, c.failure.arg(QStringLiteral("127.0.0.1:%1").arg(fresh.port())));
        EXPECT_EQ(result.status, c.status);
        // A partly read body is not handed out, even where the status is 200.
        EXPECT_FALSE(result.body.has_value());
    }
}

TEST_F(SubscriptionDownloadTest, ConnectAndHeadHaveLimitsOfTheirOwn)
{
    // A server that never completes the TLS handshake: the connect limit ends it.
    server.setHandler([](const SwitchHttpServer::Request &, int) { return SwitchHttpServer::status(200, kBody); });
    SubscriptionDownloadLimits limits = shortLimits();
    limits.connect = 300ms;
    // With the head limit at 10 s, a handshake counted against it would overrun the 5000 ms check
    // below. Only the 300 ms connect limit can finish in time.
    limits.head = 10s;
    QElapsedTimer clock;
    clock.start();
    const SubscriptionDownloadResult stuck =
        download(QStringLiteral("https://127.0.0.1:%1/sub").arg(server.port()), {}, false, limits);
    EXPECT_EQ(stuck.failure, QStringLiteral("Connecting to %1 timed out").arg(where));
    EXPECT_EQ(stuck.status, 0);
    EXPECT_LT(clock.elapsed(), 5000);

    // A head slower than the connect limit still counts within the head limit.
    SwitchHttpServer::Reply late = SwitchHttpServer::status(200, kBody);
    // 600 ms is twice the connect limit, still 300 ms here, and well inside the 5 s head limit.
    // The download would fail if the connect clock kept running after the connection was made.
    late.delayMs = 600;
    server.setHandler([late](const SwitchHttpServer::Request &, int) { return late; });
    limits.head = 5s;
    const SubscriptionDownloadResult slow = download(server.url(QStringLiteral("/sub")), {}, true, limits);
    EXPECT_TRUE(slow.failure.isEmpty()) << slow.failure.toStdString();
    EXPECT_EQ(slow.body, kBody);
}

TEST_F(SubscriptionDownloadTest, BodiesOfOtherStatusesAreNeitherReadNorCapped)
{
    // A refusal declaring a huge body that never comes: its status is all
    // that counts, at once.
    SwitchHttpServer::Reply refusal = SwitchHttpServer::status(403, "no");
    refusal.declaredLength = 6 * 1024 * 1024;
    refusal.stallAfterBody = true;
    server.setHandler([refusal](const SwitchHttpServer::Request &, int) { return refusal; });
    SubscriptionDownloadLimits limits = shortLimits();
    // Both read limits are 5 s, so waiting for the missing body would show in the elapsed time.
    limits.head = 5s;
    limits.chunk = 5s;
    QElapsedTimer clock;
    clock.start();
    const SubscriptionDownloadResult result = download(server.url(QStringLiteral("/sub")), {}, true, limits);
    // The body never waited for: no read limit ran out.
    EXPECT_LT(clock.elapsed(), std::chrono::milliseconds(limits.chunk).count());
    // The declared 6 MiB would be a failure with status 200. With 403 it is no failure: the caller
    // gets the status and no body.
    EXPECT_TRUE(result.failure.isEmpty()) << result.failure.toStdString();
    EXPECT_EQ(result.status, 403);
    EXPECT_FALSE(result.body.has_value());
}

} // namespace
