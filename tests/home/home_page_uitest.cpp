/*
 * Drives the home screen through its shared HomeState: a test writes fields of the state, calls
 * notifyChanged() and reads the widgets back, with no real engine behind it. Nothing appears on
 * the page before that call, and texts that depend on a width are read only after settle() has let
 * the layout run. Table tests reuse one screen for all their rows, so a row has to reset or
 * overwrite whatever an earlier row left. The click tests go the other way: they press a control,
 * then wait for the call recorded in fakes or for the state to change.
 */
#include "home/home_fixture.h"

#include "app/connection/home_actions.h"
#include "app/core/text_table.h"
#include "app/home/connect_button.h"
#include "app/home/placeholder_page.h"
#include "app/platform/detached.h"
#include "app/platform/preference_store.h"
#include "app/screens/settings_page.h"
#include "app/ui/chip.h"
#include "app/ui/fit_label.h"
#include "app/ui/inline_spinner.h"
#include "app/ui/snack_bar.h"
#include "support/home_display.h"

#include <QAbstractButton>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>
#include <optional>

using namespace velto;
using namespace velto::testing;

namespace {

// One row of the display table. The setter shapes the state; the fields after it are what the
// button must show. A ring that is not determinate is expected to spin, and connectedSection also
// stands for the glow of the button.
struct StateCase {
    const char *name;
    std::function<void(HomeState &)> set;
    const char *label;
    ThemeColour colour;
    bool ring;
    bool determinate;
    bool connectedSection;
};

// The engine is Started in both cases and only the phase differs, so a running engine alone is not
// enough for the connected look: the button stays at "Verifying..." until the phase is Connected.
void started(HomeState &s, bool verified)
{
    putConnection(s, verified ? ConnectionPhase::Connected : ConnectionPhase::Verifying, EngineState::Started);
}

} // namespace

using HomePageTest = HomeScreenTest;

