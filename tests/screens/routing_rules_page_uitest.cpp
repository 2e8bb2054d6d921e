/*
 * Drives the routing rules page the way a user would: switching tabs, adding and editing rules,
 * working the controls of a row, syncing presets, changing language and resizing the window. A
 * test hands open() a list of rules, which pushes the page and keeps the outcome that is fulfilled
 * when the page closes. Changes are then read from the page's working list, while result() waits
 * for the list handed back on leaving. The editor opens as an overlay above the page, so a test
 * closes it and waits for noOverlay() before going on. Tests that open several pages in turn pop
 * back to depth 1 between them.
 */
#include "app/shell/app_services.h"
#include "app/platform/credential_store.h"
#include "app/screens/routing_rule_editor.h"
#include "app/screens/elided_label.h"
#include "app/screens/routing_rules_page.h"
#include "app/core/text_table.h"
#include "app/ui/chip.h"
#include "app/ui/toggle_switch.h"
#include "screens/dialog_checks.h"
#include "screens/screen_test_fixture.h"
#include "tools/dev_service/catalogue_api.h"

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTabWidget>

using namespace velto;
using namespace velto::testing;

namespace {

// Fills both domains and IP ranges whatever the type, and uses the id as the name too. The enabled
// flag and the target are left at their defaults, so a test sets them when they matter.
RoutingRule rule(const char *id, const char *type, bool modified = false)
{
    RoutingRule r;
    r.id = QString::fromUtf8(id);
    r.ruleType = QString::fromUtf8(type);
    r.appName = r.id;
    r.domains = QStringList{QStringLiteral("x.com")};
    r.ipCidrs = QStringList{QStringLiteral("10.0.0.0/8")};
    r.userModified = modified;
    return r;
}

// Holds the page under test and its pending outcome. Call open() before any of the other helpers,
// since they read these two; a second open() replaces both, so the earlier page has to be finished
// with by then.
class RoutingRulesPageTest : public ScreenTest {
protected:
    // The presets come from the root's control plane unless a test hands its own.
    RoutingRulesPage *open(RoutingRuleList rules, QStringList regions = {QStringLiteral("HK"), QStringLiteral("US")},
                           std::optional<ControlPlaneApi> controlPlane = std::nullopt)
    {
        // value_or() evaluates its argument even when a test hands its own control plane, so the
        // root's is fetched in either case and then dropped.
        page = new RoutingRulesPage(controlPlane.value_or(root->services().controlPlane()), std::move(rules),
                                    std::move(regions));
        outcome = push(page);
        return page;
    }
    QTabWidget *tabs() { return find<QTabWidget>(page, QStringLiteral("ruleTabs")); }
    // The cast gives null when no overlay is open or when the open one is not a rule editor, so
    // tests check it before using the editor.
    RoutingRuleEditor *editor() { return qobject_cast<RoutingRuleEditor *>(openOverlay()); }
    RoutingRuleList result()
    {
        // EXPECT rather than ASSERT, because ASSERT returns without a value and does not compile
        // in a function that returns one.
        EXPECT_TRUE(waitUntil([&] { return outcome->done; }));
        EXPECT_TRUE(outcome->value.has_value());
        // An empty list stands in for a missing value, so the failure is reported by the checks
        // and not by dereferencing an empty optional.
        return outcome->value ? outcome->value->value<RoutingRuleList>() : RoutingRuleList{};
    }

    RoutingRulesPage *page = nullptr;
    std::shared_ptr<PageOutcome> outcome;
};

} // namespace

