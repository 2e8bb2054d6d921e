// The account dialog against the local control-plane service.
#include "app/shell/app_services.h"
#include "app/control_plane/account_identity.h"
#include "app/control_plane/account_session.h"
#include "app/core/locale_controller.h"
#include "app/core/text_table.h"
#include "app/platform/clock.h"
#include "app/platform/credential_store.h"
#include "app/screens/account_dialog.h"
#include "app/ui/mono_text_box.h"
#include "app/screens/payment_dialog.h"
#include "app/screens/reward_dialog.h"
#include "app/screens/settings_page.h"
#include "app/screens/account_entry.h"
#include "app/shell/app_services.h"
#include "app/shell/screen_entries.h"
#include "app/core/region_catalogue.h"
#include "app/ui/action_tile.h"
#include "app/ui/fit_label.h"
#include "app/ui/modal_dialog.h"
#include "app/shell/root_app.h"
#include "app/ui/snack_bar.h"
#include "app/ui/theme.h"
#include "screens/service_dialog_fixture.h"
#include "tools/dev_service/identity_api.h"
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
#include <QTest>
#include <gtest/gtest.h>

using namespace velto;
using velto::dev::PaymentsApiState;
using velto::testing::runTask;
using velto::testing::spinEventLoop;
using velto::testing::waitUntil;

namespace {

// Used for waits that need an answer from the service. Waits on local changes alone, such as a
// dialog closing, mostly use the default of waitUntil instead.
constexpr auto kWait = velto::testing::kServiceWait;
// Sixteen bytes written twice, so 32 bytes or 64 hex digits. The letters are upper case on
// purpose: the identity reports its seed in lower case, so comparisons need toLower().
const QString kSeed = QStringLiteral("00112233445566778899AABBCCDDEEFF00112233445566778899AABBCCDDEEFF");

// The tests drive the real dialog through its named child widgets and compare three places: what
// the widgets show, what the identity holds and what the service recorded. `changes` counts the
// calls of the dialog's change callback, so a test can also tell that nothing was reported.
class AccountDialogTest : public velto::testing::ServiceDialogTest {
protected:
    // Opens the dialog and waits for the verification it starts.
    AccountDialog *open()
    {
        // The callback captures the fixture and only counts. The identity is the shared one of the
        // fixture, so what a test does through the dialog can be read back through identity().
        dialog = AccountDialog::show(root->homeScreen(), identity(), root->services().controlPlane(), QStringLiteral("HK"), [this] { ++changes; });
        content = AccountDialog::of(dialog);
        // EXPECT is used here because ASSERT macros return without a value and so cannot stand in
        // a function that returns a pointer. A timeout is recorded as a failure, but the calling
        // test goes on.
        EXPECT_TRUE(waitUntil([this] { return dialog->progress() >= 1.0 && identity().verified(); }, kWait));
        EXPECT_TRUE(waitUntil([this] { return changes >= 1; }, kWait));
        // The opening verification has been counted by now. Starting again from zero lets a test
        // expect exactly the changes of its own actions, for example 1 after an import and 0 after
        // a refused one.
        changes = 0;
        return content;
    }
    // Every shown button of the dialog as wide as its label needs: the
    // layout has settled.
    bool buttonsHaveTheirRoom() const
    {
        // One pixel of slack is allowed: a button whose hint is 120 wide passes at 119 and fails
        // at 118. Hidden buttons are skipped, because those in a closed section need not have been
        // laid out.
        for (auto *b : content->findChildren<QPushButton *>())
            if (b->isVisible() && b->width() < b->sizeHint().width() - 1)
                return false;
        return true;
    }
    // Searches below the content only, so widgets of the surrounding dialog, such as its close
    // button, must be looked up on `dialog`. The result is null when no child has both the type
    // and the name; the default type suits the many button lookups.
    template<typename T = QPushButton>
    T *find(const char *name) const
    {
        return content->findChild<T *>(QString::fromLatin1(name));
    }
    // The label must exist, as the lookup is dereferenced at once.
    QString label(const char *name) const { return find<QLabel>(name)->text(); }
    QString snack() const { return snackText(); }
    // Null both when no overlay is open and when the topmost one is another kind of dialog. The
    // tests therefore wait for non-null to see the reward appear and for null to see it gone.
    RewardDialog *reward() const { return qobject_cast<RewardDialog *>(ModalOverlay::topmost(window.get())); }

    // Redeems `code` through the box and waits for the reward dialog.
    RewardDialog *redeem(const QString &code)
    {
        // The toggle would close a section that is already open, so it is clicked only when
        // needed. That lets one test redeem several codes in a row.
        if (!content->session()->redeemOpen())
            find(AccountDialog::kRedeemToggle)->click();
        find<QLineEdit>(AccountDialog::kRedeemInput)->setText(code);
        find(AccountDialog::kRedeemButton)->click();
        // After a timeout the function still returns, with null, so callers check the pointer
        // before they use it.
        EXPECT_TRUE(waitUntil([this] { return reward() != nullptr; }, kWait));
        return reward();
    }