TEST_F(HomePageTest, EachDisplayStateShowsItsButtonRingAndSection)
{
    // The engine's status counts as well as the phase: the stopping row sets only engineStatus,
    // its phase is still Idle from the reset, and yet the button must be amber, spinning and
    // labelled "Connecting...".
    const StateCase cases[] = {
        {"idle", [](HomeState &) {}, "Connect", ThemeColour::GreyBlue, false, false, false},
        {"connecting with a ring value",
         [](HomeState &s) {
             // A progress of 0.4 turns the ring into a measured one. The next row has the same
             // phase with the progress left at 0, and there the ring has to spin.
             putConnection(s, ConnectionPhase::Connecting, EngineState::Stopped);
             s.connectProgress = 0.4;
         },
         "Connecting...", ThemeColour::Amber, true, true, false},
        {"connecting before any progress spins",
         [](HomeState &s) { putConnection(s, ConnectionPhase::Connecting, EngineState::Stopped); },
         "Connecting...", ThemeColour::Amber, true, false, false},
        {"verifying",
         [](HomeState &s) {
             started(s, false);
             // Progress is full here but the ring must still spin: verifying has no measure of its
             // own, and a closed ring would look like a finished connection.
             s.connectProgress = 1.0;
         },
         "Verifying...", ThemeColour::Amber, true, false, false},
        {"stopping", [](HomeState &s) { s.engineStatus = EngineState::Stopping; }, "Connecting...",
         ThemeColour::Amber, true, false, false},
        {"connected", [](HomeState &s) { started(s, true); }, "Connected", ThemeColour::Green, false, false, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Reset the display fields the cases touch.
        putConnection(*state, ConnectionPhase::Idle, EngineState::Stopped);
        // Without this the 0.4 of the second row would still be there in the third, and its ring
        // would show a value where a spin is expected.
        state->connectProgress = 0;
        c.set(*state);
        state->notifyChanged();

        ConnectButton *button = home->connectButton();
        EXPECT_EQ(button->label(), QString::fromUtf8(c.label));
        // The spoken name must change together with the visible label, or a screen reader would go
        // on announcing the previous state.
        EXPECT_EQ(button->accessibleName(), QString::fromUtf8(c.label));
        // Idle takes the deeper grey-blue, which carries a white label.
        const Surface shade = c.colour == ThemeColour::GreyBlue ? Surface::Light : Surface::Dark;
        EXPECT_EQ(button->colour(), Theme::colour(c.colour, shade));
        EXPECT_EQ(button->ringVisible(), c.ring);
        EXPECT_EQ(button->ringDeterminate(), c.determinate);
        // Derived from the two ring columns: verifying gives true and not false, so it spins;
        // connecting at 0.4 gives true and not true, so it stands still; idle has no ring and
        // cannot spin.
        EXPECT_EQ(button->isSpinning(), c.ring && !c.determinate);
        // The number belongs to the one determinate row of the table. Another determinate row with
        // a different progress would need an expected value of its own.
        if (c.determinate) {
            EXPECT_DOUBLE_EQ(button->ringValue(), 0.4);
        }
        EXPECT_EQ(button->glowVisible(), c.connectedSection);
        EXPECT_EQ(home->connectedSection()->isVisible(), c.connectedSection);
        // The routing summary does not belong to the connected section and stays on the page in
        // every state, idle included.
        EXPECT_TRUE(home->routingSummary()->isVisible());
    }
}

// The button is where the thumb left it in every state, at the default and
// the smallest window: the figures of a connection have their own room
// under it, and a status of two lines takes no more than a short one.
TEST_F(HomePageTest, TheConnectButtonStaysInPlaceInEveryState)
{
    // The first row is the reference for all later ones, so each state is compared with idle. The
    // rows push at the layout from different sides: a long exit name, wide figures, several
    // regions, missing lines and an error too long for its place.
    const std::pair<const char *, std::function<void(HomeState &)>> states[] = {
        {"idle", [](HomeState &) {}},
        {"connecting",
         [](HomeState &s) {
             putConnection(s, ConnectionPhase::Connecting, EngineState::Stopped);
             s.connectProgress = 0.4;
             s.statusText = TextRef::key("status_starting");
         }},
        {"verifying", [](HomeState &s) { started(s, false); }},
        {"connected",
         [](HomeState &s) {
             // This row sets no figures for usage or speed test, while the wide-figures row fills
             // every one of them. The button may not move between the two.
             started(s, true);
             s.routeLabel = TextRef::literal(QStringLiteral("🇯🇵 Japan · JP-Tokyo-Residential-Premium-07"));
             s.uploadSpeedText = QStringLiteral("1.5 KB/s");
             s.downloadSpeedText = QStringLiteral("2.3 MB/s");
             s.statusText = TextRef::key("status_connected_ok", {{"mode", TextRef::key("mode_smart")}});
         }},
        {"connected without a route", [](HomeState &s) { started(s, true); }},
        {"connected with wide figures",
         [](HomeState &s) {
             started(s, true);
             s.routeLabel = TextRef::literal(QStringLiteral("🇯🇵 Japan · JP-Tokyo-Residential-Premium-07"));
             s.uploadSpeedText = QStringLiteral("1023.99 MB/s");
             s.downloadSpeedText = QStringLiteral("1023.99 MB/s");
             s.paidUsageText = QStringLiteral("1023.99 GB");
             s.freeUsageText = QStringLiteral("1023.99 GB");
             s.speedTestLabel = TextRef::literal(QStringLiteral("⚡ 123ms · ↓ 3.42 MB/s"));
         }},
        {"connected on the residential exit in two regions",
         [](HomeState &s) {
             started(s, true);
             s.exitMode = QStringLiteral("residential_only");
             s.selectedRegions = {QStringLiteral("JP"), QStringLiteral("US")};
             s.aliveNodes = {{QStringLiteral("JP"), 3}, {QStringLiteral("US"), 2}};
             s.paidUsageText = QStringLiteral("128.4 MB");
             s.freeUsageText = QStringLiteral("0 B");
         }},
        {"connected on the custom pool",
         [](HomeState &s) {
             started(s, true);
             s.connectedOnCustomPool = true;
             s.freeUsageText = QStringLiteral("12.5 MB");
         }},
        {"stopping", [](HomeState &s) { s.engineStatus = EngineState::Stopping; }},
        {"failing over", [](HomeState &s) { s.statusText = TextRef::key("status_failover"); }},
        {"failed with a long message",
         [](HomeState &s) {
             // The error is passed as a literal inside a translated frame, so its English length
             // stays the same in all four languages while the text around it changes.
             s.statusText = TextRef::key(
                 "status_fail", {{"err", TextRef::literal(QStringLiteral(
                                             "Exception: the engine did not answer on its controller port within "
                                             "the limit, and the configuration could not be read back either"))}});
         }},
    };
    // Four languages at two sizes make 8 rounds, each measuring all 11 states, so 88 positions are
    // taken in all.
    for (const char *lang : {"en", "ja", "zh_CN", "zh_TW"}) {
        locale().setLanguageChoiceSilently(QString::fromLatin1(lang));
        for (const QSize size : {Theme::kWindowDefault, Theme::kWindowMinimum}) {
            SCOPED_TRACE(std::string(lang) + " " + std::to_string(size.height()));
            window->resize(size);
            // The new language's texts laid out once before measuring.
            resetHomeDisplay(*state);
            state->notifyChanged();
            settle();
            // Empty at the start of each round, because the button may well sit elsewhere in
            // another language or window size. Only movement within one round is a failure.
            std::optional<QPoint> first;
            for (const auto &[name, set] : states) {
                SCOPED_TRACE(name);
                // Clears what the previous state wrote. Otherwise the long route of "connected"
                // would still be there in "connected without a route" and that case would test
                // nothing new.
                resetHomeDisplay(*state);
                set(*state);
                state->notifyChanged();
                settle();
                // Measured against the window and not the direct parent, so a shift of any
                // container in between is noticed too; the button's own pos() would miss it.
                const QPoint at = home->connectButton()->mapTo(window.get(), QPoint(0, 0));
                // The first state only records its place and then trivially equals itself; the
                // other ten are held against it.
                if (!first)
                    first = at;
                EXPECT_EQ(at, *first);
            }
        }
    }
}

// A failure's long message keeps the status line at its two lines: cut
// there, and whole on hover; a status that fits has no tooltip.
TEST_F(HomePageTest, ALongStatusIsCutToTwoLinesAndWholeOnHover)
{
    // The narrowest window makes the message need more than its two lines. In a wide one it could
    // fit, and nothing would be cut.
    window->resize(Theme::kWindowMinimum);
    // Kept in a variable because the tooltip check below has to build the same full text again.
    const QString err = QStringLiteral("Exception: the engine did not answer on its controller port within the limit, "
                                       "and the configuration could not be read back either");
    resetHomeDisplay(*state);
    state->statusText = TextRef::key("status_fail", {{"err", TextRef::literal(err)}});
    state->notifyChanged();
    settle();
    auto *status = qobject_cast<FitLabel *>(home->statusLine());
    // The line and tooltip checks below go through this pointer, so the test has to stop here if
    // the status line is of another type.
    ASSERT_NE(status, nullptr);
    EXPECT_EQ(status->visibleLines().size(), HomePage::kStatusLines);
    EXPECT_TRUE(status->isElided());
    EXPECT_EQ(status->toolTip(), velto::tr("status_fail", {{"err", err}}));
    // The height is exactly the lines and no extra margin: at a line spacing of 17 pixels two
    // lines give 34. A label that grew with its text would push the button down.
    EXPECT_EQ(status->height(), HomePage::kStatusLines * status->fontMetrics().lineSpacing());

    // The same label now gets a short text. The cut mark and the tooltip of the failure must both
    // go, or hovering over an idle screen would still show the old error.
    state->statusText = TextRef::key("status_idle");
    state->notifyChanged();
    settle();
    EXPECT_FALSE(status->isElided());
    EXPECT_TRUE(status->toolTip().isEmpty());
}

// English counts in the singular after 1; the other languages have no
// plural.
TEST_F(HomePageTest, OneIsCountedInTheSingular)
{
    started(*state, true);
    state->selectedRegions = {QStringLiteral("JP"), QStringLiteral("US")};
    // Two regions are selected but only JP has a node online, so the summary says 1 region. The
    // count follows the working nodes and not the selection.
    state->aliveNodes = {{QStringLiteral("JP"), 1}};
    state->notifyChanged();
    EXPECT_EQ(home->routingSummary()->text(), "Smart Split · 1 region · 1 online");
    // A null expected text marks a language without a plural form. The row with 11 makes sure the
    // singular is chosen for the number 1 and not for any number that ends in 1.
    const struct {
        const char *lang;
        const char *key;
        const char *n;
        const char *expected;
    } cases[] = {
        {"en", "region_avail_cnt", "1", "1 node"},
        {"en", "region_avail_cnt", "2", "2 nodes"},
        {"en", "region_avail_cnt", "11", "11 nodes"},
        {"en", "app_rules_cnt", "1", "1 app rule"},
        {"en", "home_mode_custom_desc", "1", "1 enabled local node · 100% local, 0 Velto quota used"},
        {"ja", "region_avail_cnt", "1", nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.lang) + " " + c.key + " " + c.n);
        const QString text = trIn(QString::fromLatin1(c.lang), c.key, {{"n", QString::fromLatin1(c.n)}});
        // Without a plural the texts for 1 and 2 may differ in the digit only, so the text for 2
        // with its 2 turned into 1 must equal the text for 1. This works as long as the translated
        // text holds no other 2.
        if (c.expected)
            EXPECT_EQ(text, QString::fromUtf8(c.expected));
        else
            EXPECT_EQ(text, trIn(QString::fromLatin1(c.lang), c.key, {{"n", QStringLiteral("2")}}).replace('2', '1'));
    }
}

