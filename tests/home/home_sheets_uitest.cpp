/*
 * Opens the sheets and dialogs of the home screen, works their controls and checks what reaches
 * the preference store, the HomeState and the window. Several of them are coroutines that end only
 * after the overlay has closed and its choice is carried out, so start() runs them detached and
 * hands back a flag to wait for. Stored preferences and fake answers are set before an overlay
 * opens, as it is built from them. From there a test waits for openOverlay(), finds a control by
 * its object name, clicks it and waits for the flag or for noOverlay() before it looks at the
 * results.
 */
#include "home/home_fixture.h"

#include "app/core/text_table.h"
#include "app/home/mode_sheet.h"
#include "app/home/payment_entry.h"
#include "app/home/placeholder_page.h"
#include "app/home/routing_details_sheet.h"
#include "app/home/update_dialog.h"
#include "app/home/vip_depleted_dialog.h"
#include "app/platform/detached.h"
#include "app/platform/preference_store.h"
#include "app/ui/action_tile.h"
#include "app/ui/bottom_sheet.h"
#include "app/ui/chip.h"
#include "app/ui/modal_dialog.h"
#include "app/ui/snack_bar.h"
#include "screens/dialog_checks.h"
#include "support/connection_phase.h"
#include "support/fake_command.h"

#include <QLabel>
#include <QPushButton>
#include <QToolButton>

#include <gtest/gtest.h>

using namespace velto;
using namespace velto::testing;

namespace {

// Both parameters are taken by value, so the coroutine's own frame keeps them alive while it is
// suspended. References would point into start(), which returns long before the task is through.
QCoro::Task<> markDone(QCoro::Task<> task, std::shared_ptr<bool> done)
{
    // The flag is set only after a normal end. A task that throws leaves it false, and the test
    // waiting for it fails.
    co_await std::move(task);
    *done = true;
}

// Starts `task` without waiting; the flag turns true when it has ended.
std::shared_ptr<bool> start(QCoro::Task<> &&task)
{
    // Shared between the test and the coroutine, because either may be the last to need it.
    auto done = std::make_shared<bool>(false);
    runDetached(markDone(std::move(task), done), "TEST");
    return done;
}

PreferenceStore &prefs()
{
    return PreferenceStore::instance();
}

// Empty means that the key was never written, which is not the same as a stored false. The tests
// rely on this to show that an action left the preference alone.
std::optional<bool> storedUseCustom()
{
    return prefs().getBool(QString::fromLatin1(kUseCustomPoolKey));
}

// Hidden labels are included, so a match shows that a text exists below this widget and not that
// it can be seen.
QStringList labelTexts(QWidget *root)
{
    QStringList out;
    for (auto *label : root->findChildren<QLabel *>())
        out << label->text();
    return out;
}

// A header as it reads: the names kept whole by no-break spaces and word
// joiners, read as plain words.
QString plain(QString text)
{
    // The word joiner is dropped and the no-break space becomes a plain one: "Smart", a no-break
    // space and "Split", with joiners between the letters, reads "Smart Split" afterwards.
    return text.remove(QChar(0x2060)).replace(QChar(0x00A0), QLatin1Char(' '));
}

// Locks the residential exit of the home state's identity: a "vip" account
// of the standard tier with no credits.
void lockResidential(AccountIdentity &identity)
{
    identity.applyTrafficReconciliation(0, 0.0, 0.0, QStringLiteral("vip"));
}

class SheetTest : public HomeScreenTest {
protected:
    // Opens the mode sheet the way the chip does and waits until it is in.
    ModalOverlay *openModeSheet()
    {
        // Every opening replaces the flag, so finishModeSheet() waits for the sheet opened last.
        modeSheetDone = start(ModeSheet::showExitModeSheet(*home));
        return openOverlay();
    }
    // Needs an openModeSheet() before it, since the flag does not exist until then. A closed
    // overlay is not enough to wait for: the task may still be storing the choice or waiting for a
    // page.
    void finishModeSheet() { EXPECT_TRUE(waitUntil([&] { return *modeSheetDone; })); }

