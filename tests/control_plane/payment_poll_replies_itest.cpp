// Order polls whose replies come late, out of order or not at all, against
// the local control-plane service with replies held in transit: the session
// ends in the state of the newest reply and never leaves a paid, expired or
// cancelled order.
#include "app/control_plane/payment_session.h"
#include "app/platform/detached.h"
#include "support/payment_fixture.h"

#include <gtest/gtest.h>

#include <functional>

using namespace velto;
using velto::dev::DevHold;
using velto::dev::DevResponse;
using velto::testing::runTask;
using velto::testing::waitUntil;

namespace {

// Upper limit for the waits on a condition below, so a passing row does not spend it; running into
// it is what fails the wait.
constexpr auto kWait = std::chrono::seconds(10);
const QString kRegion = QStringLiteral("HK");
const QString kOrderPrefix = QStringLiteral("/api/v1/payments/orders/");

bool isTerminal(const QString &status)
{
    return status == QLatin1String("paid") || status == QLatin1String("expired") || status == QLatin1String("cancelled");
}

// Public: the table's rows drive it.
class PollRepliesTest : public velto::testing::PaymentServiceTest {
public:
    // The session goes before the base fixture is torn down, because endSession still needs the
    // service to let held replies go and the session was built on the fixture's identity and
    // control plane.
    void TearDown() override
    {
        endSession();
        PaymentServiceTest::TearDown();
    }
    using PaymentServiceTest::payments;

    // A fresh dialog state with an order on screen; every status it shows
    // is recorded.
    void startSession()
    {
        // The old session ends before the counters are cleared. A late reply to it would otherwise
        // raise `changes` or add a status in the middle of the next row.
        endSession();
        changes = 0;
        statuses.clear();
        session = std::make_unique<PaymentSession>(identity, fixture.controlPlane(), kRegion, [this] { ++changes; }, false);
        // Each signal adds an entry, so one status may stand in the list several times in a row.
        // The check of `session` covers a signal sent while the pointer is already cleared.
        QObject::connect(session.get(), &PaymentSession::changed, [this] {
            if (session && session->order())
                statuses << session->orderStatus();
        });
        // The configuration has to be loaded before an order is created, because it selects the
        // package, chain and token that the order is made of.
        runTask(session->loadPaymentConfig());
        orderId = newOrder();
    }
    QString newOrder()
    {
        // The check that follows is an EXPECT because ASSERT macros need a function that returns
        // void, and this one returns the id.
        runTask(session->onCreateOrder());
        EXPECT_EQ(session->view(), PaymentSession::View::Order);
        return session->polledOrderId();
    }
    // Ends the rows' background work before the next row starts.
    void endSession()
    {
        // The holds are cleared first so that no further reply is caught, then the replies already
        // caught are let go. A row that stopped at a failed ASSERT may have left one, and settle()
        // would wait for it in vain.
        fixture.service().clearHolds();
        fixture.service().releaseHeld();
        if (session) {
            EXPECT_TRUE(settle());
            session->close();
            session.reset();
        }
        // Outside the `if` on purpose: detached work can outlive the session, and this also runs
        // when there is no session yet.
        EXPECT_TRUE(velto::testing::waitForBackgroundWork());
    }

    // The next poll of `id` is made at once and held until released.
    int holdNextPoll(const QString &id)
    {
        // The hold takes a single GET on this order's path. The newer poll sent while it is in
        // force therefore gets through and can overtake the held one.
        return fixture.service().holdReplies(DevHold{kOrderPrefix + id, "GET", 1, std::nullopt});
    }
    // Once this returns true the reply's content is fixed, so changes a row then makes to the
    // order show up only in later replies.
    bool waitHeld(int hold) { return waitUntil([&] { return fixture.service().heldCount(hold) == 1; }, kWait); }
    void release(int hold) { fixture.service().releaseHeld(hold); }
    int pollsSent(const QString &id) { return int(fixture.service().requests(kOrderPrefix + id).size()); }
    // Every poll and check of the order on screen has ended.
    bool settle()
    {
        // Both conditions count: Verify Now checks the hash before it polls, so there can be no
        // poll in flight while the check is still out.
        return waitUntil([&] { return session->pollsInFlight() == 0 && !session->verifyingTx(); }, kWait);
    }
    bool waitUntilRemaining(int seconds)
    {
        return waitUntil([&] { return session->remainingSeconds() == seconds; }, kWait);
    }
    QString shownOrderId() const { return session->order() ? QString::fromStdString(session->order()->value("order_id", std::string())) : QString(); }