// Writes nothing to the state, so it checks what the start of the screen itself leaves behind.
TEST_F(HomePageTest, IdleAfterStartShowsTheIdleLineAndZeroCounts)
{
    EXPECT_EQ(home->statusLine()->text(), velto::tr("status_idle"));
    // Zero takes the plural, as in "0 regions"; only 1 is singular.
    EXPECT_EQ(home->routingSummary()->text(), "Smart Split · 0 regions · 0 online");
    EXPECT_FALSE(home->connectedSection()->isVisible());
}

TEST_F(HomePageTest, ConnectedOnThePublicPool)
{
    started(*state, true);
    state->routeLabel = TextRef::literal(QStringLiteral("🇯🇵 Japan · JP-Tokyo-01"));
    state->uploadSpeedText = QStringLiteral("1.5 KB/s");
    state->downloadSpeedText = QStringLiteral("2.3 MB/s");
    state->paidUsageText = QStringLiteral("12 MB");
    state->freeUsageText = QStringLiteral("3 MB");
    state->selectedRegions = {QStringLiteral("JP")};
    state->aliveNodes = {{QStringLiteral("JP"), 4}};
    state->statusText = TextRef::literal(QStringLiteral("Connected (Smart Split · Healthy)"));
    // One notification after all the fields are set. The page reads the state as a whole, so it
    // need not be told about each field.
    state->notifyChanged();

    EXPECT_EQ(home->statusLine()->text(), "Connected (Smart Split · Healthy)");
    EXPECT_TRUE(home->activeExit()->isVisible());
    EXPECT_EQ(home->activeExit()->text(), "Active Exit: 🇯🇵 Japan · JP-Tokyo-01");
    EXPECT_EQ(home->trafficSpeed()->text(), "↑ 1.5 KB/s   ↓ 2.3 MB/s");
    EXPECT_EQ(home->trafficUsage()->text(), "Shared: 12 MB · Free: 3 MB (0 cost)");
    EXPECT_TRUE(home->speedTestButton()->isVisible());
    EXPECT_TRUE(home->speedTestButton()->isEnabled());
    EXPECT_EQ(home->speedTestButton()->text(), "Speed Test");
    // One region takes the singular, and the 4 is JP's node count. The summary is built from the
    // same state but does not depend on the traffic fields above.
    EXPECT_EQ(home->routingSummary()->text(), "Smart Split · 1 region · 4 online");

    // No route label: no active-exit line.
    state->routeLabel.clear();
    // The connection is still up; only the route is gone. The line must disappear and not stay as
    // a bare "Active Exit:".
    state->notifyChanged();
    EXPECT_FALSE(home->activeExit()->isVisible());
}

