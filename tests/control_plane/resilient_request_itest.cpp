/*
 * Checks how the control plane client finds an address for a host and how it sends a request to
 * that address. A lookup uses the cache, then the system resolver, then the DNS-over-HTTPS
 * resolvers in turn; a forced lookup goes straight to the last group. The development service
 * plays both the resolvers and the API server, so its request records and TLS greetings show which
 * steps were taken. The tests replace the system resolver and set the clock by hand, which makes
 * lookup counts and cache ages exact. The final test swaps the resolver list in the middle of a
 * lookup.
 */
#include "app/control_plane/control_plane_api.h"
#include "app/control_plane/control_plane_transport.h"
#include "app/platform/clock.h"
#include "app/platform/velto_error.h"
#include "support/dev_service_fixture.h"
#include "support/test_environment.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using velto::Clock;
using velto::ControlPlaneApi;
using velto::ControlPlaneReply;
using velto::ControlPlaneTransport;
using velto::Json;
using velto::VeltoError;
using velto::dev::DevFault;
using velto::dev::DevRequest;
using velto::dev::DevResponse;
using velto::testing::DevServiceFixture;
using velto::testing::runTask;

namespace {

// A name the system resolver never knows; the certificate covers it.
const QString kHost = QStringLiteral("cp.velto-api.test");
// Where the service answers DNS-over-HTTPS queries; kept apart from /api/ so that a fault can hit
// one and spare the other.
const QString kResolve = QStringLiteral("/resolve");

// One address record (type 1) as a DNS-over-HTTPS answer. Its TTL of 60 does not shorten the
// cache: the cache test finds the entry still in use after 299 seconds.
Json a(const char *data) { return Json{{"name", "cp.velto-api.test."}, {"type", 1}, {"TTL", 60}, {"data", data}}; }

// The server name is not known to any real resolver, so the addresses used here come from the
// replaced system resolver or from the service.
class ResilientRequestTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Short, yet long enough for a TLS handshake on a busy machine.
        api.transport().setLookupTimeoutsForTesting(1500ms, 1500ms);
        // No system answer by default, so a test that does not set one goes on to the
        // DNS-over-HTTPS resolvers.
        useSystemAnswer({});
        // Echoes the method and the body. Base64 lets any body bytes fit into the JSON reply
        // without escaping.
        fixture.service().route("*", QStringLiteral("/api/v1/ping"), [](const DevRequest &r) {
            return DevResponse::json(200, "{\"method\":\"" + r.method + "\",\"body\":\"" + r.body.toBase64() + "\"}");
        });
        // A set starting time, so the age of a cache entry follows from the steps a test makes
        // with advanceForTesting.
        Clock::setForTesting(1'800'000'000'000);
    }

    // The system resolver answers these addresses (none: lookup failed).
    void useSystemAnswer(QStringList addresses)
    {
        // Restarted with each new answer: the counter covers the lookups since the latest call of
        // this function.
        systemLookups = 0;
        // The captures of a coroutine lambda live in the lambda object and not in the coroutine
        // frame, so do not install another resolver while a lookup is running.
        api.transport().setSystemResolverForTesting([this, addresses](QString) -> QCoro::Task<QStringList> {
            ++systemLookups;
            co_return addresses;
        });
    }

    // Takes an endpoint number of the service, as fixture.base(0) gives it, and not the position
    // in the resolver list.
    int dohQueriesAt(int endpoint) const
    {
        int n = 0;
        for (const auto &r : fixture.service().requests(kResolve))
            n += r.endpoint == endpoint;
        return n;
    }

    // Uses the host name and not an address, so the client has to resolve it; the port is that of
    // the running endpoint.
    QString url(int base, const QString &path = QStringLiteral("/api/v1/ping")) const
    {
        return QStringLiteral("https://%1:%2%3").arg(kHost).arg(fixture.port(fixture.base(base))).arg(path);
    }

    int systemLookups = 0;
    velto::testing::TempPreferences prefs;
    // Declared before the client, so the client is destroyed first and the service is still there
    // while it closes.
    DevServiceFixture fixture;
    // The test's own client: a fresh one is a fresh DNS cache.
    ControlPlaneApi api;
};