    QString snack() const { return SnackBarQueue::of(home)->currentText(); }

    std::shared_ptr<bool> modeSheetDone;
};

} // namespace

// ---- the mode sheet --------------------------------------------------------

TEST_F(SheetTest, TheCustomPoolInUseMarksOnlyTheCustomTile)
{
    fakes->customNodes = 3;
    // Set in the store and not in the state: the sheet has to find out for itself which pool is in
    // use.
    prefs().setBool(QString::fromLatin1(kUseCustomPoolKey), true);
    ModalOverlay *sheet = openModeSheet();
    ASSERT_NE(sheet, nullptr);
    EXPECT_TRUE(find<ActionTile>(sheet, ModeSheet::kCustomTile)->isSelected());
    EXPECT_FALSE(find<ActionTile>(sheet, ModeSheet::kFreeTile)->isSelected());
    // The exit mode is still "auto", which would mark the VIP tile and its chip if the custom pool
    // were off. The custom pool takes the mark from all of them.
    EXPECT_FALSE(find<ActionTile>(sheet, ModeSheet::kVipTile)->isSelected());
    EXPECT_FALSE(find<Chip>(sheet, ModeSheet::kAutoChip)->isSelected());
    EXPECT_FALSE(find<Chip>(sheet, ModeSheet::kResidentialChip)->isSelected());
    EXPECT_EQ(find<ActionTile>(sheet, ModeSheet::kCustomTile)->description(),
              "3 enabled local nodes · 100% local, 0 Velto quota used");
    sheet->dismiss();
    finishModeSheet();
    // Dismissed: nothing changed.
    EXPECT_FALSE(prefs().getString(settings_key::kExitMode).has_value());
}

TEST_F(SheetTest, ResidentialModeMarksTheVipTileAndItsChip)
{
    // Set in the state only, while the custom pool is switched on through the store; the sheet
    // draws on both.
    state->exitMode = QStringLiteral("residential_only");
    ModalOverlay *sheet = openModeSheet();
    ASSERT_NE(sheet, nullptr);
    EXPECT_TRUE(find<ActionTile>(sheet, ModeSheet::kVipTile)->isSelected());
    EXPECT_FALSE(find<Chip>(sheet, ModeSheet::kAutoChip)->isSelected());
    EXPECT_TRUE(find<Chip>(sheet, ModeSheet::kResidentialChip)->isSelected());
    EXPECT_TRUE(find<Chip>(sheet, ModeSheet::kAutoChip)->isDimmed());
    EXPECT_EQ(find<Chip>(sheet, ModeSheet::kResidentialChip)->text(), "🏠 Pure Residential");
    sheet->dismiss();
    finishModeSheet();
}

// One row of the action table: where the sheet starts, which control is clicked and what must be
// stored afterwards. An empty optional means that the key must not have been written at all.
struct SheetActionCase {
    const char *name;
    const char *startMode;
    bool startCustom;
    const char *control;
    const char *storedMode;     // nullptr: nothing stored
    std::optional<bool> storedFreeOnly;
    std::optional<bool> storedUseCustom;
};