TEST_F(HomePageTest, ConnectedOnTheCustomPool)
{
    started(*state, true);
    state->connectedOnCustomPool = true;
    // This flag and a node count are enough for the custom chip, as ModeChipRows shows without a
    // connection. connectedOnCustomPool is set as well because the screen here has to show a
    // running custom connection.
    state->useCustomPool = true;
    state->customNodeCount = 3;
    state->freeUsageText = QStringLiteral("8 MB");
    state->notifyChanged();
    EXPECT_EQ(home->connectButton()->colour(), Theme::colour(ThemeColour::Green, Surface::Dark));
    // The paid part is missing from this line: on the custom pool only the free usage figure is
    // shown, under another name.
    EXPECT_EQ(home->trafficUsage()->text(), "Custom Sub: 8 MB (100% local · 0 quota)");
    EXPECT_EQ(home->routingSummary()->text(), "Smart Split · Custom Sub · 3 ready");
    EXPECT_EQ(home->modeChip()->text(), "Custom Subscription · 3 nodes (0 quota)");
}

TEST_F(HomePageTest, ALongActiveExitTakesAtMostTwoLines)
{
    started(*state, true);
    // Twelve times 20 characters give 240, far more than two lines hold.
    state->routeLabel = TextRef::literal(QString(QStringLiteral("Very-Long-Exit-Name ")).repeated(12));
    state->notifyChanged();
    // The line breaks depend on the width of the label, so the layout has to run before the text
    // is read.
    settle();
    // This label carries its line breaks in the text itself, so splitting at them gives the lines
    // as shown.
    const QStringList lines = home->activeExit()->text().split(QLatin1Char('\n'));
    EXPECT_LE(lines.size(), 2);
    EXPECT_TRUE(lines.last().endsWith(QStringLiteral("…"))) << lines.last().toStdString();
}

