// Usage reports against the local control-plane service, which checks each
// report's signature against the ticket it issued, and polls against a local
// stand-in for the engine's controller.

#include "app/connection/traffic_meter.h"
#include "app/control_plane/account_identity.h"
#include "app/control_plane/control_plane_api.h"
#include "app/control_plane/control_plane_calls.h"
#include "app/platform/preference_store.h"
#include "app/engine/core_config_builder.h"
#include "app/platform/clock.h"
#include "app/platform/credential_store.h"
#include "app/platform/http_client.h"
#include "support/dev_service_fixture.h"
#include "support/fake_command.h"
#include "support/local_http_server.h"
#include "support/switch_http_server.h"
#include "support/test_environment.h"
#include "support/test_identity.h"
#include "tools/dev_service/identity_api.h"
#include "tools/dev_service/traffic_api.h"

#include <QElapsedTimer>
#include <QMessageAuthenticationCode>
#include <gtest/gtest.h>

using namespace velto;
using namespace std::chrono_literals;
using velto::dev::IdentityApiState;
using velto::dev::TrafficApiState;
using velto::testing::LocalHttpServer;
using velto::testing::SwitchHttpServer;
using velto::testing::runTask;

namespace {

// Requests are counted, faults are set and replies are held by this one string. If it no longer
// matched the path the meter posts to, the faults would miss and the request lists would come back
// empty.
const QString kTrafficPath = QStringLiteral("/api/v1/client/traffic");
constexpr qint64 kMiB = 1024 * 1024;

// Builds an object with a single "connections" array. The same bytes serve both routes in: handed
// straight to applyConnectionList by the report tests, or served over HTTP to pollConnections by
// the poll tests.
QByteArray listOf(const Json &connections)
{
    return QByteArray::fromStdString(Json{{"connections", connections}}.dump());
}

// The byte counts are running totals of the connection, not growth since the last poll, so a test
// that wants 500 new bytes repeats the old figure plus 500. The first chain entry decides the
// bucket: "shared_HK_node_0" counts as shared, "shared_res_JP_node_0" as residential and
// "free_AUTO_node_0" as free.
Json connection(const std::string &id, qint64 upload, qint64 download, const std::string &tag)
{
    return Json{{"id", id}, {"upload", upload}, {"download", download}, {"chains", Json::array({tag, "outbound-auto"})}};
}

// Computes the expected signature without calling the meter, so that a mistake there cannot
// confirm itself. The ticket is the HMAC-SHA256 key, and toHex gives lower-case digits, which
// matters because the service refuses upper-case ones.
QString hmacHex(const QString &ticket, const QString &message)
{
    return QString::fromLatin1(
        QMessageAuthenticationCode::hash(message.toUtf8(), ticket.toUtf8(), QCryptographicHash::Sha256).toHex());
}

// Work the test watches without waiting for it: the flag is shared, so a test
// that gives up early never has the work write into its gone frame.
QCoro::Task<> tickAndMark(TrafficMeter *meter, std::shared_ptr<bool> done)
{
    // The flag is set after the whole tick has ended, including a retry or a wait behind another
    // report, so a true flag means that the coroutine is finished with the meter.
    co_await meter->onTrafficReportTick();
    *done = true;
}

// Both parameters are copied into the coroutine's frame, so the flag outlives whichever of the
// test and the poll ends first.
QCoro::Task<> pollAndMark(TrafficMeter *meter, std::shared_ptr<bool> done)
{
    co_await meter->pollConnections();
    *done = true;
}

// Runs a real TrafficMeter against the development service. A test feeds bytes in through poll(),
// triggers a report with onTrafficReportTick(), then compares three views: the raw requests, what
// the service booked, and what the meter counts as acknowledged. identity() is the client's side
// of the account and identityState() the service's side, and a test can change either one without
// the other noticing.
class TrafficReportTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        CredentialStore::useMemoryForTesting(true);
        fakes.install(QStringLiteral("ioreg"), QByteArray(), 1);
        meter = std::make_unique<TrafficMeter>(identity(), fixture.controlPlane());
        // Every report carries the session id in its body and its signature, so the session has to
        // be running before a test polls or reports.
        meter->startTrafficSession();
    }
    void TearDown() override
    {
        // One test destroys the meter itself. Resetting an empty unique_ptr does nothing, so this
        // holds for that test too.
        meter.reset();
    }

    velto::testing::TestIdentity identity;
    // Changes made here stay on the service until the client talks to it. After
    // revokeAllTickets(), for example, identity() still holds the old ticket and goes on
    // presenting it.
    IdentityApiState &identityState() { return fixture.service().extension<IdentityApiState>(); }
    // Holds what the service accepted: the reports in order of arrival and the totals per uid
    // hash, with refused requests counted apart in refused.
    TrafficApiState &trafficState() { return fixture.service().extension<TrafficApiState>(); }
    // Lists what arrived on the path, whether accepted or not. A report refused once and then
    // accepted shows up as two requests here but one entry in trafficState().reports.
    QList<velto::dev::DevRequest> trafficRequests() { return fixture.service().requests(kTrafficPath); }

    // A poll two seconds after the last one.
    void poll(const Json &connections)
    {
        Clock::advanceForTesting(2000);
        // A fatal failure inside a helper returns from the helper alone, so the calling test
        // carries on and its later figures fail as well.
        ASSERT_TRUE(meter->applyConnectionList(listOf(connections)));
    }

    // A report sent straight to the service with the given ticket and
    // signature; its status.
    int post(const QString &ticket, const QString &signature, const QByteArray &body)
    {
        // Goes around TrafficMeter on purpose: there is no signing, no new ticket and no second
        // attempt, so the status is the service's direct answer to exactly this ticket, signature
        // and body.
        HttpRequest request;
        request.method = "POST";
        request.url = QUrl(fixture.baseUrl(0) + kTrafficPath);
        request.headers = {{"Content-Type", "application/json"}, {"X-Velto-Ticket", ticket.toUtf8()},
                           {"X-Velto-Traffic-Sig", signature.toLatin1()}};
        request.body = body;
        request.timeout = 5s;
        return runTask(HttpClient::send(std::move(request))).status;
    }

    velto::testing::TempPreferences prefs;
    velto::testing::DevServiceFixture fixture;
    velto::testing::FakeCommand fakes;
    std::unique_ptr<TrafficMeter> meter;
};

