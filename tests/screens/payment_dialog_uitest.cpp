// The payment dialog against the local control-plane service.
#include "app/shell/app_services.h"
#include "app/control_plane/account_identity.h"
#include "app/control_plane/payment_session.h"
#include "app/control_plane/payments_api_client.h"
#include "app/core/locale_controller.h"
#include "app/core/text_table.h"
#include "app/platform/clock.h"
#include "app/platform/credential_store.h"
#include "app/ui/mono_text_box.h"
#include "app/screens/payment_dialog.h"
#include "app/ui/action_tile.h"
#include "app/ui/chip.h"
#include "app/ui/fit_label.h"
#include "app/ui/text_fit.h"
#include "app/ui/modal_dialog.h"
#include "app/shell/root_app.h"
#include "app/ui/snack_bar.h"
#include "app/ui/theme.h"
#include "screens/service_dialog_fixture.h"
#include "tools/dev_service/payments_api.h"

#include <QAccessible>
#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QInputDevice>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QPushButton>
#include <QScrollArea>
#include <QStyle>
#include <QTest>
#include <gtest/gtest.h>

using namespace velto;
using velto::dev::DevResponse;
using velto::dev::PaymentsApiState;
using velto::testing::runTask;
using velto::testing::spinEventLoop;
using velto::testing::waitUntil;

namespace {

constexpr auto kWait = velto::testing::kServiceWait;
// "0x" and 64 times the letter e, 66 characters in all. The service accepts it only in a test that
// has first put it into payments().knownTransactions.
const QString kKnownTx = QStringLiteral("0x") + QString(64, QLatin1Char('e'));

// Fixture whose helpers all work on the dialog that open() showed last, so open() has to run
// before any of them. The `changes` counter goes up each time the dialog reports a change through
// the callback given to it; the tests use it to prove that one payment is reported once.
class PaymentDialogTest : public velto::testing::ServiceDialogTest {
protected:
    // Dereferences `content`, so it may be called only after open().
    PaymentSession *session() const { return content->session(); }
    // Gives an empty string while there is no current view, so a wait on a name simply goes on
    // until the view appears.
    QString viewName() const { return content->currentView() ? content->currentView()->objectName() : QString(); }

    void open(bool showHistory = false)
    {
        // The callback captures `this` and counts into the fixture, so the count carries on when a
        // test opens the dialog several times.
        dialog = PaymentDialog::show(root->homeScreen(), identity(), root->services().controlPlane(), QStringLiteral("HK"), [this] { ++changes; }, showHistory);
        content = PaymentDialog::of(dialog);
        const QString wanted = showHistory ? QString::fromLatin1(PaymentDialog::kHistoryList) : QStringLiteral("payForm");
        // Both conditions matter: the opening animation must have ended and the wanted view must
        // have replaced whatever stood there during loading. An ASSERT in a helper leaves only the
        // helper, so after a timeout the test itself still goes on.
        ASSERT_TRUE(waitUntil([&] { return dialog->progress() >= 1.0 && viewName() == wanted; }, kWait));
    }
    // The dialog is in and laid out: every shown button has the room its
    // label needs.
    bool settled() const
    {
        // During the opening animation sizes are not final, so nothing is measured before the
        // progress reaches 1.
        if (dialog->progress() < 1.0)
            return false;
        // One pixel of slack allows for rounding in the layout: a button that asks for 120 passes
        // at 119 and fails at 118.
        for (auto *b : dialog->findChildren<QPushButton *>())
            if (b->isVisible() && b->width() < b->sizeHint().width() - 1)
                return false;
        // Cards and texts have the height their width needs.
        for (auto *tile : dialog->findChildren<ActionTile *>())
            if (tile->isVisible() && tile->height() < tile->heightForWidth(tile->width()))
                return false;
        // A visible label that has text but no height has not been through the layout yet.
        for (auto *label : dialog->findChildren<QLabel *>())
            if (label->isVisible() && !label->text().isEmpty() && label->height() <= 0)
                return false;
        return true;
    }
    // Looks a widget up by object name and type. Several widgets can carry the same name, as the
    // package tiles do; the last one that is not hidden within the dialog wins, and the result is
    // null when there is none. Tests use that null to show that a control is not on offer, so a
    // result that is dereferenced at once must be known to exist.
    template<typename T = QPushButton>
    T *find(const char *name) const
    {
        T *found = nullptr;
        // isVisibleTo asks only whether something between the widget and the dialog is hidden, so
        // the answer does not depend on the window being on the screen.
        for (T *w : dialog->findChildren<T *>(QString::fromLatin1(name)))
            if (w->isVisibleTo(dialog))
                found = w;
        return found;
    }
    // A missing label and an empty one both give an empty string. Comparing with a text that is
    // not empty therefore also proves that the label is there.
    QString labelText(const char *name) const
    {
        QLabel *label = find<QLabel>(name);
        return label ? label->text() : QString();
    }
    // Creates an order through the form and waits for the order view.
    QString createOrder()
    {
        // The form must be the current view, since the Create button is dereferenced without a
        // check.
        find(PaymentDialog::kCreateButton)->click();
        // EXPECT and not ASSERT, because ASSERT needs a function that returns void. After a
        // timeout the id is still returned and the caller goes on.
        EXPECT_TRUE(waitUntil([&] { return viewName() == QLatin1String("payOrder"); }, kWait));
        return session()->polledOrderId();
    }
    // Saves the window as name_language.png once the layout has settled. The picture is taken even
    // if the wait runs out, so a failed run still leaves something to look at.
    void shoot(const QString &name)
    {
        EXPECT_TRUE(waitUntil([&] { return settled(); })) << name.toStdString();
        EXPECT_TRUE(window->grab().save(velto::testing::screenshotsDir() + QStringLiteral("/%1_%2.png").arg(name, currentLanguage())));
        // settled() only answers yes or no; this second pass names each button that is too narrow
        // and the picture it is in.
        for (auto *b : dialog->findChildren<QPushButton *>()) {
            if (b->isVisible()) {
                EXPECT_GE(b->width(), b->sizeHint().width() - 1) << b->objectName().toStdString() << " in " << name.toStdString();
            }
        }
    }