TEST_F(ResilientRequestTest, SystemLookupFailingFallsBackToFirstResolverARecordsOnly)
{
    // A CNAME record (type 5) comes first and must be passed over; the address record after it
    // supplies the result.
    fixture.service().setDnsAnswers(kHost, Json::array({
        Json{{"name", "cp.velto-api.test."}, {"type", 5}, {"data", "edge.velto-api.test."}},
        a("127.0.0.1"),
    }));
    const QStringList found = runTask(api.resolveIPv4(kHost, false));
    EXPECT_EQ(found, QStringList{QStringLiteral("127.0.0.1")});
    EXPECT_EQ(systemLookups, 1);
    EXPECT_EQ(dohQueriesAt(fixture.base(0)), 1);
    EXPECT_EQ(dohQueriesAt(fixture.base(1)), 0) << "the second resolver is not asked";
    const auto query = fixture.service().requests(kResolve).first();
    EXPECT_EQ(query.query.queryItemValue(QStringLiteral("name")), kHost);
    EXPECT_EQ(query.query.queryItemValue(QStringLiteral("type")), QStringLiteral("A"));
}

// The rejected entries are, in order: an IPv6 record, an IPv6 address in an address record, a host
// name, three octets, an octet above 255, no data, a type given as text, and an entry that is not
// an object. An answer with nothing left counts as no answer, so the second resolver is asked.
TEST_F(ResilientRequestTest, UnusableAnswersAreSkippedAndTheSecondResolverAsked)
{
    // Every answer of the first resolver is unusable; the second has one good one.
    Json answers = Json::array({
        Json{{"type", 28}, {"data", "::1"}},
        Json{{"type", 1}, {"data", "::1"}},
        Json{{"type", 1}, {"data", "host.velto-api.test"}},
        Json{{"type", 1}, {"data", "127.0.0"}},
        Json{{"type", 1}, {"data", "127.0.0.256"}},
        Json{{"type", 1}},
        Json{{"type", "1"}, {"data", "127.0.0.9"}},
        Json("not an object"),
    });
    // The good address is sent twice, once with spaces around it. Trimming makes the two equal and
    // the duplicate is dropped, which leaves one entry.
    fixture.service().route("GET", kResolve, [answers](const DevRequest &r) {
        Json doc = {{"Status", 0}, {"Answer", r.endpoint == 0 ? answers : Json::array({Json{{"type", 1}, {"data", " 127.0.0.1 "}}, Json{{"type", 1}, {"data", "127.0.0.1"}}})}};
        return DevResponse::json(200, QByteArray::fromStdString(doc.dump()));
    });
    EXPECT_EQ(runTask(api.resolveIPv4(kHost, false)), QStringList{QStringLiteral("127.0.0.1")});
    EXPECT_EQ(dohQueriesAt(fixture.base(1)), 1);
}

TEST_F(ResilientRequestTest, FailingResolversAreSkipped)
{
    struct Case {
        const char *name;
        DevResponse firstResolver;
    };
    DevResponse truncated;
    // Announces 500 bytes and delivers 11, so the body ends early although the status line says
    // 200.
    truncated.raw = QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 500\r\n\r\n{\"Answer\":[");
    const std::vector<Case> cases = {
        {"status 500", DevResponse::json(500, R"({"Answer":[{"type":1,"data":"127.0.0.5"}]})")},
        {"status 404", DevResponse::json(404, R"({"Answer":[{"type":1,"data":"127.0.0.5"}]})")},
        {"malformed JSON", DevResponse::json(200, R"({"Answer":[{"type":1,"data":"127.0.0.5"})")},
        {"Answer not a list", DevResponse::json(200, R"({"Answer":{"type":1,"data":"127.0.0.5"}})")},
        {"invalid UTF-8", DevResponse::json(200, "{\"Answer\":[{\"type\":1,\"data\":\"127.0.0.5\",\"x\":\"\xc3\x28\"}]}")},
        {"not an object", DevResponse::json(200, R"([{"type":1,"data":"127.0.0.5"}])")},
        {"truncated", truncated},
        {"deeply nested", DevResponse::json(200, QByteArray(200000, '[') + QByteArray(200000, ']'))},
        {"empty body", DevResponse::json(200, QByteArray())},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A new client for each case, since the address cached by the one before would answer
        // without any lookup. The time-outs and the system resolver belong to the client, so they
        // have to be set again.
        api = ControlPlaneApi();
        // Short, yet long enough for a TLS handshake on a busy machine.
        api.transport().setLookupTimeoutsForTesting(1500ms, 1500ms);
        useSystemAnswer({});
        fixture.service().clearRecords();
        const DevResponse first = c.firstResolver;
        fixture.service().route("GET", kResolve, [first](const DevRequest &r) {
            return r.endpoint == 0 ? first : DevResponse::json(200, R"({"Answer":[{"type":1,"data":"127.0.0.1"}]})");
        });
        EXPECT_EQ(runTask(api.resolveIPv4(kHost, false)), QStringList{QStringLiteral("127.0.0.1")});
        EXPECT_EQ(dohQueriesAt(fixture.base(1)), 1);
    }

    // A resolver that never answers costs its time-out, then the next is asked
    // (with the same limit, so it must not be short on a loaded machine).
    api = ControlPlaneApi();
    api.transport().setLookupTimeoutsForTesting(500ms, 2000ms);
    useSystemAnswer({});
    fixture.service().route("GET", kResolve, [](const DevRequest &) {
        return DevResponse::json(200, R"({"Answer":[{"type":1,"data":"127.0.0.1"}]})");
    });
    // The hang applies to the resolver path of the first endpoint alone; the second one answers as
    // routed above.
    fixture.service().setFault(fixture.base(0), DevFault::hang(kResolve));
    EXPECT_EQ(runTask(api.resolveIPv4(kHost, false)), QStringList{QStringLiteral("127.0.0.1")});

    // Nothing anywhere: an empty answer, not a failure, and nothing cached.
    fixture.service().setFault(fixture.base(1), DevFault::drop(kResolve));
    // A different host name, because kHost is cached by now. The first resolver still hangs and
    // the second drops the connection.
    EXPECT_TRUE(runTask(api.resolveIPv4(QStringLiteral("other.velto-api.test"), false)).isEmpty());
    // A failure is not remembered, so the next request looks the name up again.
    EXPECT_FALSE(api.transport().cachedEntry(QStringLiteral("other.velto-api.test")).has_value());
}

