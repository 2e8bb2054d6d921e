/*
 * Drives the payments client through a local development service and checks both what the caller
 * gets back and what the service recorded. A typical test first obtains a ticket with verifyNow,
 * which also empties the request records, then sets up the service state through payments() or
 * accounts(), runs a coroutine call to its end and reads the recorded requests back by path.
 * Failures arrive as VeltoError, and failureOf turns them into a message that can be compared. The
 * request counts depend on when the records were last cleared, and the clock is shared state that
 * some tests move and TearDown restores.
 */
#include "app/control_plane/account_identity.h"
#include "app/control_plane/control_plane_api.h"
#include "app/control_plane/payments_api_client.h"
#include "app/platform/clock.h"
#include "app/platform/credential_store.h"
#include "app/platform/velto_error.h"
#include "support/dev_service_fixture.h"
#include "support/test_environment.h"
#include "support/test_identity.h"
#include "tools/dev_service/identity_api.h"
#include "tools/dev_service/payments_api.h"

#include <gtest/gtest.h>
#include <functional>

using namespace velto;
using velto::dev::DevRequest;
using velto::dev::DevResponse;
using velto::dev::IdentityApiState;
using velto::dev::PaymentsApiState;
using velto::testing::runTask;
using velto::testing::waitUntil;

namespace {

// Upper limit for the wait in TearDown; a test whose verifications are all finished does not spend
// it.
constexpr auto kWait = std::chrono::seconds(10);
const QString kRegion = QStringLiteral("HK");
// "0x" and 64 hex digits, 66 characters in all, which the service accepts as well formed on base;
// TransactionHashChecks shows the short "0x1234" being refused.
const QString kTxHash = QStringLiteral("0x") + QString(64, QLatin1Char('a'));

QString ticketOf(const DevRequest &r)
{
    return QString::fromUtf8(r.header("x-velto-ticket"));
}

// Runs a call and gives its failure message; fails the test when it succeeds.
QString failureOf(QCoro::Task<Json> &&task)
{
    // Runs the task to its end before returning. Other exception types are not caught here and
    // reach GoogleTest as an unexpected failure of the test.
    try {
        runTask(std::move(task));
    } catch (const VeltoError &e) {
        return e.message();
    }
    // ADD_FAILURE records the failure without returning, which a function with a result needs:
    // FAIL would expand to a plain return and not compile here. The caller goes on with an empty
    // message.
    ADD_FAILURE() << "the call succeeded";
    return {};
}

// Common base of the plain tests and of the two parameterised suites. GoogleTest builds a new
// object for each test, so the service, the identity and the preferences start afresh every time.
class PaymentsApiClientTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Keeps the credentials of the test in memory instead of the platform's store. The members
        // are already constructed at this point, since GoogleTest calls SetUp after the
        // constructor.
        CredentialStore::useMemoryForTesting(true);
    }
    void TearDown() override
    {
        // A verification may still be between its two requests when the test body ends. Waiting
        // here, before the members are destroyed, lets it finish while the identity and the
        // service still exist.
        waitUntil([this] { return pendingVerifies() == 0; }, kWait);
        // The clock is global, so a time moved forward by one test would otherwise carry over into
        // the next one.
        Clock::resetForTesting();
    }

    // First in declaration order, so it is destroyed after the preferences and the fixture.
    // Calling it as identity() gives the AccountIdentity under test.
    velto::testing::TestIdentity identity;
    dev::DevService &service() { return fixture.service(); }
    // A reference to the live state of the service: a change made through it applies to the
    // requests that follow.
    IdentityApiState &accounts() { return service().extension<IdentityApiState>(); }
    PaymentsApiState &payments() { return service().extension<PaymentsApiState>(); }
    QList<DevRequest> requests(const QString &path) { return service().requests(path); }
    // Counted from the records, so the number starts again at zero after clearRecords.
    int verifies() { return int(requests(QStringLiteral("/api/v1/account/verify")).size()); }
    // A verification asks for a challenge and then sends its answer, so the difference is the
    // number under way: one challenge and no verify gives 1. Clearing the records between the two
    // would leave 0 - 1 = -1, and the wait in TearDown would run to its limit. Clear them only
    // while no verification is running.
    int pendingVerifies()
    {
        return int(requests(QStringLiteral("/api/v1/account/challenge")).size()) - verifies();
    }

    // Gets a ticket in advance, so that a test counts only the verifications its own calls cause.
    // The ASSERT leaves just this helper when it fails; the calling test carries on.
    void verifyNow()
    {
        ASSERT_TRUE(runTask(identity().verifyWithServer(fixture.controlPlane(), kRegion)));
        // Drops the challenge and verify requests made above, which is why later counts of
        // verifies() begin at zero.
        service().clearRecords();
    }

    // Places a real order with the service and returns the "order" object of the reply, without
    // the envelope around it.
    Json newOrder(const QString &packageId = QStringLiteral("pack_100g"))
    {
        return runTask(PaymentsApiClient::createOrder(identity(), fixture.controlPlane(), QStringLiteral("base"), kRegion, packageId, QStringLiteral("USDC")))["order"];
    }

    // Declared before the fixture, so the temporary preferences are in place when the fixture is
    // built and are removed after it is gone.
    velto::testing::TempPreferences prefs;
    velto::testing::DevServiceFixture fixture;
};