TEST_F(RoutingRulesPageTest, EmptyTabsAndTheDomainTabsAddButton)
{
    open({});
    EXPECT_EQ(tabs()->tabText(0), QStringLiteral("📱 Apps (0)"));
    EXPECT_EQ(tabs()->tabText(1), QStringLiteral("🌐 Domain / IP (0)"));
    tabs()->setCurrentIndex(1);
    // Looked up inside the current tab, so a button of the same name elsewhere on the page cannot
    // take the click.
    click(find<QPushButton>(tabs()->currentWidget(), QStringLiteral("addFirstRule")));
    ASSERT_NE(editor(), nullptr);
    EXPECT_EQ(editor()->editorType(), QStringLiteral("domain"));
    // No target was chosen: the new rule starts on HK, the first of the default regions that
    // open() passes.
    EXPECT_EQ(editor()->editorTarget(), QStringLiteral("HK"));
    EXPECT_EQ(unnamedControls(), QStringList{});
    editor()->finish();
    // editor() returns whichever overlay is open, so the first editor must be gone before the next
    // click, or the checks below could read the old one.
    ASSERT_TRUE(noOverlay());
    // The header's add button follows the active tab.
    click(find<QAbstractButton>(page, QStringLiteral("addRule")));
    EXPECT_EQ(editor()->editorType(), QStringLiteral("domain"));
    editor()->finish();
    ASSERT_TRUE(noOverlay());
    tabs()->setCurrentIndex(0);
    click(find<QAbstractButton>(page, QStringLiteral("addRule")));
    EXPECT_EQ(editor()->editorType(), QStringLiteral("app"));
}

TEST_F(RoutingRulesPageTest, EditorRefusesSilentlyThenSavesAtTheTop)
{
    // One existing rule is enough to tell the top of the list from the end when the new one is
    // saved.
    open({rule("old", "domain")});
    // The header button takes its type from the active tab, so starting on the first tab gives an
    // app rule.
    tabs()->setCurrentIndex(0);
    click(find<QAbstractButton>(page, QStringLiteral("addRule")));
    RoutingRuleEditor *dialog = editor();
    ASSERT_NE(dialog, nullptr);
    find<QLineEdit>(dialog, QStringLiteral("ruleName"))->setText(QStringLiteral("Work"));
    click(find<QPushButton>(dialog, QStringLiteral("ruleSave")));
    // Refused: time for a wrong close to show.
    spinEventLoop(std::chrono::milliseconds(30));
    EXPECT_EQ(ModalOverlay::topmost(host()), dialog) << "an app rule with only a name is refused";
    EXPECT_EQ(page->workingRules().size(), 1u);

    // Changing the type keeps the name already typed; the saved rule is still called "Work".
    click(find<Chip>(dialog, QStringLiteral("type_domain")));
    // The input mixes capitals, a leading dot and a semicolon followed by a space. It is saved as
    // two entries, "corp.example" and "wiki.example".
    find<QPlainTextEdit>(dialog, QStringLiteral("ruleDomains"))->setPlainText(QStringLiteral(".CORP.example; wiki.example"));
    auto *target = find<QComboBox>(dialog, QStringLiteral("ruleTarget"));
    // Entries 0 and 1 are "direct" and "auto", so the page's first region sits at index 2.
    EXPECT_EQ(target->itemData(2).toString(), QStringLiteral("HK"));
    target->setCurrentIndex(0);
    // QComboBox emits activated() only for a user's choice, not for setCurrentIndex(), so the test
    // emits it by hand to stand for the pick.
    emit target->activated(0);
    click(find<QPushButton>(dialog, QStringLiteral("ruleSave")));
    ASSERT_TRUE(noOverlay());
    const RoutingRule &saved = page->workingRules().front();
    EXPECT_EQ(saved.appName, QStringLiteral("Work"));
    EXPECT_EQ(saved.domains, (QStringList{QStringLiteral("corp.example"), QStringLiteral("wiki.example")}));
    EXPECT_EQ(saved.targetRegion, QStringLiteral("direct"));
    // Both rules are counted here although the editor was opened from the Apps tab: the saved type
    // decides the tab, not where the editing began.
    EXPECT_EQ(tabs()->tabText(1), QStringLiteral("🌐 Domain / IP (2)"));
    auto rows = tabs()->widget(1)->findChildren<QWidget *>(QStringLiteral("ruleRow"));
    ASSERT_EQ(rows.size(), 2);
    EXPECT_EQ(rows[0]->property("ruleId").toString(), saved.id) << "a new rule is shown at the top";
}