TEST_F(ResilientRequestTest, CacheIsReusedForFiveMinutesAndForcedRefreshReplacesIt)
{
    fixture.service().setDnsAnswers(kHost, Json::array({a("127.0.0.1")}));
    EXPECT_EQ(runTask(api.resolveIPv4(kHost, false)), QStringList{QStringLiteral("127.0.0.1")});
    EXPECT_EQ(fixture.service().requests(kResolve).size(), 1);

    // 300 - 1 = 299 seconds, the last whole second at which the entry still counts as fresh.
    Clock::advanceForTesting(std::chrono::milliseconds(5min - 1s).count());
    EXPECT_EQ(runTask(api.resolveIPv4(kHost, false)), QStringList{QStringLiteral("127.0.0.1")});
    EXPECT_EQ(fixture.service().requests(kResolve).size(), 1) << "cached: no lookup at all";
    EXPECT_EQ(systemLookups, 1);

    // Forced: the DNS-over-HTTPS resolvers only, even with a fresh entry, and
    // the result replaces the entry.
    fixture.service().setDnsAnswers(kHost, Json::array({a("127.0.0.2"), a("127.0.0.1")}));
    // The order of the answer is kept, and both addresses replace the single cached one.
    const QStringList forced = runTask(api.resolveIPv4(kHost, true));
    EXPECT_EQ(forced, (QStringList{QStringLiteral("127.0.0.2"), QStringLiteral("127.0.0.1")}));
    EXPECT_EQ(systemLookups, 1);
    EXPECT_EQ(fixture.service().requests(kResolve).size(), 2);
    EXPECT_EQ(api.transport().cachedEntry(kHost)->addresses, forced);
    // The age counts from the forced lookup, so the five minutes start again here.
    EXPECT_EQ(api.transport().cachedEntry(kHost)->resolvedAtMs, Clock::nowMs());

    // Five whole minutes later the entry is stale.
    Clock::advanceForTesting(std::chrono::milliseconds(5min).count());
    // The age is exactly 300 seconds, and that is already stale. This call also restarts
    // systemLookups, so the 1 expected below is the new lookup. IPv6 and duplicate addresses are
    // filtered from system answers too.
    useSystemAnswer({QStringLiteral("127.0.0.1"), QStringLiteral("::1"), QStringLiteral("127.0.0.1")});
    EXPECT_EQ(runTask(api.resolveIPv4(kHost, false)), QStringList{QStringLiteral("127.0.0.1")});
    EXPECT_EQ(systemLookups, 1);
    EXPECT_EQ(fixture.service().requests(kResolve).size(), 2) << "the system answer was enough";
}