    void tick() { session->pollTick(); }
    // A timer poll is held in transit while `overtake` sends a newer poll or
    // check, which shows "paid"; only then does the held reply arrive.
    void overtakeAHeldPoll(const std::function<void()> &overtake)
    {
        // The hold is placed before the tick, so it catches the timer's poll and not the one
        // `overtake` sends.
        const int held = holdNextPoll(orderId);
        tick();
        ASSERT_TRUE(waitHeld(held));
        overtake();
        // Waiting for "paid" before the release is what makes the held reply the last to arrive. A
        // failed ASSERT leaves only this helper; endSession() then frees the hold.
        ASSERT_TRUE(waitStatus("paid"));
        release(held);
    }
    // Calls pollOrder directly, since a timer tick starts no poll while one for the same order is
    // under way. It runs detached so that the row can go on meanwhile.
    void pollNow() { runDetached(session->pollOrder(orderId), "TEST"); }
    void verifyNow()
    {
        // A hash of its own for every order: the service refuses one used before.
        const QString hash = QStringLiteral("0x%1").arg(++txCount, 64, 16, QLatin1Char('0'));
        // The service must know the hash before it is sent, or the check is refused. `txCount`
        // runs on from row to row: the first hash is 0x, 63 zeros and a 1.
        payments().knownTransactions.insert(hash);
        session->setTxHashText(hash);
        runDetached(session->onVerifyTx(), "TEST");
    }
    bool waitStatus(const char *status)
    {
        return waitUntil([&] { return session->orderStatus() == QLatin1String(status); }, kWait);
    }

    // Once a terminal status was shown, nothing else ever was.
    void expectNoRewind()
    {
        // Finds the first terminal status and compares every later entry with it. "pending, paid,
        // paid" passes; "pending, paid, pending" fails at the third entry. One such pass is
        // enough, hence the break.
        for (qsizetype i = 0; i < statuses.size(); ++i) {
            if (!isTerminal(statuses[i]))
                continue;
            for (qsizetype j = i + 1; j < statuses.size(); ++j)
                EXPECT_EQ(statuses[j], statuses[i]) << "shown in this order: " << statuses.join(QLatin1Char(',')).toStdString();
            break;
        }
    }

    std::unique_ptr<PaymentSession> session;
    // The helpers act on this id, so a row that moves on to another order has to store the new id
    // here.
    QString orderId;
    int changes = 0;
    int txCount = 0;
    QStringList statuses;
};

// One scenario and the state expected after it has settled. `pollingAfter` is compared with both
// the polling and the countdown, as the two stop together.
struct PollRow {
    const char *name;
    std::function<void(PollRepliesTest &)> play;
    const char *finalStatus;
    bool pollingAfter;
    int accountChanges;
};

} // namespace

