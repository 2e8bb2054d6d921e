/*
 * Drives the settings page in a shown window and checks what it displays and what it hands to its
 * caller. A test calls open() with chosen regions, mode and rules, clicks tiles found by object
 * name, and waits for the resulting sheet, dialog or pushed page. The page's change callbacks
 * append to a shared record, which the tests compare with the page's working copies and the tile
 * texts. Opening does not pop an earlier page, so tests that need several pages pop one before
 * opening the next.
 */
#include "app/control_plane/diagnostics_line.h"
#include "app/control_plane/error_report_state.h"
#include "app/core/routing_rule.h"
#include "app/core/text_table.h"
#include "app/platform/clock.h"
#include "app/screens/account_entry.h"
#include "app/screens/region_picker_page.h"
#include "app/screens/routing_rules_page.h"
#include "app/screens/settings_page.h"
#include "app/ui/action_tile.h"
#include "app/ui/bottom_sheet.h"
#include "app/ui/modal_dialog.h"
#include "app/ui/mono_text_box.h"
#include "screens/screen_test_fixture.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QLabel>
#include <QPushButton>

#include <list>

using namespace velto;
using namespace velto::testing;

namespace {

// Each callback appends one element, so a list's size is the number of calls and its elements are
// the values in call order. An inner list is the whole list from one call, not a difference.
struct Calls {
    QStringList modes;
    std::vector<RoutingRuleList> rules;
    std::vector<QStringList> regions;
};

// Takes the place of the account dialog once given to AccountEntry::install(). It shows nothing,
// so the tests see only the arguments the page passes. The page reaches it by pointer, so it must
// live as long as it is installed.
class RecordingAccountEntry : public AccountEntry {
public:
    // Records the call and completes without waiting for anything; the co_return is what makes
    // this a coroutine returning a finished task. The change callback is kept rather than run, so
    // the test decides when the account changes.
    QCoro::Task<> openAccountDialog(QWidget *, velto::AccountIdentity &, velto::ControlPlaneApi, QString regionCode,
                                    std::function<void()> onChanged) override
    {
        regions << regionCode;
        changed = std::move(onChanged);
        co_return;
    }
    // One region code per opening, unlike the lists in Calls, which hold a full selection per
    // call.
    QStringList regions;
    // Empty until the page has asked for a dialog; each later request replaces it.
    std::function<void()> changed;
};

// Uses the base class's default, Loaded, so the account card has a loaded identity to show.
class SettingsPageTest : public ScreenTest {
protected:
    void TearDown() override
    {
        // An installed recorder is a local of the test body and already destroyed here. The
        // pointer is cleared before the base class runs the event loop, where the page or its
        // remaining work could still reach it.
        AccountEntry::install(nullptr);
        // The base class also resets the clock, but only after waiting for background work.
        // Resetting it here lets that work run on real time instead of a moment fixed by the tap
        // test.
        Clock::resetForTesting();
        ScreenTest::TearDown();
    }

    // Builds the inputs, pushes a new page and returns once it is on top and visible. The page and
    // outcome members are overwritten, so entry() and subtitle() then look at the newest page
    // only.
    SettingsPage *open(QStringList regions = {QStringLiteral("HK"), QStringLiteral("JP")},
                       QString mode = QStringLiteral("smart"), RoutingRuleList rules = {})
    {
        SettingsPageInputs in;
        in.errorReport = ownErrors.empty() ? &services->errorReport() : &ownErrors.back();
        in.identity = &identity();
        in.regionCatalogue = builtinRegionCatalogue();
        in.selectedRegions = regions;
        in.routingMode = mode;
        in.appRules = rules;
        // The callbacks write into the fixture, which outlives the page: TearDown destroys the
        // window while these members still exist.
        in.onRoutingModeChanged = [this](QString m) { calls.modes << m; };
        in.onAppRulesChanged = [this](RoutingRuleList r) { calls.rules.push_back(r); };
        in.onRegionsChanged = [this](QStringList r) { calls.regions.push_back(r); };
        page = new SettingsPage(in);
        outcome = push(page);
        return page;
    }
    // Searches the current page anew on every call, because the page may rebuild its tiles and a
    // kept pointer could go stale. Gives null when no page is set or no tile has the name.
    ActionTile *entry(const char *name) { return find<ActionTile>(page, QString::fromLatin1(name)); }
    // A missing tile gives an empty string, so a comparison with the expected text fails instead
    // of crashing.
    QString subtitle(const char *name)
    {
        ActionTile *tile = entry(name);
        return tile ? tile->description() : QString();
    }
    // Waits for the open sheet before searching it, so it can be called right after the click that
    // opens one. The value \"direct\", for example, finds the tile named choice_direct.
    ActionTile *sheetChoice(const QString &value)
    {
        return find<ActionTile>(openOverlay(), QStringLiteral("choice_") + value);
    }