// One row of the chip table: the three state fields that decide the chip, then its expected text,
// icon and colour.
struct ChipCase {
    const char *name;
    bool useCustomPool;
    int customNodes;
    const char *exitMode;
    const char *text;
    const char *icon;
    ThemeColour colour;
};

TEST_F(HomePageTest, ModeChipRows)
{
    // The custom look needs the switch and at least one node. In the last row the switch is on
    // with 0 nodes, so the chip falls through to the exit mode and "auto" gives the shared VIP
    // text.
    const ChipCase cases[] = {
        {"custom", true, 2, "auto", "Custom Subscription · 2 nodes (0 quota)", "feed", ThemeColour::Blue},
        {"free", false, 0, "free_only", "Free Public Pool (0 quota)", "public", ThemeColour::Green},
        {"residential", false, 0, "residential_only", "VIP Paid Mode · Native Residential", "workspace_premium",
         ThemeColour::Amber},
        {"shared", true, 0, "auto", "VIP Paid Mode · Smart Shared", "bolt", ThemeColour::Amber},
    };
    // Every row writes all three deciding fields, so no reset is needed between them.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        state->useCustomPool = c.useCustomPool;
        state->customNodeCount = c.customNodes;
        state->exitMode = QString::fromUtf8(c.exitMode);
        state->notifyChanged();
        Chip *chip = home->modeChip();
        EXPECT_EQ(chip->text(), QString::fromUtf8(c.text));
        EXPECT_EQ(chip->accessibleName(), QString::fromUtf8(c.text));
        EXPECT_EQ(chip->iconName(), QString::fromUtf8(c.icon));
        EXPECT_EQ(chip->colour(), Theme::colour(c.colour, Surface::Dark));
        EXPECT_TRUE(chip->showsArrow());
        EXPECT_LE(chip->visibleLines().size(), 2);
    }
}