TEST_F(RoutingRulesPageTest, RowControlsMarkTheRuleModifiedAndBackReturnsTheList)
{
    // The second tab shows "d" and "i" but not "a", so row 0 there is index 1 of the working list
    // and row 1 is index 2.
    open({rule("a", "app"), rule("d", "domain"), rule("i", "ip")});
    tabs()->setCurrentIndex(1);
    auto rows = tabs()->widget(1)->findChildren<QWidget *>(QStringLiteral("ruleRow"));
    ASSERT_EQ(rows.size(), 2);
    click(find<QAbstractButton>(rows[0], QStringLiteral("ruleEnabled")));
    EXPECT_FALSE(page->workingRules()[1].enabled);
    EXPECT_TRUE(page->workingRules()[1].userModified);

    // Fetched again after each change, because a change rebuilds the rows and the earlier pointers
    // may no longer refer to live widgets.
    rows = tabs()->widget(1)->findChildren<QWidget *>(QStringLiteral("ruleRow"));
    auto *target = find<QComboBox>(rows[1], QStringLiteral("ruleTarget"));
    // JP is not among the page's regions, HK and US, yet is still offered. findData() gives -1 for
    // a missing value, hence the check before the index is used.
    const int jp = target->findData(QStringLiteral("JP"));
    ASSERT_GE(jp, 0);
    target->setCurrentIndex(jp);
    emit target->activated(jp);
    EXPECT_EQ(page->workingRules()[2].targetRegion, QStringLiteral("JP"));
    EXPECT_TRUE(page->workingRules()[2].userModified);
    EXPECT_EQ(tabs()->currentIndex(), 1) << "a rebuild keeps the active tab";

    rows = tabs()->widget(1)->findChildren<QWidget *>(QStringLiteral("ruleRow"));
    // Row 0 is "d", so "a" and "i" remain in the list handed back.
    click(find<QAbstractButton>(rows[0], QStringLiteral("ruleDelete")));
    click(find<QAbstractButton>(page, QStringLiteral("backButton")));
    const RoutingRuleList back = result();
    ASSERT_EQ(back.size(), 2u);
    EXPECT_EQ(back[0].id, QStringLiteral("a"));
    // Nothing touched "a", so the edits to its neighbours must not have marked it.
    EXPECT_FALSE(back[0].userModified);
    EXPECT_EQ(back[1].id, QStringLiteral("i"));
}

TEST_F(RoutingRulesPageTest, RowTargetsOfferThePageRegionsFirst)
{
    RoutingRule r = rule("d", "domain");
    // Lower case on purpose: the box has to match it to its "FR" entry without rewriting the rule.
    r.targetRegion = QStringLiteral("fr");
    open({r});
    tabs()->setCurrentIndex(1);
    auto *target = find<QComboBox>(tabs()->widget(1), QStringLiteral("ruleTarget"));
    QStringList values;
    for (int i = 0; i < target->count(); ++i)
        values << target->itemData(i).toString();
    // The two fixed choices come first, then the page's HK and US, then the rest. HK and US are
    // not repeated further down.
    EXPECT_EQ(values, (QStringList{"direct", "auto", "HK", "US", "SG", "JP", "TW", "GB", "DE", "KR", "FR"}));
    EXPECT_EQ(target->currentData().toString(), QStringLiteral("FR"));
    EXPECT_EQ(page->workingRules()[0].targetRegion, QStringLiteral("fr")) << "showing it changes nothing";
}

