/*
 * Drives the client's failover between control-plane bases against a local service with two
 * built-in endpoints. withEndpointFailover calls a request function with one base after another: a
 * 5xx or a transport failure moves on, any other reply ends the rotation, and discovery through
 * the manifest can add bases once all have failed. The tests watch the state this leaves behind:
 * the current index, the endpoint list, its stored copy in the preferences, and the failure
 * reports the service receives. Faults are set per endpoint and the clock is a test clock, so time
 * windows are crossed by advancing it.
 */
#include "app/control_plane/control_plane_api.h"
#include "app/platform/clock.h"
#include "app/platform/preference_store.h"
#include "app/platform/velto_error.h"
#include "support/dev_service_fixture.h"
#include "support/test_environment.h"
#include "tools/dev_service/dev_payload_cipher.h"

#include <QCoroTimer>
#include <gtest/gtest.h>

using namespace std::chrono_literals;
using velto::Clock;
using velto::ControlPlaneApi;
using velto::ControlPlaneReply;
using velto::Json;
using velto::PreferenceStore;
using velto::VeltoError;
using velto::dev::DevFault;
using velto::dev::DevRequest;
using velto::dev::DevResponse;
using velto::testing::DevServiceFixture;
using velto::testing::runTask;
using velto::testing::waitUntil;

namespace {

const QString kPing = QStringLiteral("/api/v1/ping");
const QString kReport = QStringLiteral("/api/v1/endpoints/report");
// The preference under which the endpoint list is stored. Tests read it to see whether a change
// was persisted.
const QString kKey = QString::fromLatin1(ControlPlaneApi::kEndpointsKey);
// The limit of a call that is meant to be answered: long, so a loaded machine
// never turns an answer into a failover. Cases about failing bases set their own.
constexpr auto kAnswerLimit = 10s;

class EndpointFailoverTest : public ::testing::Test {
public:
    void SetUp() override
    {
        // The body names the endpoint that answered, which is how a test tells which base a
        // rotation ended on.
        fixture.service().route("*", kPing, [](const DevRequest &r) {
            return DevResponse::json(200, "{\"code\":200,\"endpoint\":" + QByteArray::number(r.endpoint) + "}");
        });
        reset();
        // With the clock set by the test, the report and discovery windows can be stepped over
        // exactly instead of waited for.
        Clock::setForTesting(1'800'000'000'000);
    }

    // A client of its own, as a fresh process has, naming the device in its
    // reports.
    void reset()
    {
        // Copies of a ControlPlaneApi share their index and throttle, as the tests that pass one
        // by value rely on. Starting afresh therefore takes a newly built object. The preferences
        // are not touched, so a stored list survives a reset.
        api = ControlPlaneApi();
        api.setUidHashProvider([] { return QStringLiteral("uid-hash-1"); });
    }

    ControlPlaneApi::EndpointRequest ping(std::chrono::milliseconds timeout = kAnswerLimit) const
    {
        // The lambda holds its own copy of the client, so it does not depend on the fixture member
        // being left in place. The rotation supplies the base for each attempt.
        return [api = api, timeout](QString base) { return api.getJson(base + kPing, timeout); };
    }

    ControlPlaneReply rotate(bool discover = false, std::chrono::milliseconds timeout = kAnswerLimit)
    {
        return runTask(api.withEndpointFailover(ping(timeout), discover));
    }

    // For rotations that must fail. The default limit is short because bases that hang are waited
    // out in full, one after another. An unexpected answer is recorded as a test failure and
    // returned as an empty string.
    QString rotationFailure(bool discover = false, std::chrono::milliseconds timeout = 300ms)
    {
        try {
            const auto reply = rotate(discover, timeout);
            ADD_FAILURE() << "rotation answered " << reply.status;
        } catch (const VeltoError &e) {
            return e.message();
        }
        return {};
    }