TEST_F(SheetTest, EachActionStoresWhatItStandsFor)
{
    // With nodes present the custom tile selects the pool. With none it would open the
    // subscriptions page, and its row would never finish.
    fakes->customNodes = 2;
    // The VIP tile depends on the start: from "free_only" it gives "auto", but "residential_only"
    // is a VIP mode already and stays. The free-only flag goes along with the mode, true for
    // "free_only" and false for the other two, while the custom tile touches neither.
    const SheetActionCase cases[] = {
        {"free tile", "auto", true, ModeSheet::kFreeTile, "free_only", true, false},
        {"VIP tile from free selects auto", "free_only", false, ModeSheet::kVipTile, "auto", false, false},
        {"VIP tile keeps residential", "residential_only", false, ModeSheet::kVipTile, "residential_only", false, false},
        {"auto chip", "residential_only", true, ModeSheet::kAutoChip, "auto", false, false},
        {"residential chip, allowed", "auto", false, ModeSheet::kResidentialChip, "residential_only", false, false},
        {"custom tile with nodes keeps the exit mode", "free_only", false, ModeSheet::kCustomTile, nullptr,
         std::nullopt, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A new store for each row, made before anything is written. With the old one the mode
        // stored by an earlier row would make the "nothing stored" check of the last row fail.
        TempPreferences fresh;
        // Written to the state and not to the store, so that any stored exit mode found later can
        // only come from the click.
        state->exitMode = QString::fromUtf8(c.startMode);
        prefs().setBool(QString::fromLatin1(kUseCustomPoolKey), c.startCustom);
        ModalOverlay *sheet = openModeSheet();
        ASSERT_NE(sheet, nullptr);
        // Looked up by the common base class, because the table mixes tiles and chips.
        auto *control = find<QAbstractButton>(sheet, c.control);
        ASSERT_NE(control, nullptr);
        control->click();
        finishModeSheet();
        EXPECT_TRUE(noOverlay());

        const auto mode = prefs().getString(settings_key::kExitMode);
        if (c.storedMode) {
            EXPECT_EQ(mode.value_or(QString()), QString::fromUtf8(c.storedMode));
            EXPECT_EQ(state->exitMode, QString::fromUtf8(c.storedMode));
        } else {
            // No stored mode has to go together with an unchanged state: the custom tile leaves
            // "free_only" in place, to be used again once the custom pool is off.
            EXPECT_FALSE(mode.has_value());
            EXPECT_EQ(state->exitMode, QString::fromUtf8(c.startMode));
        }
        EXPECT_EQ(prefs().getBool(settings_key::kFreePoolOnly), c.storedFreeOnly);
        // The start value was stored before the sheet opened, so in the rows where it differs this
        // shows that the click replaced it.
        EXPECT_EQ(storedUseCustom(), c.storedUseCustom);
        EXPECT_EQ(state->useCustomPool, c.storedUseCustom.value_or(false));
        // Idle: no reconnect hint.
        EXPECT_NE(snack(), velto::tr("home_mode_switched_hint"));
    }
}

TEST_F(SheetTest, AChoiceWhileConnectedShowsTheReconnectHint)
{
    // A connect run still verifies: the mode change starts no reconnect.
    putConnection(*state, ConnectionPhase::Verifying, EngineState::Started);
    ModalOverlay *sheet = openModeSheet();
    ASSERT_NE(sheet, nullptr);
    // The engine is already running with the old mode, so the choice is stored but cannot apply
    // yet. That is what the hint is for; the idle rows of the test above must not show it.
    find<ActionTile>(sheet, ModeSheet::kFreeTile)->click();
    finishModeSheet();
    EXPECT_EQ(state->exitMode, "free_only");
    EXPECT_EQ(snack(), "Mode updated. Reconnect to apply.");
}

TEST_F(SheetTest, ALockedResidentialChipOnlyTellsWhy)
{
    // Locked before the sheet opens, as the sheet asks the identity whether the chip may be used.
    lockResidential(fakes->identity);
    ModalOverlay *sheet = openModeSheet();
    ASSERT_NE(sheet, nullptr);
    // The chip takes the click although it is locked, because the click is what brings up the
    // reason. The sheet closes as it does after a real choice.
    find<Chip>(sheet, ModeSheet::kResidentialChip)->click();
    finishModeSheet();
    EXPECT_TRUE(noOverlay());
    EXPECT_EQ(snack(), "Requires Pure Residential VIP or VT credits balance");
    // Neither key may be written. A stored residential mode would be used at the next start
    // although the account does not allow it.
    EXPECT_FALSE(prefs().getString(settings_key::kExitMode).has_value());
    EXPECT_FALSE(storedUseCustom().has_value());
    EXPECT_EQ(state->exitMode, "auto");
}

TEST_F(SheetTest, TheCustomTileWithoutNodesOpensTheSubscriptionsPage)
{
    fakes->customNodes = 0;
    ModalOverlay *sheet = openModeSheet();
    ASSERT_NE(sheet, nullptr);
    find<ActionTile>(sheet, ModeSheet::kCustomTile)->click();
    ASSERT_TRUE(waitUntil([&] { return navigator->depth() == 2; }));
    // The sheet's task is still waiting for the page. It goes on only after the page has closed,
    // and then reads the node count again.
    EXPECT_FALSE(*modeSheetDone);
    EXPECT_FALSE(storedUseCustom().has_value());
    // Nodes imported on the page show once it closes.
    fakes->customNodes = 4;
    navigator->back();
    finishModeSheet();
    EXPECT_EQ(state->customNodeCount, 4);
    // Imported nodes alone do not switch the custom pool on; the user still has to choose it.
    EXPECT_FALSE(state->useCustomPool);
}

TEST_F(SheetTest, ManageOpensTheSubscriptionsPage)
{
    // One node is there, so a click on the tile itself would select the pool. The button has to
    // open the page regardless and store nothing.
    fakes->customNodes = 1;
    ModalOverlay *sheet = openModeSheet();
    ASSERT_NE(sheet, nullptr);
    auto *manage = find<QPushButton>(sheet, ModeSheet::kManageButton);
    ASSERT_NE(manage, nullptr);
    EXPECT_EQ(manage->accessibleName(), "Manage");
    manage->click();
    ASSERT_TRUE(waitUntil([&] { return navigator->depth() == 2; }));
    navigator->back();
    finishModeSheet();
    EXPECT_FALSE(storedUseCustom().has_value());
}

TEST_F(SheetTest, TheChipOpensTheModeSheet)
{
    // Goes through the real click, whereas openModeSheet() starts the task directly and would not
    // notice a chip that is no longer connected.
    home->modeChip()->click();
    ModalOverlay *sheet = openOverlay();
    ASSERT_NE(sheet, nullptr);
    EXPECT_NE(find<QLabel>(sheet, ModeSheet::kTitle), nullptr);
    sheet->dismiss();
    EXPECT_TRUE(noOverlay());
}

// ---- the routing details sheet ---------------------------------------------

class RoutingSheetTest : public SheetTest {
protected:
    ModalOverlay *openRouting()
    {
        // Opened by a click, so there is no flag to wait for; these tests use noOverlay() to see
        // that the sheet has gone.
        home->routingSummary()->click();
        return openOverlay();
    }
};

TEST_F(RoutingSheetTest, IdleWithRegionsShowsTheNoNodesLine)
{
    state->selectedRegions = {QStringLiteral("JP"), QStringLiteral("US")};
    RoutingRule disabled;
    disabled.id = QStringLiteral("r2");
    // The header must still say "2 app rules": the count covers disabled rules as well.
    disabled.enabled = false;
    state->appRules = {RoutingRule{}, disabled};
    ModalOverlay *sheet = openRouting();
    ASSERT_NE(sheet, nullptr);
    EXPECT_EQ(plain(find<QLabel>(sheet, RoutingDetailsSheet::kHeader)->text()), "Active Routing · Smart Split");
    EXPECT_EQ(find<QLabel>(sheet, RoutingDetailsSheet::kRuleCount)->text(), "2 app rules");
    EXPECT_NE(find<QLabel>(sheet, RoutingDetailsSheet::kNoNodes), nullptr);
    // Two regions are selected, but without a node online neither gets a row; the no-nodes line
    // stands in their place.
    EXPECT_TRUE(sheet->findChildren<QWidget *>(QString::fromLatin1(RoutingDetailsSheet::kCountryRow)).isEmpty());
    sheet->dismiss();
    EXPECT_TRUE(noOverlay());
}

TEST_F(RoutingSheetTest, ConnectedListsOnlyCountriesWithWorkingNodes)
{
    putConnection(*state, ConnectionPhase::Connected, EngineState::Started);
    state->selectedRegions = {QStringLiteral("JP"), QStringLiteral("US"), QStringLiteral("QQ")};
    // Three selected regions with 3, 0 and 1 nodes give two rows: US drops out at 0, JP and QQ
    // remain.
    state->aliveNodes = {{QStringLiteral("JP"), 3}, {QStringLiteral("US"), 0}, {QStringLiteral("QQ"), 1}};
    ModalOverlay *sheet = openRouting();
    ASSERT_NE(sheet, nullptr);
    const auto rows = sheet->findChildren<QWidget *>(QString::fromLatin1(RoutingDetailsSheet::kCountryRow));
    // Has to stop the test on a wrong count, since the rows are read by index right after.
    ASSERT_EQ(rows.size(), 2);
    const QStringList first = labelTexts(rows[0]);
    EXPECT_TRUE(first.contains(countryDisplayName(QStringLiteral("JP"), QStringLiteral("JP"))));
    EXPECT_TRUE(first.contains("3 nodes"));
    // A code the catalogue lacks: the globe and the code itself.
    const QStringList second = labelTexts(rows[1]);
    EXPECT_TRUE(second.contains(QStringLiteral("🌐")));
    EXPECT_TRUE(second.contains(QStringLiteral("QQ")));
    EXPECT_EQ(find<QLabel>(sheet, RoutingDetailsSheet::kNoNodes), nullptr);
    sheet->dismiss();
    EXPECT_TRUE(noOverlay());
}

TEST_F(RoutingSheetTest, TheCustomCardWinsOverTheFreeCard)
{
    state->exitMode = QStringLiteral("free_only");
    // Both cards would apply now: the exit mode asks for the free pool and the custom pool is on
    // with nodes. Only the custom one may be shown.
    state->useCustomPool = true;
    state->customNodeCount = 5;
    ModalOverlay *sheet = openRouting();
    ASSERT_NE(sheet, nullptr);
    EXPECT_NE(find<QWidget>(sheet, RoutingDetailsSheet::kCustomCard), nullptr);
    EXPECT_EQ(find<QWidget>(sheet, RoutingDetailsSheet::kFreeCard), nullptr);
    EXPECT_TRUE(labelTexts(sheet).contains("Custom Subscription Pool (5 local nodes)"));

    // "&" is a character of the label, not a shortcut mark.
    auto *manageButton = find<QPushButton>(sheet, RoutingDetailsSheet::kManageButton);
    EXPECT_EQ(manageButton->accessibleName(), "Manage Subscriptions & Nodes");
    // Qt takes a single ampersand in a button's text as the mark of a shortcut and hides it, so it
    // is doubled there. The accessible name is read out as it stands and keeps one.
    EXPECT_TRUE(manageButton->text().contains(QStringLiteral("&&"))) << manageButton->text().toStdString();

    // Manage: the sheet closes and the subscriptions page opens.
    find<QPushButton>(sheet, RoutingDetailsSheet::kManageButton)->click();
    EXPECT_TRUE(noOverlay());
    ASSERT_TRUE(waitUntil([&] { return navigator->depth() == 2; }));
    // Changed while the page is open, as an import would do. The 5 in the state must become 6
    // after the return.
    fakes->customNodes = 6;
    prefs().setBool(QString::fromLatin1(kUseCustomPoolKey), true);
    navigator->back();
    EXPECT_TRUE(waitUntil([&] { return state->customNodeCount == 6; }));
}

TEST_F(RoutingSheetTest, TheFreePoolShowsItsCard)
{
    // The custom pool is left off here, otherwise its card would take the place of this one.
    state->exitMode = QStringLiteral("free_only");
    ModalOverlay *sheet = openRouting();
    ASSERT_NE(sheet, nullptr);
    EXPECT_NE(find<QWidget>(sheet, RoutingDetailsSheet::kFreeCard), nullptr);
    EXPECT_TRUE(labelTexts(sheet).contains("Global Smart Auto (Free)"));
    sheet->dismiss();
    EXPECT_TRUE(noOverlay());
}

// ---- the VIP-depleted dialog -----------------------------------------------

namespace {

// Stands in for the payment dialog: it notes the region, keeps the callback and ends at once. The
// test can then report a change later, at a moment of its own choosing.
struct FakePayments : PaymentEntry {
    QStringList regions;
    std::function<void()> onChanged;
    QCoro::Task<> openPaymentDialog(QWidget *, velto::AccountIdentity &, velto::ControlPlaneApi, QString region,
                                    std::function<void()> changed) override
    {
        regions << region;
        // Kept beyond the call, since a payment is reported only after the dialog has been opened.
        onChanged = std::move(changed);
        co_return;
    }
};

} // namespace

using VipDialogTest = SheetTest;

TEST_F(VipDialogTest, ResidentialOffersTheFreePoolAndConnects)
{
    auto done = start(home->showVipDepletedDialog(true));
    ModalOverlay *overlay = openOverlay();
    auto *dialog = qobject_cast<ModalDialog *>(overlay);
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->titleLabel()->text(), "Residential Quota Depleted");
    // Checked before the buttons are read by index; the order of the two is part of what is
    // tested.
    ASSERT_EQ(dialog->actions().size(), 2);
    EXPECT_EQ(dialog->actions()[0]->text(), "Connect with Free Pool");
    EXPECT_EQ(dialog->actions()[1]->text(), "Recharge / Redeem");

    // Drops the calls made so far, so that the reads counted below can only follow from the click.
    fakes->calls.clear();
    find<QPushButton>(dialog, VipDepletedDialog::kUseFreeButton)->click();
    EXPECT_TRUE(waitUntil([&] { return *done; }));
    EXPECT_EQ(prefs().getString(settings_key::kExitMode), "free_only");
    EXPECT_EQ(prefs().getBool(settings_key::kFreePoolOnly), true);
    // Then a connect starts (it first reads the custom pool).
    EXPECT_TRUE(waitUntil([&] { return fakes->calls.count(QStringLiteral("loadUseCustomPool")) >= 2; }));
    // Lets the connect attempt come to its end before the fixture goes. How it ends is not checked
    // here.
    waitUntil([&] { return !state->isConnecting() && !state->isBusy(); });
    settle();
}