    // Null until open() or the test itself sets it. Each further open() points it at the new
    // dialog, so pointers found through an earlier one must not be kept.
    AccountDialog *content = nullptr;
    // An identity of the test's own that nothing has loaded, for the account
    // card of a failing load; it outlives the window and the pages on it.
    AccountIdentity unloaded;
};

// Builds a code for the service to accept. With `granted` false the credits stay in the record but
// the reply does not carry the grant, which leaves the reward dialog with only the message, or
// with nothing, to show.
PaymentsApiState::RedeemCode creditsCode(double credits, bool granted = true, QString message = {})
{
    PaymentsApiState::RedeemCode code;
    code.packageName = QStringLiteral("Gift Pack");
    code.grant.credits = credits;
    code.sendGranted = granted;
    code.message = std::move(message);
    return code;
}

} // namespace

TEST_F(AccountDialogTest, OpeningVerifiesAndShowsTheAccount)
{
    open();
    const AccountIdentity &identity = this->identity();
    EXPECT_EQ(label(AccountDialog::kIdentityLabel).isEmpty(), false);
    // The accessible name must be the whole short label, while the visible text is only required
    // not to be empty.
    EXPECT_EQ(find<QLabel>(AccountDialog::kIdentityLabel)->accessibleName(), identity.shortIdentityLabel());
    EXPECT_EQ(label(AccountDialog::kTierLine), QStringLiteral("Tier: Standard (Free)"));
    EXPECT_EQ(label(AccountDialog::kCreditsLine), QStringLiteral("Credits: 0.00 VT"));
    EXPECT_EQ(label(AccountDialog::kQuotaLine), QStringLiteral("Shared Quota Left: 500.0 MB · Used 0.0 MB"));
    EXPECT_EQ(label(AccountDialog::kTicketLine), QStringLiteral("Access Ticket: Valid · 24h left"));

    // The seed stays behind dots until shown.
    auto *seedBox = find<MonoTextBox>(AccountDialog::kSeedBox);
    // 0x2022 is the bullet character. There is one for each of the 64 hex digits, so the masked
    // text is as long as the seed.
    EXPECT_EQ(seedBox->text(), QString(64, QChar(0x2022)));
    find(AccountDialog::kShowSeedButton)->click();
    EXPECT_EQ(seedBox->text(), identity.seedHex());
    EXPECT_EQ(find(AccountDialog::kShowSeedButton)->text(), QStringLiteral("Hide Seed"));
    find(AccountDialog::kShowSeedButton)->click();
    EXPECT_EQ(seedBox->text(), QString(64, QChar(0x2022)));

    // The seed is masked again at this point, so this also shows that copying takes the real seed
    // and not the dots on display.
    find(AccountDialog::kCopySeedButton)->click();
    EXPECT_EQ(QGuiApplication::clipboard()->text(), identity.seedHex());
    EXPECT_EQ(snack(), QStringLiteral("Copied Private Seed"));

    // Verify again: a failed verification is "offline", never an error.
    fixture.service().extension<dev::IdentityApiState>().verifyCodeOverride = 403;
    find(AccountDialog::kVerifyButton)->click();
    // No event loop runs between the click and this check. click() calls its handlers directly, so
    // the busy state has to be set before the handler first waits for the service.
    EXPECT_FALSE(find(AccountDialog::kVerifyButton)->isEnabled());
    EXPECT_EQ(find(AccountDialog::kVerifyButton)->text(), QStringLiteral("Verifying..."));
    ASSERT_TRUE(waitForSnack(QStringLiteral("Server unreachable, local keypair ready")));
    EXPECT_TRUE(find(AccountDialog::kVerifyButton)->isEnabled());
    // The ticket from the opening verification outlives the failed one: the 403 must not clear it.
    EXPECT_EQ(label(AccountDialog::kTicketLine), QStringLiteral("Access Ticket: Valid · 24h left"));
    // The failed verification is reported once too, so whoever listens to the dialog refreshes
    // after either outcome.
    EXPECT_EQ(changes, 1);
}

TEST_F(AccountDialogTest, SeedOfSixtyFourUpperCaseDigitsWithBlanksIsImported)
{
    open();
    find(AccountDialog::kImportToggle)->click();
    auto *input = find<QLineEdit>(AccountDialog::kImportInput);
    ASSERT_TRUE(input->isVisible());
    // Spaces in front and a space and a tab behind make the text longer than 64 characters. The
    // import has to trim it before it checks the length.
    input->setText(QStringLiteral("  ") + kSeed + QStringLiteral(" \t"));
    find(AccountDialog::kImportButton)->click();
    EXPECT_FALSE(find(AccountDialog::kImportButton)->isEnabled()) << "busy while importing";

    const AccountIdentity &identity = this->identity();
    // Waits for the seed and for the end of the busy state, because the checks below read the
    // dialog after the import has finished with it.
    ASSERT_TRUE(waitUntil([&] { return identity.seedHex() == kSeed.toLower() && !content->session()->busy(); }, kWait));
    ASSERT_TRUE(waitForSnack(QStringLiteral("Account restored: ") + identity.shortIdentityLabel()));
    // A successful import closes its section and empties the box, so the seed does not stay behind
    // in a text field.
    EXPECT_FALSE(input->isVisible());
    EXPECT_TRUE(input->text().isEmpty());
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(find<QLabel>(AccountDialog::kIdentityLabel)->accessibleName(), identity.shortIdentityLabel());
}

