// The payment dialog's state and work against the local control-plane
// service: configuration, orders, the countdown and the polling.
#include "app/control_plane/payment_session.h"
#include "support/payment_fixture.h"
#include "tools/dev_service/identity_api.h"

#include <gtest/gtest.h>

using namespace velto;
using velto::dev::DevResponse;
using velto::testing::runTask;
using velto::testing::waitUntil;

namespace {

constexpr auto kWait = std::chrono::seconds(10);
const QString kRegion = QStringLiteral("HK");

DevResponse jsonReply(int status, const Json &body)
{
    return DevResponse::json(status, QByteArray::fromStdString(body.dump()));
}

class PaymentSessionTest : public velto::testing::PaymentServiceTest {
protected:
    void SetUp() override
    {
        // The base comes first: it sets up the service that the session is then built on.
        PaymentServiceTest::SetUp();
        session = std::make_unique<PaymentSession>(identity, fixture.controlPlane(), kRegion, [this] { ++changes; }, false);
        // Collects the texts meant for the snack bar. Errors shown in the form go to errorText()
        // instead, so tests can tell the two ways apart.
        session->setMessageSink([this](const QString &text) { messages << text; });
    }
    void TearDown() override
    {
        // The session goes first, then account updates it may have started are given time to end,
        // and only then does the service go. The result of the wait is not checked, so a timeout
        // here fails no test.
        session.reset();
        waitUntil([this] { return pendingVerifies() == 0; }, kWait);
        PaymentServiceTest::TearDown();
    }

    // An account update asks for a challenge and then sends a verify, so the difference is the
    // number still between the two steps: two challenges and one verify give 1.
    int pendingVerifies()
    {
        return int(fixture.service().requests(QStringLiteral("/api/v1/account/challenge")).size() -
                   fixture.service().requests(QStringLiteral("/api/v1/account/verify")).size());
    }
    // Loads the configuration on each call, so a test may call it again after changePlan() without
    // further preparation. The id it returns is the one the session polls.
    QString createOrder()
    {
        runTask(session->loadPaymentConfig());
        runTask(session->onCreateOrder());
        EXPECT_EQ(session->view(), PaymentSession::View::Order);
        return session->polledOrderId();
    }

    std::unique_ptr<PaymentSession> session;
    int changes = 0;
    QStringList messages;
};

} // namespace

TEST_F(PaymentSessionTest, ConfigurationPicksTheFirstPackageChainAndToken)
{
    EXPECT_EQ(session->view(), PaymentSession::View::Loading);
    runTask(session->loadPaymentConfig());
    EXPECT_EQ(session->view(), PaymentSession::View::Form);
    EXPECT_FALSE(session->paymentsClosed());
    EXPECT_EQ(session->selectedPackageId(), QStringLiteral("pack_100g"));
    EXPECT_EQ(session->selectedChain(), QStringLiteral("base"));
    EXPECT_EQ(session->selectedToken(), QStringLiteral("USDC"));

    // USDT is chosen first so that the switch of chain has something to undo; with USDC still
    // selected the reset to the first token would not show.
    session->selectToken(QStringLiteral("USDT"));
    session->selectChain(QStringLiteral("solana"));
    EXPECT_EQ(session->selectedChain(), QStringLiteral("solana"));
    EXPECT_EQ(session->selectedToken(), QStringLiteral("USDC")) << "a new chain starts on its first token";
    // An unknown chain is ignored and the current selection stays, so the selected chain is one
    // the configuration offers.
    session->selectChain(QStringLiteral("unknown"));
    EXPECT_EQ(session->selectedChain(), QStringLiteral("solana"));
}