TEST_F(ResilientRequestTest, RealSystemResolverAnswersLocalhost)
{
    // An empty function puts the real system resolver back in place of the one from SetUp.
    api.transport().setSystemResolverForTesting({});
    EXPECT_TRUE(runTask(api.resolveIPv4(QStringLiteral("localhost"), false)).contains(QStringLiteral("127.0.0.1")));
    EXPECT_TRUE(fixture.service().requests(kResolve).isEmpty());
}

TEST_F(ResilientRequestTest, RequestIsPinnedToTheResolvedAddressWithTheHostNameForTls)
{
    fixture.service().setDnsAnswers(kHost, Json::array({a("127.0.0.1")}));
    QMap<QString, QString> headers;
    headers.insert(QStringLiteral("Content-Type"), QStringLiteral("application/json"));
    // Written in capitals on purpose: the client drops the caller's connection header whatever its
    // letter case.
    headers.insert(QStringLiteral("CONNECTION"), QStringLiteral("x-caller-connection"));
    const ControlPlaneReply reply =
        runTask(api.postJson(url(0), QStringLiteral("{\"t\":\"ü\"}"), headers, 2s));
    EXPECT_EQ(reply.status, 200);
    // "ü" becomes two bytes in UTF-8, so comparing the base64 of the bytes shows that the body was
    // not sent in another encoding.
    EXPECT_EQ(QString::fromStdString(reply.json()["body"].get<std::string>()),
              QString::fromLatin1(QStringLiteral("{\"t\":\"ü\"}").toUtf8().toBase64()));
    EXPECT_TRUE(reply.headers.value(QStringLiteral("content-type")).startsWith(QStringLiteral("application/json")));

    const auto seen = fixture.service().requests(QStringLiteral("/api/v1/ping"));
    ASSERT_EQ(seen.size(), 1);
    EXPECT_EQ(seen[0].serverName, kHost);
    EXPECT_EQ(seen[0].header("host"), QStringLiteral("%1:%2").arg(kHost).arg(fixture.port(fixture.base(0))).toUtf8());
    EXPECT_EQ(seen[0].header("user-agent"), QByteArray(ControlPlaneTransport::kUserAgent));
    EXPECT_EQ(seen[0].header("content-type"), QByteArray("application/json"));
    EXPECT_FALSE(seen[0].header("connection").contains("x-caller-connection"));
    // HTTP/1.1 is the one protocol offered during the handshake.
    EXPECT_EQ(seen[0].alpn, QList<QByteArray>{QByteArray("http/1.1")});
}

TEST_F(ResilientRequestTest, CertificateForAnotherNameFailsThePinnedRequest)
{
    // An extra endpoint whose certificate is valid for some other name, reachable at the same
    // address as the rest.
    const int wrong = fixture.service().addEndpoint({QStringLiteral("wrong"), 0, true,
                                                      velto::dev::DevCertificate::WrongName});
    fixture.service().setDnsAnswers(kHost, Json::array({a("127.0.0.1")}));
    const QString target = QStringLiteral("https://%1:%2/api/v1/ping").arg(kHost).arg(fixture.port(wrong));
    EXPECT_THROW(runTask(api.getJson(target, 1s)), VeltoError);
    ASSERT_FALSE(fixture.service().tlsHellos().isEmpty());
    // The resolver query makes a handshake of its own, so the check is limited to greetings that
    // arrived at the wrong endpoint.
    for (const auto &hello : fixture.service().tlsHellos()) {
        if (hello.endpoint == wrong) {
            EXPECT_EQ(hello.serverName, kHost);
        }
    }
    // The handshake failed before any HTTP was sent, so neither path nor headers reached the
    // endpoint.
    EXPECT_TRUE(fixture.service().requests(QStringLiteral("/api/v1/ping")).isEmpty());
}

TEST_F(ResilientRequestTest, AfterPinnedFailuresOnlyNewForcedAddressesAreTried)
{
    // The service listens on 127.0.0.1 only: other loopback addresses refuse.
    useSystemAnswer({QStringLiteral("127.0.0.2"), QStringLiteral("127.0.0.3"), QStringLiteral("127.0.0.4")});
    fixture.service().setDnsAnswers(kHost, Json::array({a("127.0.0.2"), a("127.0.0.3"), a("127.0.0.1")}));
    const ControlPlaneReply reply = runTask(api.getJson(url(0), 1s));
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(fixture.service().requests(kResolve).size(), 1) << "one forced DNS-over-HTTPS round";
    // One handshake for the DNS-over-HTTPS query, one for the request itself.
    EXPECT_EQ(fixture.service().tlsHellos().size(), 2);
    EXPECT_EQ(fixture.service().requests(QStringLiteral("/api/v1/ping")).size(), 1);

    // The fourth forced address is never tried.
    api = ControlPlaneApi();
    useSystemAnswer({QStringLiteral("127.0.0.2")});
    fixture.service().setDnsAnswers(kHost, Json::array({a("127.0.0.2"), a("127.0.0.3"), a("127.0.0.4"), a("127.0.0.1")}));
    EXPECT_THROW(runTask(api.getJson(url(0), 1s)), VeltoError);
}

