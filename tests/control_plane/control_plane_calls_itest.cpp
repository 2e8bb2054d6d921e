/*
 * Runs the client's control-plane calls against a development service in the test and checks both
 * ends: what the call returned or threw, and which requests the service recorded. A test first
 * shapes the service (catalogue contents, revoked tickets, faults on one or both bases), then runs
 * the call to its end and reads the records. The records count everything since they were last
 * cleared, so preparation that sends requests has to clear them before the call under test. Ticket
 * refreshes may go on beside a call that has already returned; such effects are waited for, not
 * checked at once.
 */
#include "app/control_plane/account_identity.h"
#include "app/control_plane/control_plane_api.h"
#include "app/control_plane/control_plane_calls.h"
#include "app/core/locale_controller.h"
#include "app/platform/async_helpers.h"
#include "app/platform/clock.h"
#include "app/platform/credential_store.h"
#include "app/platform/preference_store.h"
#include "app/platform/velto_error.h"
#include "support/dev_service_fixture.h"
#include "support/test_environment.h"
#include "support/test_identity.h"
#include "tools/dev_service/catalogue_api.h"
#include "tools/dev_service/identity_api.h"

#include <QUrlQuery>
#include <functional>
#include <gtest/gtest.h>

using namespace velto;
using velto::dev::CatalogueApiState;
using velto::dev::DevFault;
using velto::dev::DevRequest;
using velto::dev::IdentityApiState;
using velto::testing::runTask;
using velto::testing::waitUntil;

namespace {

// Generous: the machine may be busy; a wait ends as soon as its condition holds.
constexpr auto kWait = std::chrono::seconds(10);

Json bodyOf(const DevRequest &r)
{
    return Json::parse(r.body.toStdString());
}

// Gives the keys in the order Json iterates them. The lists expected below are not alphabetical
// ("uid_hash" comes before "platform"), so the comparison also holds the body to its field order
// and needs a Json type that keeps it.
std::vector<std::string> keysOf(const Json &obj)
{
    std::vector<std::string> keys;
    for (auto it = obj.begin(); it != obj.end(); ++it)
        keys.push_back(it.key());
    return keys;
}

QString queryValue(const DevRequest &r, const char *key)
{
    return r.query.queryItemValue(QString::fromUtf8(key), QUrl::FullyDecoded);
}

// Duplicates collapse in the set, so comparing it with a single-element set shows that no node of
// another type was returned, however many nodes there are.
std::set<std::string> sourceTypes(const NodeList &nodes)
{
    std::set<std::string> out;
    for (const auto &n : nodes)
        out.insert(nodeText(n, "source_type"));
    return out;
}

class ControlPlaneCallsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        CredentialStore::useMemoryForTesting(true);
    }
    // The result of the wait is not checked: if a refresh is still open after kWait, the teardown
    // goes on without failing the test.
    void TearDown() override
    {
        // Background ticket refreshes should end before the service goes.
        waitUntil([this] { return pendingVerifies() == 0; }, kWait);
    }

    velto::testing::TestIdentity identity;
    dev::DevService &service() { return fixture.service(); }
    IdentityApiState &accounts() { return service().extension<IdentityApiState>(); }
    CatalogueApiState &catalogue() { return service().extension<CatalogueApiState>(); }
    QList<DevRequest> requests(const char *path) { return service().requests(QString::fromUtf8(path)); }
    QList<DevRequest> nodeRequests() { return requests("/api/v1/nodes"); }
    int verifies() { return int(requests("/api/v1/account/verify").size()); }
    // A verification asks for a challenge and then posts the verify, so the difference is 1
    // between the two and 0 once the verify has arrived. Clearing the records between them would
    // give -1, and the wait in TearDown would then run to its limit.
    int pendingVerifies() { return int(requests("/api/v1/account/challenge").size()) - verifies(); }

    // Gives the client a valid ticket, then clears the records so that the test's own counts start
    // at zero: a later verifies() == 1 means one more verification, not this one.
    void verifyNow()
    {
        ASSERT_TRUE(runTask(identity().verifyWithServer(fixture.controlPlane(), QStringLiteral("HK"))));
        service().clearRecords();
    }

    // Client-side ticket state as an earlier run left it.
    void holdTicket(const QString &ticket, qint64 expiresIn)
    {
        // The ticket goes to the credential store and its expiry to the preference store, in
        // seconds since the epoch: expiresIn = -10 means it ran out ten seconds ago. Both are
        // written before the restart, because the load that follows is what brings them into the
        // identity.
        runTask(CredentialStore::instance().write(AccountIdentity::kTicketKey, ticket));
        PreferenceStore::instance().setInt(AccountIdentity::kTicketExpiryKey, Clock::nowMs() / 1000 + expiresIn);
        identity.restart();
        runTask(identity().loadIdentity());
    }

    // Members are destroyed in the reverse of their order here: the service first, then the
    // preferences, and the identity declared further up last. TearDown runs before all of them,
    // while the service can still answer.
    velto::testing::TempPreferences prefs;
    velto::testing::DevServiceFixture fixture;
};