TEST_F(VipDialogTest, AutoOnlyContinues)
{
    auto done = start(home->showVipDepletedDialog(false));
    auto *dialog = qobject_cast<ModalDialog *>(openOverlay());
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->titleLabel()->text(), "VIP Quota Depleted — Switched to Free Pool");
    EXPECT_EQ(dialog->actions()[0]->text(), "Continue on Free Pool");
    // Open through a language change: every text follows.
    locale().setLanguageChoice(QStringLiteral("zh_TW"));
    // Nobody calls notifyChanged() here: the open dialog has to hear of the new language by
    // itself, and this gives it the time to do so.
    spinEventLoop(std::chrono::milliseconds(30));
    const QString tw = QStringLiteral("zh_TW");
    EXPECT_EQ(dialog->titleLabel()->text(), velto::trIn(tw, "vip_depleted_auto_title"));
    EXPECT_EQ(dialog->actions()[0]->text(), velto::trIn(tw, "vip_depleted_btn_ok"));
    EXPECT_EQ(dialog->actions()[1]->text(), velto::trIn(tw, "vip_depleted_btn_recharge"));
    // Only the start is compared, because the address follows the translated words in the same
    // name.
    EXPECT_TRUE(find<QPushButton>(dialog, VipDepletedDialog::kLink)
                    ->accessibleName()
                    .startsWith(velto::trIn(tw, "vip_depleted_btn_web")));
    // Back to English, which the literal texts in the other tests expect.
    locale().setLanguageChoiceSilently(QStringLiteral("en"));
    find<QPushButton>(dialog, VipDepletedDialog::kContinueButton)->click();
    EXPECT_TRUE(waitUntil([&] { return *done; }));
    // The switch to the free pool is only announced here, so going on stores no exit mode, unlike
    // the button in the residential dialog.
    EXPECT_FALSE(prefs().getString(settings_key::kExitMode).has_value());
}