// ---- the request routine -----------------------------------------------------

TEST_F(PaymentsApiClientTest, TicketIsFetchedFirstAndSentWithTheRequest)
{
    // There is no verifyNow here: the identity holds no ticket yet, so the call has to run the
    // verification itself before it sends the request.
    const Json config = runTask(PaymentsApiClient::fetchPaymentConfig(identity(), fixture.controlPlane(), kRegion));
    EXPECT_EQ(config, payments().config);
    EXPECT_EQ(verifies(), 1);
    const auto sent = requests(QStringLiteral("/api/v1/payments/config"));
    // One request means the ticket was there at the first attempt; a request sent without it would
    // have been refused and repeated. ASSERT rather than EXPECT, because the element is read
    // below.
    ASSERT_EQ(sent.size(), 1);
    EXPECT_FALSE(identity().sessionTicket().isEmpty());
    EXPECT_EQ(ticketOf(sent[0]), identity().sessionTicket());
    EXPECT_EQ(sent[0].method, QByteArray("GET"));
    EXPECT_EQ(sent[0].header("content-type"), QByteArray("application/json"));
    // The region goes out only as the verification's country code.
    const Json verifyBody = Json::parse(requests(QStringLiteral("/api/v1/account/verify"))[0].body.toStdString());
    EXPECT_EQ(verifyBody["country_code"], "HK");
    // The target is the raw request target, so a region added as a query item would show up here
    // as well.
    EXPECT_FALSE(sent[0].target.contains(QStringLiteral("HK")));
}

// The retry path in its normal form: the first request is refused, one verification follows, and
// the same request goes out again with the ticket just obtained.
TEST_F(PaymentsApiClientTest, RefusedTicketIsVerifiedAgainAndTheNewTicketSentOnTheRetry)
{
    verifyNow();
    const QString before = identity().sessionTicket();
    // Revokes on the service side only. The identity still holds the old ticket and sends it,
    // which is what provokes the refusal.
    accounts().revokeAllTickets();

    const Json config = runTask(PaymentsApiClient::fetchPaymentConfig(identity(), fixture.controlPlane(), kRegion));
    EXPECT_EQ(config, payments().config);
    const auto sent = requests(QStringLiteral("/api/v1/payments/config"));
    ASSERT_EQ(sent.size(), 2);
    // The verification of verifyNow is no longer in the records, so this one belongs to the
    // refused request.
    EXPECT_EQ(verifies(), 1);
    EXPECT_EQ(ticketOf(sent[0]), before);
    EXPECT_NE(identity().sessionTicket(), before);
    EXPECT_EQ(ticketOf(sent[1]), identity().sessionTicket());
}

TEST_F(PaymentsApiClientTest, SecondRefusalIsNotRetriedAgain)
{
    verifyNow();
    // With -1 the service keeps refusing, so the new ticket of the retry is turned down too.
    payments().forceUnauthorized = -1;
    EXPECT_EQ(failureOf(PaymentsApiClient::redeemCode(identity(), fixture.controlPlane(), QStringLiteral("VT-DEMO-CRED-0000-0100"), kRegion)),
              QStringLiteral("session ticket refused by test switch"));
    // First attempt plus one retry, with a single verification between them. The second refusal
    // ends the call and its detail becomes the message, so a service that keeps refusing cannot
    // hold the client in a loop.
    EXPECT_EQ(requests(QStringLiteral("/api/v1/redeem")).size(), 2);
    EXPECT_EQ(verifies(), 1);
}

TEST_F(PaymentsApiClientTest, FailedVerificationStillSendsTheRequestWithAnEmptyTicket)
{
    // Makes the account verification itself fail, so no ticket can be had. The message expected
    // below is the refusal of the payments request, not the failure of the verification.
    accounts().verifyCodeOverride = 403;
    EXPECT_EQ(failureOf(PaymentsApiClient::fetchPaymentConfig(identity(), fixture.controlPlane(), kRegion)), QStringLiteral("session ticket expired or unknown"));
    const auto sent = requests(QStringLiteral("/api/v1/payments/config"));
    // The refusal of the first empty ticket leads to the usual single retry, and as the second
    // verification fails too, that goes out empty as well.
    ASSERT_EQ(sent.size(), 2);
    for (const auto &r : sent)
        EXPECT_TRUE(ticketOf(r).isEmpty());
}