TEST_F(PaymentSessionTest, ClosedPaymentsAndChannelsWithoutTokens)
{
    payments().config["enabled"] = false;
    runTask(session->loadPaymentConfig());
    EXPECT_TRUE(session->paymentsClosed()) << "packages exist, yet payments are closed";

    payments().config["enabled"] = true;
    // The channel has no "tokens" key at all. The list of tokens is then empty, yet the selection
    // falls back to USDC and payments stay open.
    payments().config["channels"] = Json::array({Json{{"chain", "base"}, {"label", "Base"}}});
    runTask(session->loadPaymentConfig());
    EXPECT_FALSE(session->paymentsClosed());
    EXPECT_EQ(session->tokensOfSelectedChain(), QStringList{});
    EXPECT_EQ(session->selectedToken(), QStringLiteral("USDC"));
    // Drops the earlier requests, so the count below covers this one attempt to create an order.
    fixture.service().clearRecords();
    runTask(session->onCreateOrder());
    const auto sent = fixture.service().requests(QStringLiteral("/api/v1/payments/orders"));
    ASSERT_EQ(sent.size(), 1);
    EXPECT_EQ(Json::parse(sent[0].body.toStdString())["token"], "USDC");
    // The service knows no USDC on a chain without tokens: the refusal stands under the chips.
    ASSERT_TRUE(session->errorText().has_value());
    EXPECT_EQ(*session->errorText(), QStringLiteral("Unsupported token USDC on base"));
    // After a refusal the creating state must end and the form must stay, or the user could not
    // try again.
    EXPECT_FALSE(session->creating());
    EXPECT_EQ(session->view(), PaymentSession::View::Form);

    // No channel at all closes payments even though "enabled" is true, unlike a channel that
    // merely lacks tokens.
    payments().config["channels"] = Json::array();
    runTask(session->loadPaymentConfig());
    EXPECT_TRUE(session->paymentsClosed());
}

TEST_F(PaymentSessionTest, ConfigurationFailureShowsTheServiceDetail)
{
    payments().forcedReply = jsonReply(503, Json{{"detail", "Payments are down for maintenance"}});
    runTask(session->loadPaymentConfig());
    EXPECT_EQ(session->view(), PaymentSession::View::Form);
    ASSERT_TRUE(session->errorText().has_value());
    EXPECT_EQ(*session->errorText(), QStringLiteral("Payments are down for maintenance"));
    EXPECT_TRUE(session->packages().empty());

    // The status is 200, but the packages are the numbers 1 and 2. A body of the wrong shape has
    // to end as an error text just like a failed request.
    payments().forcedReply = jsonReply(200, Json{{"enabled", true}, {"packages", Json::array({1, 2})}});
    runTask(session->loadPaymentConfig());
    EXPECT_TRUE(session->errorText().has_value()) << "a package that is not an object";
}