TEST_F(TrafficReportTest, ASignedReportIsAcceptedAndItsFiguresApplied)
{
    // Connection "a" adds 1 MiB + 3 MiB = 4194304 shared bytes, and "b" adds 1000 + 1048 = 2048
    // free bytes.
    poll(Json::array({connection("a", 1 * kMiB, 3 * kMiB, "shared_HK_node_0"),
                      connection("b", 1000, 1048, "free_AUTO_node_0")}));
    ASSERT_TRUE(runTask(identity().verifyWithServer(fixture.controlPlane(), QStringLiteral("HK"))));
    const QString ticket = identity().sessionTicket();
    // The service's account of this key, with a quota to draw on.
    identityState().account(identity().publicKeyHex()).remainingSharedMb = 10;
    // These figures are set after the handshake above, so the client cannot have learned them
    // there. When they turn up in identity() further down, they came in through the report.
    identityState().account(identity().publicKeyHex()).creditBalance = 3.5;
    identityState().account(identity().publicKeyHex()).tier = QStringLiteral("vip");

    runTask(meter->onTrafficReportTick());

    const auto requests = trafficRequests();
    ASSERT_EQ(requests.size(), 1);
    const auto &r = requests[0];
    EXPECT_EQ(r.method, QByteArray("POST"));
    EXPECT_EQ(r.header("content-type"), QByteArray("application/json"));
    EXPECT_EQ(r.header("connection").toLower(), QByteArray("close"));
    EXPECT_EQ(r.header("x-velto-ticket"), ticket.toUtf8());
    // The signed text is uid hash, shared, residential, free and session id joined by colons, here
    // "<uid>:4194304:0:2048:<session>". The service has to rebuild the same text from the body, so
    // the order is part of the protocol.
    const QString message = identity().uidHash() + QStringLiteral(":%1:0:2048:").arg(4 * kMiB) + meter->sessionId();
    EXPECT_EQ(QString::fromLatin1(r.header("x-velto-traffic-sig")), hmacHex(ticket, message));
    // The body is compared as text, which fixes the order of the keys and the absence of spaces as
    // well as the values.
    const std::string expectedBody = "{\"uid_hash\":\"" + identity().uidHash().toStdString()
                                     + "\",\"delta_shared_bytes\":4194304,\"delta_residential_bytes\":0,"
                                       "\"delta_free_bytes\":2048,\"session_id\":\""
                                     + meter->sessionId().toStdString() + "\"}";
    EXPECT_EQ(r.body.toStdString(), expectedBody);

    ASSERT_EQ(trafficState().reports.size(), 1);
    EXPECT_EQ(trafficState().refused, 0);
    EXPECT_EQ(meter->reportedShared(), 4 * kMiB);
    EXPECT_EQ(meter->reportedResidential(), 0);
    EXPECT_EQ(meter->reportedFree(), 2048);
    // Reconciled: 4 MB used of the quota.
    EXPECT_DOUBLE_EQ(identity().usedProxyMb(), 4.0);
    // The quota of 10 less the 4 MB reported leaves 6. The 2048 free bytes are not charged,
    // otherwise the used figure would be slightly above 4.0 and both checks would fail.
    EXPECT_DOUBLE_EQ(identity().remainingSharedMb(), 6.0);
    EXPECT_DOUBLE_EQ(identity().creditBalance(), 3.5);
    EXPECT_EQ(identity().tier(), QStringLiteral("vip"));

    // Nothing new: no request. New bytes: only they go out.
    runTask(meter->onTrafficReportTick());
    EXPECT_EQ(trafficRequests().size(), 1);
    // Only the download of "a" moved, by 500. The meter's shared total is now 4194804, and taking
    // off the 4194304 already acknowledged leaves 500 to report. "b" is unchanged and contributes
    // 0.
    poll(Json::array({connection("a", 1 * kMiB, 3 * kMiB + 500, "shared_HK_node_0"),
                      connection("b", 1000, 1048, "free_AUTO_node_0")}));
    runTask(meter->onTrafficReportTick());
    ASSERT_EQ(trafficState().reports.size(), 2);
    EXPECT_EQ(trafficState().reports[1].sharedBytes, 500);
    EXPECT_EQ(trafficState().reports[1].freeBytes, 0);
    // Summed over both reports, the service's books must match the meter's own totals: 4194304 +
    // 500 shared and 2048 + 0 free. A byte lost or sent twice between the reports would show here.
    const auto sum = trafficState().sessionTotals(meter->sessionId());
    EXPECT_EQ(sum.sharedBytes, meter->sharedTotal());
    EXPECT_EQ(sum.freeBytes, meter->freeTotal());
}

