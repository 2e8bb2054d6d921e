#include "app/platform/http_client.h"
#include "app/platform/velto_error.h"
#include "support/dev_service_fixture.h"
#include "support/test_environment.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using velto::HttpClient;
using velto::HttpRequest;
using velto::HttpResponse;
using velto::VeltoError;
using velto::dev::DevFault;
using velto::dev::DevRequest;
using velto::dev::DevResponse;
using velto::testing::DevServiceFixture;
using velto::testing::runTask;

namespace {

class HttpClientTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        fixture.service().route("*", QStringLiteral("/echo"), [](const DevRequest &r) {
            DevResponse response = DevResponse::text(200, r.method + " " + r.body);
            response.headers.push_back({"X-Multi", "a"});
            response.headers.push_back({"X-Multi", "b"});
            return response;
        });
    }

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
        try {
            runTask(HttpClient::send(std::move(r)));
        } catch (const VeltoError &e) {
            return e.message();
        }
        ADD_FAILURE() << "request succeeded";
        return {};
    }

    velto::testing::TempPreferences prefs;
    DevServiceFixture fixture;
};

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
    EXPECT_EQ(response.headers.value(QStringLiteral("x-multi")), QStringLiteral("a, b"));
    EXPECT_TRUE(response.headers.contains(QStringLiteral("content-type")));

    const auto seen = fixture.service().requests(QStringLiteral("/echo"));
    ASSERT_EQ(seen.size(), 1);
    EXPECT_EQ(seen[0].header("x-test"), QByteArray("two"));
    EXPECT_EQ(seen[0].header("content-type"), QByteArray("application/json"));
    EXPECT_EQ(seen[0].alpn, QList<QByteArray>{QByteArray("http/1.1")});
}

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
    EXPECT_EQ(runTask(HttpClient::send(request(fixture.baseUrl(0) + QStringLiteral("/moved")))).status, 302);
    HttpRequest follow = request(fixture.baseUrl(0) + QStringLiteral("/moved"));
    follow.followRedirects = true;
    EXPECT_EQ(runTask(HttpClient::send(follow)).status, 204);
}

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
    EXPECT_EQ(seen[0].header("host"), QStringLiteral("cp.velto-api.test:%1").arg(port).toUtf8());
    EXPECT_EQ(seen[0].alpn, QList<QByteArray>{QByteArray("http/1.1")});
}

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
    fixture.values().extraCaFile.clear();
    fixture.install();
    EXPECT_FALSE(failureOf(request(fixture.baseUrl(0) + QStringLiteral("/echo"))).isEmpty());
    EXPECT_TRUE(fixture.service().requests(QStringLiteral("/echo")).isEmpty());
}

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
    qint64 maxBodyBytes;
};

TEST_F(HttpClientTest, BrokenRepliesFailWithoutHanging)
{
    DevResponse truncated;
    truncated.raw = QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 100\r\nConnection: close\r\n\r\nonly ten b");
    DevResponse garbage;
    garbage.raw = QByteArray("this is not HTTP at all\r\n\r\n");
    DevResponse stalled = DevResponse::text(200, QByteArray(1000, 'x'));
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
        fixture.service().route("GET", QStringLiteral("/broken"), [reply](const DevRequest &) { return reply; });
        HttpRequest r = request(fixture.baseUrl(0) + QStringLiteral("/broken"), 400ms);
        r.maxBodyBytes = c.maxBodyBytes;
        EXPECT_FALSE(failureOf(r).isEmpty());
    }
}

TEST_F(HttpClientTest, EveryRequestOpensItsOwnConnection)
{
    for (int i = 0; i < 2; ++i)
        runTask(HttpClient::send(request(fixture.baseUrl(0) + QStringLiteral("/generate_204"))));
    EXPECT_EQ(fixture.service().tlsHellos().size(), 2);
}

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

} // namespace