// ---- nodes ---------------------------------------------------------------------

TEST_F(ControlPlaneCallsTest, FreePoolWithoutTicketIsFetchedAtOnceUnderThePassphrase)
{
    const NodeList nodes = runTask(ControlPlaneCalls::fetchNodes(identity(), fixture.controlPlane(), QStringLiteral("AUTO"), {}, true, 10));
    ASSERT_FALSE(nodes.empty());
    EXPECT_EQ(sourceTypes(nodes), std::set<std::string>{"free_scraped"});
    // Node maps come through with every key the service sent.
    EXPECT_EQ(nodes.front(), catalogue().nodes.front());

    ASSERT_EQ(nodeRequests().size(), 1);
    const DevRequest r = nodeRequests().first();
    // The whole target is compared, which also fixes the order of the parameters and shows that an
    // empty exclude list adds no parameter. Without a ticket the list is asked for with enc=aes;
    // with one it would be aes-dyn.
    EXPECT_EQ(r.target, QStringLiteral("/api/v1/nodes?region=AUTO&limit=10&enc=aes&free_only=true"));
    EXPECT_TRUE(r.header("x-velto-ticket").isEmpty());
    EXPECT_FALSE(r.header("accept-language").isEmpty());
    // The ticket is fetched beside the request, for the next one.
    EXPECT_TRUE(waitUntil([this] { return verifies() == 1; }, kWait));
}

TEST_F(ControlPlaneCallsTest, PaidFetchWithATicketGetsTheTicketKeyedList)
{
    verifyNow();
    const NodeList nodes = runTask(ControlPlaneCalls::fetchNodes(identity(), fixture.controlPlane(), QStringLiteral("HK"), {}, false, 5));
    EXPECT_TRUE(sourceTypes(nodes).count("community_shared"));
    for (const auto &n : nodes)
        EXPECT_EQ(nodeText(n, "country_code"), "HK");
    ASSERT_EQ(nodeRequests().size(), 1);
    const DevRequest r = nodeRequests().first();
    EXPECT_EQ(queryValue(r, "enc"), QStringLiteral("aes-dyn"));
    EXPECT_EQ(QString::fromUtf8(r.header("x-velto-ticket")), identity().sessionTicket());
    EXPECT_FALSE(r.target.contains(QStringLiteral("free_only")));
    // A ticket that is still valid is used as it is. verifyNow cleared its own verification from
    // the records, so any count here would come from the fetch.
    EXPECT_EQ(verifies(), 0);
}

TEST_F(ControlPlaneCallsTest, FreeOnlyWithAnExpiredTicketSendsItAtOnceAndRefreshesBeside)
{
    verifyNow();
    const QString held = identity().sessionTicket();
    // This client believes the ticket ran out; the service still honours it.
    holdTicket(held, -10);
    // Precondition of the test: the client has to read the ticket as expired, or the fetch would
    // have no reason to refresh it.
    ASSERT_EQ(identity().ticketHoursLeft(), 0);

    const NodeList nodes = runTask(ControlPlaneCalls::fetchNodes(identity(), fixture.controlPlane(), QStringLiteral("JP"), {}, true, 10));
    EXPECT_FALSE(nodes.empty());
    ASSERT_EQ(nodeRequests().size(), 1);
    EXPECT_EQ(QString::fromUtf8(nodeRequests().first().header("x-velto-ticket")), held);
    EXPECT_EQ(queryValue(nodeRequests().first(), "enc"), QStringLiteral("aes-dyn"));
    EXPECT_TRUE(waitUntil([this] { return verifies() == 1; }, kWait));
    // A second wait is needed because the service records the verify request before the client has
    // its reply; only afterwards does the identity hold the new ticket.
    EXPECT_TRUE(waitUntil([this, held] { return identity().sessionTicket() != held; }, kWait));
}