TEST_F(TrafficReportTest, WithoutATicketTheReportFetchesOneFirst)
{
    // The tag begins with "shared_" but its "res" part puts the bytes in the residential bucket,
    // so 10 + 10 = 20 are expected there.
    poll(Json::array({connection("a", 10, 10, "shared_res_JP_node_0")}));
    // Precondition of the test: with a ticket already in hand, the single verify request counted
    // below would not have to come from the tick.
    ASSERT_TRUE(identity().sessionTicket().isEmpty());
    runTask(meter->onTrafficReportTick());
    EXPECT_EQ(fixture.service().requests(QStringLiteral("/api/v1/account/verify")).size(), 1);
    ASSERT_EQ(trafficState().reports.size(), 1);
    EXPECT_EQ(trafficState().reports[0].residentialBytes, 20);
    EXPECT_EQ(meter->reportedResidential(), 20);
}

TEST_F(TrafficReportTest, AReportAnswered401IsVerifiedAgainAndSentOnceMore)
{
    poll(Json::array({connection("a", 100, 900, "shared_HK_node_0")}));
    ASSERT_TRUE(runTask(identity().verifyWithServer(fixture.controlPlane(), QStringLiteral("HK"))));
    // Copied before the tick, because the verification inside it replaces the ticket that
    // identity() holds.
    const QString stale = identity().sessionTicket();
    identityState().revokeAllTickets();

    runTask(meter->onTrafficReportTick());

    const auto requests = trafficRequests();
    ASSERT_EQ(requests.size(), 2);
    EXPECT_EQ(requests[0].header("x-velto-ticket"), stale.toUtf8());
    const QString fresh = identity().sessionTicket();
    EXPECT_NE(fresh, stale);
    EXPECT_EQ(requests[1].header("x-velto-ticket"), fresh.toUtf8());
    // Same deltas, new signature.
    EXPECT_EQ(requests[0].body, requests[1].body);
    // The signed text is the same both times. The signature differs because the ticket is its key,
    // so a retry has to sign again and cannot reuse the first header.
    EXPECT_NE(requests[0].header("x-velto-traffic-sig"), requests[1].header("x-velto-traffic-sig"));
    // One handshake is the test's own and the other was caused by the 401.
    EXPECT_EQ(fixture.service().requests(QStringLiteral("/api/v1/account/verify")).size(), 2);
    EXPECT_EQ(trafficState().refused, 1);
    ASSERT_EQ(trafficState().reports.size(), 1);
    EXPECT_EQ(meter->reportedShared(), 1000);
}

TEST_F(TrafficReportTest, A401AfterTheRetryIsNotRetriedAgainAndTheBytesWait)
{
    poll(Json::array({connection("a", 100, 900, "shared_HK_node_0")}));
    ASSERT_TRUE(runTask(identity().verifyWithServer(fixture.controlPlane(), QStringLiteral("HK"))));
    identityState().revokeAllTickets();
    // The service refuses the new handshake: the identity keeps the stale
    // ticket, which the retry carries.
    identityState().verifyCodeOverride = 403;

    // Both the report and its single retry carry the revoked ticket and get 401. Since neither was
    // accepted, the acknowledged count must stay at 0, which is what keeps the 1000 bytes
    // available for a later tick.
    runTask(meter->onTrafficReportTick());
    EXPECT_EQ(trafficRequests().size(), 2);
    EXPECT_EQ(trafficState().reports.size(), 0);
    EXPECT_EQ(meter->reportedShared(), 0);

    // Once the service verifies again, the next tick reports the same bytes.
    identityState().verifyCodeOverride.reset();
    runTask(meter->onTrafficReportTick());
    ASSERT_EQ(trafficState().reports.size(), 1);
    EXPECT_EQ(trafficState().reports[0].sharedBytes, 1000);
    EXPECT_EQ(meter->reportedShared(), 1000);
}

TEST_F(TrafficReportTest, AnyOtherStatusKeepsTheBytesForTheNextReport)
{
    poll(Json::array({connection("a", 0, 700, "free_AUTO_node_0")}));
    ASSERT_TRUE(runTask(identity().verifyWithServer(fixture.controlPlane(), QStringLiteral("HK"))));
    // The fault goes on both endpoints, so a meter that moved on after a 429 would be seen making
    // a second request. The count of 1 below shows that a 429 ends the attempt.
    for (int i = 0; i < 2; ++i)
        fixture.service().setFault(fixture.base(i), velto::dev::DevFault::clientError(429, kTrafficPath));
    runTask(meter->onTrafficReportTick());
    EXPECT_EQ(trafficRequests().size(), 1);
    EXPECT_EQ(meter->reportedFree(), 0);

    for (int i = 0; i < 2; ++i)
        fixture.service().setFault(fixture.base(i), velto::dev::DevFault::serverError(503, kTrafficPath));
    // This tick adds two requests, one for each endpoint, to the one sent before: 1 + 2 = 3.
    runTask(meter->onTrafficReportTick());
    // A 5xx moves on to the other endpoint.
    EXPECT_EQ(trafficRequests().size(), 3);
    EXPECT_EQ(meter->reportedFree(), 0);

    fixture.service().clearFaults();
    // The running total goes from 700 to 900. With nothing acknowledged so far, the next report
    // carries the 700 held back and the 200 new bytes together as 900.
    poll(Json::array({connection("a", 0, 900, "free_AUTO_node_0")}));
    runTask(meter->onTrafficReportTick());
    ASSERT_EQ(trafficState().reports.size(), 1);
    EXPECT_EQ(trafficState().reports[0].freeBytes, 900);
    EXPECT_EQ(meter->reportedFree(), 900);
}