TEST_F(VipDialogTest, RechargeOpensThePaymentDialogForTheFirstRegion)
{
    FakePayments payments;
    // The entry keeps a pointer to this local object, so it has to be taken out again before the
    // test returns.
    PaymentEntry::install(&payments);
    state->selectedRegions = {QStringLiteral("JP"), QStringLiteral("US")};
    // A value that the identity does not have, so that its replacement below can be seen.
    state->uidHash = QStringLiteral("old");
    auto done = start(home->showVipDepletedDialog(false));
    auto *dialog = qobject_cast<ModalDialog *>(openOverlay());
    ASSERT_NE(dialog, nullptr);
    find<QPushButton>(dialog, VipDepletedDialog::kRechargeButton)->click();
    EXPECT_TRUE(waitUntil([&] { return *done; }));
    PaymentEntry::install(nullptr);
    // Two regions are selected and exactly one call with the first of them is expected.
    ASSERT_EQ(payments.regions, QStringList{"JP"});
    // Calling an empty std::function would throw, so the test stops here if no callback was handed
    // over.
    ASSERT_TRUE(payments.onChanged);
    // Plays the part of a finished payment. The hash changes from "old" to that of the identity,
    // which shows that the callback brings the account data in the state up to date.
    payments.onChanged();
    EXPECT_EQ(state->uidHash, "uid-test");
}