    // Not cleared by open(), so the counts run on over all pages a test opens.
    Calls calls;
    // The failure records the pages opened next read: the services' own
    // unless the test made its own (the last made; all kept until the
    // window has gone).
    std::list<ErrorReportState> ownErrors;
    // A pop does not clear this. After one, it must not be used until open() has set it again.
    SettingsPage *page = nullptr;
    std::shared_ptr<PageOutcome> outcome;
};

// The id doubles as the app name and the domain is the same for each rule, so rules made here
// differ only by id. Calling it twice with one id gives equal contents, which lets a test name a
// rule to delete without keeping it.
RoutingRule rule(const char *id)
{
    RoutingRule r;
    r.id = QString::fromUtf8(id);
    r.ruleType = QStringLiteral("domain");
    r.appName = r.id;
    r.domains = QStringList{QStringLiteral("a.com")};
    return r;
}

} // namespace

TEST_F(SettingsPageTest, EntriesShowTheWorkingCopies)
{
    open({}, QStringLiteral("global"), {rule("a"), rule("b")});
    // With no region selected the count is 0 and the joined list between the parentheses is empty;
    // compare \"2/12 regions (HK · US)\" for two.
    EXPECT_EQ(subtitle("regionsEntry"), QStringLiteral("0/12 regions ()"));
    EXPECT_EQ(subtitle("routingModeEntry"), QStringLiteral("Active: Global Proxy"));
    EXPECT_EQ(subtitle("appRoutingEntry"), QStringLiteral("2 app routing rules configured"));
    EXPECT_EQ(subtitle("languageEntry"), QStringLiteral("English"));
    EXPECT_EQ(entry("accountCard")->description(), QStringLiteral("Local Key · Balance: 0.00 VT · Backup/Restore"));
    EXPECT_EQ(unnamedControls(), QStringList{});
}

TEST_F(SettingsPageTest, AccountCardOpensTheDialogWithTheFirstRegionOrHK)
{
    RecordingAccountEntry accounts;
    AccountEntry::install(&accounts);
    // An empty selection has no first region, so the fallback HK is expected below.
    open({});
    click(entry("accountCard"));
    ASSERT_TRUE(waitUntil([&] { return accounts.regions.size() == 1; }));
    EXPECT_EQ(accounts.regions.first(), QStringLiteral("HK"));
    // The dialog's change rebuilds the card.
    ASSERT_TRUE(accounts.changed);
    // Plays the part of a finished account change. The card is then looked up again rather than
    // reused.
    accounts.changed();
    ASSERT_TRUE(waitUntil([&] { return entry("accountCard") != nullptr; }));

    // Cleared before the pop, so that entry() gives null instead of searching a page that is going
    // away.
    page = nullptr;
    nav()->pop();
    // SG is first in the list but after JP in the alphabet, so the check also shows that the given
    // order counts.
    open({QStringLiteral("SG"), QStringLiteral("JP")});
    click(entry("accountCard"));
    ASSERT_TRUE(waitUntil([&] { return accounts.regions.size() == 2; }));
    EXPECT_EQ(accounts.regions.last(), QStringLiteral("SG"));
}