TEST_F(TrafficReportTest, TicksThatOverlapNeverReportTheSameBytesTwice)
{
    poll(Json::array({connection("a", 0, 5000, "shared_HK_node_0")}));
    ASSERT_TRUE(runTask(identity().verifyWithServer(fixture.controlPlane(), QStringLiteral("HK"))));
    auto firstDone = std::make_shared<bool>(false);
    auto secondDone = std::make_shared<bool>(false);
    // A QCoro task runs at once up to its first suspension, so this report is already under way
    // when the next line starts the second tick. The second has to wait for the first and then
    // work out its delta afresh. A delta taken on entry would send the 5000 bytes again.
    auto a = tickAndMark(meter.get(), firstDone);
    auto b = tickAndMark(meter.get(), secondDone);
    ASSERT_TRUE(velto::testing::waitUntil([&] { return *firstDone && *secondDone; }, 5s));
    EXPECT_EQ(trafficState().reports.size(), 1);
    EXPECT_EQ(trafficState().totals[identity().uidHash()].sharedBytes, 5000);
    EXPECT_EQ(meter->reportedShared(), 5000);
}

TEST_F(TrafficReportTest, AReportInFlightAndOneWaitingForItEndWhenTheMeterGoes)
{
    poll(Json::array({connection("a", 0, 5000, "shared_HK_node_0")}));
    ASSERT_TRUE(runTask(identity().verifyWithServer(fixture.controlPlane(), QStringLiteral("HK"))));
    // The control plane takes the report and never answers.
    fixture.service().setFault(fixture.base(0), velto::dev::DevFault::hang(kTrafficPath));
    // With both endpoints hanging, an attempt on the second one would still arrive as a request
    // and be counted at the end of the test.
    fixture.service().setFault(fixture.base(1), velto::dev::DevFault::hang(kTrafficPath));
    auto firstDone = std::make_shared<bool>(false);
    auto secondDone = std::make_shared<bool>(false);
    auto first = tickAndMark(meter.get(), firstDone);
    auto second = tickAndMark(meter.get(), secondDone);
    // Two ticks are running but a single request has arrived, which shows that the second is
    // queued behind the first. Both states must exist before the meter is destroyed.
    ASSERT_TRUE(velto::testing::waitUntil([&] { return trafficRequests().size() == 1; }, 5s));

    // Gone: the report in flight is aborted and the one behind it lets go,
    // long before the report's own limit.
    QElapsedTimer gone;
    gone.start();
    // Two coroutines are suspended inside the meter's methods at this point. Each has to wake up,
    // notice that the meter is gone and return without touching its members.
    meter.reset();
    ASSERT_TRUE(velto::testing::waitUntil([&] { return *firstDone && *secondDone; }, TrafficMeter::kReportTimeout))
        << "first " << *firstDone << " second " << *secondDone;
    EXPECT_LT(gone.elapsed(), TrafficMeter::kReportTimeout.count());
    // Neither tried the other endpoint for a meter that is gone.
    EXPECT_EQ(trafficRequests().size(), 1);
}

// An account switched (a seed imported) while a report of the old account
// waits for its reply: nothing of the old account lands on the new one.
const QString kImportedSeed = QStringLiteral("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");

TEST_F(TrafficReportTest, AReplyHeldAcrossAnImportNeverLandsOnTheNewAccount)
{
    poll(Json::array({connection("a", 0, 5000, "shared_HK_node_0")}));
    ASSERT_TRUE(runTask(identity().verifyWithServer(fixture.controlPlane(), QStringLiteral("HK"))));
    // Kept from before the import, since identity() answers for the new account afterwards.
    const QString uidA = identity().uidHash();
    auto &a = identityState().account(identity().publicKeyHex());
    // The figures are chosen far from those of the new account (777 against 5, "vip" against
    // "free"), so that a single field carried over is enough to fail a check.
    a.creditBalance = 777;
    a.tier = QStringLiteral("vip");
    a.remainingSharedMb = 999995;
    // Derives the public key from the seed ahead of time, so that the service's account for it can
    // be given its balance before the client imports it.
    const QString keyB = AccountIdentity::bytesToHex(
        AccountIdentity::publicKeyFromSeed(AccountIdentity::parseSeedHex(kImportedSeed)));
    identityState().account(keyB).creditBalance = 5;

    const int held = fixture.service().holdReplies(velto::dev::DevHold{kTrafficPath, "POST", 1, std::nullopt});
    auto done = std::make_shared<bool>(false);
    auto tick = tickAndMark(meter.get(), done);
    // The import must not begin until the report is signed for the old account and has reached the
    // service. Started earlier, it could leave the report naming the new account, and the case
    // would not be tested.
    ASSERT_TRUE(velto::testing::waitUntil([&] { return fixture.service().heldCount(held) == 1; }, 5s));

    runTask(identity().importIdentitySeed(fixture.controlPlane(), kImportedSeed, QStringLiteral("HK")));
    ASSERT_TRUE(identity().verified());
    fixture.service().releaseHeld(held);
    ASSERT_TRUE(velto::testing::waitUntil([&] { return *done; }, 5s));

    // The service took A's bytes (acknowledged, never sent again) ...
    ASSERT_EQ(trafficState().reports.size(), 1);
    EXPECT_EQ(trafficState().totals[uidA].sharedBytes, 5000);
    // The account changed, yet the bytes still count as acknowledged. If the reply were ignored
    // entirely, the same 5000 would go out again and be charged to the new account.
    EXPECT_EQ(meter->reportedShared(), 5000);
    // ... and A's figures reached neither B's fields nor the store.
    EXPECT_DOUBLE_EQ(identity().creditBalance(), 5);
    EXPECT_EQ(identity().tier(), QStringLiteral("free"));
    EXPECT_NE(identity().remainingSharedMb(), 999995);
    EXPECT_DOUBLE_EQ(*PreferenceStore::instance().getDouble(AccountIdentity::kCreditBalanceKey), 5);

    // The next report names B, signed with B's ticket.
    poll(Json::array({connection("a", 0, 7000, "shared_HK_node_0")}));
    // The total is 7000 and 5000 are acknowledged, so the new account is charged 2000.
    runTask(meter->onTrafficReportTick());
    const auto requests = trafficRequests();
    ASSERT_EQ(requests.size(), 2);
    EXPECT_EQ(requests[1].header("x-velto-ticket"), identity().sessionTicket().toUtf8());
    EXPECT_EQ(trafficState().totals[identity().uidHash()].sharedBytes, 2000);
}