TEST_F(AccountDialogTest, AnImportDuringTheOpeningVerificationDropsItsReplyAndTheNewKeyGetsItsOwnTicket)
{
    // The service side is read and prepared directly: balances are set per public key before the
    // dialog opens, and the ticket table is looked up at the end.
    auto &accounts = fixture.service().extension<dev::IdentityApiState>();
    AccountIdentity &identity = this->identity();
    // Whatever the screens behind started has ended: the hold below catches
    // the dialog's own verification.
    ASSERT_TRUE(runTask(identity.verifyWithServer(fixture.controlPlane(), QStringLiteral("HK"))));
    const QString oldKey = identity.publicKeyHex();
    // The two balances differ so that the credits line tells whose reply was applied: 777.00 would
    // mean the old key's, 5.00 the new key's.
    accounts.account(oldKey).creditBalance = 777;
    // The new public key is derived from the seed here, ahead of the import, so that its account
    // can be given a balance first and the import can be recognised by its key.
    const QString newKey = AccountIdentity::bytesToHex(
        AccountIdentity::publicKeyFromSeed(AccountIdentity::parseSeedHex(kSeed)));
    accounts.account(newKey).creditBalance = 5;

    // Only one reply is to be held. The import further down has to run to its end while this one
    // is still waiting, so the hold must not block the new key as well.
    const int held = fixture.service().holdReplies(
        dev::DevHold{QStringLiteral("/api/v1/account/verify"), "POST", 1, std::nullopt});
    // open() cannot be used, since it waits for the opening verification and that reply is being
    // held. The two pointers it would set are therefore set by hand.
    dialog = AccountDialog::show(root->homeScreen(), identity, root->services().controlPlane(), QStringLiteral("HK"), [this] { ++changes; });
    content = AccountDialog::of(dialog);
    // The request must have reached the service before the import starts. Otherwise the
    // verification might not be under way with the old key, and the race would not be tested.
    ASSERT_TRUE(waitUntil([&] { return fixture.service().heldCount(held) == 1; }, kWait));

    // The opening verification (its control plane slow to answer) does not
    // hold the import up: it is bound to the old key and ends without effect.
    find(AccountDialog::kImportToggle)->click();
    find<QLineEdit>(AccountDialog::kImportInput)->setText(kSeed);
    ASSERT_TRUE(find(AccountDialog::kImportButton)->isEnabled());
    find(AccountDialog::kImportButton)->click();
    // Disabled while the dialog's own import runs.
    EXPECT_FALSE(find(AccountDialog::kImportButton)->isEnabled());
    // This must come true while the old reply is still held, which proves that the import does not
    // wait for it.
    ASSERT_TRUE(waitUntil([&] { return identity.publicKeyHex() == newKey && !content->session()->busy(); }, kWait));
    EXPECT_TRUE(find(AccountDialog::kImportButton)->isEnabled());

    // The old key's reply, released now, lands nowhere.
    fixture.service().releaseHeld(held);
    ASSERT_TRUE(waitUntil([&] { return !content->session()->openingVerification(); }, kWait));
    // That nothing happens cannot be waited for, so the event loop gets a little time in which a
    // late effect of the old reply would show.
    spinEventLoop(std::chrono::milliseconds(50));
    EXPECT_EQ(identity.publicKeyHex(), newKey);
    // The service's table tells which key a ticket was issued to. The ticket in use and the stored
    // one are checked separately, since a late reply could overwrite either without the other.
    EXPECT_EQ(accounts.tickets.at(identity.sessionTicket()).publicKeyHex, newKey);
    EXPECT_EQ(accounts.tickets.at(*CredentialStore::instance().memoryValueForTesting(AccountIdentity::kTicketKey)).publicKeyHex,
              newKey);
    EXPECT_EQ(label(AccountDialog::kCreditsLine), QStringLiteral("Credits: 5.00 VT"));
}