    // Null until the first open() and set anew by each one. It belongs to the dialog shown last,
    // so a test that closes one dialog must open the next before using it again.
    PaymentDialog *content = nullptr;
};

} // namespace

// Checks the form as it first appears, with the first package already chosen, and then what a
// click on a package and on a chain does to the session.
TEST_F(PaymentDialogTest, FormShowsPackagesChainsAndTokens)
{
    open();
    const auto tiles = dialog->findChildren<ActionTile *>(QString::fromLatin1(PaymentDialog::kPackageTile));
    ASSERT_EQ(tiles.size(), 4);
    EXPECT_EQ(tiles[0]->title(), QStringLiteral("100GB Shared Data Pack"));
    EXPECT_EQ(tiles[0]->description(), QStringLiteral("100 Credits (~100GB shared data) · Never expires"));
    EXPECT_TRUE(tiles[0]->isSelected());
    // 9.99 shows as $10; an empty server badge hides the table's badge.
    EXPECT_EQ(tiles[1]->findChild<QLabel *>(QStringLiteral("payPackagePrice"))->text(), QStringLiteral("$10"));
    EXPECT_EQ(tiles[1]->findChild<QLabel *>(QStringLiteral("payPackageBadge"))->text(), QStringLiteral("Best Value"));
    // The lookup gives null here, which shows that a package without a badge gets no badge label
    // at all, not an empty one.
    EXPECT_EQ(tiles[3]->findChild<QLabel *>(QStringLiteral("payPackageBadge")), nullptr);

    tiles[2]->click();
    EXPECT_EQ(session()->selectedPackageId(), QStringLiteral("vip_30d"));
    // The tiles are looked up again because choosing a package builds the form anew; the pointers
    // in `tiles` must not be used after the click.
    const auto selectedTiles = dialog->findChildren<ActionTile *>(QString::fromLatin1(PaymentDialog::kPackageTile));
    // Counts the selected tiles among those on show. Exactly one proves both that the new choice
    // is marked and that the first package has lost its mark.
    int selected = 0;
    for (auto *t : selectedTiles) {
        if (t->isVisibleTo(dialog) && t->isSelected()) {
            ++selected;
            EXPECT_EQ(t->title(), QStringLiteral("30-Day VIP Pass"));
        }
    }
    EXPECT_EQ(selected, 1);

    // Chips are filtered in the same way as the tiles, so that chips of a form that is no longer
    // shown do not add to the count of two.
    QList<Chip *> chains;
    for (auto *c : dialog->findChildren<Chip *>(QString::fromLatin1(PaymentDialog::kChainChip)))
        if (c->isVisibleTo(dialog))
            chains << c;
    ASSERT_EQ(chains.size(), 2);
    EXPECT_EQ(chains[1]->text(), QStringLiteral("Solana (Fast ~$0.001)"));
    // The choice is read from the session and not from the chip, since the order is made from what
    // the session holds. The token has to be a valid one for the new chain as well.
    chains[1]->click();
    EXPECT_EQ(session()->selectedChain(), QStringLiteral("solana"));
    EXPECT_EQ(session()->selectedToken(), QStringLiteral("USDC"));
}

// Follows one order from creation to payment: the order view, copying the amount, the poll that
// finds the payment, and the panel that ends it.
TEST_F(PaymentDialogTest, AnOrderPaidDuringPollingSwitchesToTheSuccessPanelWithinOneTick)
{
    open();
    const QString id = createOrder();
    // A new order has half an hour to be paid, and the label shows it as minutes and seconds.
    EXPECT_EQ(labelText(PaymentDialog::kCountdown), QStringLiteral("30:00 left"));
    EXPECT_TRUE(labelText(PaymentDialog::kAmount).endsWith(QStringLiteral(" USDC")));
    EXPECT_TRUE(find(PaymentDialog::kChangePlanButton)->isVisible());
    EXPECT_FALSE(find(PaymentDialog::kHistoryToggle)) << "no history button while an order is shown";

    find(PaymentDialog::kCopyAmountButton)->click();
    // The temporary std::string lives until the end of this statement, which is long enough for
    // QString to copy its characters.
    const QString amount = session()->order()->at("expected_amount").get<std::string>().c_str();
    // The label ends with the token's name, but the clipboard must hold the bare amount, so that
    // it can be pasted into an amount field as it is.
    EXPECT_EQ(QGuiApplication::clipboard()->text(), amount);
    EXPECT_EQ(root->snackBars()->currentText(), QStringLiteral("Copied Exact amount ") + amount);

    // Changes only the service's side. The dialog knows nothing of the payment until its next
    // poll.
    payments().markPaid(id);
    // Runs one poll to its end by hand, so the checks below need neither the polling timer nor a
    // wait.
    runTask(session()->pollOrder(id));
    EXPECT_EQ(viewName(), QString::fromLatin1(PaymentDialog::kSuccessPanel));
    EXPECT_FALSE(session()->pollingActive());
    EXPECT_FALSE(find(PaymentDialog::kChangePlanButton));
    EXPECT_EQ(find(PaymentDialog::kCloseButton)->text(), QStringLiteral("Done"));
    // The payment must be reported exactly once, or whoever shows the dialog would refresh twice
    // or not at all.
    EXPECT_EQ(changes, 1);
    // The first package was selected when the order was made, and it grants 100 credits. The
    // balance is read from the identity, so this shows that the payment has reached the account
    // too.
    EXPECT_DOUBLE_EQ(identity().creditBalance(), 100.0);
    find(PaymentDialog::kCloseButton)->click();
    EXPECT_TRUE(dialog->isClosing());
}