TEST_F(TrafficReportTest, A401ReSignHeldAcrossAnImportIsDroppedAndTheBytesGoOutUnderTheNewAccount)
{
    poll(Json::array({connection("a", 0, 3000, "shared_HK_node_0")}));
    ASSERT_TRUE(runTask(identity().verifyWithServer(fixture.controlPlane(), QStringLiteral("HK"))));
    const QString uidA = identity().uidHash();
    identityState().revokeAllTickets();
    // The re-verification after the 401 waits; meanwhile B is imported.
    const int held = fixture.service().holdReplies(
        velto::dev::DevHold{QStringLiteral("/api/v1/account/verify"), "POST", 1, std::nullopt});
    auto done = std::make_shared<bool>(false);
    auto tick = tickAndMark(meter.get(), done);
    // The report has been refused and its new handshake is waiting for an answer. The import has
    // to finish inside this gap, so that the held reply belongs to an account that is no longer
    // current.
    ASSERT_TRUE(velto::testing::waitUntil([&] { return fixture.service().heldCount(held) == 1; }, 5s));
    runTask(identity().importIdentitySeed(fixture.controlPlane(), kImportedSeed, QStringLiteral("HK")));
    ASSERT_TRUE(identity().verified());
    fixture.service().releaseHeld(held);
    ASSERT_TRUE(velto::testing::waitUntil([&] { return *done; }, 5s));

    // Not sent again with B's ticket under A's uid hash.
    EXPECT_EQ(trafficRequests().size(), 1);
    EXPECT_EQ(meter->reportedShared(), 0);
    // The refused bytes were never acknowledged, so this tick sends all 3000 under the account
    // that is now current, and the old one ends up with no entry in the service's totals.
    runTask(meter->onTrafficReportTick());
    ASSERT_EQ(trafficState().reports.size(), 1);
    EXPECT_EQ(trafficState().totals[identity().uidHash()].sharedBytes, 3000);
    EXPECT_EQ(trafficState().totals.count(uidA), 0u);
}

TEST_F(TrafficReportTest, AHeartbeatAskedForTheOldAccountNamesTheNewOne)
{
    ASSERT_TRUE(runTask(identity().verifyWithServer(fixture.controlPlane(), QStringLiteral("HK"))));
    const QString uidA = identity().uidHash();
    runTask(identity().importIdentitySeed(fixture.controlPlane(), kImportedSeed, QStringLiteral("HK")));
    // The caller still holds A's uid hash (read before the import).
    runTask(ControlPlaneCalls::sendHeartbeat(identity(), fixture.controlPlane(), QStringLiteral("HK"), uidA));
    const auto beats = fixture.service().requests(QStringLiteral("/api/v1/client/heartbeat"));
    ASSERT_EQ(beats.size(), 1);
    // The call was given the old uid hash, but the body has to name the account whose identity is
    // current when the heartbeat is sent.
    const Json body = Json::parse(beats[0].body.toStdString());
    EXPECT_EQ(QString::fromStdString(body.at("uid_hash").get<std::string>()), identity().uidHash());
    // Guards the check above: if the import had left the hash unchanged, that check would pass
    // without proving anything.
    EXPECT_NE(identity().uidHash(), uidA);
}

TEST_F(TrafficReportTest, NegativeDeltasGoOutAsZeroAndStillPassTheSignatureCheck)
{
    ASSERT_TRUE(runTask(identity().verifyWithServer(fixture.controlPlane(), QStringLiteral("HK"))));
    // The fields are uid hash, shared, residential, free and session id, so the shared delta is
    // the negative one. It has to become 0 in the signed text and in the body alike, because
    // signing -300 while sending 0 would fail the signature check.
    UsageReport report{identity().uidHash(), -300, 0, 2048, meter->sessionId()};
    const ControlPlaneReply reply = runTask(meter->reportTraffic(identity().sessionTicket(), report));
    EXPECT_EQ(reply.status, 200);
    ASSERT_EQ(trafficState().reports.size(), 1);
    EXPECT_EQ(trafficState().reports[0].sharedBytes, 0);
    EXPECT_EQ(trafficState().reports[0].freeBytes, 2048);
}