TEST_F(ControlPlaneCallsTest, PaidFetchWaitsForATicketBeforeItsRequest)
{
    // No verifyNow here, so the fetch starts without a ticket. Unlike the free fetch, it finishes
    // the verification before it asks for nodes, which is why the count can be checked directly
    // afterwards without waiting.
    const NodeList nodes = runTask(ControlPlaneCalls::fetchNodes(identity(), fixture.controlPlane(), QStringLiteral("HK"), {}, false, 10));
    EXPECT_EQ(verifies(), 1);
    ASSERT_EQ(nodeRequests().size(), 1);
    EXPECT_EQ(QString::fromUtf8(nodeRequests().first().header("x-velto-ticket")), identity().sessionTicket());
    EXPECT_EQ(queryValue(nodeRequests().first(), "enc"), QStringLiteral("aes-dyn"));
    EXPECT_TRUE(sourceTypes(nodes).count("community_shared"));
}

TEST_F(ControlPlaneCallsTest, StaleTicketIsVerifiedAgainAndTheRequestRetriedOnce)
{
    verifyNow();
    const QString before = identity().sessionTicket();
    // Only the service forgets the tickets; the client still takes its own for valid. So the first
    // request goes out with the old one, is refused, and leads to one verification and one retry.
    accounts().revokeAllTickets();

    const NodeList nodes = runTask(ControlPlaneCalls::fetchNodes(identity(), fixture.controlPlane(), QStringLiteral("HK"), {}, false, 10));
    EXPECT_TRUE(sourceTypes(nodes).count("community_shared")) << "decrypted with the ticket of the retry";
    ASSERT_EQ(nodeRequests().size(), 2);
    EXPECT_EQ(verifies(), 1);
    // The retry repeats the same query and differs only in its ticket header: the old ticket in
    // request 0, the new one in request 1.
    EXPECT_EQ(nodeRequests()[0].target, nodeRequests()[1].target);
    EXPECT_EQ(QString::fromUtf8(nodeRequests()[0].header("x-velto-ticket")), before);
    EXPECT_EQ(QString::fromUtf8(nodeRequests()[1].header("x-velto-ticket")), identity().sessionTicket());
    EXPECT_NE(identity().sessionTicket(), before);
}

TEST_F(ControlPlaneCallsTest, SecondUnauthorizedReplyFailsWithTheStatus)
{
    verifyNow();
    // With -1 the retry is answered 401 as well as the first request. The fetch must then give up:
    // two node requests and one verification in all, not a loop of verifying and retrying.
    catalogue().forceUnauthorizedNodes = -1;
    try {
        runTask(ControlPlaneCalls::fetchNodes(identity(), fixture.controlPlane(), QStringLiteral("HK"), {}, false, 10));
        FAIL() << "no failure";
    } catch (const VeltoError &e) {
        EXPECT_EQ(e.message(), QStringLiteral("Fetch nodes failed: HTTP 401"));
        EXPECT_EQ(e.displayText(), QStringLiteral("Exception: Fetch nodes failed: HTTP 401"));
    }
    EXPECT_EQ(nodeRequests().size(), 2);
    EXPECT_EQ(verifies(), 1);
}