// One card groups the five general settings, in their order, under the
// account card (with the logo); the report and about entries are cards of
// their own.
TEST_F(SettingsPageTest, GeneralSettingsShareOneCard)
{
    open();
    QWidget *group = find<QWidget>(page, QStringLiteral("settingsCard"));
    ASSERT_NE(group, nullptr);
    const char *inGroup[] = {"languageEntry", "routingModeEntry", "appRoutingEntry", "subscriptionsEntry",
                             "regionsEntry"};
    // Starts below zero so that a first tile at y = 0 still passes the strict comparison.
    int lastY = -1;
    for (const char *name : inGroup) {
        SCOPED_TRACE(name);
        ActionTile *tile = entry(name);
        ASSERT_NE(tile, nullptr);
        EXPECT_EQ(tile->parentWidget(), group);
        // Positions are relative to the parent, so they can be compared because the tiles share
        // the group as parent.
        EXPECT_GT(tile->y(), lastY);
        lastY = tile->y();
    }
    // Five tiles have four gaps between them, with no divider before the first or after the last.
    EXPECT_EQ(group->findChildren<QFrame *>(QStringLiteral("groupDivider")).size(), 4);
    for (const char *own : {"accountCard", "feedbackEntry", "aboutEntry"})
        EXPECT_NE(entry(own)->parentWidget(), group) << own;
    QWidget *logo = find<QWidget>(entry("accountCard"), QStringLiteral("appLogo"));
    ASSERT_NE(logo, nullptr);
    EXPECT_EQ(logo->size(), QSize(34, 34));
    EXPECT_TRUE(logo->isVisible());
    EXPECT_LT(entry("accountCard")->y(), group->y());
    EXPECT_LT(group->y(), entry("feedbackEntry")->y());
    EXPECT_LT(entry("feedbackEntry")->y(), entry("aboutEntry")->y());
}

// A language change while a sheet or dialog of the page is open: its texts
// follow at once.
TEST_F(SettingsPageTest, LanguageChangeRerendersOpenSheetsAndDialogs)
{
    open();
    click(entry("routingModeEntry"));
    ModalOverlay *sheet = openOverlay();
    ASSERT_NE(sheet, nullptr);
    // SetUp chose English silently before the root existed; this change comes while the sheet is
    // open. The sheet pointer taken before it is used afterwards, so the sheet must be relabelled
    // in place, not replaced.
    locale().setLanguageChoice(QStringLiteral("zh_TW"));
    const QString tw = QStringLiteral("zh_TW");
    ASSERT_TRUE(waitUntil([&] {
        return find<QLabel>(sheet, QStringLiteral("sheetHeading"))->text() == velto::trIn(tw, "routing_mode_title");
    }));
    EXPECT_EQ(find<QLabel>(sheet, QStringLiteral("sheetHeading"))->text(), velto::trIn(tw, "routing_mode_title"));
    // trIn() takes the language as an argument, so the expected text does not depend on the locale
    // controller under test.
    EXPECT_EQ(sheetChoice(QStringLiteral("global"))->title(), velto::trIn(tw, "mode_global"));
    EXPECT_EQ(sheetChoice(QStringLiteral("global"))->description(), velto::trIn(tw, "mode_global_sub"));
    // The new texts must not lose the mark on the current mode.
    EXPECT_TRUE(sheetChoice(QStringLiteral("smart"))->isSelected());
    // The page beneath the sheet has to follow the change as well.
    EXPECT_EQ(entry("routingModeEntry")->title(), velto::trIn(tw, "routing_mode"));
    sheet->dismiss();
    ASSERT_TRUE(noOverlay());

    click(entry("aboutEntry"));
    ModalOverlay *about = openOverlay();
    ASSERT_NE(about, nullptr);
    EXPECT_NE(find<QWidget>(about, QStringLiteral("appLogo")), nullptr);
    locale().setLanguageChoice(QStringLiteral("ja"));
    ASSERT_TRUE(waitUntil([&] {
        return find<QLabel>(about, QStringLiteral("aboutDesc"))->text() == velto::trIn(QStringLiteral("ja"), "about_desc");
    }));
    EXPECT_EQ(find<QLabel>(about, QStringLiteral("aboutDesc"))->text(), velto::trIn(QStringLiteral("ja"), "about_desc"));
    EXPECT_EQ(find<QPushButton>(about, QStringLiteral("aboutOk"))->text(), velto::trIn(QStringLiteral("ja"), "confirm"));
    about->finish();
    ASSERT_TRUE(noOverlay());

    // Calls the tap handler directly on the running clock. The seven calls come far less than five
    // seconds apart, so they form one run and open the diagnostics.
    for (int i = 0; i < 7; ++i)
        page->onVersionBadgeTap();
    ModalOverlay *diag = openOverlay();
    ASSERT_NE(diag, nullptr);
    locale().setLanguageChoice(QStringLiteral("zh_CN"));
    ASSERT_TRUE(waitUntil([&] {
        return qobject_cast<ModalDialog *>(diag)->titleLabel()->text() == velto::trIn(QStringLiteral("zh_CN"), "diag_title");
    }));
    EXPECT_EQ(qobject_cast<ModalDialog *>(diag)->titleLabel()->text(), velto::trIn(QStringLiteral("zh_CN"), "diag_title"));
    EXPECT_EQ(find<QPushButton>(diag, QStringLiteral("diagCopy"))->text(), velto::trIn(QStringLiteral("zh_CN"), "diag_copy"));
    diag->finish();
    ASSERT_TRUE(noOverlay());
}