// Every call, its method and path as the service sees it.
struct CallCase {
    // Shown by SCOPED_TRACE, so a failure inside the loop says which call it belongs to.
    const char *name;
    // Identity and API are passed in on each run, so the table, which outlives single tests, holds
    // no reference to the fixture of one of them.
    std::function<QCoro::Task<Json>(AccountIdentity &, ControlPlaneApi)> run;
    // Needed beside the path because listing orders and creating one share the same path and
    // differ in the method alone.
    QByteArray method;
    QString path;
};

// fetchOrders gives a list, while CallCase and failureOf take a task of Json; wrapping the list
// gives it the common type. The identity is held by reference across the suspension, so it must
// live until the task has finished.
QCoro::Task<Json> ordersAsObject(AccountIdentity &identity, ControlPlaneApi api)
{
    const auto orders = co_await PaymentsApiClient::fetchOrders(identity, api, kRegion);
    co_return Json(orders);
}

const std::vector<CallCase> &allCalls()
{
    // Built on the first call and kept for the rest of the run. By then the constants of this file
    // that the entries use are initialised.
    static const std::vector<CallCase> calls = {
        {"config", [](AccountIdentity &identity, ControlPlaneApi api) { return PaymentsApiClient::fetchPaymentConfig(identity, api, kRegion); }, "GET",
         QStringLiteral("/api/v1/payments/config")},
        {"orders", [](AccountIdentity &identity, ControlPlaneApi api) { return ordersAsObject(identity, api); }, "GET",
         QStringLiteral("/api/v1/payments/orders")},
        {"order", [](AccountIdentity &identity, ControlPlaneApi api) { return PaymentsApiClient::fetchOrder(identity, api, QStringLiteral("VTO-1"), kRegion); }, "GET",
         QStringLiteral("/api/v1/payments/orders/VTO-1")},
        {"create",
         [](AccountIdentity &identity, ControlPlaneApi api) {
             return PaymentsApiClient::createOrder(identity, api, QStringLiteral("base"), kRegion, QStringLiteral("pack_100g"), QStringLiteral("USDC"));
         },
         "POST", QStringLiteral("/api/v1/payments/orders")},
        {"verify_tx", [](AccountIdentity &identity, ControlPlaneApi api) { return PaymentsApiClient::verifyOrderTx(identity, api, QStringLiteral("VTO-1"), kTxHash, kRegion); },
         "POST", QStringLiteral("/api/v1/payments/orders/VTO-1/verify-tx")},
        {"redeem", [](AccountIdentity &identity, ControlPlaneApi api) { return PaymentsApiClient::redeemCode(identity, api, QStringLiteral("VT-X"), kRegion); }, "POST",
         QStringLiteral("/api/v1/redeem")},
    };
    return calls;
}

// A 500 makes the client turn to the other endpoint. When that one fails in the same way, the
// caller gets the service's detail text and not a general message.
TEST_F(PaymentsApiClientTest, ServerErrorWithDetailOnEveryEndpointFailsWithTheDetailForEveryCall)
{
    verifyNow();
    // One forced reply serves both endpoints and all payments paths, so the six calls can share
    // it; account verification is not affected.
    payments().forcedReply = DevResponse::json(500, R"json({"detail":"支付通道维护中 (maintenance)"})json");
    for (const auto &call : allCalls()) {
        SCOPED_TRACE(call.name);
        // Without this the "create" case would also find the requests of the "orders" case, which
        // went to the same path.
        service().clearRecords();
        EXPECT_EQ(failureOf(call.run(identity(), fixture.controlPlane())), QStringLiteral("支付通道维护中 (maintenance)"));
        const auto sent = requests(call.path);
        // Both endpoints were asked, with the method of the call.
        ASSERT_EQ(sent.size(), 2);
        // Compares the two with each other and not with fixed indexes, so the test does not depend
        // on which endpoint is asked first.
        EXPECT_NE(sent[0].endpoint, sent[1].endpoint);
        for (const auto &r : sent)
            EXPECT_EQ(r.method, call.method);
    }
}

// Replies other than a 200 object and the message each one gives.
struct ReplyCase {
    // Becomes part of the generated test name, so it must be unique and made of letters, digits
    // and underscores.
    const char *name;
    int status;
    QByteArray body;
    QString message;        // exact, unless prefix is set
    // Set for the parser failures: their text after "FormatException: " comes from the JSON
    // library and is not pinned here.
    bool prefix = false;
};

// TEST_P needs a class that carries a parameter; deriving from the fixture as well keeps verifyNow
// and the service access.
class PaymentsReplyTest : public PaymentsApiClientTest, public ::testing::WithParamInterface<ReplyCase> {};