TEST_F(ControlPlaneCallsTest, OtherStatusesFailWithTheirNumber)
{
    // Only the first base has the fault. Had the fetch gone on to the second, it would have got
    // its nodes and reached FAIL, so a 404 is taken as the final answer and not as a reason to
    // change the endpoint.
    service().setFault(fixture.base(0), DevFault::clientError(404, QStringLiteral("/api/v1/nodes")));
    try {
        runTask(ControlPlaneCalls::fetchNodes(identity(), fixture.controlPlane(), QStringLiteral("AUTO"), {}, true, 10));
        FAIL() << "no failure";
    } catch (const VeltoError &e) {
        EXPECT_EQ(e.message(), QStringLiteral("Fetch nodes failed: HTTP 404"));
    }
}

TEST_F(ControlPlaneCallsTest, OnlyTheFirstThirtyExcludedEndpointsAreSent)
{
    // 29 made-up keys, then the HK free node (30th: excluded), then the JP
    // free node (31st: cut off, so it still comes back).
    const std::string hkFree = endpointKey(catalogue().nodes.at(0));
    const std::string jpFree = endpointKey(catalogue().nodes.at(1));
    QStringList exclude;
    for (int i = 0; i < 29; ++i)
        exclude << QStringLiteral("10.0.0.%1:%2").arg(i).arg(1000 + i);
    exclude << QString::fromStdString(hkFree) << QString::fromStdString(jpFree);
    for (int i = 0; i < 9; ++i)
        exclude << QStringLiteral("10.1.0.%1:443").arg(i);
    // Guards the positions the test depends on: 29 made-up keys at 0 to 28, the HK node at 29, the
    // JP node at 30 and nine more up to 39. The limit keeps 0 to 29, so HK is the last key sent
    // and JP the first one dropped.
    ASSERT_EQ(exclude.size(), 40);

    const NodeList nodes = runTask(ControlPlaneCalls::fetchNodes(identity(), fixture.controlPlane(), QStringLiteral("AUTO"), exclude, true, 20));
    ASSERT_EQ(nodeRequests().size(), 1);
    const DevRequest r = nodeRequests().first();
    EXPECT_EQ(queryValue(r, "exclude"), exclude.mid(0, 30).join(QLatin1Char(',')));
    // Checked on the raw target because queryValue decodes: the colon in a key has to be sent as
    // %3A and the comma between keys as %2C.
    EXPECT_TRUE(r.target.contains(QStringLiteral("&exclude=10.0.0.0%3A1000%2C10.0.0.1%3A1001%2C")))
        << r.target.toStdString();
    std::set<std::string> endpoints;
    for (const auto &n : nodes)
        endpoints.insert(endpointKey(n));
    EXPECT_FALSE(endpoints.count(hkFree));
    EXPECT_TRUE(endpoints.count(jpFree));
}

TEST_F(ControlPlaneCallsTest, EmptyPayloadGivesNoNodes)
{
    catalogue().emptyNodesPayload = true;
    EXPECT_TRUE(runTask(ControlPlaneCalls::fetchNodes(identity(), fixture.controlPlane(), QStringLiteral("AUTO"), {}, true, 10)).empty());
}

TEST_F(ControlPlaneCallsTest, QueryPathTable)
{
    // The last argument says whether there is a ticket to encrypt with: true gives aes-dyn, false
    // gives aes. free_only and exclude appear only when they apply, in that order after enc, and a
    // space is written as %20, not as a plus sign.
    EXPECT_EQ(ControlPlaneCalls::nodesQueryPath(QStringLiteral("HK"), {}, false, 8, true),
              QStringLiteral("/api/v1/nodes?region=HK&limit=8&enc=aes-dyn"));
    EXPECT_EQ(ControlPlaneCalls::nodesQueryPath(QStringLiteral("AUTO"), {QStringLiteral("a b:1")}, true, 3, false),
              QStringLiteral("/api/v1/nodes?region=AUTO&limit=3&enc=aes&free_only=true&exclude=a%20b%3A1"));
}

// Records how a fetch the test does not wait for directly ended.
struct FetchEnd {
    // Set after success and after failure alike, so a wait on it ends either way; an empty
    // `failure` then means the fetch succeeded.
    bool done = false;
    QString failure;
};