// Taps on the version badge at these seconds; the dialog opens at the
// seventh tap of a run whose gaps stay under five seconds.
TEST_F(SettingsPageTest, VersionBadgeTapTiming)
{
    struct Case {
        const char *what;
        std::vector<qint64> tapsMs;
        int opensAtTap; // 1-based, 0 = never
    };
    // The second case lasts 29.994 s in all, so the limit applies to each gap and not to the run.
    // In the third, the gap from 2000 to 7000 is exactly 5000 ms: the tap at 7000 becomes the
    // first of a new run, and its seventh, at 13000, is the tenth tap overall.
    const Case cases[] = {
        {"one a second", {0, 1000, 2000, 3000, 4000, 5000, 6000}, 7},
        {"gaps of 4.999 s", {0, 4999, 9998, 14997, 19996, 24995, 29994}, 7},
        {"one gap of exactly 5 s restarts the run", {0, 1000, 2000, 7000, 8000, 9000, 10000, 11000, 12000, 13000}, 10},
        {"six only", {0, 1000, 2000, 3000, 4000, 5000}, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        open();
        QAbstractButton *badge = find<QPushButton>(page, QStringLiteral("versionBadge"));
        ASSERT_NE(badge, nullptr);
        EXPECT_EQ(badge->text(), QStringLiteral("v1.1.142 (+149)"));
        int openedAt = 0;
        for (size_t i = 0; i < c.tapsMs.size(); ++i) {
            // The gaps come from the table, not from how long the clicks take. Each case goes back
            // to the same base time, which works because each opens a new page with its own tap
            // counter.
            Clock::setForTesting(1'700'000'000'000 + c.tapsMs[i]);
            click(find<QPushButton>(page, QStringLiteral("versionBadge")));
            // A tap opens the diagnostics at once; the turn let go here is for
            // the about dialog, which a tap on the badge must never open.
            spinEventLoop(std::chrono::milliseconds(5));
            ModalOverlay *top = ModalOverlay::topmost(host());
            ASSERT_TRUE(!top || top->objectName() == QLatin1String("diagnosticsDialog"))
                << "the badge never opens the about dialog";
            // Keeps the first opening only, since the dialog may still be up at later taps. The
            // index is zero-based, hence the added one.
            if (top && !openedAt)
                openedAt = int(i) + 1;
        }
        EXPECT_EQ(openedAt, c.opensAtTap);
        if (openedAt) {
            // The count starts again at zero when the dialog opens, so what remains is the number
            // of taps after it. In the three cases that open it, this happens at the last tap: 7 -
            // 7, 7 - 7 and 10 - 10 all give 0.
            EXPECT_EQ(page->tapCounter().badgeTapCount(), int(c.tapsMs.size()) - openedAt);
        }
        if (ModalOverlay *top = ModalOverlay::topmost(host()))
            top->finish();
        ASSERT_TRUE(noOverlay());
        nav()->pop();
        // Depth 1 means that only the root's own page is left, so the next case starts from the
        // same stack.
        ASSERT_TRUE(waitUntil([&] { return nav()->depth() == 1; }));
    }
}

TEST_F(SettingsPageTest, DiagnosticsLineAndCopy)
{
    // The ending holds R with the number of selected regions, then the last failure as code@time,
    // or NONE when the case records no failure.
    struct Case {
        QStringList regions;
        const char *errorTime;
        const char *ending;
    };
    const Case cases[] = {
        {{"HK", "JP"}, "", "|TK_LOCAL|R2|NONE"},
        {{}, "", "|TK_LOCAL|R0|NONE"},
        {{"US"}, "2026-01-02 03:04:05", "|TK_LOCAL|R1|CONNECT_FAIL@2026-01-02 03:04:05"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.ending);
        // Each case its own records.
        ErrorReportState &errors = ownErrors.emplace_back();
        if (*c.errorTime) {
            errors.lastErrorCode = QStringLiteral("CONNECT_FAIL");
            errors.lastErrorTime = QString::fromUtf8(c.errorTime);
        }
        open(c.regions);
        for (int i = 0; i < 7; ++i)
            page->onVersionBadgeTap();
        ModalOverlay *dialog = openOverlay();
        ASSERT_NE(dialog, nullptr);
        auto *line = find<MonoTextBox>(dialog, QStringLiteral("diagLine"));
        ASSERT_NE(line, nullptr);
        EXPECT_TRUE(line->text().startsWith(QStringLiteral("VT-DIAG|1.1.142+149|macos|REL|"))) << line->text().toStdString();
        EXPECT_TRUE(line->text().endsWith(QString::fromUtf8(c.ending))) << line->text().toStdString();
        // The fixed start and ending above do not cover the middle of the line. This compares the
        // whole with what the builder gives for the same identity, records and regions.
        EXPECT_EQ(line->text().toStdString(), DiagnosticsLine::buildDiagnosticsLine(identity(), errors, c.regions).toStdString());
        click(find<QPushButton>(dialog, QStringLiteral("diagCopy")));
        // The text box belongs to the dialog that is now closing, so it is read before noOverlay()
        // waits for that dialog to be gone.
        EXPECT_EQ(QGuiApplication::clipboard()->text(), line->text());
        EXPECT_EQ(snackText(), QStringLiteral("Diagnostic code copied"));
        ASSERT_TRUE(noOverlay());
        // Lets the message go, so that the next case cannot pass its check on this one's text.
        root->snackBars()->expireCurrent();
        nav()->pop();
        ASSERT_TRUE(waitUntil([&] { return nav()->depth() == 1; }));
    }
}

TEST_F(SettingsPageTest, AboutEntryOpensTheAboutDialog)
{
    open();
    click(entry("aboutEntry"));
    ModalOverlay *dialog = openOverlay();
    ASSERT_NE(dialog, nullptr);
    // The diagnostics are an overlay as well, so the object name is what tells the two dialogs
    // apart.
    EXPECT_EQ(dialog->objectName(), QStringLiteral("aboutDialog"));
    EXPECT_EQ(find<QLabel>(dialog, QStringLiteral("aboutVersion"))->text(), QStringLiteral("v1.1.142 (Build 149)"));
    EXPECT_EQ(unnamedControls(), QStringList{});
    click(find<QPushButton>(dialog, QStringLiteral("aboutOk")));
    EXPECT_TRUE(noOverlay());
}

TEST_F(SettingsPageTest, RoutingModeSheetCallsBackOncePerRealChange)
{
    open();
    click(entry("routingModeEntry"));
    ModalOverlay *sheet = openOverlay();
    ASSERT_NE(sheet, nullptr);
    EXPECT_TRUE(sheetChoice(QStringLiteral("smart"))->isSelected());
    // The marked mode: nothing happens and the sheet stays.
    click(sheetChoice(QStringLiteral("smart")));
    // Nothing may happen: time for a wrong close or call to show.
    spinEventLoop(std::chrono::milliseconds(50));
    EXPECT_EQ(ModalOverlay::topmost(host()), sheet);
    EXPECT_TRUE(calls.modes.isEmpty());
    click(sheetChoice(QStringLiteral("direct")));
    ASSERT_TRUE(noOverlay());
    // Comparing the whole list shows that the click on the marked mode added no call and that this
    // one added exactly one.
    EXPECT_EQ(calls.modes, QStringList{QStringLiteral("direct")});
    EXPECT_EQ(page->workingMode(), QStringLiteral("direct"));
    EXPECT_EQ(subtitle("routingModeEntry"), QStringLiteral("Active: Direct"));

    // Dismissed without a choice: nothing.
    click(entry("routingModeEntry"));
    sheet = openOverlay();
    // The mark follows the page's working copy, no longer the \"smart\" the page was opened with.
    EXPECT_TRUE(sheetChoice(QStringLiteral("direct"))->isSelected());
    sheet->dismiss();
    ASSERT_TRUE(noOverlay());
    EXPECT_EQ(calls.modes.size(), 1);
}

TEST_F(SettingsPageTest, LanguageSheetAppliesAtOnceAndKeepsTheCopies)
{
    // Region, mode and rules all differ from the defaults of open(), so a copy lost in the
    // language change would show.
    open({QStringLiteral("JP")}, QStringLiteral("global"), {rule("a")});
    click(entry("languageEntry"));
    ASSERT_NE(openOverlay(), nullptr);
    EXPECT_TRUE(sheetChoice(QStringLiteral("en"))->isSelected());
    click(sheetChoice(QStringLiteral("ja")));
    ASSERT_TRUE(noOverlay());
    EXPECT_EQ(locale().languageChoice(), QStringLiteral("ja"));
    EXPECT_EQ(subtitle("languageEntry"), QStringLiteral("日本語"));
    EXPECT_EQ(entry("routingModeEntry")->title(), velto::trIn(QStringLiteral("ja"), "routing_mode"));
    EXPECT_EQ(page->workingRegions(), QStringList{QStringLiteral("JP")});
    EXPECT_EQ(page->workingMode(), QStringLiteral("global"));
    EXPECT_EQ(page->workingRules().size(), 1u);

    // The \"system\" choice is expected to follow Qt's default locale. Setting that here makes the
    // result independent of the machine's language.
    QLocale::setDefault(QLocale(QStringLiteral("zh_TW")));
    click(entry("languageEntry"));
    ASSERT_NE(openOverlay(), nullptr);
    click(sheetChoice(QStringLiteral("system")));
    ASSERT_TRUE(noOverlay());
    EXPECT_EQ(subtitle("languageEntry"), velto::trIn(QStringLiteral("zh_TW"), "lang_system"));
    // The default locale belongs to the whole process, so zh_TW must not stay set for later tests.
    QLocale::setDefault(QLocale::c());
    EXPECT_TRUE(calls.modes.isEmpty());
}

TEST_F(SettingsPageTest, RoutingRulesPageHandsItsListBackAlsoOnBack)
{
    open({QStringLiteral("HK")}, QStringLiteral("smart"), {rule("a"), rule("b")});
    click(entry("appRoutingEntry"));
    ASSERT_TRUE(waitUntil([&] { return qobject_cast<RoutingRulesPage *>(nav()->top()) != nullptr; }));
    click(find<QAbstractButton>(nav()->top(), QStringLiteral("backButton")));
    ASSERT_TRUE(waitUntil([&] { return calls.rules.size() == 1; }));
    EXPECT_EQ(calls.rules[0].size(), 2u) << "called although nothing changed";

    click(entry("appRoutingEntry"));
    ASSERT_TRUE(waitUntil([&] { return qobject_cast<RoutingRulesPage *>(nav()->top()) != nullptr; }));
    auto *rules = qobject_cast<RoutingRulesPage *>(nav()->top());
    // The rule is built anew with the same id; the page's own object is not needed.
    rules->deleteRule(rule("a"));
    // Leaves by the keyboard this time; the list must come back just as it does with the back
    // button.
    QTest::keyClick(window.get(), Qt::Key_Escape);
    ASSERT_TRUE(waitUntil([&] { return calls.rules.size() == 2; }));
    // Stops the test on a wrong size, because indexing an empty vector on the next line would be
    // undefined.
    ASSERT_EQ(calls.rules[1].size(), 1u);
    EXPECT_EQ(calls.rules[1][0].id, QStringLiteral("b"));
    EXPECT_EQ(page->workingRules().size(), 1u);
    // One rule takes the singular wording; two gave \"2 app routing rules configured\".
    EXPECT_EQ(subtitle("appRoutingEntry"), QStringLiteral("1 app routing rule configured"));
}

TEST_F(SettingsPageTest, RegionPickerSaveReplacesTheListAndBackChangesNothing)
{
    open({QStringLiteral("HK")});
    click(entry("regionsEntry"));
    ASSERT_TRUE(waitUntil([&] { return qobject_cast<RegionPickerPage *>(nav()->top()) != nullptr; }));
    auto *picker = qobject_cast<RegionPickerPage *>(nav()->top());
    // The addition is made in the picker only. Leaving with the back button must drop it, so the
    // page still has HK alone.
    picker->model().pickCountry(QStringLiteral("JP"));
    picker->addPickedCountry();
    click(find<QAbstractButton>(picker, QStringLiteral("backButton")));
    ASSERT_TRUE(waitUntil([&] { return nav()->top() == page; }));
    // The page is on top again, but a wrong callback could still arrive a little later; this gives
    // it time to show.
    spinEventLoop(std::chrono::milliseconds(30));
    EXPECT_TRUE(calls.regions.empty());
    EXPECT_EQ(page->workingRegions(), QStringList{QStringLiteral("HK")});

    // Save after deleting every row: an empty list is not taken.
    click(entry("regionsEntry"));
    ASSERT_TRUE(waitUntil([&] { return qobject_cast<RegionPickerPage *>(nav()->top()) != nullptr; }));
    picker = qobject_cast<RegionPickerPage *>(nav()->top());
    // HK is the only selected region, so the picker's list is empty when saved.
    picker->model().removeRegion(QStringLiteral("HK"));
    click(find<QAbstractButton>(picker, QStringLiteral("saveRegions")));
    ASSERT_TRUE(waitUntil([&] { return nav()->top() == page; }));
    spinEventLoop(std::chrono::milliseconds(30));
    EXPECT_TRUE(calls.regions.empty());

    click(entry("regionsEntry"));
    ASSERT_TRUE(waitUntil([&] { return qobject_cast<RegionPickerPage *>(nav()->top()) != nullptr; }));
    picker = qobject_cast<RegionPickerPage *>(nav()->top());
    picker->model().pickCountry(QStringLiteral("US"));
    picker->addPickedCountry();
    click(find<QAbstractButton>(picker, QStringLiteral("saveRegions")));
    ASSERT_TRUE(waitUntil([&] { return calls.regions.size() == 1; }));
    // Neither earlier visit changed the page's list, so the picker starts from HK again and the
    // added US comes after it.
    EXPECT_EQ(calls.regions[0], (QStringList{QStringLiteral("HK"), QStringLiteral("US")}));
    EXPECT_EQ(subtitle("regionsEntry"), QStringLiteral("2/12 regions (HK · US)"));
}

TEST_F(SettingsPageTest, ScreenshotsInEveryLanguage)
{
    for (const QString &lang : allLanguages()) {
        SCOPED_TRACE(lang.toStdString());
        // Set before the page is made, so this covers pages built in a language, while the earlier
        // test covers open ones that change.
        locale().setLanguageChoice(lang);
        open({QStringLiteral("HK"), QStringLiteral("JP"), QStringLiteral("US")}, QStringLiteral("smart"), {rule("a")});
        shoot(QStringLiteral("settings_page_") + lang);
        // Names can come from translated texts, so a control may lack one in a single language;
        // the check is repeated for each.
        EXPECT_EQ(unnamedControls(), QStringList{});

        click(entry("languageEntry"));
        ASSERT_NE(openOverlay(), nullptr);
        shoot(QStringLiteral("settings_language_sheet_") + lang);
        ModalOverlay::topmost(host())->dismiss();
        ASSERT_TRUE(noOverlay());

        click(entry("routingModeEntry"));
        ASSERT_NE(openOverlay(), nullptr);
        shoot(QStringLiteral("settings_mode_sheet_") + lang);
        EXPECT_EQ(unnamedControls(), QStringList{});
        ModalOverlay::topmost(host())->dismiss();
        ASSERT_TRUE(noOverlay());

        click(entry("aboutEntry"));
        ASSERT_NE(openOverlay(), nullptr);
        shoot(QStringLiteral("settings_about_") + lang);
        ModalOverlay::topmost(host())->finish();
        ASSERT_TRUE(noOverlay());

        for (int i = 0; i < 7; ++i)
            page->onVersionBadgeTap();
        ASSERT_NE(openOverlay(), nullptr);
        shoot(QStringLiteral("settings_diagnostics_") + lang);
        EXPECT_EQ(unnamedControls(), QStringList{});
        ModalOverlay::topmost(host())->finish();
        ASSERT_TRUE(noOverlay());
        // Removes this language's page, so that pages do not pile up and the next one starts with
        // a new tap count.
        nav()->pop();
        ASSERT_TRUE(waitUntil([&] { return nav()->depth() == 1; }));
    }
}