TEST_P(PaymentsReplyTest, FailsWithItsMessage)
{
    const ReplyCase &c = GetParam();
    verifyNow();
    // Set after verifyNow, so a ticket is already held and the reply under test answers the order
    // request itself.
    payments().forcedReply = DevResponse::json(c.status, c.body);
    const QString message = failureOf(PaymentsApiClient::fetchOrder(identity(), fixture.controlPlane(), QStringLiteral("VTO-1"), kRegion));
    if (c.prefix)
        EXPECT_TRUE(message.startsWith(c.message)) << message.toStdString();
    else
        EXPECT_EQ(message, c.message);
}

// Three rules decide the message. A body that does not parse gives the parser failure whatever the
// status. A 200 that parses must be an object. Any other status gives "detail" as text, or the
// status number when there is no usable detail: 409 with {"detail":42} gives "42", while 404 with
// {"detail":null} gives the HTTP 404 message. The list ["detail"] has no keys, so it counts as
// having no detail.
INSTANTIATE_TEST_SUITE_P(
    Table, PaymentsReplyTest,
    ::testing::Values(
        ReplyCase{"not_json_500", 500, "<html>Bad Gateway</html>", QStringLiteral("FormatException: "), true},
        // Decoded before the status is looked at: a 200 that is not JSON fails too.
        ReplyCase{"not_json_200", 200, "ok", QStringLiteral("FormatException: "), true},
        ReplyCase{"empty_200", 200, "", QStringLiteral("FormatException: "), true},
        ReplyCase{"malformed_utf8_200", 200, "{\"order\":\"\xff\"}", QStringLiteral("FormatException: "), true},
        ReplyCase{"list_200", 200, R"([{"order":{}}])", QStringLiteral("Unexpected reply: not a JSON object")},
        ReplyCase{"text_200", 200, R"("paid")", QStringLiteral("Unexpected reply: not a JSON object")},
        ReplyCase{"forbidden_without_detail", 403, R"({"error":"no"})", QStringLiteral("请求失败 (HTTP 403)")},
        ReplyCase{"null_detail", 404, R"({"detail":null})", QStringLiteral("请求失败 (HTTP 404)")},
        ReplyCase{"list_body_404", 404, R"(["detail"])", QStringLiteral("请求失败 (HTTP 404)")},
        ReplyCase{"number_detail", 409, R"({"detail":42})", QStringLiteral("42")},
        ReplyCase{"not_json_400", 400, "Bad Request", QStringLiteral("FormatException: "), true}),
    [](const auto &info) { return std::string(info.param.name); });

// Calls the shared request routine directly, since the public calls cover neither a POST without a
// body nor a method other than GET and POST.
TEST_F(PaymentsApiClientTest, PostWithoutBodySendsAnEmptyObjectAndOtherMethodsGoAsGet)
{
    verifyNow();
    const QString path = QStringLiteral("/api/v1/payments/orders");
    // A fixed reply for both requests, so the service does not judge the empty order and the
    // outcome rests on what was sent.
    payments().forcedReply = DevResponse::json(200, R"({"ok":true})");
    EXPECT_EQ(runTask(PaymentsApiClient::paymentsRequest(identity(), fixture.controlPlane(), kRegion, QStringLiteral("POST"), path)), Json({{"ok", true}}));
    auto sent = requests(path);
    ASSERT_EQ(sent.size(), 1);
    EXPECT_EQ(sent[0].method, QByteArray("POST"));
    EXPECT_EQ(sent[0].body, QByteArray("{}"));
    EXPECT_EQ(sent[0].header("content-type"), QByteArray("application/json"));

    // The routine knows POST and treats any other method name as GET, so DELETE arrives as a GET
    // without a body.
    runTask(PaymentsApiClient::paymentsRequest(identity(), fixture.controlPlane(), kRegion, QStringLiteral("DELETE"), path));
    sent = requests(path);
    // The records were not cleared in between: the POST is still at index 0 and this request is at
    // index 1.
    ASSERT_EQ(sent.size(), 2);
    EXPECT_EQ(sent[1].method, QByteArray("GET"));
    EXPECT_TRUE(sent[1].body.isEmpty());
}

// ---- the calls ----------------------------------------------------------------

struct OrdersCase {
    const char *name;
    QByteArray body;
};

// A suite of its own, because its parameter type differs from that of PaymentsReplyTest.
class FetchOrdersShapeTest : public PaymentsApiClientTest, public ::testing::WithParamInterface<OrdersCase> {};

// A 200 whose "orders" is missing or is not a list means no history; the call succeeds and does
// not throw.
TEST_P(FetchOrdersShapeTest, GivesAnEmptyList)
{
    verifyNow();
    payments().forcedReply = DevResponse::json(200, GetParam().body);
    EXPECT_TRUE(runTask(PaymentsApiClient::fetchOrders(identity(), fixture.controlPlane(), kRegion)).empty());
}