TEST_F(VipDialogTest, TheLinkOpensTheSiteAndLeavesTheDialogOpen)
{
    FakeCommand commands;
    // Catches the system's open command, so no browser starts and the arguments can be read.
    commands.install(QStringLiteral("open"));
    auto done = start(home->showVipDepletedDialog(true));
    auto *dialog = qobject_cast<ModalDialog *>(openOverlay());
    ASSERT_NE(dialog, nullptr);
    auto *link = find<QPushButton>(dialog, VipDepletedDialog::kLink);
    ASSERT_NE(link, nullptr);
    EXPECT_EQ(link->accessibleName(), "Official Top-Up URL: " + VipDepletedDialog::topUpUrl());
    link->click();
    ASSERT_TRUE(waitUntil([&] { return !commands.calls(QStringLiteral("open")).isEmpty(); }));
    EXPECT_EQ(commands.calls(QStringLiteral("open")).first().arguments, QStringList{VipDepletedDialog::topUpUrl()});
    // The link is not a choice: the dialog stays on top and its task goes on waiting until it is
    // dismissed below.
    EXPECT_EQ(ModalOverlay::topmost(home), dialog);
    EXPECT_FALSE(*done);
    dialog->dismiss();
    EXPECT_TRUE(waitUntil([&] { return *done; }));
}