TEST_F(PollRepliesTest, LateRepliesNeverRewindAndTheNewestApplies)
{
    const PollRow rows[] = {
        {"pending after paid",
         [](PollRepliesTest &t) {
             t.overtakeAHeldPoll([&] {
                 t.payments().markPaid(t.orderId);
                 t.pollNow();
             });
         },
         "paid", false, 1},
        {"expired after paid",
         [](PollRepliesTest &t) {
             // Marked before the hold, so the held reply says "expired" while the newer one says
             // "paid". Both are terminal, so only the order of sending can decide between them.
             t.payments().markExpired(t.orderId);
             t.overtakeAHeldPoll([&] {
                 t.payments().markPaid(t.orderId);
                 t.pollNow();
             });
         },
         "paid", false, 1},
        {"paid after paid: the account changes once",
         [](PollRepliesTest &t) {
             t.payments().markPaid(t.orderId);
             t.overtakeAHeldPoll([&] { t.pollNow(); });
         },
         "paid", false, 1},
        {"paid after a failed poll that comes later",
         [](PollRepliesTest &t) {
             // Set before the tick so that the held reply is the 503, and reset before the newer
             // poll, which would otherwise get the 503 too.
             t.payments().forcedReply = DevResponse::json(503, R"({"detail":"busy"})");
             t.overtakeAHeldPoll([&] {
                 t.payments().forcedReply.reset();
                 t.payments().markPaid(t.orderId);
                 t.pollNow();
             });
         },
         "paid", false, 1},
        {"paid at the tick after a failed poll",
         [](PollRepliesTest &t) {
             t.payments().forcedReply = DevResponse::json(503, R"({"detail":"busy"})");
             t.tick();
             // The failed poll must have ended first, or the next tick would start no poll.
             ASSERT_TRUE(t.settle());
             EXPECT_TRUE(t.session->pollingActive()) << "a failure leaves the polling on";
             t.payments().forcedReply.reset();
             t.payments().markPaid(t.orderId);
             t.tick();
         },
         "paid", false, 1},
        {"Verify Now while a timer poll is under way",
         [](PollRepliesTest &t) { t.overtakeAHeldPoll([&] { t.verifyNow(); }); },
         "paid", false, 1},
        {"timer ticks while Verify Now's poll is under way start none",
         [](PollRepliesTest &t) {
             const int held = t.holdNextPoll(t.orderId);
             t.verifyNow();
             ASSERT_TRUE(t.waitHeld(held));
             // Taken once Verify Now's poll is held, so that poll is already counted and any
             // increase comes from the ticks.
             const int sent = t.pollsSent(t.orderId);
             t.tick();
             t.tick();
             // That nothing is sent cannot be waited for, so a wrongly started poll gets 50 ms to
             // reach the service.
             velto::testing::spinEventLoop(std::chrono::milliseconds(50));
             EXPECT_EQ(t.pollsSent(t.orderId), sent);
             t.release(held);
         },
         "paid", false, 1},
        {"an older pending reply does not reset the countdown",
         [](PollRepliesTest &t) {
             const int held = t.holdNextPoll(t.orderId);
             t.tick();
             ASSERT_TRUE(t.waitHeld(held));  // made with 1800 s left
             // 100,000 ms are 100 s: the newer poll brings 1800 - 100 = 1700, and the held reply
             // still carries 1800.
             Clock::advanceForTesting(100'000);
             t.pollNow();
             ASSERT_TRUE(t.waitUntilRemaining(1700));
             t.release(held);
             ASSERT_TRUE(t.settle());
             EXPECT_EQ(t.session->remainingSeconds(), 1700);
         },
         "pending", true, 0},
        {"a reply for an order the user left",
         [](PollRepliesTest &t) {
             const QString left = t.orderId;
             const int held = t.holdNextPoll(left);
             t.tick();
             ASSERT_TRUE(t.waitHeld(held));
             t.session->changePlan();
             t.orderId = t.newOrder();
             // The left order's poll still under way holds up no tick of the new one.
             t.tick();
             ASSERT_TRUE(waitUntil([&] { return t.pollsSent(t.orderId) == 1; }, kWait));
             // Passes with the left order's poll still held, as only work for the order on screen
             // counts here.
             ASSERT_TRUE(t.settle());
             // The held reply was made earlier and still says "pending", which is why this row
             // expects no account change.
             t.payments().markPaid(left);
             t.release(held);
             // settle() does not see the left order's poll, so its end is awaited through the
             // background work.
             ASSERT_TRUE(velto::testing::waitForBackgroundWork());
             EXPECT_EQ(t.shownOrderId(), t.orderId);
         },
         "pending", true, 0},
    };
    for (const PollRow &row : rows) {
        SCOPED_TRACE(row.name);
        startSession();
        row.play(*this);
        // An ASSERT that fails inside `play` leaves only that lambda, so these checks still run
        // for the row.
        ASSERT_TRUE(settle());
        ASSERT_TRUE(velto::testing::waitForBackgroundWork());
        EXPECT_EQ(session->orderStatus(), QString::fromLatin1(row.finalStatus));
        EXPECT_EQ(session->view(), QLatin1String(row.finalStatus) == QLatin1String("paid") ? PaymentSession::View::Paid
                                                                                           : PaymentSession::View::Order);
        EXPECT_EQ(session->pollingActive(), row.pollingAfter);
        EXPECT_EQ(session->countdownActive(), row.pollingAfter);
        EXPECT_EQ(changes, row.accountChanges);
        expectNoRewind();
    }
}