// The "object" case holds something that looks like an order, to show that the values of an object
// are not taken for list entries.
INSTANTIATE_TEST_SUITE_P(Table, FetchOrdersShapeTest,
                         ::testing::Values(OrdersCase{"missing", R"({"total":0})"},
                                           OrdersCase{"null", R"({"orders":null})"},
                                           OrdersCase{"object", R"({"orders":{"a":{"order_id":"a"}}})"},
                                           OrdersCase{"text", R"({"orders":"none"})"},
                                           OrdersCase{"empty", R"({"orders":[]})"}),
                         [](const auto &info) { return std::string(info.param.name); });

// The counterpart of the shapes above: once "orders" is a list, each entry has to be an object.
TEST_F(PaymentsApiClientTest, OrderEntryThatIsNotAnObjectFailsTheHistory)
{
    verifyNow();
    // The first entry is good and the second is a string. The whole call fails; the good order is
    // not returned alone.
    payments().forcedReply = DevResponse::json(200, R"({"orders":[{"order_id":"a"},"b"]})");
    EXPECT_EQ(failureOf(ordersAsObject(identity(), fixture.controlPlane())), QStringLiteral("Unexpected reply: an order is not a JSON object"));
}

TEST_F(PaymentsApiClientTest, CreateOrderSendsItsKeysInOrderAndGetsAPendingOrder)
{
    verifyNow();
    const Json order = newOrder(QStringLiteral("vip_30d"));
    const auto sent = requests(QStringLiteral("/api/v1/payments/orders"));
    ASSERT_EQ(sent.size(), 1);
    EXPECT_EQ(sent[0].method, QByteArray("POST"));
    // Compared byte for byte, so the order of the keys is part of the check: package_id, chain,
    // token. Building the body with sorted keys would put chain first and fail here.
    EXPECT_EQ(sent[0].body, QByteArray(R"({"package_id":"vip_30d","chain":"base","token":"USDC"})"));
    EXPECT_EQ(ticketOf(sent[0]), identity().sessionTicket());

    EXPECT_EQ(order["status"], "pending");
    EXPECT_EQ(order["package_id"], "vip_30d");
    // The full lifetime of an order, 30 minutes, read from the reply that created it before any
    // time has been taken off.
    EXPECT_EQ(order["remaining_seconds"], 1800);
    EXPECT_FALSE(order["receive_address"].get<std::string>().empty());
    // rfind with position 0 looks at the start of the string only and returns 0 on a match. The
    // amount must therefore begin with 5.99 but may have further digits, such as "5.990001".
    EXPECT_EQ(order["expected_amount"].get<std::string>().rfind("5.99", 0), 0u);
}

// Chain, package and token keep their spaces and letter case, unlike redeem codes and transaction
// hashes, which the client trims.
TEST_F(PaymentsApiClientTest, CreateOrderSendsValuesUnchanged)
{
    verifyNow();
    // Forced, so the odd values below meet no validation in the service and the test sees just the
    // body.
    payments().forcedReply = DevResponse::json(200, R"({"order":{}})");
    runTask(PaymentsApiClient::createOrder(identity(), fixture.controlPlane(), QStringLiteral(" Base "), kRegion, QStringLiteral("pack_100g "), QStringLiteral("usdc")));
    const auto sent = requests(QStringLiteral("/api/v1/payments/orders"));
    ASSERT_EQ(sent.size(), 1);
    EXPECT_EQ(sent[0].body, QByteArray(R"({"package_id":"pack_100g ","chain":" Base ","token":"usdc"})"));
}

// The client does not check the chain itself: "tron" travels to the service, and the text of its
// refusal becomes the message.
TEST_F(PaymentsApiClientTest, ServiceRefusalOfAnOrderCarriesItsDetail)
{
    verifyNow();
    EXPECT_EQ(failureOf(PaymentsApiClient::createOrder(identity(), fixture.controlPlane(), QStringLiteral("tron"), kRegion, QStringLiteral("pack_100g"),
                                             QStringLiteral("USDC"))),
              QStringLiteral("Unsupported chain: tron"));
}