TEST_F(HomePageTest, SpinnersFollowRefreshAndSpeedTest)
{
    // The two spinners have separate flags. Both are set at once here, and the region refresh has
    // nothing to do with the connection started next.
    state->refreshingRegions = true;
    started(*state, true);
    state->speedTestRunning = true;
    state->speedTestLabel = TextRef::literal(QStringLiteral("Testing..."));
    state->notifyChanged();
    EXPECT_TRUE(home->refreshSpinner()->isBusy());
    EXPECT_TRUE(home->speedTestSpinner()->isBusy());
    // Disabled while a test runs, so a second click cannot start another one on top.
    EXPECT_FALSE(home->speedTestButton()->isEnabled());

    state->refreshingRegions = false;
    state->speedTestRunning = false;
    state->speedTestLabel = TextRef::literal(QStringLiteral("⚡ 87ms · ↓ 1.00 MB/s"));
    state->notifyChanged();
    EXPECT_FALSE(home->refreshSpinner()->isBusy());
    EXPECT_FALSE(home->speedTestSpinner()->isBusy());
    EXPECT_TRUE(home->speedTestButton()->isEnabled());
    EXPECT_EQ(home->speedTestButton()->text(), "⚡ 87ms · ↓ 1.00 MB/s");
    // One icon: the result brings its own lightning sign, so no gauge.
    EXPECT_TRUE(home->speedTestButton()->icon().isNull());
    // With the result gone the button goes back to its own label and its gauge. The pair of checks
    // shows that the icon depends on the label being empty and not on whether a test has ever run.
    state->speedTestLabel.clear();
    state->notifyChanged();
    EXPECT_FALSE(home->speedTestButton()->icon().isNull());
    // A QIcon does not tell which drawing it was made from, so the name is read from the property
    // kept on the button.
    EXPECT_EQ(home->speedTestButton()->property("velto_icon").toString(), QStringLiteral("speed"));
}

TEST_F(HomePageTest, RefreshActionRunsTheVisibleRefresh)
{
    // The start of the screen may have fetched regions already, so the test compares with the
    // count before the click and does not expect a fixed number.
    const int before = int(fakes->calls.count(QStringLiteral("fetchRegions")));
    home->refreshButton()->click();
    EXPECT_TRUE(waitUntil([&] { return fakes->calls.count(QStringLiteral("fetchRegions")) == before + 1; }));
    // Waits for the refresh to end as well, so that it does not run on while the screen is being
    // taken down.
    EXPECT_TRUE(waitUntil([&] { return !state->refreshingRegions; }));
}

TEST_F(HomePageTest, ClickOnTheConnectButtonReachesToggleConnection)
{
    // Calls recorded while the screen started would otherwise satisfy the check below without any
    // click.
    fakes->calls.clear();
    // The centre is certainly within the circle; ClicksOutsideTheCircleDoNothing covers the
    // corner.
    QTest::mouseClick(home->connectButton(), Qt::LeftButton, {}, home->connectButton()->rect().center());
    // A connect from idle first reads the custom pool, then asks for nodes.
    EXPECT_TRUE(waitUntil([&] { return fakes->calls.contains(QStringLiteral("loadUseCustomPool")); }));
    // The result is not asserted. The connect attempt only has to come to its end, whichever way,
    // before the fixture goes.
    waitUntil([&] { return !state->isConnecting() && !state->isBusy(); });
    settle();
}

TEST_F(HomePageTest, ClicksOutsideTheCircleDoNothing)
{
    fakes->calls.clear();
    // This point lies within the button's rectangle but outside the round shape, so only a hit
    // test against the circle can turn the click down.
    QTest::mouseClick(home->connectButton(), Qt::LeftButton, {}, QPoint(2, 2));
    // Gives a wrongly started connect time to leave a call behind; checking at once would pass too
    // early.
    settle();
    EXPECT_TRUE(fakes->calls.isEmpty());
}

