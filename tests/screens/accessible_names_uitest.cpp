// Every screen and dialog, opened in turn: each control a user can press
// carries a name a screen reader can read.
#include "app/home/mode_sheet.h"
#include "app/home/routing_details_sheet.h"
#include "app/home/update_dialog.h"
#include "app/screens/about_dialog.h"
#include "app/screens/account_dialog.h"
#include "app/screens/diagnostics_dialog.h"
#include "app/screens/feedback_dialog.h"
#include "app/screens/subscription_group_detail_page.h"
#include "app/screens/subscription_group_editor_page.h"
#include "app/screens/payment_dialog.h"
#include "app/screens/region_picker_page.h"
#include "app/screens/routing_rules_page.h"
#include "app/screens/subscription_group_card.h"
#include "app/screens/subscriptions_page.h"
#include "screens/screen_driver.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QTabBar>
#include <QToolButton>

#include <functional>

using namespace velto;
using namespace velto::testing;

namespace {

// Declared ahead because the two types need each other: a screen case holds a function that takes
// the fixture, and the fixture takes a screen case as its parameter.
class AccessibleNamesTest;

// One row of the table below. The name also becomes the last part of the test's name, so it must
// be unique and hold only letters, digits and underscores. The function runs inside the test body,
// on the live fixture.
struct ScreenCase {
    const char *name;
    std::function<void(AccessibleNamesTest &)> open;
    bool overlay = false; // it opens a sheet or dialog
};

// Defined in full before the table, since the functions there call its members.
class AccessibleNamesTest : public ScreenDriverTest, public ::testing::WithParamInterface<ScreenCase> {};

using namespace samples;

// A row that leaves out the last value opens no overlay. The first row's function is empty, so its
// check runs on what the fixture shows from the start.
const ScreenCase kScreens[] = {
    {"HomePage", [](AccessibleNamesTest &) {}},
    {"ModeSheet", [](AccessibleNamesTest &t) { t.startDialog(ModeSheet::showExitModeSheet(t.home())); }, true},
    {"RoutingDetailsSheet", [](AccessibleNamesTest &t) { RoutingDetailsSheet::openRoutingDetails(t.home()); }, true},
    {"SettingsPage", [](AccessibleNamesTest &t) { t.showPage(new SettingsPage(settingsInputs(t.identity()))); }},
    {"SettingsRoutingModeSheet",
     [](AccessibleNamesTest &t) {
         // The sheet is reached as a user would reach it, so the page holding the entry must be
         // shown before the press.
         t.showPage(new SettingsPage(settingsInputs(t.identity())));
         t.press("routingModeEntry");
     }, true},
    {"SettingsLanguageSheet",
     [](AccessibleNamesTest &t) {
         t.showPage(new SettingsPage(settingsInputs(t.identity())));
         t.press("languageEntry");
     }, true},
    {"SubscriptionsPage",
     [](AccessibleNamesTest &t) {
         // The group is stored before the page is made, and the wait below holds until its card
         // exists; otherwise the check could pass on a page that has no card yet.
         t.subscriptions().writeStoredSubscriptions({someGroup()});
         t.showPage(new SubscriptionsPage(t.engine(), t.subscriptions()));
         ASSERT_TRUE(waitUntil([&] { return !t.nav()->top()->findChildren<SubscriptionGroupCard *>().isEmpty(); }));
     }},
    {"GroupDetailPage", [](AccessibleNamesTest &t) { t.showPage(new SubscriptionGroupDetailPage(t.engine(), t.subscriptions(), someGroup())); }},
    {"GroupEditorPage",
     [](AccessibleNamesTest &t) { t.showPage(new SubscriptionGroupEditorPage(t.engine(), someGroup(), {QStringLiteral("a")})); }},
    {"RegionPickerPage",
     [](AccessibleNamesTest &t) {
         t.showPage(new RegionPickerPage(builtinRegionCatalogue(), {QStringLiteral("HK")}, 12));
     }},
    {"RoutingRulesPage",
     [](AccessibleNamesTest &t) { t.showPage(new RoutingRulesPage(t.controlPlane(), someRules(), {QStringLiteral("HK")})); }},
    {"AccountDialog",
     [](AccessibleNamesTest &t) { t.openDialog(AccountDialog::show(t.anyWidget(), t.identity(), t.controlPlane(), QStringLiteral("HK"), [] {})); }, true},
    {"PaymentDialog",
     [](AccessibleNamesTest &t) {
         t.openDialog(PaymentDialog::show(t.anyWidget(), t.identity(), t.controlPlane(), QStringLiteral("HK"), [] {}, false));
     }, true},
    {"FeedbackDialog", [](AccessibleNamesTest &t) { FeedbackDialog::show(t.anyWidget(), t.identity(), t.controlPlane(), t.errorReport(), {QStringLiteral("HK")}); }, true},
    {"DiagnosticsDialog",
     [](AccessibleNamesTest &t) { DiagnosticsDialog::show(t.anyWidget(), t.identity(), t.errorReport(), {QStringLiteral("HK")}); }, true},
    {"AboutDialog", [](AccessibleNamesTest &t) { AboutDialog::open(t.anyWidget()); }, true},
    {"UpdateDialog", [](AccessibleNamesTest &t) { UpdateDialog::show(someOffer(), t.anyWidget()); }, true},
    {"VipDepletedDialog", [](AccessibleNamesTest &t) { t.startDialog(t.home().showVipDepletedDialog(false)); }, true},
    {"ResidentialDepletedDialog",
     [](AccessibleNamesTest &t) { t.startDialog(t.home().showVipDepletedDialog(true)); }, true},
};

} // namespace