TEST_F(PaymentsApiClientTest, OrderIdWithSlashAndSpacesGoesIntoThePathUnchanged)
{
    verifyNow();
    const QString id = QStringLiteral("VT/2024 07 01 A");
    // Makes the service give the next order this id, which has a slash and spaces for the path to
    // carry.
    payments().nextOrderId = id;
    const Json created = newOrder();
    ASSERT_EQ(created["order_id"], id.toStdString());

    const Json fetched = runTask(PaymentsApiClient::fetchOrder(identity(), fixture.controlPlane(), id, kRegion));
    EXPECT_EQ(fetched["order"]["order_id"], id.toStdString());
    // Records are looked up by the decoded path, so the id is used with its spaces here; the
    // encoded form is in target.
    const auto gets = requests(QStringLiteral("/api/v1/payments/orders/") + id);
    ASSERT_EQ(gets.size(), 1);
    // The slash stays a path separator; the spaces cross the wire as %20.
    EXPECT_EQ(gets[0].target, QStringLiteral("/api/v1/payments/orders/VT/2024%2007%2001%20A"));

    // The service accepts a transaction only if it is listed here, so this has to come before the
    // verification.
    payments().knownTransactions.insert(kTxHash);
    // The spaces and the line break around the hash are removed before sending, as the exact body
    // below shows.
    runTask(PaymentsApiClient::verifyOrderTx(identity(), fixture.controlPlane(), id, QStringLiteral("  ") + kTxHash + QStringLiteral("\n"), kRegion));
    const auto checks = requests(QStringLiteral("/api/v1/payments/orders/") + id + QStringLiteral("/verify-tx"));
    ASSERT_EQ(checks.size(), 1);
    EXPECT_EQ(checks[0].target, QStringLiteral("/api/v1/payments/orders/VT/2024%2007%2001%20A/verify-tx"));
    EXPECT_EQ(checks[0].body, (QStringLiteral(R"({"tx_hash":")") + kTxHash + QStringLiteral(R"("})")).toUtf8());
    // The status shows that the service found the right order from the encoded path, not just that
    // the request had the expected form.
    EXPECT_EQ(runTask(PaymentsApiClient::fetchOrder(identity(), fixture.controlPlane(), id, kRegion))["order"]["status"], "paid");
}

TEST_F(PaymentsApiClientTest, PaidOrderCarriesTheAccountWithItsGrant)
{
    verifyNow();
    const Json order = newOrder(QStringLiteral("pack_300g"));
    const QString id = QString::fromStdString(order["order_id"].get<std::string>());
    Json reply = runTask(PaymentsApiClient::fetchOrder(identity(), fixture.controlPlane(), id, kRegion));
    EXPECT_EQ(reply["order"]["status"], "pending");
    // While the order is pending the reply has no account, so a caller must test for the key
    // before reading it.
    EXPECT_FALSE(reply.contains("account"));

    ASSERT_TRUE(payments().markPaid(id));
    reply = runTask(PaymentsApiClient::fetchOrder(identity(), fixture.controlPlane(), id, kRegion));
    EXPECT_EQ(reply["order"]["status"], "paid");
    ASSERT_TRUE(reply["account"].is_object());
    // pack_300g grants 300 credits to an account that started without any.
    EXPECT_EQ(reply["account"]["credit_balance"], 300.0);
    // Paying twice grants once.
    ASSERT_TRUE(payments().markPaid(id));
    // A second grant would make this 600. The repeated markPaid still reports success, so the
    // balance is what tells the two apart.
    EXPECT_EQ(runTask(PaymentsApiClient::fetchOrder(identity(), fixture.controlPlane(), id, kRegion))["account"]["credit_balance"], 300.0);
}

TEST_F(PaymentsApiClientTest, OrdersExpireAfterTheirLifetimeOrWhenMarked)
{
    verifyNow();
    // Two orders of nearly the same age: one is left to run out, the other is cancelled by hand.
    const QString expiring = QString::fromStdString(newOrder()["order_id"].get<std::string>());
    const QString cancelled = QString::fromStdString(newOrder()["order_id"].get<std::string>());
    ASSERT_TRUE(payments().markCancelled(cancelled));
    EXPECT_EQ(runTask(PaymentsApiClient::fetchOrder(identity(), fixture.controlPlane(), cancelled, kRegion))["order"]["status"], "cancelled");

    // 600 of the 1800 seconds are used up, which leaves at most 1200.
    Clock::setForTesting(Clock::nowMs() + 600 * 1000);
    Json order = runTask(PaymentsApiClient::fetchOrder(identity(), fixture.controlPlane(), expiring, kRegion))["order"];
    EXPECT_EQ(order["status"], "pending");
    EXPECT_LE(order["remaining_seconds"].get<int>(), 1200);
    // Real time passes between creating the order and moving the clock; the range allows ten
    // seconds for it on a slow machine.
    EXPECT_GE(order["remaining_seconds"].get<int>(), 1190);

    // nowMs already includes the first step, so the order is now at least 600 + 1200 = 1800
    // seconds old and its lifetime is over.
    Clock::setForTesting(Clock::nowMs() + 1200 * 1000);
    order = runTask(PaymentsApiClient::fetchOrder(identity(), fixture.controlPlane(), expiring, kRegion))["order"];
    EXPECT_EQ(order["status"], "expired");
    EXPECT_EQ(order["remaining_seconds"], 0);
    // An expired order takes no transaction.
    payments().knownTransactions.insert(kTxHash);
    // The hash is known to the service and well formed, so the age of the order is the one reason
    // left to refuse it.
    EXPECT_EQ(failureOf(PaymentsApiClient::verifyOrderTx(identity(), fixture.controlPlane(), expiring, kTxHash, kRegion)), QStringLiteral("Order is expired"));
}