    // Reports the service received, as JSON documents (in arrival order).
    QList<Json> reports(int atEndpoint = -1) const
    {
        // A negative atEndpoint takes reports from all endpoints. The bodies are parsed with key
        // order kept, which one test checks.
        QList<Json> out;
        for (const auto &r : fixture.service().requests(kReport))
            if (atEndpoint < 0 || r.endpoint == atEndpoint)
                out.append(Json::parse(r.body.toStdString()));
        return out;
    }

    // Counts requests that reached the endpoint, including those a fault answered. The comparison
    // adds 1 for each match.
    int pingsAt(int endpoint) const
    {
        int n = 0;
        for (const auto &r : fixture.service().requests(kPing))
            n += r.endpoint == endpoint;
        return n;
    }

    void setPingFault(int endpoint, const DevFault &fault)
    {
        // The fault is narrowed to the ping path, so the same base can still take reports and
        // serve the manifest while its pings fail.
        DevFault f = fault;
        f.pathPrefix = kPing;
        fixture.service().setFault(endpoint, f);
    }

    // The fixture comes before the client, so the service and its deployment values exist when the
    // client is built.
    velto::testing::TempPreferences prefs;
    DevServiceFixture fixture;
    ControlPlaneApi api;
};

// reasonOk is a predicate because only the HTTP case has a fixed reason text. The others depend on
// the transport's message, so they check its content or that it is non-empty and at most 80
// characters.
struct FirstDownCase {
    const char *name;
    std::function<void(EndpointFailoverTest &, DevServiceFixture &)> breakFirst;
    std::function<bool(const QString &)> reasonOk;
    // The limit of the call to the broken base: short only where the case is
    // the time-out itself.
    std::chrono::milliseconds brokenLimit = kAnswerLimit;
};

TEST_F(EndpointFailoverTest, FirstBaseDownSecondAnswersMovesIndexAndReportsOnce)
{
    const std::vector<FirstDownCase> cases = {
        {"503", [](EndpointFailoverTest &t, DevServiceFixture &f) { t.setPingFault(f.base(0), DevFault::serverError(503)); },
         [](const QString &r) { return r == QStringLiteral("HTTP 503"); }},
        {"time-out", [](EndpointFailoverTest &t, DevServiceFixture &f) { t.setPingFault(f.base(0), DevFault::hang()); },
         [](const QString &r) { return r.contains(QStringLiteral("timed out")) && r.size() <= 80; }, 400ms},
        {"refused", [](EndpointFailoverTest &, DevServiceFixture &f) { f.service().stopEndpoint(f.base(0)); },
         [](const QString &r) { return !r.isEmpty() && r.size() <= 80; }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case needs a new client: the previous one is left at index 1 and has already
        // reported base 0, so it would skip the broken base or have its report throttled. Clearing
        // faults and starting the endpoint again keeps the cases independent of their order.
        reset();
        fixture.service().clearRecords();
        fixture.service().clearFaults();
        fixture.service().startEndpoint(fixture.base(0));
        c.breakFirst(*this, fixture);

        // Only the broken base gets a short limit: the one that answers must
        // never time out on a loaded machine.
        const QString broken = fixture.baseUrl(0);
        const auto brokenLimit = c.brokenLimit;
        // Chooses the limit by base, since a single limit for the whole rotation would also apply
        // to the base that has to answer.
        const ControlPlaneApi::EndpointRequest request = [api = api, broken, brokenLimit](QString base) {
            return api.getJson(base + kPing, base == broken ? brokenLimit : kAnswerLimit);
        };
        const ControlPlaneReply reply = runTask(api.withEndpointFailover(request, false));
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.json()["endpoint"], fixture.base(1));
        EXPECT_EQ(api.currentEndpointIndex(), 1);

        // The report is sent in the background after the reply has come back, so it has to be
        // waited for. The extra 50 ms gives a wrong second report time to show up before the
        // count.
        ASSERT_TRUE(waitUntil([&] { return !reports().isEmpty(); }));
        velto::testing::spinEventLoop(50ms);
        const auto sent = reports();
        ASSERT_EQ(sent.size(), 1);
        EXPECT_EQ(fixture.service().requests(kReport)[0].endpoint, fixture.base(1));
        const Json &body = sent[0];
        // The first 19 characters are the opening brace, the quoted key and its colon. This pins
        // failed_endpoint as the first key in the body as sent.
        EXPECT_EQ(body.dump().substr(0, 19), "{\"failed_endpoint\":");  // key order kept
        EXPECT_EQ(body["failed_endpoint"], fixture.baseUrl(0).toStdString());
        EXPECT_EQ(body["active_endpoint"], fixture.baseUrl(1).toStdString());
        EXPECT_EQ(body["uid_hash"], "uid-hash-1");
        const QString reason = QString::fromStdString(body["reason"].get<std::string>());
        EXPECT_TRUE(c.reasonOk(reason)) << reason.toStdString();

        // The next call starts at the base that answered.
        fixture.service().clearRecords();
        // The index is 1 by now, so base 0 should see no ping at all even though it is still
        // broken.
        EXPECT_EQ(rotate().status, 200);
        EXPECT_EQ(pingsAt(fixture.base(0)), 0);
    }
}

// Takes the client by value. The copy shares its state with the fixture's client, so the test can
// read the moved index there afterwards.
QCoro::Task<std::pair<int, int>> twoRotationsAtOnce(ControlPlaneApi api, ControlPlaneApi::EndpointRequest request)
{
    // Tasks start at once: both rotations are in flight before either is awaited.
    auto first = api.withEndpointFailover(request, false);
    auto second = api.withEndpointFailover(request, false);
    const ControlPlaneReply a = co_await std::move(first);
    const ControlPlaneReply b = co_await std::move(second);
    co_return std::make_pair(a.status, b.status);
}

TEST_F(EndpointFailoverTest, ConcurrentRotationsShareIndexAndReportThrottle)
{
    setPingFault(fixture.base(0), DevFault::serverError(503));
    const auto statuses = runTask(twoRotationsAtOnce(api, ping()));
    EXPECT_EQ(statuses, std::make_pair(200, 200));
    // Two pings at base 0 show that both rotations started there, before either had moved the
    // index. Each then sees base 0 fail, but only one report may go out.
    EXPECT_EQ(pingsAt(fixture.base(0)), 2);
    EXPECT_EQ(api.currentEndpointIndex(), 1);
    // Let all background sending finish first; counting earlier could miss a second report that is
    // still on its way.
    ASSERT_TRUE(velto::testing::waitForBackgroundWork());
    EXPECT_EQ(reports().size(), 1) << "the second failure of the same endpoint is within the throttle";
}

// A call whose first base fails slowly sees another call move the index to
// the base that answers; its next step must not lead it back to the base it
// already tried.
QCoro::Task<std::pair<int, int>> slowFailureWhileAnotherCallMoves(ControlPlaneApi api, QString failing)
{
    // The lambdas refer to otherDone, failing and reply in this coroutine's frame, which lives
    // until both rotations have been awaited. The awaits must therefore stay ahead of the return.
    bool otherDone = false;
    auto reply = [](int status) {
        ControlPlaneReply r;
        r.status = status;
        return r;
    };
    auto slow = [&](QString base) -> QCoro::Task<ControlPlaneReply> {
        if (base != failing)
            co_return reply(200);
        // Sleeping between checks gives control back to the event loop, without which the other
        // call could not go on to set otherDone.
        while (!otherDone)
            co_await QCoro::sleepFor(5ms);
        co_return reply(503);
    };
    auto fast = [&](QString base) -> QCoro::Task<ControlPlaneReply> {
        co_return reply(base == failing ? 503 : 200);
    };
    const ControlPlaneApi::EndpointRequest slowRequest = slow;
    const ControlPlaneApi::EndpointRequest fastRequest = fast;
    // Started first, so it reads the index before the other call moves it.
    auto waiting = api.withEndpointFailover(slowRequest, false);
    // The slow call is now stuck at base 0. The fast one fails there, is answered by base 1 and
    // moves the shared index to 1. When the slow call then gets its 503, stepping on from the
    // shared index would give (1 + 1) % 2 = 0, the base it has just tried. It has to go to base 1
    // and return 200 instead.
    const ControlPlaneReply a = co_await api.withEndpointFailover(fastRequest, false);
    otherDone = true;
    const ControlPlaneReply b = co_await std::move(waiting);
    co_return std::make_pair(a.status, b.status);
}

TEST_F(EndpointFailoverTest, AMoveByAnotherCallNeverLeadsBackToATriedBase)
{
    const auto statuses = runTask(slowFailureWhileAnotherCallMoves(api, fixture.baseUrl(0)));
    EXPECT_EQ(statuses, std::make_pair(200, 200));
    EXPECT_EQ(api.currentEndpointIndex(), 1);
    // Reports started by the failovers may still be running; they have to end before the fixture
    // and its service go.
    ASSERT_TRUE(velto::testing::waitForBackgroundWork());
}

// A 4xx is an answer from a working base: it says something about the request, not about the
// endpoint. So it is returned as it is, the second base is not asked, the index stays and nothing
// is reported.
TEST_F(EndpointFailoverTest, ClientErrorEndsTheRotationWithoutReport)
{
    for (int status : {404, 401}) {
        SCOPED_TRACE(status);
        fixture.service().clearRecords();
        setPingFault(fixture.base(0), DevFault::clientError(status));
        EXPECT_EQ(rotate().status, status);
        EXPECT_EQ(api.currentEndpointIndex(), 0);
        EXPECT_EQ(pingsAt(fixture.base(1)), 0);
        // That nothing is sent can only be seen by giving it time to arrive.
        velto::testing::spinEventLoop(100ms);
        EXPECT_TRUE(reports().isEmpty());
    }
}

// The two bases fail with different codes so the result shows which reply is kept: 502 from base
// 1, the last one asked. With no base answering well, the index stays at 0.
TEST_F(EndpointFailoverTest, EveryBase5xxReturnsTheLast5xxReply)
{
    setPingFault(fixture.base(0), DevFault::serverError(503));
    setPingFault(fixture.base(1), DevFault::serverError(502));
    const ControlPlaneReply reply = rotate(true);
    EXPECT_EQ(reply.status, 502);
    EXPECT_EQ(api.currentEndpointIndex(), 0);
    // Discovery was tried (the manifest lists nothing new) and reported nothing.
    EXPECT_EQ(fixture.service().requests(QStringLiteral("/manifest.json")).size(), 1);
    velto::testing::spinEventLoop(100ms);
    EXPECT_TRUE(reports().isEmpty());
}

// With no HTTP reply to return, the rotation has to throw. Base 0 drops the connection and base 1
// hangs, so a time-out message that names base 1's port can only be the last failure.
TEST_F(EndpointFailoverTest, EveryBaseFailingWithoutStatusRethrowsTheLastFailure)
{
    setPingFault(fixture.base(0), DevFault::drop());
    setPingFault(fixture.base(1), DevFault::hang());
    const QString message = rotationFailure();
    EXPECT_TRUE(message.contains(QStringLiteral("timed out"))) << message.toStdString();
    EXPECT_TRUE(message.contains(QString::number(fixture.port(fixture.base(1))))) << message.toStdString();
}

// The client was built in SetUp, before the list was emptied, so the new deployment values have to
// reach a client that already exists. There is no base to try and so no earlier error to rethrow,
// which is why this case has a message of its own.
TEST_F(EndpointFailoverTest, EmptyEndpointListFailsWithItsMessage)
{
    fixture.values().controlPlaneBases.clear();
    fixture.install();
    EXPECT_EQ(rotationFailure(), QStringLiteral("所有控制面域名均不可达"));
}

TEST_F(EndpointFailoverTest, ReportsAreThrottledPerEndpointForTenMinutes)
{
    // Makes the given base fail and the other one answer. The client's index must be at failing on
    // entry, or the rotation would start at the healthy base and nothing would fail. Afterwards
    // the index is at the other base, so calls have to alternate between 0 and 1.
    auto failOver = [&](int failing) {
        fixture.service().clearFaults();
        setPingFault(fixture.base(failing), DevFault::serverError(503));
        ASSERT_EQ(rotate().status, 200);
        // The report goes out in the background; wait for it, however long
        // a busy machine takes.
        ASSERT_TRUE(velto::testing::waitForBackgroundWork());
    };
    auto reportsNaming = [&](int endpoint) {
        int n = 0;
        for (const Json &r : reports())
            n += r["failed_endpoint"] == fixture.baseUrl(endpoint).toStdString();
        return n;
    };

    failOver(0);  // base 0 fails, reported
    failOver(1);  // base 1 fails, reported
    EXPECT_EQ(reportsNaming(0), 1);
    EXPECT_EQ(reportsNaming(1), 1);

    // 599 seconds after the first reports, one second short of the window. Base 0 fails again and
    // is not reported, and the index moves to 1.
    Clock::advanceForTesting(std::chrono::milliseconds(10min - 1s).count());
    failOver(0);  // within ten minutes: not again
    EXPECT_EQ(reportsNaming(0), 1);

    // Now 600 seconds have passed, and the window ends at exactly ten minutes. Base 1 goes first
    // because the index is there. Base 0 is reported again too, so the failure suppressed at 599
    // seconds must not have restarted its window.
    Clock::advanceForTesting(std::chrono::milliseconds(1s).count());
    failOver(1);  // ten whole minutes after its report
    failOver(0);
    EXPECT_EQ(reportsNaming(1), 2);
    EXPECT_EQ(reportsNaming(0), 2);
}

TEST_F(EndpointFailoverTest, DiscoveryAddsFilteredEndpointsAndPersistsThem)
{
    // This endpoint is served but is not among the built-in bases, so the client can learn of it
    // only from the manifest.
    const int extra = fixture.service().addEndpoint({QStringLiteral("discovered"), 0, true});
    const QString extraUrl = fixture.service().baseUrl(extra);
    // Of these five entries one is added. The first loses its spaces and trailing slashes and
    // becomes extraUrl; the second is not https; the third is refused for its host; the fourth is
    // built in already; the last repeats the first once that is normalised.
    fixture.service().setManifestEndpoints({
        QStringLiteral("  ") + extraUrl + QStringLiteral("//  "),
        QStringLiteral("http://localhost:1"),
        QStringLiteral("https://www.velto.test"),
        fixture.baseUrl(0),
        extraUrl,
    });
    // Both built-in bases have to fail, since discovery is used only after the known ones. Their
    // faults cover pings alone, so the manifest can still be fetched.
    setPingFault(fixture.base(0), DevFault::serverError(503));
    setPingFault(fixture.base(1), DevFault::serverError(503));

    const ControlPlaneReply reply = rotate(true);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.json()["endpoint"], extra);
    const QStringList expected = {fixture.baseUrl(0), fixture.baseUrl(1), extraUrl};
    EXPECT_EQ(api.baseEndpoints(), expected);
    // The new base is appended at position 2 and becomes current because it answered. The whole
    // list is stored, built-in bases included.
    EXPECT_EQ(api.currentEndpointIndex(), 2);
    EXPECT_EQ(PreferenceStore::instance().getStringList(kKey).value_or(QStringList()), expected);
    velto::testing::spinEventLoop(100ms);
    EXPECT_TRUE(reports().isEmpty()) << "no reports for the rotation that fell back to discovery";
}