TEST_F(ResilientRequestTest, StatusIsReturnedAtOnceWithoutRetry)
{
    fixture.service().setDnsAnswers(kHost, Json::array({a("127.0.0.1")}));
    useSystemAnswer({QStringLiteral("127.0.0.1"), QStringLiteral("127.0.0.1")});
    // The fault covers /api/ only. A 502 is an answer from the server, so it is returned as it is,
    // and neither the second address nor a forced lookup follows.
    fixture.service().setFault(fixture.base(0), DevFault::serverError(502, QStringLiteral("/api/")));
    EXPECT_EQ(runTask(api.timedGet(url(0))).status, 502);
    EXPECT_EQ(fixture.service().requests(QStringLiteral("/api/v1/ping")).size(), 1);
    EXPECT_TRUE(fixture.service().requests(kResolve).isEmpty());
}

TEST_F(ResilientRequestTest, UnresolvableHostFailsWithTheTransportFailure)
{
    // With no default address the resolvers have nothing to give for the host, and the system
    // resolver fails as set in SetUp.
    fixture.service().setDnsDefaultAddress({});
    try {
        runTask(api.getJson(url(0), 1s));
        FAIL() << "request succeeded";
    } catch (const VeltoError &e) {
        EXPECT_FALSE(e.message().isEmpty());
    }
    // Both resolvers asked twice: once after the failed system lookup, once forced.
    EXPECT_EQ(fixture.service().requests(kResolve).size(), 4);
}

TEST_F(ResilientRequestTest, HangingServerCostsTheTimeoutPerAttempt)
{
    fixture.service().setDnsAnswers(kHost, Json::array({a("127.0.0.1")}));
    // Only the API path hangs. The resolver still answers, so the time-out measured is that of the
    // request and not of the lookup.
    fixture.service().setFault(fixture.base(0), DevFault::hang(QStringLiteral("/api/")));
    try {
        runTask(api.getJson(url(0), 300ms));
        FAIL() << "request succeeded";
    } catch (const VeltoError &e) {
        // Looks for part of the text only, since the rest of the message may vary.
        EXPECT_TRUE(e.message().contains(QStringLiteral("timed out"))) << e.message().toStdString();
    }
}

} // namespace

namespace {

// The resolver list is read once per lookup: a lookup under way keeps asking
// the resolvers it started with even when the deployment values are replaced
// meanwhile (the next test's values, say), and never walks the replaced list.
TEST_F(ResilientRequestTest, ALookupKeepsItsResolversWhenTheDeploymentIsReplacedMeanwhile)
{
    const int first = fixture.base(0);
    velto::DeploymentValues replaced = fixture.values();
    // Same length, so the replaced list takes over the old storage.
    replaced.dohResolvers = {QStringLiteral("127.0.0.1:%1").arg(DevServiceFixture::unusedPort()).toStdString(),
                             QStringLiteral("127.0.0.1:%1").arg(DevServiceFixture::unusedPort()).toStdString()};
    ASSERT_EQ(replaced.dohResolvers.size(), fixture.values().dohResolvers.size());
    // The swap happens while the first resolver handles its query, so it falls in the middle of
    // the lookup. The 500 then forces the client to move on to the next resolver, the moment at
    // which it would notice a changed list.
    fixture.service().route("GET", kResolve, [first, replaced](const DevRequest &r) {
        if (r.endpoint == first) {
            velto::setDeploymentForTesting(replaced);
            return DevResponse::json(500, "{}");
        }
        return DevResponse::json(200, QByteArray::fromStdString(
                                          Json{{"Status", 0}, {"Answer", Json::array({a("127.0.0.2")})}}.dump()));
    });
    const QStringList found = runTask(api.resolveIPv4(kHost, false));
    EXPECT_EQ(found, QStringList{QStringLiteral("127.0.0.2")});
    // The query arrived at the second resolver of the old list. Nothing listens on the ports of
    // the new one, so a client that switched over would have found no address.
    EXPECT_EQ(dohQueriesAt(fixture.base(1)), 1);
}

} // namespace