TEST_F(AccountDialogTest, SeedOfSixtyThreeDigitsIsRefusedAndNothingChanges)
{
    open();
    const AccountIdentity &identity = this->identity();
    // These are copies of the values. `identity` is a reference to the live object, so comparing
    // it with itself later would prove nothing.
    const QString seedBefore = identity.seedHex();
    const QString keyBefore = identity.publicKeyHex();
    const QString ticketBefore = identity.sessionTicket();
    find(AccountDialog::kImportToggle)->click();
    // One digit short of 64, with every remaining digit valid, so it is the length alone that gets
    // the seed refused.
    const QString bad = kSeed.left(63);
    find<QLineEdit>(AccountDialog::kImportInput)->setText(bad);
    find(AccountDialog::kImportButton)->click();
    ASSERT_TRUE(waitForSnack(QStringLiteral("Import failed: Exception: ") + AccountIdentity::kSeedFormatError));
    EXPECT_EQ(identity.seedHex(), seedBefore);
    EXPECT_EQ(identity.publicKeyHex(), keyBefore);
    EXPECT_EQ(identity.sessionTicket(), ticketBefore);
    EXPECT_TRUE(identity.verified());
    EXPECT_TRUE(find<QLineEdit>(AccountDialog::kImportInput)->isVisible());
    // The refused text stays in the open box, so it can be corrected without typing it all again.
    EXPECT_EQ(find<QLineEdit>(AccountDialog::kImportInput)->text(), bad);
    EXPECT_TRUE(find(AccountDialog::kImportButton)->isEnabled());
    EXPECT_EQ(changes, 0);
}

// "Copy Key" hands out 64 hex digits, as the seed backup does. Pasted into
// the import, the key is refused with words that say what it is, in every
// language, and the account stays as it was.
TEST_F(AccountDialogTest, TheCopiedPublicKeyIsRefusedAsASeedInEveryLanguage)
{
    open();
    const AccountIdentity &identity = this->identity();
    const QString seedBefore = identity.seedHex();
    const QString keyBefore = identity.publicKeyHex();
    const QString ticketBefore = identity.sessionTicket();
    find(AccountDialog::kCopyKeyButton)->click();
    const QString copied = QGuiApplication::clipboard()->text();
    // The rest of the test rests on this: if the clipboard held something else, a refusal would
    // say nothing about public keys.
    ASSERT_EQ(copied, keyBefore);
    find(AccountDialog::kImportToggle)->click();
    auto *input = find<QLineEdit>(AccountDialog::kImportInput);

    const QString english = trIn(QStringLiteral("en"), AccountIdentity::kPublicKeyImportText);
    for (const QString &language : {QStringLiteral("en"), QStringLiteral("zh_CN"), QStringLiteral("zh_TW"), QStringLiteral("ja")}) {
        SCOPED_TRACE(language.toStdString());
        locale().setLanguageChoice(language);
        // The dialog is relabelled some time after the language is set. Waiting for the button's
        // new name makes sure the click and its message happen in the language of this round.
        ASSERT_TRUE(waitUntil([&] { return find(AccountDialog::kImportButton)->accessibleName() == velto::tr("import_seed_btn"); }));
        input->setText(copied);
        find(AccountDialog::kImportButton)->click();
        const QString refusal = trIn(language, AccountIdentity::kPublicKeyImportText);
        ASSERT_TRUE(waitForSnack(trIn(language, "import_fail", {{QStringLiteral("err"), QStringLiteral("Exception: ") + refusal}})));
        // A missing translation could fall back to the English text and still match the message
        // shown. Comparing with English catches that; for English itself the two are equal by
        // nature.
        if (language != QStringLiteral("en")) {
            EXPECT_NE(refusal, english);
        }
        // The refusal has to quote the button labels as they stand in the same language, so
        // changing a label without changing this message fails here.
        EXPECT_TRUE(refusal.contains(trIn(language, "copy_pubkey"))) << "names the button the key came from";
        EXPECT_TRUE(refusal.contains(trIn(language, "copy_seed"))) << "names where the seed is";
        EXPECT_EQ(identity.seedHex(), seedBefore);
        EXPECT_EQ(identity.publicKeyHex(), keyBefore);
        EXPECT_EQ(identity.sessionTicket(), ticketBefore);
        EXPECT_TRUE(identity.verified());
        EXPECT_EQ(find<QLabel>(AccountDialog::kIdentityLabel)->accessibleName(), identity.shortIdentityLabel());
        EXPECT_TRUE(input->isVisible());
        EXPECT_EQ(input->text(), copied);
        EXPECT_TRUE(find(AccountDialog::kImportButton)->isEnabled());
    }
    EXPECT_EQ(changes, 0);
}