TEST_F(RoutingRulesPageTest, PresetSyncAppendsNewOnesAndReportsEveryPresetReceived)
{
    CredentialStore::useMemoryForTesting(true);
    DevServiceFixture fixture;
    Json presets = Json::array();
    for (const char *id : {"p1", "p2", "p3"}) {
        Json p = Json::object();
        p["id"] = id;
        p["ruleType"] = "domain";
        p["appName"] = std::string("cloud ") + id;
        p["domains"] = Json::array({"cloud.example"});
        p["targetRegion"] = "US";
        presets.push_back(p);
    }
    fixture.service().extension<dev::CatalogueApiState>().presets = presets;
    auto snacks = recordSnacks();
    // Shares its id with the second preset but differs in target, JP against US, so a sync that
    // overwrote it would show.
    RoutingRule edited = rule("p2", "domain", true);
    edited.targetRegion = QStringLiteral("JP");
    // Uses the fixture's control plane, so the sync reads the presets placed in that service
    // above.
    open({edited}, {QStringLiteral("HK"), QStringLiteral("US")}, fixture.controlPlane());
    click(find<QAbstractButton>(page, QStringLiteral("syncPresets")));
    // Read straight after the click, before the wait below lets the reply be handled.
    EXPECT_TRUE(page->isSyncing());
    ASSERT_TRUE(waitUntil([&] { return !snacks->isEmpty(); }, std::chrono::seconds(10)));
    // The message counts presets received, not rules added: three arrive, but "p2" is already in
    // the list and only two are new.
    EXPECT_EQ(snacks->first(), QStringLiteral("Synced 3 cloud routing presets"));
    EXPECT_FALSE(page->isSyncing());
    // The edited "p2" plus "p1" and "p3". Synced presets go to the end in the order received,
    // unlike a rule saved from the editor, which goes to the top.
    ASSERT_EQ(page->workingRules().size(), 3u);
    EXPECT_EQ(page->workingRules()[0], edited) << "an existing rule is never replaced";
    EXPECT_EQ(page->workingRules()[1].id, QStringLiteral("p1"));
    EXPECT_EQ(page->workingRules()[2].id, QStringLiteral("p3"));
    EXPECT_TRUE(page->workingRules()[2].isPreset);

    fixture.service().extension<dev::CatalogueApiState>().presets = Json::array();
    // Ends the first message, so that the second need not wait its turn behind it.
    root->snackBars()->expireCurrent();
    click(find<QAbstractButton>(page, QStringLiteral("syncPresets")));
    ASSERT_TRUE(waitUntil([&] { return snacks->size() == 2; }, std::chrono::seconds(10)));
    EXPECT_EQ(snacks->at(1), QStringLiteral("No cloud routing presets available"));
}

TEST_F(RoutingRulesPageTest, ScreenshotsInEveryLanguage)
{
    RoutingRule app = rule("a", "app");
    app.appName = QStringLiteral("Telegram");
    app.packageName = QStringLiteral("org.telegram.messenger");
    app.domains = QStringList{"t.me", "telegram.org", "tdesktop.com"};
    // A switched-off rule with a long name, so the pictures also cover the disabled look and a
    // title that is short of room.
    RoutingRule off = rule("b", "app");
    off.appName = QStringLiteral("Work VPN portal with a rather long name");
    off.enabled = false;
    RoutingRule ip = rule("i", "ip");
    ip.targetRegion = QStringLiteral("direct");
    for (const QString &lang : allLanguages()) {
        // Set before the page is opened, so the page is built in this language from the start.
        locale().setLanguageChoiceSilently(lang);
        open({app, off, rule("d", "domain"), ip});
        shoot(QStringLiteral("routing_rules_apps_") + lang);
        tabs()->setCurrentIndex(1);
        shoot(QStringLiteral("routing_rules_domip_") + lang);
        EXPECT_EQ(unnamedControls(), QStringList{});
        page->openRuleEditor(app);
        ASSERT_NE(editor(), nullptr);
        shoot(QStringLiteral("routing_rule_editor_") + lang);
        EXPECT_EQ(unnamedControls(), QStringList{});
        editor()->finish();
        ASSERT_TRUE(noOverlay());
        nav()->pop();
        // Waits until only the home screen is left, so pages do not pile up from one language to
        // the next.
        ASSERT_TRUE(waitUntil([&] { return nav()->depth() == 1; }));
    }
    locale().setLanguageChoiceSilently(QStringLiteral("en"));
    open({});
    shoot(QStringLiteral("routing_rules_empty_en"));
}