TEST_F(PaymentsApiClientTest, DemoSwitchesPayOrdersByAgeOrByHand)
{
    verifyNow();
    payments().autoPayAfterSeconds = 20;
    const QString byAge = QString::fromStdString(newOrder()["order_id"].get<std::string>());
    // Off while the second order is created, so that one is meant to change by hand and not by
    // age.
    payments().autoPayAfterSeconds.reset();
    const QString byHand = QString::fromStdString(newOrder()["order_id"].get<std::string>());
    payments().autoPayAfterSeconds = 20;
    EXPECT_EQ(runTask(PaymentsApiClient::fetchOrder(identity(), fixture.controlPlane(), byAge, kRegion))["order"]["status"], "pending");
    // At least 20 seconds have now passed since byAge was created, which meets the limit set
    // above.
    Clock::setForTesting(Clock::nowMs() + 20 * 1000);
    EXPECT_EQ(runTask(PaymentsApiClient::fetchOrder(identity(), fixture.controlPlane(), byAge, kRegion))["order"]["status"], "paid");
    // byHand is about as old as byAge. With the switch off, its status below comes from the mark
    // and not from its age.
    payments().autoPayAfterSeconds.reset();

    const QString url = fixture.baseUrl(0) + QStringLiteral("/dev/payments/mark");
    const QMap<QString, QString> headers{{QStringLiteral("Content-Type"), QStringLiteral("application/json")}};
    const QString body = QStringLiteral(R"({"order_id":"%1","status":"cancelled"})").arg(byHand);
    // Goes straight through the control plane and not through the payments client. The reply
    // therefore keeps its raw status, and the 404 further down is returned instead of thrown.
    const ControlPlaneReply marked =
        runTask(fixture.controlPlane().postJson(url, body, headers, PaymentsApiClient::kPostTimeout));
    EXPECT_EQ(marked.status, 200);
    EXPECT_EQ(runTask(PaymentsApiClient::fetchOrder(identity(), fixture.controlPlane(), byHand, kRegion))["order"]["status"], "cancelled");
    const ControlPlaneReply unknown = runTask(fixture.controlPlane().postJson(
        url, QStringLiteral(R"({"order_id":"none","status":"paid"})"), headers, PaymentsApiClient::kPostTimeout));
    EXPECT_EQ(unknown.status, 404);
}

// Walks through the checks one by one: each call passes the conditions tested before it and fails
// on the next.
TEST_F(PaymentsApiClientTest, TransactionHashChecks)
{
    verifyNow();
    const QString id = QString::fromStdString(newOrder()["order_id"].get<std::string>());
    EXPECT_EQ(failureOf(PaymentsApiClient::verifyOrderTx(identity(), fixture.controlPlane(), id, QStringLiteral("0x1234"), kRegion)),
              QStringLiteral("Malformed transaction hash for base"));
    EXPECT_EQ(failureOf(PaymentsApiClient::verifyOrderTx(identity(), fixture.controlPlane(), id, kTxHash, kRegion)), QStringLiteral("Transaction not found on chain yet"));
    // The hash is still unknown at this point, yet the answer concerns the order, so the order is
    // looked up before the transaction.
    EXPECT_EQ(failureOf(PaymentsApiClient::verifyOrderTx(identity(), fixture.controlPlane(), QStringLiteral("VTO-none"), kTxHash, kRegion)), QStringLiteral("Order not found"));

    payments().knownTransactions.insert(kTxHash);
    runTask(PaymentsApiClient::verifyOrderTx(identity(), fixture.controlPlane(), id, kTxHash, kRegion));
    EXPECT_EQ(runTask(PaymentsApiClient::fetchOrder(identity(), fixture.controlPlane(), id, kRegion))["order"]["status"], "paid");

    // One transaction pays one order.
    const QString other = QString::fromStdString(newOrder()["order_id"].get<std::string>());
    // The second order is pending and the hash is known, so what remains is that the hash has
    // already paid the first order.
    EXPECT_EQ(failureOf(PaymentsApiClient::verifyOrderTx(identity(), fixture.controlPlane(), other, kTxHash, kRegion)),
              QStringLiteral("Transaction already used by another order"));
}

TEST_F(PaymentsApiClientTest, OrdersOfAnotherAccountAreNotVisible)
{
    verifyNow();
    const QString id = QString::fromStdString(newOrder()["order_id"].get<std::string>());
    // Another account on this device: its own key and ticket.
    runTask(identity().importIdentitySeed(fixture.controlPlane(), QString(64, QLatin1Char('7')), kRegion));
    // Makes sure the new identity is verified, so the failure below is about the owner of the
    // order and not about a ticket.
    ASSERT_TRUE(identity().verified());
    // The same message as for an id that does not exist, so the reply does not reveal that another
    // account has such an order.
    EXPECT_EQ(failureOf(PaymentsApiClient::fetchOrder(identity(), fixture.controlPlane(), id, kRegion)), QStringLiteral("Order not found"));
    EXPECT_TRUE(runTask(PaymentsApiClient::fetchOrders(identity(), fixture.controlPlane(), kRegion)).empty());
}