TEST_F(AccountDialogTest, RedeemedCreditsShowInThePillAsTheyAre)
{
    // Amounts are formatted in two ways. The pill drops needless zeros, so 2.5 gives "+2.5" and
    // 3.0 gives "+3", while the credits line keeps two decimals, as in "2.50".
    payments().addRedeemCode(QStringLiteral("VT-HALF-0000-0000-0025"), creditsCode(2.5));
    payments().addRedeemCode(QStringLiteral("VT-FULL-0000-0000-0030"), creditsCode(3.0));
    open();

    // Typed in lower case with blanks around it, although the service knows the code in upper case
    // without them. The input must be normalised on the way.
    RewardDialog *shown = redeem(QStringLiteral("  vt-half-0000-0000-0025 "));
    ASSERT_NE(shown, nullptr);
    EXPECT_EQ(shown->findChild<QLabel *>(QStringLiteral("rewardPill"))->text(), QStringLiteral("+2.5 Credits"));
    EXPECT_EQ(shown->findChild<QLabel *>(QStringLiteral("rewardPackage"))->text(), QStringLiteral("Gift Pack"));
    // With a grant in the reply the pill and the package name take the place of the message, so
    // that label is not created at all.
    EXPECT_EQ(shown->findChild<QLabel *>(QStringLiteral("rewardMessage")), nullptr);
    EXPECT_DOUBLE_EQ(identity().creditBalance(), 2.5);
    EXPECT_EQ(label(AccountDialog::kCreditsLine), QStringLiteral("Credits: 2.50 VT"));
    EXPECT_FALSE(content->session()->redeemOpen());
    EXPECT_TRUE(find<QLineEdit>(AccountDialog::kRedeemInput)->text().isEmpty());
    EXPECT_EQ(changes, 1);

    // A tap on the card closes it; the three-second timer then does nothing.
    ASSERT_TRUE(waitUntil([&] { return shown->progress() >= 1.0; }));
    QTest::mouseClick(shown->panel(), Qt::LeftButton);
    EXPECT_TRUE(shown->isClosing());
    EXPECT_FALSE(shown->autoCloseArmed());
    // Called by hand to stand for a timer that fires after the tap. On a dialog that is already
    // closing it must have no effect.
    shown->autoClose();
    // The redeem counts as running until the session says otherwise, so the next one waits for
    // that as well as for the dialog to be gone.
    ASSERT_TRUE(waitUntil([&] { return reward() == nullptr && !content->session()->redeeming(); }));

    shown = redeem(QStringLiteral("VT-FULL-0000-0000-0030"));
    ASSERT_NE(shown, nullptr);
    EXPECT_EQ(shown->findChild<QLabel *>(QStringLiteral("rewardPill"))->text(), QStringLiteral("+3 Credits"));
    // 2.5 from the first code plus 3.0 from this one: the grants add up.
    EXPECT_DOUBLE_EQ(identity().creditBalance(), 5.5);
    // Left alone, it closes itself.
    EXPECT_TRUE(shown->autoCloseArmed());
    // The armed timer has been checked above, so its slot is called directly instead of waiting
    // for the three seconds to pass.
    shown->autoClose();
    EXPECT_TRUE(shown->isClosing());
}

TEST_F(AccountDialogTest, RedeemWithoutGrantShowsTheMessageUnderTheTitle)
{
    // Neither reply carries the grant. The first has a message of its own and the second an empty
    // one, which covers both sources of the text under the title.
    payments().addRedeemCode(QStringLiteral("VT-MESG-0000-0000-0001"), creditsCode(1, false, QStringLiteral("Welcome aboard")));
    payments().addRedeemCode(QStringLiteral("VT-BARE-0000-0000-0001"), creditsCode(1, false));
    open();

    RewardDialog *shown = redeem(QStringLiteral("VT-MESG-0000-0000-0001"));
    ASSERT_NE(shown, nullptr);
    EXPECT_EQ(shown->findChild<QLabel *>(QStringLiteral("rewardTitle"))->text(), QStringLiteral("Redeemed! Credits/VIP added"));
    EXPECT_EQ(shown->findChild<QLabel *>(QStringLiteral("rewardMessage"))->text(), QStringLiteral("Welcome aboard"));
    EXPECT_EQ(shown->findChild<QLabel *>(QStringLiteral("rewardPill")), nullptr);
    EXPECT_EQ(shown->findChild<QLabel *>(QStringLiteral("rewardPackage")), nullptr);
    shown->autoClose();
    ASSERT_TRUE(waitUntil([&] { return reward() == nullptr; }));

    shown = redeem(QStringLiteral("VT-BARE-0000-0000-0001"));
    ASSERT_NE(shown, nullptr);
    // With an empty message the dialog falls back to the general success text, so the card is
    // never blank below its title.
    EXPECT_EQ(shown->findChild<QLabel *>(QStringLiteral("rewardMessage"))->text(), QStringLiteral("Redeemed! Credits/VIP added"));
    // A tap on the barrier closes it too.
    QTest::mouseClick(shown, Qt::LeftButton, {}, QPoint(2, 2));
    // The point (2, 2) is in the corner of the overlay, outside the card in the middle.
    EXPECT_TRUE(shown->isClosing());
}