TEST_P(AccessibleNamesTest, EveryPressableControlIsNamed)
{
    GetParam().open(*this);
    // A failed ASSERT inside the row's function returns from that function only, so the test has
    // to stop here itself.
    if (HasFatalFailure())
        return;
    // Without this, a dialog that failed to open would go unnoticed, and the page beneath it could
    // pass in its place.
    if (GetParam().overlay) {
        ASSERT_NE(openOverlay(), nullptr);
    }
    ASSERT_TRUE(waitUntil([&] { return nav()->top() && nav()->top()->isVisible(); }));
    // Comparing with an empty list, instead of testing for emptiness, makes a failure print the
    // unnamed controls.
    EXPECT_EQ(unnamedControls(), QStringList{});
}

INSTANTIATE_TEST_SUITE_P(Screens, AccessibleNamesTest, ::testing::ValuesIn(kScreens),
                         [](const ::testing::TestParamInfo<ScreenCase> &info) {
                             // The "ModeSheet" row, for example, runs as
                             // Screens/AccessibleNamesTest.EveryPressableControlIsNamed/ModeSheet.
                             return std::string(info.param.name);
                         });

// The check itself: what it must report, and what it must let pass.
TEST_F(ScreenTest, UnnamedControlsListsEveryKindOfPressableControl)
{
    auto *panel = new QWidget(root->homeScreen());
    auto *layout = new QHBoxLayout(panel);
    // It has neither text nor an accessible name; the object name serves only to identify it in
    // the report.
    auto *bare = new QToolButton(panel);
    bare->setObjectName(QStringLiteral("bare"));
    auto *card = new QFrame(panel);
    card->setObjectName(QStringLiteral("card"));
    // The hand cursor is all that sets this plain frame apart as something to press.
    card->setCursor(Qt::PointingHandCursor);
    auto *tabs = new QTabBar(panel);
    tabs->setObjectName(QStringLiteral("tabs"));
    tabs->addTab(QStringLiteral("Named"));
    // The tab at index 1 has no text, so it is expected as "tabs#tab1", while tab 0 passes by its
    // text.
    tabs->addTab(QString());
    auto *named = new QToolButton(panel);
    named->setAccessibleName(QStringLiteral("Refresh"));
    auto *label = new QLabel(QStringLiteral("Plain text"), panel);
    for (QWidget *w : std::initializer_list<QWidget *>{bare, card, tabs, named, label})
        layout->addWidget(w);
    // A child added to a parent that is already visible stays hidden until it is shown.
    panel->show();
    ASSERT_TRUE(waitUntil([&] { return bare->isVisible() && tabs->isVisible(); }));
    const QStringList missing = unnamedControls();
    EXPECT_TRUE(missing.contains(QStringLiteral("QToolButton/bare"))) << missing.join(u' ').toStdString();
    EXPECT_TRUE(missing.contains(QStringLiteral("QFrame/card"))) << missing.join(u' ').toStdString();
    EXPECT_TRUE(missing.contains(QStringLiteral("QTabBar/tabs#tab1"))) << missing.join(u' ').toStdString();
    // The exact count covers what must pass: the named button, the label and the first tab would
    // each raise it above 3.
    EXPECT_EQ(missing.size(), 3) << missing.join(u' ').toStdString();
}