// An open sheet follows a language change: the routing sheet's header keeps
// the mode's name whole, and the mode sheet's texts change with the language
// while its marks stay.
TEST_F(RoutingSheetTest, OpenSheetsFollowALanguageChange)
{
    state->selectedRegions = {QStringLiteral("JP")};
    ModalOverlay *sheet = openRouting();
    ASSERT_NE(sheet, nullptr);
    locale().setLanguageChoice(QStringLiteral("ja"));
    spinEventLoop(std::chrono::milliseconds(30));
    const QString ja = QStringLiteral("ja");
    auto *header = find<QLabel>(sheet, RoutingDetailsSheet::kHeader);
    ASSERT_NE(header, nullptr);
    const QString mode = velto::trIn(ja, "mode_smart");
    EXPECT_EQ(plain(header->text()), velto::trIn(ja, "routing_details", {{"mode", mode}}));
    // No break inside the mode's name: every character of it is joined.
    QString joined;
    // Builds the name as the header must hold it, with a joiner between neighbours and none at the
    // ends: a name of four characters gets three.
    for (const QChar c : mode) {
        if (!joined.isEmpty())
            joined += QChar(0x2060);
        joined += c;
    }
    // Looks for the joined form in the raw text. plain() above removes the joiners, so that
    // comparison would pass even if the name could break.
    EXPECT_TRUE(header->text().contains(joined)) << header->text().toStdString();
    EXPECT_EQ(find<QLabel>(sheet, RoutingDetailsSheet::kNoNodes)->text(), velto::trIn(ja, "status_no_nodes"));
    sheet->dismiss();
    ASSERT_TRUE(noOverlay());

    home->modeChip()->click();
    sheet = openOverlay();
    ASSERT_NE(sheet, nullptr);
    locale().setLanguageChoice(QStringLiteral("zh_CN"));
    spinEventLoop(std::chrono::milliseconds(30));
    const QString cn = QStringLiteral("zh_CN");
    EXPECT_EQ(find<QLabel>(sheet, ModeSheet::kTitle)->text(), velto::trIn(cn, "home_mode_sheet_title"));
    EXPECT_EQ(find<ActionTile>(sheet, ModeSheet::kFreeTile)->title(), velto::trIn(cn, "home_mode_free_title"));
    // The mode is still "auto", so the VIP tile was marked when the sheet opened, and changing the
    // texts must not lose the mark.
    EXPECT_TRUE(find<ActionTile>(sheet, ModeSheet::kVipTile)->isSelected());
    sheet->dismiss();
    ASSERT_TRUE(noOverlay());
    locale().setLanguageChoiceSilently(QStringLiteral("en"));
}