TEST_F(AccountDialogTest, RedeemFailureKeepsTheCodeAndAnEmptyCodeDoesNothing)
{
    open();
    find(AccountDialog::kRedeemToggle)->click();
    find<QLineEdit>(AccountDialog::kRedeemInput)->setText(QStringLiteral("   "));
    // Requests recorded earlier are dropped, so the list read below holds only what the click on
    // the blank code could have sent.
    fixture.service().clearRecords();
    find(AccountDialog::kRedeemButton)->click();
    // A request that is not sent gives no signal to wait for, so the loop runs for a moment before
    // the records are read.
    spinEventLoop(std::chrono::milliseconds(100));
    EXPECT_TRUE(fixture.service().requests(QStringLiteral("/api/v1/redeem")).isEmpty());
    EXPECT_FALSE(content->session()->redeeming());

    find<QLineEdit>(AccountDialog::kRedeemInput)->setText(QStringLiteral("VT-NOPE-0000-0000-0000"));
    find(AccountDialog::kRedeemButton)->click();
    EXPECT_EQ(find(AccountDialog::kRedeemButton)->text(), QStringLiteral("Redeeming"));
    // A redeem is bound to the key it started with: it holds no import up.
    EXPECT_TRUE(find(AccountDialog::kImportButton)->isEnabled());
    ASSERT_TRUE(waitForSnack(QStringLiteral("Invalid redeem code")));
    EXPECT_TRUE(find(AccountDialog::kImportButton)->isEnabled());
    // The code is kept and its section stays open, so a mistyped character can be corrected and
    // sent again.
    EXPECT_EQ(find<QLineEdit>(AccountDialog::kRedeemInput)->text(), QStringLiteral("VT-NOPE-0000-0000-0000"));
    EXPECT_TRUE(find<QLineEdit>(AccountDialog::kRedeemInput)->isVisible());
    EXPECT_TRUE(find(AccountDialog::kRedeemButton)->isEnabled());
    EXPECT_EQ(changes, 0);
}

TEST_F(AccountDialogTest, RechargeAndHistoryOpenThePaymentDialogOverIt)
{
    open();
    find(AccountDialog::kHistoryButton)->click();
    ModalDialog *payment = nullptr;
    // The account dialog is itself a ModalDialog and is topmost at first, so the cast alone proves
    // nothing. The conditions run from left to right, each guarding the next, until the payment
    // dialog has its history list as the current view.
    ASSERT_TRUE(waitUntil([&] {
        payment = qobject_cast<ModalDialog *>(ModalOverlay::topmost(window.get()));
        return payment && PaymentDialog::of(payment) && PaymentDialog::of(payment)->currentView() &&
               PaymentDialog::of(payment)->currentView()->objectName() == QLatin1String(PaymentDialog::kHistoryList);
    }, kWait));
    // A tap outside the payment dialog does not close it.
    QTest::mouseClick(payment, Qt::LeftButton, {}, QPoint(2, 2));
    EXPECT_FALSE(payment->isClosing());
    payment->findChild<QPushButton *>(QString::fromLatin1(PaymentDialog::kCloseButton))->click();
    // The account dialog must still be there, and it is topmost again only once the payment dialog
    // has gone.
    ASSERT_TRUE(waitUntil([&] { return ModalOverlay::topmost(window.get()) == dialog; }));
    // A tap outside the account dialog closes it.
    QTest::mouseClick(dialog, Qt::LeftButton, {}, QPoint(2, 2));
    EXPECT_TRUE(dialog->isClosing());
}

TEST_F(AccountDialogTest, EveryPressableControlHasAnAccessibleName)
{
    open();
    // Both folding sections are opened so that the controls inside them are checked as well.
    find(AccountDialog::kRedeemToggle)->click();
    find(AccountDialog::kImportToggle)->click();
    EXPECT_TRUE(waitUntil([&] { return find(AccountDialog::kImportButton)->isVisible() && unnamedControls().isEmpty(); }));
    // The list is compared again after the wait because a failure then prints the names of the
    // offending controls, not just "false".
    EXPECT_EQ(unnamedControls(), QStringList{});
}