// The rows switch rules with the kit's switch; the editor's type chips keep
// their words whole ("应用", "アプリ") in every language, and an open editor
// follows a language change keeping what was typed.
TEST_F(RoutingRulesPageTest, KitSwitchesOneLineChipsAndALiveEditor)
{
    for (const QString &lang : allLanguages()) {
        SCOPED_TRACE(lang.toStdString());
        locale().setLanguageChoiceSilently(lang);
        open({rule("a", "app")});
        auto *toggle = find<ToggleSwitch>(page, QStringLiteral("ruleEnabled"));
        ASSERT_NE(toggle, nullptr);
        // rule() never sets the flag, so this also pins the default: a new rule is switched on.
        EXPECT_TRUE(toggle->isChecked());
        // With no rule given, the editor starts a new one of the type named in the second
        // argument.
        page->openRuleEditor(std::nullopt, QStringLiteral("app"));
        RoutingRuleEditor *dialog = editor();
        ASSERT_NE(dialog, nullptr);
        for (Chip *chip : dialog->findChildren<Chip *>())
            EXPECT_EQ(chip->visibleLines().size(), 1) << chip->text().toStdString();
        EXPECT_EQ(outsideDialogViewport(dialog), QStringList{});
        dialog->finish();
        ASSERT_TRUE(noOverlay());
        nav()->pop();
        ASSERT_TRUE(waitUntil([&] { return nav()->depth() == 1; }));
    }
    locale().setLanguageChoiceSilently(QStringLiteral("en"));
    open({});
    // A domain rule, so the check after the language change can show that the chosen type was
    // kept.
    page->openRuleEditor(std::nullopt, QStringLiteral("domain"));
    RoutingRuleEditor *dialog = editor();
    ASSERT_NE(dialog, nullptr);
    QTest::keyClicks(find<QLineEdit>(dialog, QStringLiteral("ruleName")), QStringLiteral("Work"));
    // Not the silent call used in the loop above: the editor is already open and has to follow the
    // change.
    locale().setLanguageChoice(QStringLiteral("ja"));
    const QString ja = QStringLiteral("ja");
    // The title serves as the sign that the new language has arrived; the other texts are read
    // after it.
    ASSERT_TRUE(waitUntil([&] { return dialog->titleLabel()->text() == velto::trIn(ja, "ar_add_rule"); }));
    EXPECT_EQ(dialog->titleLabel()->text(), velto::trIn(ja, "ar_add_rule"));
    EXPECT_EQ(find<Chip>(dialog, QStringLiteral("type_app"))->text(), velto::trIn(ja, "ar_type_app"));
    EXPECT_EQ(find<QLineEdit>(dialog, QStringLiteral("ruleName"))->text(), QStringLiteral("Work"));
    EXPECT_EQ(find<QLineEdit>(dialog, QStringLiteral("ruleName"))->placeholderText(), velto::trIn(ja, "ar_rule_name_hint"));
    EXPECT_EQ(dialog->editorType(), QStringLiteral("domain"));
    EXPECT_EQ(find<QComboBox>(dialog, QStringLiteral("ruleTarget"))->itemText(0), velto::trIn(ja, "ch_direct"));
    EXPECT_EQ(dialog->actions().last()->text(), velto::trIn(ja, "add"));
    // The page behind the editor is retitled as well, with its count of 0 kept.
    EXPECT_EQ(tabs()->tabText(0), velto::trIn(ja, "ar_tab_app", {{QStringLiteral("n"), QStringLiteral("0")}}));
    dialog->finish();
    ASSERT_TRUE(noOverlay());
}