// First presses Verify with an empty field, which must not reach the service, and then with a hash
// that the service knows, which must lead straight to the success panel.
TEST_F(PaymentDialogTest, VerifyNowWithTextPollsAtOnce)
{
    open();
    const QString id = createOrder();
    auto *input = find<QLineEdit>(PaymentDialog::kTxInput);
    // Forgets the requests made so far, so that the check after the empty press sees only what
    // that press has caused.
    fixture.service().clearRecords();
    find(PaymentDialog::kVerifyTxButton)->click();
    // Proving that no request was sent needs some time in which a wrong one could arrive.
    spinEventLoop(std::chrono::milliseconds(100));
    EXPECT_TRUE(fixture.service().requests(QStringLiteral("/api/v1/payments/orders/") + id + QStringLiteral("/verify-tx")).isEmpty());

    // From here on the service accepts this hash; without it the verification would not succeed.
    payments().knownTransactions.insert(kKnownTx);
    input->setText(kKnownTx);
    find(PaymentDialog::kVerifyTxButton)->click();
    // Read directly after the click, before the event loop runs again, so the reply cannot have
    // been handled yet. The disabled button keeps a second press from sending the hash twice.
    EXPECT_EQ(find(PaymentDialog::kVerifyTxButton)->text(), QStringLiteral("Verifying"));
    EXPECT_FALSE(find(PaymentDialog::kVerifyTxButton)->isEnabled());
    ASSERT_TRUE(waitUntil([&] { return viewName() == QLatin1String(PaymentDialog::kSuccessPanel); }, kWait));
    // The success panel has come through the verification alone: the test has neither called a
    // poll nor marked the order as paid.
    EXPECT_TRUE(session()->pollingActive() == false);
    ASSERT_TRUE(waitForSnack(QStringLiteral("Transaction verified! Credits/VIP added.")));
    // Paying by hash is reported once, just as a payment found by polling is.
    EXPECT_EQ(changes, 1);
}

TEST_F(PaymentDialogTest, APendingReplyHeldInTransitNeverTakesBackThePaidView)
{
    open();
    const QString id = createOrder();
    // The timer's poll is answered "pending" and the answer takes 1.5 s to come.
    fixture.service().holdReplies(dev::DevHold{QStringLiteral("/api/v1/payments/orders/") + id, "GET", 1,
                                               std::chrono::milliseconds(1500)});
    // Starts the poll without waiting for it, unlike runTask on pollOrder, because the reply has
    // to stay on its way while the test goes on.
    session()->pollTick();
    // The request must have reached the service before the hash becomes known. Otherwise the poll
    // could be answered "paid", and the test would no longer meet the late reply it is about.
    ASSERT_TRUE(waitUntil([&] { return fixture.service().requests(QStringLiteral("/api/v1/payments/orders/") + id).size() == 1; },
                          kWait));
    // Meanwhile the user pays and checks the hash.
    payments().knownTransactions.insert(kKnownTx);
    find<QLineEdit>(PaymentDialog::kTxInput)->setText(kKnownTx);
    // The verification goes to another path than the held GET, so it overtakes the older reply.
    find(PaymentDialog::kVerifyTxButton)->click();
    ASSERT_TRUE(waitUntil([&] { return viewName() == QLatin1String(PaymentDialog::kSuccessPanel); }, kWait));
    // The late "pending" arrives and changes nothing.
    ASSERT_TRUE(waitUntil([&] { return session()->pollsInFlight() == 0; }, kWait));
    // pollsInFlight() has dropped to zero, but a wrong switch of the view could still be queued in
    // the event loop; this gives it time to show.
    spinEventLoop(std::chrono::milliseconds(100));
    EXPECT_EQ(viewName(), QString::fromLatin1(PaymentDialog::kSuccessPanel));
    // View and session are checked separately, as a late reply could spoil the stored status while
    // the panel stays as it is.
    EXPECT_EQ(session()->orderStatus(), QStringLiteral("paid"));
    EXPECT_FALSE(find(PaymentDialog::kChangePlanButton));
    EXPECT_EQ(find(PaymentDialog::kCloseButton)->text(), QStringLiteral("Done"));
    // Still one: the late reply must not report the payment a second time.
    EXPECT_EQ(changes, 1);
}