TEST_F(AccountDialogTest, ScreenshotsInEveryLanguage)
{
    // The lambda is called on the spot to add VIP days to a credits code, so the reward picture
    // shows both kinds of grant.
    payments().addRedeemCode(QStringLiteral("VT-SHOT-0000-0000-0001"), [] {
        PaymentsApiState::RedeemCode code = creditsCode(2.5);
        code.grant.vipDays = 30;
        return code;
    }());
    bool redeemed = false;
    for (const char *lang : {"zh_CN", "zh_TW", "en", "ja"}) {
        SCOPED_TRACE(lang);
        locale().setLanguageChoiceSilently(QString::fromLatin1(lang));
        open();
        find(AccountDialog::kRedeemToggle)->click();
        find(AccountDialog::kImportToggle)->click();
        // The picture is taken only after the layout has settled, as a grab made earlier could
        // show clipped buttons.
        ASSERT_TRUE(waitUntil([&] { return buttonsHaveTheirRoom(); }));
        EXPECT_TRUE(window->grab().save(velto::testing::screenshotsDir() + QStringLiteral("/account_dialog_%1.png").arg(QString::fromLatin1(lang))));
        for (auto *b : content->findChildren<QPushButton *>()) {
            if (b->isVisible()) {
                EXPECT_GE(b->width(), b->sizeHint().width() - 1) << b->objectName().toStdString();
            }
        }
        // The main buttons read on one line, in full.
        for (const char *name : {AccountDialog::kRechargeButton, AccountDialog::kRedeemToggle,
                                 AccountDialog::kShowSeedButton, AccountDialog::kCopySeedButton,
                                 AccountDialog::kImportButton}) {
            QPushButton *b = find(name);
            ASSERT_TRUE(b) << name;
            EXPECT_FALSE(b->text().contains(QLatin1Char('\n'))) << name;
            // 0x2026 is the ellipsis, the sign of a label that was cut short to fit.
            EXPECT_FALSE(b->text().contains(QChar(0x2026))) << name << ": " << b->text().toStdString();
        }

        // The reward, once: the code is used up afterwards; the later
        // languages redeem a fresh copy.
        if (redeemed)
            payments().codes[QStringLiteral("VT-SHOT-0000-0000-0001")].redeemedBy.clear();
        RewardDialog *shown = redeem(QStringLiteral("VT-SHOT-0000-0000-0001"));
        redeemed = true;
        ASSERT_NE(shown, nullptr);
        ASSERT_TRUE(waitUntil([&] { return shown->progress() >= 1.0; }));
        EXPECT_TRUE(window->grab().save(velto::testing::screenshotsDir() + QStringLiteral("/account_reward_%1.png").arg(QString::fromLatin1(lang))));
        shown->autoClose();
        // Ends the snack bar on show, so that it does not reach into the picture of the next
        // language.
        root->snackBars()->expireCurrent();
        ASSERT_TRUE(waitUntil([&] { return reward() == nullptr; }));
        dialog->finish();
        // The next round must start without any overlay, because reward() and the checks on the
        // topmost dialog would otherwise find the old one.
        ASSERT_TRUE(waitUntil([&] { return ModalOverlay::topmost(window.get()) == nullptr; }));
    }
}

// The main buttons and links say what they do on one line, in full, in the
// default and the smallest window and in every language: a long label gets
// less padding and then a smaller size (never below the secondary text's
// less one) instead of a second line. The tier keeps one line too: the
// credits move under it where both do not fit side by side.
TEST_F(AccountDialogTest, MainButtonsAndTheTierKeepOneLineInEveryLanguageAndWindow)
{
    const char *const buttons[] = {AccountDialog::kRechargeButton, AccountDialog::kRedeemToggle,
                                   AccountDialog::kHistoryButton, AccountDialog::kShowSeedButton,
                                   AccountDialog::kCopySeedButton, AccountDialog::kImportToggle};
    for (const QSize size : {Theme::kWindowDefault, Theme::kWindowMinimum}) {
        // The window gets its size before the dialogs open, so each of the eight dialogs, two
        // sizes in four languages, is laid out for the window it is measured in.
        window->resize(size);
        for (const char *lang : {"zh_CN", "zh_TW", "en", "ja"}) {
            SCOPED_TRACE(std::string(lang) + " at " + std::to_string(size.width()));
            locale().setLanguageChoice(QString::fromLatin1(lang));
            open();
            waitUntil([&] { return buttonsHaveTheirRoom(); }); // what is measured below decides
            for (const char *name : buttons) {
                QPushButton *b = find(name);
                ASSERT_TRUE(b) << name;
                ASSERT_TRUE(b->isVisible()) << name;
                EXPECT_FALSE(b->text().contains(QLatin1Char('\n'))) << name << ": " << b->text().toStdString();
                EXPECT_FALSE(b->text().contains(QChar(0x2026))) << name << ": " << b->text().toStdString();
                EXPECT_GE(QFontInfo(b->font()).pixelSize(), Theme::kSecondaryPx - 1) << name;
                // The width is checked together with the font size, since a label could keep to
                // one line simply by being clipped.
                EXPECT_GE(b->width(), b->sizeHint().width() - 1) << name;
                EXPECT_EQ(b->accessibleName().isEmpty(), false) << name;
            }
            auto *tier = find<FitLabel>(AccountDialog::kTierLine);
            ASSERT_TRUE(tier);
            // On failure the lines are printed joined by slashes, which shows where the tier text
            // was broken.
            EXPECT_EQ(tier->visibleLines().size(), 1) << tier->visibleLines().join(QLatin1Char('/')).toStdString();
            dialog->finish();
            ASSERT_TRUE(waitUntil([&] { return ModalOverlay::topmost(window.get()) == nullptr; }));
        }
    }
}