TEST_F(PaymentSessionTest, CountdownRunsOnTheClockAndStopsAtZero)
{
    createOrder();
    EXPECT_EQ(session->remainingSeconds(), 1800);
    EXPECT_TRUE(session->countdownActive());
    EXPECT_TRUE(session->pollingActive());

    // The tick works from the clock and does not take off one second per call, so extra ticks cost
    // the user no time.
    session->countdownTick();
    EXPECT_EQ(session->remainingSeconds(), 1800) << "no time has passed";
    Clock::advanceForTesting(1000);
    session->countdownTick();
    EXPECT_EQ(session->remainingSeconds(), 1799);
    // A late tick catches up instead of losing time.
    Clock::advanceForTesting(64'000);
    // 64,000 ms have passed since the last tick, so this one takes off 64 s: 1799 - 64 = 1735.
    session->countdownTick();
    EXPECT_EQ(session->remainingSeconds(), 1735);

    // An hour is more than the 1735 s left. The result is held at 0 and does not become negative.
    Clock::advanceForTesting(3'600'000);
    session->countdownTick();
    EXPECT_EQ(session->remainingSeconds(), 0);
    session->countdownTick();
    EXPECT_EQ(session->remainingSeconds(), 0);
    // Reaching zero does not end the order by itself; the polling and the countdown stop when a
    // reply brings a terminal status.
    EXPECT_TRUE(session->countdownActive()) << "the timer goes on doing nothing";
}

TEST_F(PaymentSessionTest, EachPollResetsTheCountdownAndAnOrderWithoutSecondsStartsAtThirtyMinutes)
{
    const QString id = createOrder();
    Clock::advanceForTesting(100'000);
    // No countdown tick comes before this poll, so the 1700 is taken from the reply and is not a
    // result of ticking.
    runTask(session->pollOrder(id));
    EXPECT_EQ(session->remainingSeconds(), 1700) << "the service's remaining_seconds";
    EXPECT_TRUE(session->pollingActive());

    // A poll without remaining_seconds lets the countdown go on.
    Json order = *session->order();
    // The key is removed from a copy of the shown order. The countdown must then go on from 1700,
    // and 10 s later 1690 are left; falling back to 1800 here would give the user time the order
    // does not have.
    order.erase("remaining_seconds");
    payments().forcedReply = jsonReply(200, Json{{"order", order}});
    Clock::advanceForTesting(10'000);
    session->countdownTick();
    runTask(session->pollOrder(id));
    EXPECT_EQ(session->remainingSeconds(), 1690);

    session->changePlan();
    // With a new id and still no seconds, creating the order has to start a fresh countdown at
    // 1800 and not carry on from the 1690 of the order before.
    order["order_id"] = "VTO-NO-SECONDS";
    payments().forcedReply = jsonReply(200, Json{{"order", order}});
    runTask(session->onCreateOrder());
    EXPECT_EQ(session->remainingSeconds(), 1800);
}

TEST_F(PaymentSessionTest, OnlyPaidExpiredAndCancelledStopThePolling)
{
    struct Case {
        const char *status;
        bool stops;
        PaymentSession::View view;
    };
    const Case cases[] = {{"pending", false, PaymentSession::View::Order},
                          {"expired", true, PaymentSession::View::Order},
                          {"cancelled", true, PaymentSession::View::Order},
                          {"paid", true, PaymentSession::View::Paid}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.status);
        // Leaves the order of the previous row, so each row starts from the form. In the first row
        // there is no order yet and the call does no harm.
        session->changePlan();
        const QString id = createOrder();
        const QString status = QString::fromLatin1(c.status);
        if (status == QLatin1String("paid"))
            payments().markPaid(id);
        else if (status == QLatin1String("expired"))
            payments().markExpired(id);
        else if (status == QLatin1String("cancelled"))
            payments().markCancelled(id);
        // The session and its counter are shared by all rows, so each row compares the difference
        // and not the total.
        const int changesBefore = changes;
        runTask(session->pollOrder(id));
        EXPECT_EQ(session->orderStatus(), status);
        EXPECT_EQ(session->pollingActive(), !c.stops);
        EXPECT_EQ(session->countdownActive(), !c.stops);
        EXPECT_EQ(session->view(), c.view);
        EXPECT_EQ(changes - changesBefore, status == QLatin1String("paid") ? 1 : 0);
    }
    // Only the last row pays, so the balance comes from the one account update which that row sets
    // off.
    EXPECT_DOUBLE_EQ(identity.creditBalance(), 100.0) << "the paid order's account update";
}

TEST_F(PaymentSessionTest, PollFailuresAreSilentAndTheTimersGoOn)
{
    const QString id = createOrder();
    // A copy, so that the comparison below notices any change the two bad replies make to the
    // order on screen.
    const Json before = *session->order();
    payments().forcedReply = jsonReply(500, Json{{"detail", "boom"}});
    runTask(session->pollOrder(id));
    // A successful status without an "order" key is treated like a failed poll: the order stays
    // and nothing is shown.
    payments().forcedReply = jsonReply(200, Json{{"no_order", true}});
    runTask(session->pollOrder(id));
    EXPECT_EQ(*session->order(), before);
    EXPECT_TRUE(session->pollingActive());
    EXPECT_TRUE(messages.isEmpty());
}

TEST_F(PaymentSessionTest, AReplyForALeftOrderDoesNotBringItBack)
{
    const QString id = createOrder();
    session->setTxHashText(QStringLiteral("0xabc"));
    // Leaving the order also stops the polling and clears the typed hash, which belonged to that
    // order and must not be sent for the next one.
    session->changePlan();
    EXPECT_EQ(session->view(), PaymentSession::View::Form);
    EXPECT_FALSE(session->pollingActive());
    EXPECT_TRUE(session->txHashText().isEmpty());

    payments().markPaid(id);
    // Polls the left order by its id, as a poll still under way would. The reply must not reopen
    // the order, but the payment is real, so the account callback runs once.
    runTask(session->pollOrder(id));
    EXPECT_EQ(session->view(), PaymentSession::View::Form);
    EXPECT_EQ(changes, 1) << "the account did change: the opener hears of it";
}

TEST_F(PaymentSessionTest, VerifyNowChecksTheHashAndPollsAtOnce)
{
    const QString id = createOrder();
    runTask(session->onVerifyTx());
    EXPECT_TRUE(fixture.service().requests(QStringLiteral("/api/v1/payments/orders/") + id + QStringLiteral("/verify-tx")).isEmpty())
        << "an empty hash does nothing";

    // A hash the chain has not seen: the service's words in a snack bar.
    session->setTxHashText(QStringLiteral("  0x") + QString(64, QLatin1Char('b')) + QStringLiteral("  "));
    // The refusal goes to the snack bar and the order stays on screen, so the same order can be
    // checked again with another hash.
    runTask(session->onVerifyTx());
    EXPECT_EQ(messages, QStringList{QStringLiteral("Transaction not found on chain yet")});
    EXPECT_FALSE(session->verifyingTx());
    EXPECT_EQ(session->view(), PaymentSession::View::Order);

    const QString hash = QStringLiteral("0x") + QString(64, QLatin1Char('c'));
    payments().knownTransactions.insert(hash);
    session->setTxHashText(hash);
    // Clears the counts so that the single request expected below is the poll which onVerifyTx()
    // sends after the accepted check; no timer tick is made here.
    fixture.service().clearRecords();
    runTask(session->onVerifyTx());
    EXPECT_EQ(fixture.service().requests(QStringLiteral("/api/v1/payments/orders/") + id).size(), 1);
    EXPECT_EQ(session->view(), PaymentSession::View::Paid);
    EXPECT_FALSE(session->pollingActive());
    // The refusal from the first attempt is still in the list, hence last().
    EXPECT_EQ(messages.last(), QStringLiteral("Transaction verified! Credits/VIP added."));
    EXPECT_EQ(changes, 1);
}

TEST_F(PaymentSessionTest, AClosedDialogDropsResultsButAPaidOrderStillUpdatesTheAccount)
{
    const QString id = createOrder();
    session->close();
    EXPECT_FALSE(session->pollingActive());
    EXPECT_FALSE(session->countdownActive());
    // Work started after the close may still run to its end, but its result must not reach the
    // state of the dialog.
    runTask(session->loadOrderHistory());
    EXPECT_FALSE(session->historyShown());

    payments().markPaid(id);
    runTask(session->pollOrder(id));
    // close() keeps the order with the last status shown, so "pending" means that the "paid" reply
    // was dropped.
    EXPECT_EQ(session->orderStatus(), QStringLiteral("pending"));
    EXPECT_EQ(changes, 0) << "the poll saw the order paid only after the dialog closed";
}

TEST_F(PaymentSessionTest, HistoryLoadsAndItsFailureIsASnackBar)
{
    createOrder();
    // This leaves the order only in the dialog. The service still lists it, which gives the one
    // history entry below.
    session->changePlan();
    runTask(session->loadOrderHistory());
    EXPECT_TRUE(session->historyShown());
    EXPECT_EQ(session->view(), PaymentSession::View::History);
    ASSERT_EQ(session->history().size(), 1u);
    session->showForm();
    EXPECT_EQ(session->view(), PaymentSession::View::Form);

    payments().forcedReply = jsonReply(502, Json{{"detail", "history offline"}});
    // The failure has its own prefix and goes to the snack bar, and the view stays on the form
    // although an earlier load succeeded.
    runTask(session->loadOrderHistory());
    EXPECT_EQ(messages, QStringList{QStringLiteral("Failed to load history: history offline")});
    EXPECT_EQ(session->view(), PaymentSession::View::Form);
}