TEST_F(TrafficReportTest, StoppingSendsTheFinalReportAndThenTheZeroSnapshot)
{
    ASSERT_TRUE(runTask(identity().verifyWithServer(fixture.controlPlane(), QStringLiteral("HK"))));
    QList<TrafficSnapshot> seen;
    QObject::connect(meter.get(), &TrafficMeter::snapshot, [&](const TrafficSnapshot &s) {
        seen.append(s);
        // The order is checked at the moment the zero snapshot is emitted. Looking once the stop
        // has finished could not tell which of the two came first.
        if (s == TrafficSnapshot::zero()) {
            EXPECT_EQ(trafficState().reports.size(), 1);
        }
    });
    poll(Json::array({connection("a", 10, 30, "shared_HK_node_0")}));
    runTask(meter->stopTrafficSession());
    // Two snapshots are expected: one from the poll and the zero one from the stop.
    ASSERT_TRUE(velto::testing::waitUntil([&] { return seen.size() == 2; }));
    EXPECT_EQ(seen.last(), TrafficSnapshot::zero());
    ASSERT_EQ(trafficState().reports.size(), 1);
    EXPECT_EQ(trafficState().reports[0].sharedBytes, 40);
}

// The final report of a session waits for the report before it; a new
// session started meanwhile must not take its bytes away.
TEST_F(TrafficReportTest, ASessionsLastReportSurvivesANewSessionStartingWhileItWaits)
{
    ASSERT_TRUE(runTask(identity().verifyWithServer(fixture.controlPlane(), QStringLiteral("HK"))));
    poll(Json::array({connection("a", 0, 5000, "shared_HK_node_0")}));
    // Taken now because startTrafficSession() below gives the meter a new id, while the queued
    // report must still carry this one.
    const QString firstSession = meter->sessionId();
    // A minute's report goes out; meanwhile more bytes flow and the session
    // ends (its final report queues behind), and the next session begins.
    auto tickDone = std::make_shared<bool>(false);
    auto tick = tickAndMark(meter.get(), tickDone);
    // The list is applied directly, without HTTP, so the total reaches 7000 while the report of
    // 5000 is still waiting for its reply.
    poll(Json::array({connection("a", 0, 7000, "shared_HK_node_0")}));
    auto stopDone = std::make_shared<bool>(false);
    // The lambda captures nothing and takes what it needs as parameters. Parameters are copied
    // into the coroutine's frame, whereas captures would live in the lambda object and could be
    // gone when the coroutine resumes.
    auto stop = [](TrafficMeter *m, std::shared_ptr<bool> done) -> QCoro::Task<> {
        co_await m->stopTrafficSession();
        *done = true;
    };
    stop(meter.get(), stopDone);
    // Starting a session resets the counters while the last report of the old one is still queued.
    // That report therefore needs its own copy of the old session's totals and id: 7000 - 5000 =
    // 2000 under firstSession.
    meter->startTrafficSession();
    ASSERT_NE(meter->sessionId(), firstSession);
    ASSERT_TRUE(velto::testing::waitUntil([&] { return *tickDone && *stopDone; }, 5s));

    ASSERT_EQ(trafficState().reports.size(), 2);
    EXPECT_EQ(trafficState().reports[0].sharedBytes, 5000);
    EXPECT_EQ(trafficState().reports[1].sharedBytes, 2000) << "the final report of the first session";
    EXPECT_EQ(trafficState().reports[1].sessionId, firstSession);
    EXPECT_EQ(trafficState().sessionTotals(firstSession).sharedBytes, 7000);
    // The new session starts from nothing, with nothing acknowledged.
    EXPECT_EQ(meter->sharedTotal(), 0);
    EXPECT_EQ(meter->reportedShared(), 0);
    // The first session's stop completes after the new session has begun, and it must not switch
    // the new one off.
    EXPECT_TRUE(meter->isRunning());
}

// ---- the service's checks ----------------------------------------------------------