// The callers drop the returned task and the coroutine runs on by itself. The API, the token and
// the result are therefore taken by value and live in its frame; the identity is only a reference
// and has to outlive the fetch. Exceptions are caught here because nobody awaits the task to
// receive them.
QCoro::Task<> fetchRecorded(AccountIdentity &identity, ControlPlaneApi api, std::shared_ptr<CancelToken> cancel,
                            std::shared_ptr<FetchEnd> end)
{
    try {
        co_await ControlPlaneCalls::fetchNodes(identity, api, QStringLiteral("AUTO"), {}, true, 10, cancel);
    } catch (const std::exception &e) {
        end->failure = errorMessage(e);
    }
    end->done = true;
}

TEST_F(ControlPlaneCallsTest, ACancelledFetchEndsAtOnceAndTriesNoOtherEndpoint)
{
    // Both bases take the request and never answer.
    service().setFault(fixture.base(0), DevFault::hang(QStringLiteral("/api/v1/nodes")));
    service().setFault(fixture.base(1), DevFault::hang(QStringLiteral("/api/v1/nodes")));
    auto cancel = CancelToken::create();
    auto end = std::make_shared<FetchEnd>();
    fetchRecorded(identity(), fixture.controlPlane(), cancel, end);
    // Cancelling only after the service has recorded the request makes sure that a fetch under way
    // is interrupted, not one that has yet to start; that case has its own test below.
    ASSERT_TRUE(waitUntil([this] { return nodeRequests().size() == 1; }, kWait));

    cancel->cancel();
    // One second instead of kWait, since the bases never answer: the fetch has to end because of
    // the cancel, not because some longer time limit ran out.
    ASSERT_TRUE(waitUntil([&] { return end->done; }, std::chrono::seconds(1)));
    EXPECT_TRUE(end->failure.contains(QStringLiteral("cancelled"))) << end->failure.toStdString();
    // Neither the other base nor endpoint discovery is tried for it (the
    // ticket refresh beside a free fetch is its own business).
    velto::testing::spinEventLoop(std::chrono::milliseconds(300));
    QStringList others;
    for (const DevRequest &r : service().requests())
        if (!r.path.startsWith(QStringLiteral("/api/v1/account/")))
            others << r.path;
    EXPECT_EQ(others, QStringList{QStringLiteral("/api/v1/nodes")});
}

TEST_F(ControlPlaneCallsTest, AFetchCancelledBeforeItStartsSendsNothing)
{
    auto cancel = CancelToken::create();
    cancel->cancel();
    auto end = std::make_shared<FetchEnd>();
    fetchRecorded(identity(), fixture.controlPlane(), cancel, end);
    ASSERT_TRUE(waitUntil([&] { return end->done; }, std::chrono::seconds(1)));
    EXPECT_TRUE(end->failure.contains(QStringLiteral("cancelled"))) << end->failure.toStdString();
    // Stricter than the test above: account requests are not filtered out, so a fetch cancelled
    // beforehand must not start a ticket refresh either.
    EXPECT_TRUE(service().requests().isEmpty());
}

// ---- heartbeat, reports, presets ----------------------------------------------------

TEST_F(ControlPlaneCallsTest, HeartbeatAndNodeReportBodies)
{
    runTask(ControlPlaneCalls::sendHeartbeat(identity(), fixture.controlPlane(), QStringLiteral("SG"), QStringLiteral("uid-1")));
    runTask(ControlPlaneCalls::reportNodeUnreachable(fixture.controlPlane(), QStringLiteral("198.51.100.7"), 8443));
    ASSERT_EQ(requests("/api/v1/client/heartbeat").size(), 1);
    const Json hb = bodyOf(requests("/api/v1/client/heartbeat").first());
    EXPECT_EQ(keysOf(hb), (std::vector<std::string>{"uid_hash", "platform", "app_version", "country_code"}));
    // Platform and version are compared with fixed texts, so this line has to follow when the
    // version the client sends changes.
    EXPECT_EQ(hb, Json({{"uid_hash", "uid-1"}, {"platform", "macos"}, {"app_version", "1.1.142"}, {"country_code", "SG"}}));
    EXPECT_EQ(requests("/api/v1/client/heartbeat").first().header("content-type"), QByteArray("application/json"));

    ASSERT_EQ(requests("/api/v1/nodes/report").size(), 1);
    const Json report = bodyOf(requests("/api/v1/nodes/report").first());
    EXPECT_EQ(keysOf(report), (std::vector<std::string>{"server", "server_port", "reachable"}));
    EXPECT_EQ(report, Json({{"server", "198.51.100.7"}, {"server_port", 8443}, {"reachable", false}}));
}