// An expired order stays on the order view, with its timers stopped, and the user leaves it
// through Change Plan.
TEST_F(PaymentDialogTest, ExpiryStopsPollingAndShowsExpired)
{
    open();
    const QString id = createOrder();
    // As with a payment, only the service is changed here, and the poll below carries the news to
    // the dialog.
    payments().markExpired(id);
    runTask(session()->pollOrder(id));
    EXPECT_EQ(labelText(PaymentDialog::kCountdown), QStringLiteral("Expired"));
    // The colour is compared with the theme's red and not with a fixed value, so a change of the
    // palette does not break the test.
    EXPECT_EQ(find<QLabel>(PaymentDialog::kCountdown)->palette().color(QPalette::WindowText), Theme::colour(ThemeColour::Red));
    // Both timers must stop. A poll that went on would ask about a finished order, and a countdown
    // that went on could write a time over "Expired".
    EXPECT_FALSE(session()->pollingActive());
    EXPECT_FALSE(session()->countdownActive());
    EXPECT_EQ(viewName(), QStringLiteral("payOrder"));
    // Nothing was bought, so the callback must not have run.
    EXPECT_EQ(changes, 0);

    // Change Plan: back to the form, the History button returns.
    find(PaymentDialog::kChangePlanButton)->click();
    EXPECT_EQ(viewName(), QStringLiteral("payForm"));
    EXPECT_TRUE(find(PaymentDialog::kHistoryToggle));
}

// The order view as a user in each language reads it in the smallest
// window: every wrapped text breaks between words (the kit lays it out; the
// amount, selectable, is digits and a token that break only at their
// space), and the amber countdown is the darker amber that reads on the
// card.
TEST_F(PaymentDialogTest, TheOrderViewBreaksBetweenWordsAndItsCountdownReads)
{
    // The narrowest window forces the most line breaks, and so the most chances for a wrong one.
    window->resize(Theme::kWindowMinimum);
    const QColor amber = Theme::colour(ThemeColour::Amber);
    for (const char *lang : {"zh_CN", "zh_TW", "en", "ja"}) {
        SCOPED_TRACE(lang);
        locale().setLanguageChoice(QString::fromLatin1(lang));
        open();
        createOrder();
        waitUntil([&] { return settled(); }); // what is measured below decides
        int paragraphs = 0;
        for (QLabel *label : content->currentView()->findChildren<QLabel *>()) {
            // A label without word wrap has a single line and thus no break to judge.
            if (!label->isVisible() || label->text().isEmpty() || !label->wordWrap())
                continue;
            if (label->objectName() == QLatin1String(PaymentDialog::kAmount))
                continue;
            // A plain QLabel that wraps by itself fails here: its lines cannot be read back, while
            // FitLabel gives the lines it shows.
            auto *fit = qobject_cast<FitLabel *>(label);
            ASSERT_TRUE(fit) << "wrapped by Qt: " << label->text().toStdString();
            ++paragraphs;
            // Each line starts where the text may break.
            const QString text = fit->text();
            // Position in the full text where the previous line ended. Searching from there keeps
            // a word that occurs twice from being matched at its first place again.
            qsizetype cursor = 0;
            for (const QString &line : fit->visibleLines()) {
                const qsizetype at = text.indexOf(line, cursor);
                ASSERT_GE(at, 0) << line.toStdString();
                // The first line starts the text and has no break before it. For "pay now" shown
                // as "pay" and "now", the second search starts at 3 and finds the line at 4; the
                // character at 3 is a space, so the break is allowed. Chinese and Japanese have
                // few spaces, and there mayBreakBefore decides.
                if (cursor > 0 && at > 0) {
                    EXPECT_TRUE(text.at(at - 1).isSpace() || TextFit::mayBreakBefore(text, at))
                        << text.toStdString() << " broken before \"" << line.toStdString() << "\"";
                }
                cursor = at + line.size();
            }
        }
        // Keeps the loop from passing without having checked anything, should the labels ever stop
        // wrapping or be skipped.
        EXPECT_GE(paragraphs, 4);
        const QColor ink = find<QLabel>(PaymentDialog::kCountdown)->palette().color(QPalette::WindowText);
        // The colour is judged against the surface it stands on, by contrast and not by a fixed
        // value.
        EXPECT_GE(Theme::contrastRatio(ink, Theme::surface()), 4.5) << ink.name().toStdString();
        // Hue runs from 0 to 1, so 0.05 is 18 degrees of the colour circle: the ink may be darker
        // than the theme's amber but must still be seen as amber.
        EXPECT_NEAR(ink.hsvHueF(), amber.hsvHueF(), 0.05) << ink.name().toStdString();
        dialog->finish();
        // The next round opens a new dialog, and the old overlay has to be gone before that.
        ASSERT_TRUE(waitUntil([&] { return ModalOverlay::topmost(window.get()) == nullptr; }));
    }
}