TEST_F(TrafficReportTest, TheServiceRefusesReportsItCannotTrust)
{
    ASSERT_TRUE(runTask(identity().verifyWithServer(fixture.controlPlane(), QStringLiteral("HK"))));
    const QString ticket = identity().sessionTicket();
    const QString uid = identity().uidHash();
    const UsageReport good{uid, 10, 20, 30, QStringLiteral("00aa11bb22cc")};
    const QString goodSig = hmacHex(ticket, TrafficMeter::usageMessage(good));
    const QByteArray goodBody = TrafficMeter::usageBody(good);
    // This report is signed properly with the caller's own ticket, so the signature holds and the
    // 403 comes from the uid hash not belonging to the ticket.
    UsageReport other = good;
    other.uidHash = QString(64, QLatin1Char('e'));

    // The case sends this body with the signature of the unchanged report. The expected status is
    // 400 rather than 401, so the service judges the body's values before it compares signatures.
    Json negative = Json::parse(goodBody.toStdString());
    negative["delta_free_bytes"] = -1;
    const QByteArray negativeBody = QByteArray::fromStdString(negative.dump());

    struct Case {
        const char *name;
        QString ticket;
        QString signature;
        QByteArray body;
        int status;
    };
    // Each refused case departs from the accepted one in one respect. The first, for instance,
    // signs "10:20:31" while the body says 30. The accepted case comes last and shows that the
    // shared ticket, signature and body are valid, so the refusals are due to the change made.
    const std::vector<Case> cases{
        {"signature over other deltas", ticket, hmacHex(ticket, QStringLiteral("%1:10:20:31:00aa11bb22cc").arg(uid)),
         goodBody, 401},
        {"signature keyed by another ticket", ticket, hmacHex(QStringLiteral("vt1.other"), TrafficMeter::usageMessage(good)),
         goodBody, 401},
        {"upper-case hex", ticket, goodSig.toUpper(), goodBody, 401},
        {"no signature", ticket, QString(), goodBody, 401},
        {"unknown ticket", QStringLiteral("vt1.unknown"), hmacHex(QStringLiteral("vt1.unknown"), TrafficMeter::usageMessage(good)),
         goodBody, 401},
        {"no ticket", QString(), goodSig, goodBody, 401},
        {"another account's uid", ticket, hmacHex(ticket, TrafficMeter::usageMessage(other)), TrafficMeter::usageBody(other),
         403},
        {"negative delta", ticket, goodSig,
         negativeBody, 400},
        {"not json", ticket, goodSig, QByteArray("delta"), 400},
        {"accepted", ticket, goodSig, goodBody, 200},
    };
    for (const Case &c : cases)
        EXPECT_EQ(post(c.ticket, c.signature, c.body), c.status) << c.name;
    // Of the ten posts one was booked, so a refusal leaves no trace in the reports.
    ASSERT_EQ(trafficState().reports.size(), 1);
    EXPECT_EQ(trafficState().reports[0].residentialBytes, 20);

    // A ticket past its expiry is stale.
    Clock::advanceForTesting((identityState().ticketLifetimeSeconds + 1) * 1000);
    // The very request that was accepted above is refused now, with the clock moved one second
    // past the ticket's lifetime as the single difference.
    EXPECT_EQ(post(ticket, goodSig, goodBody), 401);
    EXPECT_EQ(trafficState().reports.size(), 1);
}

// ---- polls through HTTP ------------------------------------------------------------------

class TrafficPollTest : public ::testing::Test {
protected:
    // Sets up a meter whose control plane is default-constructed, because these tests look at
    // polling and send no reports. The local controller has to be started before its port can be
    // put into the meter's base address.
    void SetUp() override
    {
        velto::testing::ensureApp();
        ASSERT_TRUE(controller.start());
        meter = std::make_unique<TrafficMeter>(identity, velto::ControlPlaneApi());
        meter->setControllerBaseForTesting(QStringLiteral("http://127.0.0.1:%1").arg(controller.port()));
        // The session of the engine started last, read at every poll.
        meter->setEngineSessionSourceForTesting([this] { return engineSession; });
        meter->startTrafficSession();
    }
    void TearDown() override { meter.reset(); }

    velto::testing::TempPreferences prefs;
    AccountIdentity identity;
    LocalHttpServer controller;
    EngineSession engineSession;
    std::unique_ptr<TrafficMeter> meter;
};

TEST_F(TrafficPollTest, APollReadsTheControllerWithItsSecret)
{
    // The lambda installed in SetUp reads this member each time it is called, so assigning it
    // after the meter was built is enough for the next poll to use the new secret.
    engineSession =
        CoreConfigBuilder::build(false, {}, QStringLiteral("auto"), 10808, {}, QStringLiteral("global")).session;
    controller.setResponse(QStringLiteral("/connections"), 200,
                           listOf(Json::array({connection("a", 5, 6, "shared_HK_node_0")})), "application/json");
    runTask(meter->pollConnections());
    EXPECT_EQ(meter->sharedTotal(), 11);
    ASSERT_EQ(controller.hits(QStringLiteral("/connections")), 1);
    EXPECT_TRUE(controller.requestHeads().last().contains(
        QByteArray("Bearer ") + engineSession.controllerSecret.toUtf8()));
}

TEST_F(TrafficPollTest, AFailedOrLatePollChangesNothing)
{
    controller.setResponse(QStringLiteral("/connections"), 200,
                           listOf(Json::array({connection("a", 5, 6, "shared_HK_node_0")})), "application/json");
    runTask(meter->pollConnections());
    ASSERT_EQ(meter->sharedTotal(), 11);

    // A refused read must not be taken for an empty list. That would move the 11 bytes of "a" to
    // the closed ones and leave the total at 11, so the total alone would not reveal it. The open
    // connection count, still 1, does.
    controller.setResponse(QStringLiteral("/connections"), 401, QByteArray(R"({"message":"Unauthorized"})"));
    runTask(meter->pollConnections());
    EXPECT_EQ(meter->sharedTotal(), 11);
    EXPECT_EQ(meter->openConnectionCount(), 1);

    // A controller that answers too slowly: given up at the limit.
    controller.setTrickle(QStringLiteral("/connections"), 8, 10, 400);
    QElapsedTimer timer;
    timer.start();
    runTask(meter->pollConnections());
    // The 1500 ms on top of the limit leave room for a slow machine. What matters is that the poll
    // ends by its own limit and still leaves the counters alone.
    EXPECT_LT(timer.elapsed(), TrafficMeter::kConnectionsTimeout.count() + 1500);
    EXPECT_EQ(meter->openConnectionCount(), 1);

    // Nobody listening.
    controller.stop();
    runTask(meter->pollConnections());
    EXPECT_EQ(meter->sharedTotal(), 11);
}