// The nodes request names the UI language, whatever the system's is.
TEST_F(ControlPlaneCallsTest, TheNodesRequestCarriesTheUiLanguage)
{
    runTask(ControlPlaneCalls::fetchNodes(identity(), fixture.controlPlane(), QStringLiteral("AUTO"), {}, true, 3));
    ASSERT_EQ(nodeRequests().size(), 1);
    EXPECT_EQ(QString::fromUtf8(nodeRequests().first().header("accept-language")), currentLanguage());
}

// Both go round every endpoint and, when all fail, end quietly.
TEST_F(ControlPlaneCallsTest, HeartbeatAndReportSwallowFailures)
{
    service().setFault(fixture.base(0), DevFault::drop());
    service().setFault(fixture.base(1), DevFault::serverError(502));
    const struct {
        const char *path;
        // The calls are kept as functions and not as tasks, because a QCoro task starts running
        // when it is created: it would send its requests before the loop has cleared the records
        // for its row.
        std::function<QCoro::Task<>()> call;
    } cases[] = {
        {"/api/v1/client/heartbeat", [this] { return ControlPlaneCalls::sendHeartbeat(identity(), fixture.controlPlane(), QStringLiteral("HK"), QStringLiteral("u")); }},
        {"/api/v1/nodes/report", [this] { return ControlPlaneCalls::reportNodeUnreachable(fixture.controlPlane(), QStringLiteral("h"), 1); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        service().clearRecords();
        EXPECT_NO_THROW(runTask(c.call()));
        const QList<DevRequest> sent = requests(c.path);
        ASSERT_FALSE(sent.isEmpty()) << "nothing was sent";
        // The last endpoint was tried too: the failure of the first did not
        // end the call.
        EXPECT_EQ(sent.last().endpoint, fixture.base(1));
    }
}

TEST_F(ControlPlaneCallsTest, PresetsAreMarkedAndUnusableEntriesDropped)
{
    // Five entries, two of them usable. The text, the object with an empty id and the one without
    // an id are dropped; p2 stays although it has no ruleType. p1 arrives with userModified true
    // and must come back with it false, as a preset.
    catalogue().presets = Json::array({Json{{"id", "p1"}, {"ruleType", "domain"}, {"domains", {"a.com"}},
                                            {"targetRegion", "US"}, {"userModified", true}},
                                       "not an object", Json{{"id", ""}, {"ruleType", "app"}},
                                       Json{{"ruleType", "app"}}, Json{{"id", "p2"}, {"targetRegion", "direct"}}});
    const RoutingRuleList rules = runTask(ControlPlaneCalls::fetchRoutingPresets(fixture.controlPlane()));
    ASSERT_EQ(rules.size(), 2u);
    EXPECT_EQ(rules[0].id, QStringLiteral("p1"));
    EXPECT_EQ(rules[0].targetRegion, QStringLiteral("US"));
    EXPECT_TRUE(rules[0].isPreset);
    EXPECT_FALSE(rules[0].userModified);
    EXPECT_EQ(rules[1].id, QStringLiteral("p2"));

    service().setFault(fixture.base(0), DevFault::clientError(403));
    // A refusal gives an empty list here, where fetchNodes and fetchRegions throw.
    EXPECT_TRUE(runTask(ControlPlaneCalls::fetchRoutingPresets(fixture.controlPlane())).empty());
}

// ---- regions --------------------------------------------------------------------------

TEST_F(ControlPlaneCallsTest, RegionsAreConvertedCachedAndCarryTheEndpointList)
{
    const QString first = fixture.baseUrl(0);
    const QString second = fixture.baseUrl(1);
    // The list differs from the client's own in three ways: the second base comes first and has a
    // trailing slash, and a plain http address stands between the two. Expected in the end is
    // {second, first}: slash removed, http entry dropped, the service's order kept.
    catalogue().controlPlaneEndpoints = QStringList{second + QStringLiteral("/"), QStringLiteral("http://plain.test"),
                                                    first};
    const RegionCatalogue regions = runTask(ControlPlaneCalls::fetchRegions(fixture.controlPlane()));
    ASSERT_EQ(regions.size(), 3u);
    EXPECT_EQ(regions[0].continentCode, QStringLiteral("AS"));
    EXPECT_EQ(regions[0].subRegions[0].countries[0].countryCode, QStringLiteral("HK"));
    EXPECT_GT(regions[0].subRegions[0].countries[0].availableCount, 0);

    const auto cached = PreferenceStore::instance().getString(kCachedRegionsKey);
    ASSERT_TRUE(cached.has_value());
    EXPECT_TRUE(Json::parse(cached->toStdString()).is_array());
    // The cache has to survive a round trip: the stored text, parsed again, equals the catalogue
    // the call returned, and loadCachedRegions gives the same.
    EXPECT_EQ(regionCatalogueFromJson(Json::parse(cached->toStdString())), regions);
    EXPECT_EQ(loadCachedRegions(), regions);

    // The new endpoint list may be taken over after fetchRegions has returned, so it is waited
    // for.
    EXPECT_TRUE(waitUntil([&] { return fixture.controlPlane().baseEndpoints() == QStringList{second, first}; }, kWait))
        << fixture.controlPlane().baseEndpoints().join(QLatin1Char(' ')).toStdString();
}

TEST_F(ControlPlaneCallsTest, RegionFailuresCarryTheirMessages)
{
    struct Case {
        const char *name;
        Json reply;
        QString message;
    };
    // These failures are told by the `code` in the reply body. The service's own message is passed
    // on when there is one, otherwise a general text is used; a reply without a code fails even
    // though it carries a data array.
    const std::vector<Case> cases{
        {"code 500 with message", Json{{"code", 500}, {"message", "地区服务维护中"}}, QStringLiteral("地区服务维护中")},
        {"code without message", Json{{"code", 403}}, QStringLiteral("接口异常")},
        {"no code", Json{{"data", Json::array()}}, QStringLiteral("接口异常")},
    };
    for (const auto &c : cases) {
        catalogue().regionsReplyOverride = c.reply;
        try {
            runTask(ControlPlaneCalls::fetchRegions(fixture.controlPlane()));
            ADD_FAILURE() << c.name << ": no failure";
        } catch (const VeltoError &e) {
            EXPECT_EQ(e.message(), c.message) << c.name;
        }
    }
    catalogue().regionsReplyOverride.reset();
    service().setFault(fixture.base(0), DevFault::serverError(503));
    service().setFault(fixture.base(1), DevFault::serverError(502));
    try {
        runTask(ControlPlaneCalls::fetchRegions(fixture.controlPlane()));
        ADD_FAILURE() << "no failure";
    } catch (const VeltoError &e) {
        // Both bases were tried, and the message names the status of the last one: 502, not the
        // 503 of the first.
        EXPECT_EQ(e.message(), QStringLiteral("拉取地区列表失败: HTTP 502"));
    }
    EXPECT_FALSE(PreferenceStore::instance().contains(kCachedRegionsKey));
}

TEST_F(ControlPlaneCallsTest, EmptyRegionListLeavesTheCacheAlone)
{
    // A recognisable entry is stored beforehand. Code 200 with an empty list is a success that
    // returns nothing, and the stored text has to stay exactly as it was, so that one empty answer
    // does not wipe the regions of an earlier run.
    PreferenceStore::instance().setString(kCachedRegionsKey, QStringLiteral("[{\"continent_code\":\"EU\"}]"));
    catalogue().regionsReplyOverride = Json{{"code", 200}, {"data", Json::array()}};
    EXPECT_TRUE(runTask(ControlPlaneCalls::fetchRegions(fixture.controlPlane())).empty());
    EXPECT_EQ(PreferenceStore::instance().getString(kCachedRegionsKey),
              QStringLiteral("[{\"continent_code\":\"EU\"}]"));
}


} // namespace