TEST_F(HomePageTest, SettingsPageStoresItsChangesAndTheSummaryIsReadAgainAfterIt)
{
    // Emptied first, so that a filled catalogue after the click proves that opening the settings
    // put it there.
    state->regionCatalogue.clear();
    home->settingsButton()->click();
    // Depth counts the home screen too, so 2 means that one page lies on top of it.
    ASSERT_TRUE(waitUntil([&] { return navigator->depth() == 2; }));
    EXPECT_FALSE(state->regionCatalogue.empty()); // the built-in one
    auto *page = qobject_cast<SettingsPage *>(navigator->top());
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(page->workingRegions(), state->selectedRegions);

    // A change goes back through the home screen's callback and is stored.
    page->onVersionBadgeTap(); // no effect on the settings
    // Runs detached because the sheet's task waits for a choice, and the test itself has to make
    // that choice below.
    runDetached(page->showRoutingModeSheet(), "TEST");
    ModalOverlay *sheet = openOverlay();
    ASSERT_NE(sheet, nullptr);
    auto *global = sheet->findChild<QAbstractButton *>(QStringLiteral("choice_global"));
    ASSERT_NE(global, nullptr);
    global->click();
    // The state and the stored preference are checked separately: the first is what the running
    // app uses, the second what the next start will read.
    EXPECT_TRUE(waitUntil([&] { return state->routingMode == QStringLiteral("global"); }));
    EXPECT_EQ(PreferenceStore::instance().getString(settings_key::kRoutingMode), QStringLiteral("global"));
    ASSERT_TRUE(noOverlay());

    // Both values are changed behind the back of the state, which learns of them only by reading
    // again. If the return to the home screen did not trigger that, the last wait would time out.
    fakes->customNodes = 2;
    PreferenceStore::instance().setBool(QString::fromLatin1(kUseCustomPoolKey), true);
    page->findChild<QAbstractButton *>(QStringLiteral("backButton"))->click();
    EXPECT_TRUE(waitUntil([&] { return navigator->depth() == 1; }));
    EXPECT_TRUE(waitUntil([&] { return state->customNodeCount == 2 && state->useCustomPool; }));
}

TEST_F(HomePageTest, SnackBarsOfTheLogicShowOnTheWindow)
{
    HomeScreenHooks *hooks = state->screenHooks();
    // The logic reaches the screen only through this pointer, so it has to be the very home page
    // whose window shows the message.
    ASSERT_EQ(hooks, home);
    hooks->showSnackBar(QStringLiteral("Exception: nope"), SnackKind::Failure);
    auto *queue = SnackBarQueue::of(home);
    EXPECT_EQ(queue->currentText(), "Exception: nope");
    EXPECT_EQ(queue->currentStyle(), SnackStyle::Error);
    // Ends the message by hand, without waiting for its time to run out.
    queue->expireCurrent();
}

TEST_F(HomePageTest, AGoneScreenUnlinksItself)
{
    // Taken out of the stack before it is deleted, since removing a widget from a stack does not
    // delete it.
    stack->removeWidget(home);
    delete home;
    // The pointer is a member of the fixture, so it is cleared and not left pointing at a deleted
    // widget.
    home = nullptr;
    // The state outlives its screen. If the link stayed, the next message from the logic would go
    // to freed memory.
    EXPECT_EQ(state->screenHooks(), nullptr);
    EXPECT_FALSE(state->isMounted());
}

TEST_F(HomePageTest, EveryPressableControlHasAnAccessibleName)
{
    // Connected and with a route, so that the controls of the connected section are visible and
    // are checked as well.
    started(*state, true);
    state->routeLabel = TextRef::literal(QStringLiteral("JP · x"));
    state->notifyChanged();
    for (auto *button : home->findChildren<QAbstractButton *>()) {
        // Asks whether the button would show if the home page did, so the answer does not depend
        // on the window itself. Controls hidden in this state are passed over.
        if (!button->isVisibleTo(home))
            continue;
        EXPECT_FALSE(button->accessibleName().isEmpty()) << button->objectName().toStdString();
    }
}