TEST_F(TrafficPollTest, APollThatEndsAfterTheSessionStoppedIsDropped)
{
    controller.setResponse(QStringLiteral("/connections"), 200,
                           listOf(Json::array({connection("a", 5, 6, "shared_HK_node_0")})), "application/json");
    QList<TrafficSnapshot> seen;
    QObject::connect(meter.get(), &TrafficMeter::snapshot, [&](const TrafficSnapshot &s) { seen.append(s); });
    auto pollDone = std::make_shared<bool>(false);
    // The request is under way, but its reply needs the event loop, which does not run until the
    // stop below. The poll is therefore overtaken by the end of its session.
    auto running = pollAndMark(meter.get(), pollDone);
    // Nothing counted yet, so the stop needs no control plane.
    runTask(meter->stopTrafficSession());
    ASSERT_TRUE(velto::testing::waitUntil([&] { return *pollDone; }));
    // Gives a late snapshot time to arrive. One that came after the stop would be the last in the
    // list and would fail the check for zero.
    velto::testing::spinEventLoop(50ms);
    EXPECT_EQ(meter->sharedTotal(), 0);
    ASSERT_FALSE(seen.isEmpty());
    EXPECT_EQ(seen.last(), TrafficSnapshot::zero());

    // Not running: a poll does not even ask.
    const int hits = controller.hits(QStringLiteral("/connections"));
    runTask(meter->pollConnections());
    // Compared with the count taken just before, not with a fixed number, because the abandoned
    // first poll may or may not have reached the controller.
    EXPECT_EQ(controller.hits(QStringLiteral("/connections")), hits);
}


// The poll timer is coarse and a read may take its whole limit: a tick that
// comes while a read waits is dropped, so an older list can never be applied
// after a newer one (which would count a closed connection twice).
TEST_F(TrafficPollTest, PollsNeverOverlap)
{
    SwitchHttpServer slow;
    ASSERT_TRUE(slow.start());
    const QByteArray withA = listOf(Json::array({connection("a", 500, 1000, "shared_HK_node_0")}));
    // The 400 ms delay keeps the first read open long enough for the three ticks below to fall
    // inside it. The list is captured by value, so the handler depends on no local of the test.
    slow.setHandler([withA](const SwitchHttpServer::Request &, int) {
        auto reply = SwitchHttpServer::status(200, withA);
        reply.delayMs = 400;
        return reply;
    });
    meter->setControllerBaseForTesting(QStringLiteral("http://127.0.0.1:%1").arg(slow.port()));

    auto firstDone = std::make_shared<bool>(false);
    auto first = pollAndMark(meter.get(), firstDone);
    // The flag has to be set as soon as the poll has started, before the event loop runs, or the
    // next tick would get past it.
    ASSERT_TRUE(meter->pollInFlight());
    // Ticks while it waits: none reads the list.
    for (int i = 0; i < 3; ++i)
        runTask(meter->pollConnections());
    ASSERT_TRUE(velto::testing::waitUntil([&] { return *firstDone; }));
    EXPECT_EQ(slow.requests().size(), 1);
    EXPECT_EQ(meter->sharedTotal(), 1500);
    EXPECT_FALSE(meter->pollInFlight());

    // "a" closes; the next poll counts its bytes once.
    slow.setHandler([](const SwitchHttpServer::Request &, int) {
        return SwitchHttpServer::status(200, R"({"connections":[]})");
    });
    // "a" is missing from this list, so its 1500 bytes move to the closed count and the total
    // stays 1500 + 0. If an older list with "a" were applied after this one, the bytes would count
    // as closed and open at once: 3000.
    runTask(meter->pollConnections());
    EXPECT_EQ(slow.requests().size(), 2);
    EXPECT_EQ(meter->closedSharedBytes(), 1500);
    EXPECT_EQ(meter->sharedTotal(), 1500);
}

// A read still under way when its session ends is dropped at once, and the
// next session's polls read again.
TEST_F(TrafficPollTest, AReadOfAnEndedSessionChangesNothing)
{
    // Also the upper bound for the whole stop: finishing sooner than the reply can arrive shows
    // that the read was abandoned rather than waited for.
    constexpr int kSlowReadMs = 1500;
    SwitchHttpServer slow;
    ASSERT_TRUE(slow.start());
    slow.setHandler([](const SwitchHttpServer::Request &, int) {
        auto reply = SwitchHttpServer::status(
            200, R"({"connections":[{"id":"a","upload":1,"download":2,"chains":["shared_HK_node_0"]}]})");
        reply.delayMs = kSlowReadMs;
        return reply;
    });
    meter->setControllerBaseForTesting(QStringLiteral("http://127.0.0.1:%1").arg(slow.port()));
    auto done = std::make_shared<bool>(false);
    auto poll = pollAndMark(meter.get(), done);
    auto stopped = std::make_shared<bool>(false);
    auto stop = [](TrafficMeter *m, std::shared_ptr<bool> out) -> QCoro::Task<> {
        co_await m->stopTrafficSession();
        *out = true;
    };
    QElapsedTimer clock;
    clock.start();
    // The returned task is dropped, but the coroutine runs on, and its end is seen through the
    // stopped flag.
    stop(meter.get(), stopped);
    ASSERT_TRUE(velto::testing::waitUntil([&] { return *done && *stopped; }));
    // Dropped, not waited for: the slow reply never came in time to count.
    EXPECT_LT(clock.elapsed(), kSlowReadMs);
    // Had the reply been applied, its 1 + 2 = 3 bytes would show here.
    EXPECT_EQ(meter->sharedTotal(), 0);
    // A flag left set would make later ticks return without reading, so the next session would
    // never count anything.
    EXPECT_FALSE(meter->pollInFlight());
}

} // namespace