// The first failure fetches the manifest. Three minutes later the rotation fails again without a
// fetch, and its caller still gets the time-out rather than an error about discovery. Two minutes
// more make five in all, and the manifest is fetched again, so the interval ends at exactly five
// minutes.
TEST_F(EndpointFailoverTest, DiscoveryRunsAtMostOncePerFiveMinutes)
{
    setPingFault(fixture.base(0), DevFault::hang());
    setPingFault(fixture.base(1), DevFault::hang());
    auto manifestFetches = [&] { return fixture.service().requests(QStringLiteral("/manifest.json")).size(); };

    EXPECT_FALSE(rotationFailure(true).isEmpty());
    EXPECT_EQ(manifestFetches(), 1);

    Clock::advanceForTesting(std::chrono::milliseconds(3min).count());
    const QString message = rotationFailure(true);
    EXPECT_TRUE(message.contains(QStringLiteral("timed out"))) << message.toStdString();
    EXPECT_EQ(manifestFetches(), 1);

    Clock::advanceForTesting(std::chrono::milliseconds(2min).count());
    EXPECT_FALSE(rotationFailure(true).isEmpty());
    EXPECT_EQ(manifestFetches(), 2);
}

TEST_F(EndpointFailoverTest, UnusableManifestsAddNothing)
{
    const QString passphrase = QString::fromStdString(velto::deployment().payloadPassphrase);
    // Base64 text needs no escaping, so the payloads can be put straight into JSON strings below.
    const QByteArray good = velto::dev::DevPayloadCipher::encrypt(R"({"endpoints":["https://new.example"]})", passphrase)
                                .toUtf8();
    auto encrypted = [&](const QByteArray &plain) {
        return velto::dev::DevPayloadCipher::encrypt(plain, passphrase).toUtf8();
    };
    struct Case {
        const char *name;
        QByteArray document;
    };
    // Each document has one thing wrong. "enc b64" carries a payload that would open, so just its
    // enc refuses it. The 27-byte one is valid base64 but a byte shorter than nonce plus tag. The
    // last one decrypts and parses, yet its entries are a plain http address, a refused host and a
    // number.
    const std::vector<Case> cases = {
        {"enc b64", "{\"payload\":\"" + good + "\",\"enc\":\"b64\"}"},
        {"27-byte payload", "{\"payload\":\"" + QByteArray(27, 'x').toBase64() + "\"}"},
        {"no payload", R"({"enc":"aes-256-gcm"})"},
        {"payload of another kind", R"({"payload":12345})"},
        {"not JSON", "<html>maintenance</html>"},
        {"not an object", "[1,2,3]"},
        {"invalid UTF-8", "{\"payload\":\"\xff\xfe\"}"},
        {"wrong key", "{\"payload\":\"" + velto::dev::DevPayloadCipher::encrypt("{\"endpoints\":[]}", QStringLiteral("other")).toUtf8() + "\"}"},
        {"endpoints not a list", "{\"payload\":\"" + encrypted(R"({"endpoints":"https://new.example"})") + "\"}"},
        {"plaintext not JSON", "{\"payload\":\"" + encrypted("endpoints") + "\"}"},
        {"only unacceptable entries", "{\"payload\":\"" + encrypted(R"({"endpoints":["http://x.example","https://shop.velto.test",7]})") + "\"}"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A new client for each case, so the two-entry check below does not depend on the case
        // before.
        reset();
        fixture.service().setManifestDocument(c.document);
        EXPECT_FALSE(runTask(api.discoverEndpoints()));
        EXPECT_EQ(api.baseEndpoints().size(), 2);
        // A refused manifest must not write the list either, or the next start would load
        // something that was never accepted.
        EXPECT_FALSE(PreferenceStore::instance().contains(kKey));
    }

    // The same manifest in its usable form does add the endpoint.
    reset();
    // The counterpart to the cases above: without it they would also pass if discovery never
    // worked. The document has no enc field, so a missing one has to be read as an encrypted
    // payload.
    fixture.service().setManifestDocument("{\"payload\":\"" + good + "\"}");
    EXPECT_TRUE(runTask(api.discoverEndpoints()));
    EXPECT_EQ(api.baseEndpoints().last(), QStringLiteral("https://new.example"));

    // A manifest that is not served (404) adds nothing either.
    reset();
    // The usable document is still set in the service, so the 404 is what makes discovery return
    // false.
    fixture.service().setFault(fixture.base(0), DevFault::clientError(404, QStringLiteral("/manifest.json")));
    EXPECT_FALSE(runTask(api.discoverEndpoints()));
}

TEST_F(EndpointFailoverTest, LoadEndpointListFiltersStoredEntriesAndKeepsBuiltIns)
{
    const QString b0 = fixture.baseUrl(0);
    const QString b1 = fixture.baseUrl(1);
    PreferenceStore::instance().setStringList(kKey, {QStringLiteral("  https://a.example/ "),
                                                    QStringLiteral("http://b.example"),
                                                    QStringLiteral("https://www.velto.test/api"),
                                                    QStringLiteral("https://a.example"),
                                                    QStringLiteral("HTTPS://c.example"),
                                                    QStringLiteral("https://d.example///"), b1});
    runTask(api.loadEndpointList());
    EXPECT_EQ(api.baseEndpoints(),
              (QStringList{QStringLiteral("https://a.example"), QStringLiteral("https://d.example"), b1, b0}));
    EXPECT_EQ(api.currentEndpointIndex(), 0);

    // Absent, empty or of another type: the list stays as it was.
    for (int variant = 0; variant < 3; ++variant) {
        SCOPED_TRACE(variant);
        // The preferences carry over from the check above, so each variant sets the key itself,
        // and the new client starts from the built-in list.
        reset();
        if (variant == 0)
            PreferenceStore::instance().remove(kKey);
        else if (variant == 1)
            PreferenceStore::instance().setStringList(kKey, {});
        else
            PreferenceStore::instance().setString(kKey, QStringLiteral("https://a.example"));
        runTask(api.loadEndpointList());
        EXPECT_EQ(api.baseEndpoints(), (QStringList{b0, b1}));
    }
}

TEST_F(EndpointFailoverTest, ReplaceEndpointListNeedsOneAcceptableEntry)
{
    // Move the index to 1 first, so that the checks below can tell an index left alone from one
    // set back to 0.
    setPingFault(fixture.base(0), DevFault::serverError(503));
    ASSERT_EQ(rotate().status, 200);
    ASSERT_EQ(api.currentEndpointIndex(), 1);

    // No entry here is acceptable: one is plain http and the other has a refused host. The call
    // then changes nothing, neither the list nor the index nor the stored copy.
    runTask(api.replaceEndpointList({QStringLiteral("http://x.example"), QStringLiteral("https://velto.test")}));
    EXPECT_EQ(api.baseEndpoints(), (QStringList{fixture.baseUrl(0), fixture.baseUrl(1)}));
    EXPECT_EQ(api.currentEndpointIndex(), 1);
    EXPECT_FALSE(PreferenceStore::instance().contains(kKey));

    // Both entries are acceptable once trimmed, so they become the head of the list in the order
    // given and the missing built-in base follows. The index returns to 0 because its old value of
    // 1 would now point at a different base.
    runTask(api.replaceEndpointList({fixture.baseUrl(1) + QStringLiteral("/"), QStringLiteral(" https://y.example ")}));
    const QStringList expected = {fixture.baseUrl(1), QStringLiteral("https://y.example"), fixture.baseUrl(0)};
    EXPECT_EQ(api.baseEndpoints(), expected);
    EXPECT_EQ(api.currentEndpointIndex(), 0);
    EXPECT_EQ(PreferenceStore::instance().getStringList(kKey).value_or(QStringList()), expected);
}

} // namespace