// A rule's name is never cut for its target: beside the target while every
// name of the list fits, else every target under its name (one arrangement
// for the whole list, so the targets line up); only a name longer than the
// whole row is cut, with the whole name as its tooltip.
TEST_F(RoutingRulesPageTest, TheTargetsMoveUnderTheNamesWhenOneWouldNotFitBesideIt)
{
    // The last two fields are the expected result: "below" when the targets stand under the names,
    // "cut" when the first name is shown shortened.
    struct Case {
        const char *name;
        QSize window;
        const char *appName;
        const char *target;
        bool below;
        bool cut;
    };
    // "Telegram Desktop" appears at both window sizes with the same target, so the width alone
    // moves the target below.
    const Case cases[] = {
        {"default window, a name that fits beside", Theme::kWindowDefault, "Telegram Desktop", "auto", false, false},
        {"smallest window, a short name stays beside", Theme::kWindowMinimum, "Telegram", "auto", false, false},
        {"smallest window, a short name beside the widest target", Theme::kWindowMinimum, "Telegram", "direct", false,
         false},
        {"smallest window, a longer name moves every target", Theme::kWindowMinimum, "Telegram Desktop", "auto", true,
         false},
        {"a name longer than the row", Theme::kWindowMinimum,
         "Work VPN portal with a rather long name that no window holds", "auto", true, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        window->resize(c.window);
        // The size is awaited before the page opens, so its first layout already has the width of
        // this case.
        ASSERT_TRUE(waitUntil([&] { return window->size() == c.window; }));
        RoutingRule r = rule("a", "app");
        r.appName = QString::fromUtf8(c.appName);
        r.domains.clear();
        r.targetRegion = QString::fromLatin1(c.target);
        // A name short enough to fit beside its target in each case. When it moves below too, that
        // is because of the other row, which shows the arrangement belongs to the whole list.
        RoutingRule mail = rule("m", "app");
        mail.appName = QStringLiteral("Mail");
        mail.domains.clear();
        open({r, mail});
        settleLayouts();
        const QList<QWidget *> names = page->findChildren<QWidget *>(QStringLiteral("ruleName"));
        const QList<QComboBox *> targets = page->findChildren<QComboBox *>(QStringLiteral("ruleTarget"));
        ASSERT_EQ(names.size(), 2);
        ASSERT_EQ(targets.size(), 2);
        for (int row = 0; row < 2; ++row) {
            SCOPED_TRACE(row);
            // Name and target may have different parents, so both are mapped to the window before
            // they are compared.
            const QRect nameAt(names[row]->mapTo(window.get(), QPoint(0, 0)), names[row]->size());
            const QRect targetAt(targets[row]->mapTo(window.get(), QPoint(0, 0)), targets[row]->size());
            // QRect::bottom() is the last row inside the rectangle: a name at top 10 with height
            // 20 has bottom 29, so a target from 29 down counts as below. The overlap check that
            // follows rules out sharing that row.
            EXPECT_EQ(targetAt.top() >= nameAt.bottom(), c.below);
            EXPECT_FALSE(nameAt.intersects(targetAt));
        }
        // Only the first row carries the name of the case; "Mail" is there for the arrangement.
        auto *title = names[0]->findChild<ElidedLabel *>();
        ASSERT_NE(title, nullptr);
        EXPECT_EQ(title->text() != title->fullText(), c.cut) << title->text().toStdString();
        // Expected in each case, so the whole name is in the tooltip even when it is not cut.
        EXPECT_EQ(title->toolTip(), r.appName);
        nav()->pop();
        ASSERT_TRUE(waitUntil([&] { return nav()->depth() == 1; }));
    }
}