// Runs the countdown on a clock set by hand, so each expected text can be worked out exactly.
TEST_F(PaymentDialogTest, CountdownFollowsTheClockAndEachPoll)
{
    // The clock is set before the order is made, so that the order's start and every later tick
    // use the same time base.
    Clock::setForTesting(1'900'000'000'000);
    open();
    const QString id = createOrder();
    // 65,000 ms are 1:05, and 30:00 less 1:05 leaves 28:55. Moving the clock does not change the
    // label; the tick below does.
    Clock::advanceForTesting(65'000);
    session()->countdownTick();
    EXPECT_EQ(labelText(PaymentDialog::kCountdown), QStringLiteral("28:55 left"));
    // The service's own count wins at each poll.
    payments().orders[id].expiresAt += 600;
    runTask(session()->pollOrder(id));
    EXPECT_EQ(labelText(PaymentDialog::kCountdown), QStringLiteral("38:55 left"));
    // 50 minutes, more than the 38:55 that are left, so the time runs out and the count has to
    // stop at zero.
    Clock::advanceForTesting(3'000'000);
    session()->countdownTick();
    EXPECT_EQ(labelText(PaymentDialog::kCountdown), QStringLiteral("00:00 left"));
    // A further tick at zero must neither go negative nor change the text.
    session()->countdownTick();
    EXPECT_EQ(labelText(PaymentDialog::kCountdown), QStringLiteral("00:00 left"));
    EXPECT_TRUE(session()->pollingActive()) << "only the order's status ends the polling";
}

// Brings about one payment and one redeemed code, then opens the dialog straight on its history
// and expects both there.
TEST_F(PaymentDialogTest, HistoryShowsPaymentsAndRedeemsWithTheirStatus)
{
    open();
    const QString paidId = createOrder();
    payments().markPaid(paidId);
    runTask(session()->pollOrder(paidId));
    dialog->finish();
    // The first dialog must have closed completely before open(true) shows the second.
    ASSERT_TRUE(waitUntil([&] { return ModalOverlay::topmost(window.get()) == nullptr; }));
    PaymentsApiState::RedeemCode code;
    code.packageName = QStringLiteral("Gift");
    code.grant.credits = 3;
    payments().addRedeemCode(QStringLiteral("VT-HIST-0000-0000-0001"), code);
    // Redeems through the API client, without the dialog, since only the entry it leaves in the
    // history matters here.
    runTask(PaymentsApiClient::redeemCode(identity(), root->services().controlPlane(), QStringLiteral("VT-HIST-0000-0000-0001"), QStringLiteral("HK")));

    open(true);
    QList<QWidget *> entries;
    // Searches within the current view only, so entries of a view that has been replaced are not
    // counted.
    for (auto *w : content->currentView()->findChildren<QWidget *>(QStringLiteral("payHistoryEntry")))
        entries << w;
    ASSERT_EQ(entries.size(), 2);
    // The statuses are collected first and then looked for, so the test does not depend on the
    // order of the two entries.
    QStringList statuses;
    for (auto *entry : entries)
        statuses << entry->findChild<QLabel *>(QStringLiteral("payHistoryStatus"))->text();
    EXPECT_TRUE(statuses.contains(QStringLiteral("Redeemed")));
    EXPECT_TRUE(statuses.contains(QStringLiteral("Paid")));
    // One button serves both ways: it reads "Back" over the history and "History" over the form.
    EXPECT_EQ(find(PaymentDialog::kHistoryToggle)->text(), QStringLiteral("Back"));
    find(PaymentDialog::kHistoryToggle)->click();
    EXPECT_EQ(viewName(), QStringLiteral("payForm"));
    EXPECT_EQ(find(PaymentDialog::kHistoryToggle)->text(), QStringLiteral("History"));
}

// Covers the two cases in which nothing can be bought: payments switched off by the service, and a
// configuration that cannot be loaded. In both, open() still waits for the form view, so the
// notice and the error text appear inside the form and not as views of their own.
TEST_F(PaymentDialogTest, ClosedPaymentsAndConfigurationFailure)
{
    payments().config["enabled"] = false;
    open();
    EXPECT_TRUE(find<QWidget>(PaymentDialog::kDisabledNotice));
    // The notice takes the place of the Create button; an order must not be possible while
    // payments are closed.
    EXPECT_FALSE(find(PaymentDialog::kCreateButton));
    dialog->finish();
    ASSERT_TRUE(waitUntil([&] { return ModalOverlay::topmost(window.get()) == nullptr; }));

    // Makes the service answer with status 500 and a detail text, which the dialog has to show
    // word for word.
    payments().forcedReply = DevResponse::json(500, R"({"detail":"Payments are down"})");
    open();
    EXPECT_EQ(labelText(PaymentDialog::kErrorText), QStringLiteral("Payments are down"));
    // Both settings must be put back before Retry. With the forced reply gone but payments still
    // disabled from the first half, the Create button would not come back and the wait would run
    // out.
    payments().forcedReply.reset();
    payments().config["enabled"] = true;
    find(PaymentDialog::kRetryButton)->click();
    ASSERT_TRUE(waitUntil([&] { return find(PaymentDialog::kCreateButton) != nullptr; }, kWait));
}

// Goes through the form, the order and the history, since each view has its own controls. An empty
// list means that no control lacks a name; otherwise the failure prints the ones that do.
TEST_F(PaymentDialogTest, EveryPressableControlHasAnAccessibleName)
{
    open();
    EXPECT_EQ(unnamedControls(), QStringList{});
    createOrder();
    EXPECT_EQ(unnamedControls(), QStringList{});
    // Leaves the order first, because the history is not shown while an order is.
    session()->changePlan();
    runTask(session()->loadOrderHistory());
    ASSERT_TRUE(waitUntil([&] { return viewName() == QLatin1String(PaymentDialog::kHistoryList); }, kWait));
    EXPECT_EQ(unnamedControls(), QStringList{});
}

// Measures every package card with its real texts, whose length differs with the language: each
// part lies within its card, has the room it needs and touches no other part, and no card covers
// the one before it.
TEST_F(PaymentDialogTest, PackageCardsNeverOverlapOrClipInAnyLanguage)
{
    for (const char *lang : {"zh_CN", "zh_TW", "en", "ja"}) {
        SCOPED_TRACE(lang);
        locale().setLanguageChoiceSilently(QString::fromLatin1(lang));
        open();
        // Selecting a package builds the form afresh: measured both ways.
        for (int pass = 0; pass < 2; ++pass) {
            SCOPED_TRACE(pass);
            waitUntil([&] { return settled(); }); // what is measured below decides
            // Only tiles that are really on show are measured; after a click, tiles of the earlier
            // form must not count.
            QList<ActionTile *> tiles;
            for (auto *t : dialog->findChildren<ActionTile *>(QString::fromLatin1(PaymentDialog::kPackageTile)))
                if (t->isVisible())
                    tiles << t;
            ASSERT_EQ(tiles.size(), 4);
            // A null rectangle intersects nothing, so the first tile passes the comparison with
            // its predecessor.
            QRect previous;
            for (ActionTile *tile : tiles) {
                SCOPED_TRACE(tile->title().toStdString());
                EXPECT_GE(tile->height(), tile->heightForWidth(tile->width()));
                const QRect box = tile->rect();
                QList<QWidget *> parts;
                for (const char *name : {"tileTitle", "tileDescription"})
                    parts << tile->findChild<QLabel *>(QString::fromLatin1(name));
                // Price and badge are gathered by a loop because not every card has a badge; a
                // direct lookup would put a null pointer into the list.
                for (auto *column : tile->findChildren<QLabel *>())
                    if (column->objectName() == QLatin1String("payPackagePrice")
                        || column->objectName() == QLatin1String("payPackageBadge"))
                        parts << column;
                for (QWidget *part : parts) {
                    auto *label = qobject_cast<QLabel *>(part);
                    // Positions are mapped to the tile, since a label may sit in a nested widget
                    // and its own position then counts from there.
                    const QRect r(label->mapTo(tile, QPoint(0, 0)), label->size());
                    EXPECT_TRUE(box.contains(r)) << label->text().toStdString();
                    // A wrapped label needs the height that goes with its present width. For a
                    // single line the size hint is enough.
                    const int needed = label->wordWrap() ? label->heightForWidth(label->width())
                                                         : label->sizeHint().height();
                    EXPECT_GE(label->height(), needed) << "clipped: " << label->text().toStdString();
                    // Only a single line can be cut at its side; a wrapped text makes up for a
                    // narrow width with more lines.
                    if (!label->wordWrap()) {
                        EXPECT_GE(label->width(), label->sizeHint().width()) << "clipped: " << label->text().toStdString();
                    }
                }
                // Starting j at i + 1 compares each pair once: a card with four parts has six
                // pairs.
                for (qsizetype i = 0; i < parts.size(); ++i)
                    for (qsizetype j = i + 1; j < parts.size(); ++j) {
                        const QRect a(parts[i]->mapTo(tile, QPoint(0, 0)), parts[i]->size());
                        const QRect b(parts[j]->mapTo(tile, QPoint(0, 0)), parts[j]->size());
                        EXPECT_FALSE(a.intersects(b)) << qobject_cast<QLabel *>(parts[i])->text().toStdString() << " / "
                                                      << qobject_cast<QLabel *>(parts[j])->text().toStdString();
                    }
                // Mapped to the dialog, so that neighbouring cards can be compared in the same
                // coordinates.
                const QRect inDialog(tile->mapTo(dialog, QPoint(0, 0)), tile->size());
                EXPECT_FALSE(previous.intersects(inDialog));
                previous = inDialog;
            }
            // In the first pass this click causes the rebuild that the second pass measures, now
            // with the last card selected.
            tiles.last()->click();
        }
        dialog->finish();
        ASSERT_TRUE(waitUntil([&] { return ModalOverlay::topmost(window.get()) == nullptr; }));
    }
}

// Takes the pictures of every view for each of the four languages. The order of the steps matters:
// each view is reached from the one before, and each open() needs the previous dialog to be gone.
TEST_F(PaymentDialogTest, ScreenshotsOfEveryViewInEveryLanguage)
{
    // The code is filled in by a lambda that is called on the spot, so no half-filled variable is
    // left in the test.
    payments().addRedeemCode(QStringLiteral("VT-SHOT-0000-0000-0002"), [] {
        PaymentsApiState::RedeemCode code;
        code.packageName = QStringLiteral("30-Day VIP Gift");
        code.grant.vipDays = 30;
        return code;
    }());
    // Redeemed once before the loop, so the history picture holds a redeemed code beside the
    // orders.
    runTask(PaymentsApiClient::redeemCode(identity(), root->services().controlPlane(), QStringLiteral("VT-SHOT-0000-0000-0002"), QStringLiteral("HK")));
    for (const char *lang : {"zh_CN", "zh_TW", "en", "ja"}) {
        SCOPED_TRACE(lang);
        locale().setLanguageChoiceSilently(QString::fromLatin1(lang));
        open();
        shoot(QStringLiteral("payment_form"));
        const QString id = createOrder();
        shoot(QStringLiteral("payment_order"));
        payments().markExpired(id);
        runTask(session()->pollOrder(id));
        shoot(QStringLiteral("payment_expired"));
        // Returns to the form, where createOrder() finds the Create button that the second order
        // needs.
        session()->changePlan();
        const QString paidId = createOrder();
        payments().markPaid(paidId);
        runTask(session()->pollOrder(paidId));
        shoot(QStringLiteral("payment_paid"));
        dialog->finish();
        ASSERT_TRUE(waitUntil([&] { return ModalOverlay::topmost(window.get()) == nullptr; }));

        open(true);
        shoot(QStringLiteral("payment_history"));
        dialog->finish();
        ASSERT_TRUE(waitUntil([&] { return ModalOverlay::topmost(window.get()) == nullptr; }));

        // Set before open(), so that the dialog finds payments closed when it loads its
        // configuration.
        payments().config["enabled"] = false;
        open();
        shoot(QStringLiteral("payment_disabled"));
        // Switched on again only after the picture; otherwise the next language would start with
        // the closed form and have no Create button.
        payments().config["enabled"] = true;
        dialog->finish();
        // Ends a message that is still showing, so that it does not appear in the next language's
        // pictures.
        root->snackBars()->expireCurrent();
        ASSERT_TRUE(waitUntil([&] { return ModalOverlay::topmost(window.get()) == nullptr; }));
    }
}

TEST_F(PaymentDialogTest, LanguageChangeWhileOpenShowsTheSameViewInTheNewLanguage)
{
    open();
    const QString id = createOrder();
    ASSERT_FALSE(id.isEmpty());
    // Text that only the user knows. The dialog cannot build it again from its data, so it must
    // carry it over by itself.
    find<QLineEdit>(PaymentDialog::kTxInput)->setText(QStringLiteral("0xkept"));
    locale().setLanguageChoice(QStringLiteral("zh_TW"));
    // The change is awaited at the title, and the remaining texts are checked after that.
    ASSERT_TRUE(waitUntil([&] { return dialog->titleLabel()->text() == velto::tr("pay_title"); }));
    // The order must stay on show. Falling back to the form would take the amount and the address
    // away from a user who is about to pay.
    EXPECT_EQ(viewName(), QStringLiteral("payOrder"));
    EXPECT_EQ(dialog->titleLabel()->text(), velto::tr("pay_title"));
    EXPECT_EQ(find(PaymentDialog::kCopyAmountButton)->text(), velto::tr("copy_amt"));
    EXPECT_EQ(find(PaymentDialog::kChangePlanButton)->text(), velto::tr("change_pkg"));
    EXPECT_EQ(find<QLineEdit>(PaymentDialog::kTxInput)->placeholderText(), velto::tr("manual_tx_hint"));
    EXPECT_EQ(find<QLineEdit>(PaymentDialog::kTxInput)->text(), QStringLiteral("0xkept"));
    // Guards the checks above: if the language had not changed at all, they would compare English
    // with English and pass.
    EXPECT_NE(velto::tr("copy_amt"), QStringLiteral("Copy Amount"));
}

// History and Create pressed while the other's first request is still on its
// way, in both orders, the order then paid: the order's view (amount and
// address in reach) is never covered by the history, and the success panel
// shows.
TEST_F(PaymentDialogTest, HistoryAndCreateRacesNeverHideTheOrder)
{
    enum class First { History, Create };
    // Each order of the two presses gets a dialog of its own.
    for (First first : {First::History, First::Create}) {
        SCOPED_TRACE(first == First::History ? "history first" : "create first");
        open();
        const QString ordersPath = QStringLiteral("/api/v1/payments/orders");
        // Both requests use the same path, so the method tells them apart: GET loads the history
        // and POST creates the order. Without a time the reply stays held until releaseHeld().
        const int held = fixture.service().holdReplies(
            velto::dev::DevHold{ordersPath, first == First::History ? "GET" : "POST", 1, std::nullopt});
        if (first == First::History) {
            find(PaymentDialog::kHistoryToggle)->click();
            // The second button is pressed only when the service holds the first request, so the
            // two are sure to overlap.
            ASSERT_TRUE(waitUntil([&] { return fixture.service().heldCount(held) == 1; }, kWait));
            find(PaymentDialog::kCreateButton)->click();
            ASSERT_TRUE(waitUntil([&] { return viewName() == QLatin1String("payOrder"); }, kWait));
            const auto historyLoads = fixture.service().requests(ordersPath).size();
            fixture.service().releaseHeld(held);
            // The history's reply arrives while the order is shown: kept, not shown.
            ASSERT_TRUE(waitUntil([&] { return fixture.service().heldCount(held) == 0; }, kWait));
            spinEventLoop(std::chrono::milliseconds(100));
            EXPECT_GE(fixture.service().requests(ordersPath).size(), historyLoads);
        } else {
            find(PaymentDialog::kCreateButton)->click();
            ASSERT_TRUE(waitUntil([&] { return fixture.service().heldCount(held) == 1; }, kWait));
            // The button is still there while the order is being made, which is what makes this
            // order of presses possible for a user.
            ASSERT_TRUE(find(PaymentDialog::kHistoryToggle));
            find(PaymentDialog::kHistoryToggle)->click();
            // The history arrives while the order is being made: kept for later.
            spinEventLoop(std::chrono::milliseconds(200));
            // Showing the history now would cover the order as soon as it arrives.
            EXPECT_NE(viewName(), QString::fromLatin1(PaymentDialog::kHistoryList));
            fixture.service().releaseHeld(held);
            ASSERT_TRUE(waitUntil([&] { return viewName() == QLatin1String("payOrder"); }, kWait));
        }
        EXPECT_EQ(viewName(), QStringLiteral("payOrder"));
        // The flag must be off as well as the view, or the history could come up later in place of
        // the success panel.
        EXPECT_FALSE(session()->historyShown());
        EXPECT_FALSE(find(PaymentDialog::kHistoryToggle));
        ASSERT_TRUE(find<QLabel>(PaymentDialog::kAmount));
        EXPECT_TRUE(labelText(PaymentDialog::kAmount).endsWith(QStringLiteral(" USDC")));
        EXPECT_TRUE(find<QWidget>(PaymentDialog::kAddress));

        // From here both orders of the presses share one path: the payment must still be found and
        // shown after the race.
        const QString id = session()->polledOrderId();
        payments().markPaid(id);
        runTask(session()->pollOrder(id));
        EXPECT_EQ(viewName(), QString::fromLatin1(PaymentDialog::kSuccessPanel));
        find(PaymentDialog::kCloseButton)->click();
        ASSERT_TRUE(waitUntil([&] { return ModalOverlay::topmost(window.get()) == nullptr; }, kWait));
    }
}

// The form's main button stays below the scrolling packages, whole and in
// sight, in every language, also in the smallest window.
TEST_F(PaymentDialogTest, TheCreateButtonIsPinnedBelowTheScrollingForm)
{
    // The list is built once before the loop starts, so the second entry is the window's size from
    // before the first resize.
    for (const QSize size : {QSize(380, 640), window->size()}) {
        window->resize(size);
        for (const QString &lang : velto::testing::allLanguages()) {
            SCOPED_TRACE(lang.toStdString() + " at " + std::to_string(size.width()) + "x" + std::to_string(size.height()));
            locale().setLanguageChoiceSilently(lang);
            open();
            QPushButton *create = find(PaymentDialog::kCreateButton);
            ASSERT_TRUE(create);
            waitUntil([&] { return settled(); }); // what is measured below decides
            // A button inside a scroll area would move out of sight with the packages, so none of
            // the scroll areas may contain it.
            for (QScrollArea *scroll : dialog->findChildren<QScrollArea *>())
                EXPECT_FALSE(scroll->isAncestorOf(create));
            // Button and panel are both mapped to the window, as `contains` is only meaningful
            // within one coordinate system.
            const QRect inWindow(create->mapTo(window.get(), QPoint(0, 0)), create->size());
            EXPECT_TRUE(window->rect().contains(inWindow));
            // The panel's geometry is given in the dialog's coordinates, hence the mapping through
            // the dialog and not through the panel.
            const QRect panel = dialog->panel()->geometry();
            EXPECT_TRUE(QRect(dialog->mapTo(window.get(), panel.topLeft()), panel.size()).contains(inWindow));
            EXPECT_GE(create->width(), create->sizeHint().width() - 1);
            dialog->finish();
            ASSERT_TRUE(waitUntil([&] { return ModalOverlay::topmost(window.get()) == nullptr; }, kWait));
        }
    }
}

// The transaction input's hint reads whole: beside the Verify button where
// there is room, above it where there is not.
TEST_F(PaymentDialogTest, TheTransactionHintIsNeverCut)
{
    for (const QSize size : {QSize(380, 640), window->size()}) {
        window->resize(size);
        for (const QString &lang : velto::testing::allLanguages()) {
            SCOPED_TRACE(lang.toStdString() + " at " + std::to_string(size.width()));
            locale().setLanguageChoiceSilently(lang);
            open();
            createOrder();
            auto *input = find<QLineEdit>(PaymentDialog::kTxInput);
            ASSERT_TRUE(input);
            // The width left for text: the style's contents rectangle, or the whole field where
            // the style gives no valid one, less the text margins on both sides. It is computed at
            // each call, because the width changes while the layout settles.
            const auto room = [input] {
                const QRect text = input->style()->subElementRect(QStyle::SE_LineEditContents, nullptr, input);
                return (text.isValid() ? text.width() : input->width()) - input->textMargins().left()
                    - input->textMargins().right();
            };
            // The width the hint takes in the field's own font. QLineEdit does not wrap its
            // placeholder, so anything wider than the room would be cut.
            const int needed = QFontMetrics(input->font()).horizontalAdvance(input->placeholderText());
            // Laid out once the hint has its room; the check below decides.
            waitUntil([&] { return settled() && needed <= room(); });
            EXPECT_LE(needed, room()) << input->placeholderText().toStdString() << " in " << input->width();
            dialog->finish();
            ASSERT_TRUE(waitUntil([&] { return ModalOverlay::topmost(window.get()) == nullptr; }, kWait));
        }
    }
}