TEST_F(PaymentsApiClientTest, RedeemTrimsTheCodeAndGrantsOnce)
{
    verifyNow();
    PaymentsApiState::RedeemCode code;
    code.packageName = QStringLiteral("Launch Gift");
    // Credits, VIP days and tier, in the order the reply below shows them: 2.5, 7 and
    // "residential".
    code.grant = {2.5, 7, QStringLiteral("residential")};
    code.message = QStringLiteral("Enjoy");
    payments().addRedeemCode(QStringLiteral("VT-AAAA-BBBB-CCCC-DDDD"), code);

    // The spaces and the tab around the code are removed by the client; the recorded body holds
    // the bare code.
    const Json reply = runTask(PaymentsApiClient::redeemCode(identity(), fixture.controlPlane(), QStringLiteral("  VT-AAAA-BBBB-CCCC-DDDD \t"), kRegion));
    const auto sent = requests(QStringLiteral("/api/v1/redeem"));
    ASSERT_EQ(sent.size(), 1);
    EXPECT_EQ(sent[0].body, QByteArray(R"({"code":"VT-AAAA-BBBB-CCCC-DDDD"})"));
    EXPECT_EQ(reply["message"], "Enjoy");
    EXPECT_EQ(reply["granted"]["package_name"], "Launch Gift");
    EXPECT_EQ(reply["granted"]["vip_days"], 7);
    EXPECT_EQ(reply["granted"]["vip_tier"], "residential");
    EXPECT_EQ(reply["granted"]["credits_grant"], 2.5);
    EXPECT_EQ(reply["account"]["tier"], "vip");
    EXPECT_EQ(reply["account"]["credit_balance"], 2.5);

    EXPECT_EQ(failureOf(PaymentsApiClient::redeemCode(identity(), fixture.controlPlane(), QStringLiteral("VT-AAAA-BBBB-CCCC-DDDD"), kRegion)),
              QStringLiteral("This code has already been redeemed"));
    EXPECT_EQ(failureOf(PaymentsApiClient::redeemCode(identity(), fixture.controlPlane(), QStringLiteral("VT-NOPE"), kRegion)), QStringLiteral("Invalid redeem code"));

    // The redemption shows in the history beside the orders.
    newOrder();
    const auto history = runTask(PaymentsApiClient::fetchOrders(identity(), fixture.controlPlane(), kRegion));
    ASSERT_EQ(history.size(), 2u);
    // The order of the entries is not assumed, so the loop tells them apart by chain. Without this
    // flag two plain orders would pass the loop unnoticed.
    bool sawRedeem = false;
    for (const auto &entry : history) {
        if (entry["chain"] == "redeem") {
            sawRedeem = true;
            EXPECT_EQ(entry["status"], "redeemed");
            EXPECT_EQ(entry["order_id"], "VT-AAAA-BBBB-CCCC-DDDD");
        } else {
            EXPECT_EQ(entry["status"], "pending");
        }
    }
    EXPECT_TRUE(sawRedeem);
}

// Both "granted" and "message" may be absent from a successful reply, so callers must not rely on
// them; the account still shows the new balance.
TEST_F(PaymentsApiClientTest, RedeemReplyWithoutGrantedOrMessage)
{
    verifyNow();
    PaymentsApiState::RedeemCode code;
    // Three credits and no VIP days; the tier keeps its default.
    code.grant = {3.0, 0};
    code.sendGranted = false;
    // Stored in lower case and redeemed in upper case: the service ignores letter case when it
    // looks up a code.
    payments().addRedeemCode(QStringLiteral("vt-lower-case"), code);
    const Json reply = runTask(PaymentsApiClient::redeemCode(identity(), fixture.controlPlane(), QStringLiteral("VT-LOWER-CASE"), kRegion));
    EXPECT_FALSE(reply.contains("granted"));
    EXPECT_FALSE(reply.contains("message"));
    EXPECT_EQ(reply["account"]["credit_balance"], 3.0);
}

// The ticket is fetched while the service still runs, so the failure comes from the payments
// request and not from verification.
TEST_F(PaymentsApiClientTest, EveryEndpointDownPassesTheTransportFailureThrough)
{
    verifyNow();
    for (int i = 0; i < 2; ++i)
        service().stopEndpoint(fixture.base(i));
    const QString message = failureOf(PaymentsApiClient::fetchPaymentConfig(identity(), fixture.controlPlane(), kRegion));
    // The text depends on the network layer, so the test checks that there is one and that it is
    // not the message made from an HTTP status, as no reply arrived to give a status.
    EXPECT_FALSE(message.isEmpty());
    EXPECT_FALSE(message.startsWith(QStringLiteral("请求失败")));
}

} // namespace