// The update dialog follows a language change while it is open; the
// version numbers stay in its line.
TEST_F(VipDialogTest, UpdateDialogFollowsALanguageChange)
{
    UpdateOffer offer;
    offer.latestVersion = QStringLiteral("1.2.0");
    offer.downloadUrl = QStringLiteral("https://127.0.0.1/velto.dmg");
    ModalDialog *dialog = UpdateDialog::show(offer, home);
    // show() returns the dialog at once and has no task to wait for; this makes sure that it is
    // the overlay now on top.
    ASSERT_EQ(openOverlay(), dialog);
    locale().setLanguageChoice(QStringLiteral("ja"));
    spinEventLoop(std::chrono::milliseconds(30));
    const QString ja = QStringLiteral("ja");
    EXPECT_EQ(dialog->titleLabel()->text(), velto::trIn(ja, "upd_title"));
    // Both numbers are filled in anew with the translated line. Changing the wording alone would
    // leave the placeholders empty.
    EXPECT_EQ(find<QLabel>(dialog, "updVersionLine")->text(),
              velto::trIn(ja, "upd_ver_line", {{QStringLiteral("latest"), QStringLiteral("1.2.0")},
                                                {QStringLiteral("cur"), AccountIdentity::kAppVersion}}));
    EXPECT_EQ(find<QPushButton>(dialog, UpdateDialog::kLaterButton)->text(), velto::trIn(ja, "upd_later_btn"));
    EXPECT_EQ(find<QPushButton>(dialog, UpdateDialog::kOpenButton)->text(), velto::trIn(ja, "upd_open_btn"));
    // Text of another length can push a widget out of the visible part of the dialog, so this is
    // checked after the change of language and not before.
    EXPECT_EQ(outsideDialogViewport(dialog), QStringList{});
    locale().setLanguageChoiceSilently(QStringLiteral("en"));
    dialog->finish();
    EXPECT_TRUE(noOverlay());
}