TEST_F(AccountDialogTest, LanguageChangeWhileOpenRelabelsItInPlaceAndTheTitleCarriesTheLogo)
{
    open();
    // An open section and a half-typed code are the state that must survive the language change; a
    // dialog built anew would lose both.
    find(AccountDialog::kRedeemToggle)->click();
    find<QLineEdit>(AccountDialog::kRedeemInput)->setText(QStringLiteral("VT-KEEP"));
    EXPECT_NE(dialog->titleLogo(), nullptr);
    EXPECT_TRUE(dialog->titleLogo()->isVisible());
    EXPECT_TRUE(dialog->titleLabel()->font().bold());

    locale().setLanguageChoice(QStringLiteral("ja"));
    // The title serves as the signal that the relabelling has run. The texts below are compared
    // only after that.
    ASSERT_TRUE(waitUntil([&] { return dialog->titleLabel()->text() == velto::tr("acct_title"); }));
    // The same dialog, its state kept, every text in the new language.
    EXPECT_EQ(AccountDialog::of(dialog), content);
    EXPECT_EQ(dialog->titleLabel()->text(), velto::tr("acct_title"));
    EXPECT_EQ(label(AccountDialog::kTierLine), velto::tr("tier_label", {{QStringLiteral("tier"), velto::tr("tier_free")}}));
    EXPECT_EQ(find(AccountDialog::kRechargeButton)->accessibleName(), velto::tr("recharge_btn"));
    // The close button belongs to the dialog and not to its content, so find() would not reach it.
    EXPECT_EQ(dialog->findChild<QPushButton *>(QString::fromLatin1(AccountDialog::kCloseButton))->text(), velto::tr("close"));
    EXPECT_EQ(find<QLineEdit>(AccountDialog::kRedeemInput)->placeholderText(), velto::tr("redeem_hint"));
    EXPECT_EQ(find<QLineEdit>(AccountDialog::kRedeemInput)->text(), QStringLiteral("VT-KEEP"));
    EXPECT_TRUE(content->session()->redeemOpen());
    // The comparisons above use the current language on both sides and would also hold if it had
    // stayed English. This one proves that it changed.
    EXPECT_NE(velto::tr("close"), QStringLiteral("Close"));
    // Two-line labels get the height they need.
    for (auto *b : content->findChildren<QPushButton *>())
        if (b->isVisible()) {
            EXPECT_GE(b->height(), b->sizeHint().height() - 1) << b->objectName().toStdString();
        }
}

// The account card of the settings page while the identity cannot be loaded
// (a locked keychain): it says so and retries on a tap; once the keychain
// answers, a tap loads the account and opens the dialog.
TEST_F(AccountDialogTest, AFailedIdentityLoadShowsOnTheAccountCardWithARetry)
{
    // Any error set here makes the in-memory credential store fail, and 0 further down lets it
    // answer again. The load has to throw, so that the page starts with an identity whose loading
    // has failed.
    CredentialStore::instance().setMemoryErrorForTesting(7);
    EXPECT_THROW(runTask(unloaded.loadIdentity()), std::exception);

    // The card opens the dialog through the entry the application installs.
    installScreenEntries(root->services().engine(), root->services().subscriptions());
    SettingsPageInputs in;
    // The page works on the identity that failed to load, not on the shared one, which the fixture
    // may have loaded already.
    in.identity = &unloaded;
    in.regionCatalogue = builtinRegionCatalogue();
    in.selectedRegions = {QStringLiteral("HK")};
    in.routingMode = QStringLiteral("smart");
    auto *page = new SettingsPage(in);
    push(page);
    // The card is looked up on each use, so the test holds no pointer to it if the page rebuilds
    // its tiles.
    auto card = [&] { return page->findChild<ActionTile *>(QStringLiteral("accountCard")); };
    ASSERT_TRUE(waitUntil([&] { return card() && card()->isVisible(); }));
    EXPECT_EQ(card()->description(), QStringLiteral("Keychain unavailable · Tap to retry"));

    click(card());
    ASSERT_TRUE(waitForSnack(QStringLiteral("Keychain still unavailable. Unlock it and retry.")));
    // While the store still fails, a tap retries the load and reports the result but must not open
    // a dialog for an account that is not there.
    EXPECT_EQ(ModalOverlay::topmost(window.get()), nullptr);

    CredentialStore::instance().setMemoryErrorForTesting(0);
    // The same tap now does both steps: it loads the identity and then opens the dialog, with no
    // second tap needed.
    click(card());
    ModalDialog *opened = nullptr;
    ASSERT_TRUE(waitUntil([&] {
        opened = qobject_cast<ModalDialog *>(ModalOverlay::topmost(window.get()));
        return opened && AccountDialog::of(opened);
    }, kWait));
    ASSERT_TRUE(waitUntil([&] { return card()->description().startsWith(QStringLiteral("Local Key")); }));
    EXPECT_FALSE(unloaded.loadStatus().failed());
    // The dialog's opening verification runs on this test's identity: it
    // ends before the identity goes.
    ASSERT_TRUE(waitUntil([&] { return !AccountDialog::of(opened)->session()->openingVerification(); }, kWait));
    opened->finish();
    ASSERT_TRUE(waitUntil([&] { return ModalOverlay::topmost(window.get()) == nullptr; }, kWait));
    // Takes back the entry set up by installScreenEntries, so that it does not stay installed
    // after the services it was given are gone.
    AccountEntry::install(nullptr);
}
