/*
 * These tests drive the interface kit inside a real window: page navigation, sheets, dialogs,
 * snack bars, spinners, chips, tiles and the icon font. Most of them put a page or overlay up,
 * send it synthetic keys and clicks, then spin the event loop until a recorded outcome reports
 * done and its optional value can be read. An empty value means the page or overlay was left
 * without a result. Overlays slide in, so tests wait for their progress to reach 1.0 before they
 * measure geometry. The tests share the fixture's window, root, navigator and snack bar queue, so
 * loops that reuse them close each overlay and expire each message before the next round.
 */
#include "app/core/locale_controller.h"
#include "app/core/text_table.h"
#include "app/ui/action_tile.h"
#include "app/ui/bottom_sheet.h"
#include "app/ui/busy_spinner.h"
#include "app/ui/button_factory.h"
#include "app/ui/chip.h"
#include "app/ui/icon_font.h"
#include "app/ui/inline_spinner.h"
#include "app/ui/modal_dialog.h"
#include "app/ui/mounted_guard.h"
#include "app/ui/navigable_page.h"
#include "app/ui/navigator.h"
#include "app/shell/root_app.h"
#include "app/ui/snack_bar.h"
#include "app/ui/theme.h"
#include "screens/screen_test_fixture.h"

#include <QAccessible>
#include <QApplication>
#include <QDir>
#include <QHBoxLayout>
#include <QInputDevice>
#include <QLabel>
#include <QMainWindow>
#include <QPushButton>
#include <QRawFont>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QToolButton>
#include <QVBoxLayout>
#include <gtest/gtest.h>

using namespace velto;
using namespace velto::testing;
using velto::testing::spinEventLoop;
using velto::testing::waitUntil;

namespace {

// A window like the application's, with the root of the interface.
class KitTest : public velto::testing::ScreenTest {
protected:
    KitTest() : ScreenTest(HomeBehind::Quiet) {}
    // The key goes to the focus widget, as a real key press would, so these tests also show that
    // an overlay or page receives keys where the focus happens to be. With nothing focused the
    // window itself gets it.
    void pressEscape() { QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : window.get(), Qt::Key_Escape); }
    // Positions and sizes read before progress reaches 1.0 would be those of a panel still on its
    // way in, so geometry checks and clicks at computed points wait for this.
    static bool settled(ModalOverlay *overlay) { return overlay->progress() >= 1.0; }
};

// Stands for a screen that edits a list and gives it back when left. It closes itself with a
// value, where a plain page left by Escape answers with none.
class PageWithWorkingList : public QWidget, public NavigablePage {
public:
    bool handleBack() override
    {
        // The navigator is looked up from the page itself, and the result of close is passed on as
        // the answer to whether the back press was handled.
        return Navigator::of(this)->close(this, QVariant(QStringList{QStringLiteral("kept")}));
    }
};

} // namespace

// ---- navigation -------------------------------------------------------------------

TEST_F(KitTest, PushedPageHandsItsResultToWhoeverAwaitsIt)
{
    Navigator *nav = root->navigator();
    auto *page = new QWidget;
    // The guard is taken while the page is alive and outside the navigator, so it can later tell
    // two moments apart: when the page is closed and when its widget is deleted.
    const MountedGuard guard(page);
    // The returned record fills in later: done turns true once the wait is over, and value stays
    // empty if no result was given.
    auto out = awaitOutcome(nav->pushForResult(page));
    // The home screen counts as the first level, so one pushed page makes two.
    EXPECT_EQ(nav->depth(), 2);
    EXPECT_EQ(nav->top(), page);
    EXPECT_TRUE(guard.isMounted());
    EXPECT_EQ(Navigator::of(page), nav);

    // Closing only queues the answer. The checks straight after it run before the event loop turns
    // again, which is why the guard is already unmounted while done is still false.
    EXPECT_TRUE(nav->close(page, QVariant(42)));
    // Unmounted at once, though the widget goes only later.
    EXPECT_FALSE(guard.isMounted());
    EXPECT_FALSE(out->done) << "waiters resume in a later turn, never inside the click";
    ASSERT_TRUE(waitUntil([&] { return out->done; }));
    ASSERT_TRUE(out->value.has_value());
    EXPECT_EQ(out->value->toInt(), 42);
    EXPECT_EQ(nav->depth(), 1);
    // Qt holds a deferred delete back until control returns to the event loop, so it is flushed by
    // hand here. Only then can the guard's widget pointer be seen to become null.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(guard.widget(), nullptr);
}

// Two pages over the home screen give a depth of 3. Three Escapes follow: the first answers the
// upper page, the second the lower one, and the third finds just the home screen and must change
// nothing.
TEST_F(KitTest, EscapeGoesBackWithoutAResultAndNeverLeavesTheHomeScreen)
{
    Navigator *nav = root->navigator();
    auto first = awaitOutcome(nav->pushForResult(new QWidget));
    auto second = awaitOutcome(nav->pushForResult(new QWidget));
    pressEscape();
    ASSERT_TRUE(waitUntil([&] { return second->done; }));
    EXPECT_FALSE(second->value.has_value());
    // One Escape closes one page, so the wait on the lower page must still be open here.
    EXPECT_FALSE(first->done);
    pressEscape();
    ASSERT_TRUE(waitUntil([&] { return first->done; }));
    pressEscape();
    EXPECT_EQ(nav->depth(), 1);
    EXPECT_EQ(nav->top(), root->homeScreen());
}

// The same Escape that leaves a plain page without a value reaches handleBack here, so the waiter
// gets the list that the page chose to return.
TEST_F(KitTest, PageThatHandlesBackReturnsItsWorkingList)
{
    auto out = awaitOutcome(root->navigator()->pushForResult(new PageWithWorkingList));
    pressEscape();
    ASSERT_TRUE(waitUntil([&] { return out->done; }));
    ASSERT_TRUE(out->value.has_value());
    EXPECT_EQ(out->value->toStringList(), QStringList{QStringLiteral("kept")});
}

// Closing a page in the middle of the stack must not leave waiters above it hanging, so both waits
// have to finish from a single close call.
TEST_F(KitTest, ClosingAPageClosesThePagesAboveItAndAnswersEveryWaiter)
{
    Navigator *nav = root->navigator();
    auto *lower = new QWidget;
    auto a = awaitOutcome(nav->pushForResult(lower));
    auto b = awaitOutcome(nav->pushForResult(new QWidget));
    // The value belongs to the page named in the call. The page above it is closed along with it
    // and answers empty, and the depth falls from 3 to 1.
    EXPECT_TRUE(nav->close(lower, QVariant(QStringLiteral("done"))));
    ASSERT_TRUE(waitUntil([&] { return a->done && b->done; }));
    EXPECT_EQ(a->value->toString(), QStringLiteral("done"));
    EXPECT_FALSE(b->value.has_value());
    EXPECT_EQ(nav->depth(), 1);
    // The home screen is the floor of the stack: close refuses it and returns false.
    EXPECT_FALSE(nav->close(root->homeScreen()));
}

// Covers a page that goes away without close being called, for instance along with its parent. Its
// waiter must be answered with no value instead of waiting for ever.
TEST_F(KitTest, PageDeletedBehindTheNavigatorsBackStillAnswers)
{
    auto *page = new QWidget;
    auto out = awaitOutcome(root->navigator()->pushForResult(page));
    delete page;
    ASSERT_TRUE(waitUntil([&] { return out->done; }));
    EXPECT_FALSE(out->value.has_value());
}

// ---- bottom sheet --------------------------------------------------------------

TEST_F(KitTest, SheetSlidesUpFromTheBottomAndHandsBackItsResult)
{
    auto *sheet = new BottomSheet(root->homeScreen());
    auto *choice = ButtonFactory::text(QStringLiteral("Pick"), Surface::Dark, sheet->content());
    sheet->setContent(choice);
    // The sheet is the context object of this connection, so the slot is dropped together with the
    // sheet and never runs on a deleted one.
    QObject::connect(choice, &QPushButton::clicked, sheet, [sheet] { sheet->finish(QVariant(7)); });
    auto out = awaitOutcome(sheet->result());
    sheet->open();
    EXPECT_EQ(ModalOverlay::topmost(window.get()), sheet);
    ASSERT_TRUE(waitUntil([&] { return settled(sheet); }));
    const QRect panel = sheet->panel()->geometry();
    // The panel must touch the foot of the host and span its whole width, yet stay shorter than
    // it, so that some scrim is left to tap.
    EXPECT_EQ(panel.bottom(), host()->rect().bottom());
    EXPECT_EQ(panel.width(), host()->width());
    EXPECT_LT(panel.height(), host()->height());
    // Focus has to move into the sheet when it opens. Otherwise Escape would go to whatever was
    // focused beneath it.
    EXPECT_TRUE(sheet->hasFocus() || sheet->isAncestorOf(QApplication::focusWidget()));

    // A QPointer turns null when its object is deleted, so it can be polled safely after the sheet
    // has gone. The test never deletes the sheet; finishing must lead to that by itself.
    QPointer<BottomSheet> alive(sheet);
    QTest::mouseClick(choice, Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return out->done; }));
    EXPECT_EQ(out->value->toInt(), 7);
    EXPECT_TRUE(waitUntil([&] { return alive.isNull(); })) << "the sheet slides away and goes";
}

// Both ways of dismissing run against a fresh sheet, since a sheet that has given its answer is
// finished.
TEST_F(KitTest, TapOnTheScrimOrEscapeClosesTheSheetWithoutAResult)
{
    for (const bool viaEscape : {false, true}) {
        SCOPED_TRACE(viaEscape ? "Escape" : "scrim");
        auto *sheet = new BottomSheet(root->homeScreen());
        sheet->setContent(new QLabel(QStringLiteral("content")));
        auto out = awaitOutcome(sheet->result());
        sheet->open();
        ASSERT_TRUE(waitUntil([&] { return settled(sheet); }));
        // A tap on the sheet itself does nothing.
        QTest::mouseClick(sheet, Qt::LeftButton, {}, sheet->panel()->geometry().center());
        // Results arrive in a later turn of the event loop, so a sheet closed by mistake would not
        // show at once. The short spin gives such an answer time to arrive before it is ruled out.
        spinEventLoop(std::chrono::milliseconds(20));
        EXPECT_FALSE(out->done);
        // The scrim tap lands 10 pixels below the top edge, which a panel resting on the bottom
        // and shorter than the window leaves uncovered.
        if (viaEscape)
            pressEscape();
        else
            QTest::mouseClick(sheet, Qt::LeftButton, {}, QPoint(sheet->width() / 2, 10));
        ASSERT_TRUE(waitUntil([&] { return out->done; }));
        EXPECT_FALSE(out->value.has_value());
    }
    // Escape closed the sheet, not the home screen's page stack.
    EXPECT_EQ(root->navigator()->depth(), 1);
}

// The panel's height is capped at a share of the window, and content beyond that has to scroll.
TEST_F(KitTest, SheetTallerThanTheWindowScrollsInsideIt)
{
    auto *sheet = new BottomSheet(root->homeScreen());
    // Sixty rows are there to push the content's height well past the cap; with a few rows the
    // check below would hold without testing anything.
    for (int i = 0; i < 60; ++i)
        sheet->setContent(new QLabel(QStringLiteral("Row %1").arg(i)));
    sheet->open();
    ASSERT_TRUE(waitUntil([&] { return settled(sheet); }));
    // The cast drops the fraction, so one pixel is added for a panel that rounds up: a cap of
    // 640.8 becomes 640 and allows 641.
    EXPECT_LE(sheet->panel()->height(), int(host()->height() * Theme::kSheetMaxHeightShare) + 1);
    sheet->finish();
}

// ---- dialogs ------------------------------------------------------------------

TEST_F(KitTest, DialogClosesOnATapOutsideUnlessToldNotTo)
{
    auto *dialog = new ModalDialog(root->homeScreen());
    dialog->setTitle(QStringLiteral("Title"), QStringLiteral("warning"));
    dialog->addParagraph(QStringLiteral("Body"));
    auto out = awaitOutcome(dialog->result());
    dialog->open();
    ASSERT_TRUE(waitUntil([&] { return settled(dialog); }));
    const QRect card = dialog->panel()->geometry();
    EXPECT_EQ(card.center().x(), host()->rect().center().x());
    // The card sits in the middle, so a point 5 pixels in from the corner hits the area around it.
    QTest::mouseClick(dialog, Qt::LeftButton, {}, QPoint(5, 5));
    ASSERT_TRUE(waitUntil([&] { return out->done; }));
    EXPECT_FALSE(out->value.has_value());

    auto *forced = new ModalDialog(root->homeScreen());
    forced->setTitle(QStringLiteral("Forced"));
    // This turns off both the outside tap and Escape, so the dialog can be ended only from code,
    // as finish does further down.
    forced->setDismissible(false);
    auto kept = awaitOutcome(forced->result());
    forced->open();
    ASSERT_TRUE(waitUntil([&] { return settled(forced); }));
    QTest::mouseClick(forced, Qt::LeftButton, {}, QPoint(5, 5));
    pressEscape();
    // Without this wait the next check would pass even if the tap or the key had closed the
    // dialog, because the answer comes in a later turn.
    spinEventLoop(std::chrono::milliseconds(50));
    EXPECT_FALSE(kept->done);
    EXPECT_EQ(ModalOverlay::topmost(window.get()), forced);
    forced->finish(QVariant(true));
    ASSERT_TRUE(waitUntil([&] { return kept->done; }));
    EXPECT_TRUE(kept->value->toBool());
}

// With a dialog over a pushed page, one Escape must be used up by the dialog. If it also reached
// the navigator, a single press would lose the page as well.
TEST_F(KitTest, EscapeClosesTheDialogNotThePageBeneathIt)
{
    auto page = awaitOutcome(root->navigator()->pushForResult(new QWidget));
    auto *dialog = new ModalDialog(root->navigator()->top());
    dialog->setTitle(QStringLiteral("Over a page"));
    auto out = awaitOutcome(dialog->result());
    dialog->open();
    // The key is sent without waiting for the dialog to settle, so it must already work while the
    // dialog is coming in.
    pressEscape();
    ASSERT_TRUE(waitUntil([&] { return out->done; }));
    // Gives a page closed by the same key press the time to report it before done is checked.
    spinEventLoop(std::chrono::milliseconds(20));
    EXPECT_FALSE(page->done);
    EXPECT_EQ(root->navigator()->depth(), 2);
    pressEscape();
    EXPECT_TRUE(waitUntil([&] { return page->done; }));
}

// Two layouts are checked: a row when the actions fit, and a column when they do not.
TEST_F(KitTest, DialogActionsAreRightAlignedWithTheFilledOneLastAndStackWhenTheyDoNotFit)
{
    auto *dialog = new ModalDialog(root->homeScreen());
    dialog->setTitle(QStringLiteral("Actions"));
    auto *later = dialog->addAction(QStringLiteral("Later"));
    auto *go = dialog->addAction(QStringLiteral("Go"), ModalDialog::ActionStyle::Filled);
    dialog->open();
    ASSERT_TRUE(waitUntil([&] { return settled(dialog); }));
    EXPECT_LT(later->geometry().right(), go->geometry().left());
    // QRect's right edge is left plus width minus one, so a button flush with a parent 300 pixels
    // wide ends at 299.
    EXPECT_EQ(go->geometry().right(), go->parentWidget()->width() - 1);
    dialog->finish();

    auto *crowded = new ModalDialog(root->homeScreen());
    crowded->setTitle(QStringLiteral("Many"));
    // Four long labels cannot share one row of the card, which forces the stacked layout.
    for (int i = 0; i < 4; ++i)
        crowded->addAction(QStringLiteral("A rather long action label %1").arg(i));
    crowded->open();
    ASSERT_TRUE(waitUntil([&] { return settled(crowded); }));
    const auto buttons = crowded->actions();
    for (auto *b : buttons) {
        // A button narrower than its size hint would cut its label, and one whose bottom right
        // corner falls outside the panel would be clipped by the card.
        EXPECT_GE(b->width(), b->sizeHint().width()) << "no action label is cut";
        EXPECT_TRUE(crowded->panel()->rect().contains(b->mapTo(crowded->panel(), b->rect().bottomRight())));
    }
    // The first action added stays on top in the column, so stacking keeps the order in which the
    // actions were added.
    EXPECT_LT(buttons[0]->geometry().top(), buttons[1]->geometry().top());
    crowded->finish();
}

// ---- snack bars ------------------------------------------------------------------

TEST_F(KitTest, SnackBarsShowOneAtATimeInOrderForFourSecondsEach)
{
    SnackBarQueue *queue = root->snackBars();
    ASSERT_EQ(queue, SnackBarQueue::of(root->homeScreen()));
    QStringList seen;
    QObject::connect(queue, &SnackBarQueue::shown, [&seen](const QString &t) { seen << t; });
    queue->show(QStringLiteral("first"));
    queue->show(QStringLiteral("second"), SnackStyle::Error);
    // The free function finds the queue from a widget, and its message must line up behind the two
    // that were queued directly.
    showSnackBar(root->homeScreen(), QStringLiteral("third"));

    EXPECT_EQ(queue->currentText(), QStringLiteral("first"));
    // The message on view is not counted as pending: three were shown, one is visible, two wait.
    EXPECT_EQ(queue->pendingCount(), 2);
    // A fresh message has almost its full time left. The bound of 3500 ms leaves half a second of
    // slack on four seconds for a slow machine.
    EXPECT_GT(queue->remaining().count(), 3500);
    EXPECT_LE(queue->remaining().count(), Theme::kSnackDuration.count());
    QWidget *view = queue->currentView();
    ASSERT_NE(view, nullptr);
    EXPECT_LE(view->width(), Theme::kSnackMaxWidth);
    EXPECT_EQ(view->geometry().center().x(), host()->rect().center().x());
    // At the foot of the window, but never over what the screen keeps clear
    // of it (the home screen's routing summary).
    EXPECT_LE(view->geometry().bottom(), host()->height() - Theme::kSnackMargin - 1);
    // Records that at least one widget asked to be kept clear. Without it the loop below would
    // pass when it found nothing to compare.
    bool keptClear = false;
    for (QWidget *kept : host()->findChildren<QWidget *>()) {
        // A widget that is hidden takes up no room on the screen, so its request to be kept clear
        // does not count.
        if (!kept->property(SnackBarQueue::kKeepClearProperty).toBool() || !kept->isVisibleTo(host()))
            continue;
        keptClear = true;
        // A widget's own geometry is relative to its parent, so nested widgets are mapped to the
        // host first; otherwise the two rectangles would be in different coordinates.
        const QRect keptRect(kept->mapTo(host(), QPoint(0, 0)), kept->size());
        EXPECT_FALSE(view->geometry().intersects(keptRect)) << kept->objectName().toStdString();
    }
    EXPECT_TRUE(keptClear);

    // Ends the current message at once, so the test steps through the queue without waiting out
    // the real durations. The next message must be up as soon as the call returns.
    queue->expireCurrent();
    EXPECT_EQ(queue->currentText(), QStringLiteral("second"));
    EXPECT_EQ(queue->currentStyle(), SnackStyle::Error);
    EXPECT_GT(queue->remaining().count(), 3500) << "each message gets its own four seconds";
    queue->expireCurrent();
    EXPECT_EQ(queue->currentText(), QStringLiteral("third"));
    queue->expireCurrent();
    EXPECT_FALSE(queue->isShowing());
    // The signal log shows that each message appeared once and in the order queued, which the
    // checks on the current text alone would not prove.
    EXPECT_EQ(seen, (QStringList{QStringLiteral("first"), QStringLiteral("second"), QStringLiteral("third")}));
}

// The message is already showing when the sheet opens, so something has to lift it back over the
// newcomer.
TEST_F(KitTest, SnackBarStaysAboveASheetOpenedAfterIt)
{
    showSnackBar(root->homeScreen(), QStringLiteral("above"));
    auto *sheet = new BottomSheet(root->homeScreen());
    sheet->setContent(new QLabel(QStringLiteral("sheet")));
    sheet->open();
    ASSERT_TRUE(waitUntil([&] { return settled(sheet); }));
    QWidget *view = root->snackBars()->currentView();
    ASSERT_NE(view, nullptr);
    const auto siblings = host()->children();
    // Qt keeps sibling widgets in stacking order in the parent's child list, and a later index is
    // painted on top.
    EXPECT_GT(siblings.indexOf(view), siblings.indexOf(sheet));
    sheet->finish();
    root->snackBars()->expireCurrent();
}

// ---- spinners, chips, tiles, icons ----------------------------------------------

TEST_F(KitTest, SpinnerTakesTheIconsOrTheLabelsPlaceAndKeepsTheSize)
{
    auto *bar = new QWidget(root->homeScreen());
    auto *layout = new QHBoxLayout(bar);
    QToolButton *refresh = ButtonFactory::icon(QStringLiteral("refresh"), QStringLiteral("Refresh"), Surface::Dark, bar);
    QPushButton *submit = ButtonFactory::filled(QStringLiteral("Submit the feedback"), Surface::Light, bar);
    QPushButton *speed = ButtonFactory::outlined(QStringLiteral("Speed Test"), Surface::Dark, bar);
    ButtonFactory::setLeadingIcon(speed, QStringLiteral("speed"), Qt::white);
    layout->addWidget(refresh);
    layout->addWidget(submit);
    layout->addWidget(speed);
    bar->show();
    // Lays the bar out once before anything is measured, so that the sizes taken as the baseline
    // are final ones.
    bar->adjustSize();

    struct Case {
        QAbstractButton *button;
        InlineSpinner::Replace what;
    };
    // Covers an icon-only button, a text button whose label gives way, and a button with icon and
    // text where just the icon gives way.
    for (const Case &c : {Case{refresh, InlineSpinner::Replace::Icon}, Case{submit, InlineSpinner::Replace::Label},
                          Case{speed, InlineSpinner::Replace::Icon}}) {
        SCOPED_TRACE(c.button->text().toStdString());
        const QSize before = c.button->size();
        const QSize hintBefore = c.button->sizeHint();
        const QString text = c.button->text();
        auto *spinner = new InlineSpinner(c.button, c.what);
        EXPECT_EQ(InlineSpinner::of(c.button), spinner);
        spinner->setBusy(true);
        // Runs the layout again while busy. A spinner that altered the button's size hint would
        // now make the button grow or shrink.
        bar->adjustSize();
        spinEventLoop(std::chrono::milliseconds(30));
        EXPECT_EQ(c.button->size(), before);
        EXPECT_EQ(c.button->sizeHint().height(), hintBefore.height());
        // The busy button must carry an icon in each case, including the one whose label was
        // replaced.
        EXPECT_FALSE(c.button->icon().isNull());
        if (c.what == InlineSpinner::Replace::Label)
            EXPECT_TRUE(c.button->text().isEmpty());
        else
            EXPECT_EQ(c.button->text(), text);
        // With the label taken away the button's text is empty, so its accessible name has to come
        // from somewhere else or a screen reader would announce nothing.
        EXPECT_FALSE(QAccessible::queryAccessibleInterface(c.button)->text(QAccessible::Name).isEmpty());
        spinner->setBusy(false);
        bar->adjustSize();
        // Going idle must bring back the exact text and size from before, so a button can turn
        // busy repeatedly without drifting.
        EXPECT_EQ(c.button->text(), text);
        EXPECT_EQ(c.button->size(), before);
    }
}

// Visibility alone starts and stops the spinner; the test makes no other call to control it.
TEST_F(KitTest, StandaloneSpinnerTurnsOnlyWhileShown)
{
    auto *spinner = new BusySpinner(root->homeScreen());
    EXPECT_EQ(spinner->size(), QSize(Theme::kSpinnerPx, Theme::kSpinnerPx));
    spinner->show();
    EXPECT_TRUE(spinner->isSpinning());
    spinner->hide();
    EXPECT_FALSE(spinner->isSpinning());
}

TEST_F(KitTest, ChipCutsLongTextToTwoLinesWithAnEllipsis)
{
    auto *chip = new Chip(root->homeScreen());
    chip->setIconName(QStringLiteral("feed"));
    chip->setShowsArrow(true);
    chip->setText(QStringLiteral("Custom Subscription · 12345 nodes (0 quota) and a great deal more text that never fits"));
    // No layout manages this chip, so the test gives it the height it asks for at 220 pixels. The
    // visible lines depend on that size.
    chip->resize(220, chip->heightForWidth(220));
    const QStringList lines = chip->visibleLines();
    ASSERT_EQ(lines.size(), 2);
    // 0x2026 is the single ellipsis character, not three dots.
    EXPECT_TRUE(lines.last().endsWith(QChar(0x2026)));
    EXPECT_GT(chip->height(), Theme::kChipHeight);

    chip->setText(QStringLiteral("Free"));
    // A text that fits on one line brings the height back to the base, so the chip must measure
    // its current text and not keep the earlier two-line height.
    EXPECT_EQ(chip->heightForWidth(220), Theme::kChipHeight);
    chip->resize(220, Theme::kChipHeight);
    EXPECT_EQ(chip->visibleLines(), QStringList{QStringLiteral("Free")});

    // As a choice, a chip looks dimmed until it is selected, so setting this alone is enough to
    // dim it.
    chip->setChoice(true);
    EXPECT_TRUE(chip->isDimmed());
    chip->setSelected(true);
    EXPECT_FALSE(chip->isDimmed());
}

// The trailing button lies inside the tile, which is itself clickable, so a press on the button
// must not count for both.
TEST_F(KitTest, TileShowsItsSelectionAndItsTrailingActionIsPressedApart)
{
    auto *tile = new ActionTile(root->homeScreen());
    tile->setIconName(QStringLiteral("feed"));
    tile->setColour(Theme::colour(ThemeColour::Blue, Surface::Dark));
    tile->setTitle(QStringLiteral("Custom Subscription Mode"));
    tile->setDescription(QStringLiteral("3 enabled local nodes"));
    tile->setShowsSelectionMark(true);
    QPushButton *manage = tile->setTrailingAction(QStringLiteral("Manage"));
    // The tile stands outside a layout here and has to be given its height for the width by hand;
    // the click positions below rely on it.
    tile->resize(380, tile->heightForWidth(380));
    tile->show();
    EXPECT_EQ(tile->selectionMark(), QStringLiteral("radio_button_unchecked"));
    tile->setSelected(true);
    EXPECT_EQ(tile->selectionMark(), QStringLiteral("check_circle"));

    int tileClicks = 0;
    int manageClicks = 0;
    QObject::connect(tile, &ActionTile::clicked, [&] { ++tileClicks; });
    QObject::connect(manage, &QPushButton::clicked, [&] { ++manageClicks; });
    QTest::mouseClick(manage, Qt::LeftButton);
    EXPECT_EQ(manageClicks, 1);
    EXPECT_EQ(tileClicks, 0);
    // A point 40 pixels from the left edge at mid height is on the tile but away from the trailing
    // button.
    QTest::mouseClick(tile, Qt::LeftButton, {}, QPoint(40, tile->height() / 2));
    EXPECT_EQ(tileClicks, 1);
    tile->setFocus();
    QTest::keyClick(tile, Qt::Key_Return);
    // The click from the keyboard is waited for, as it may arrive in a later turn than the key
    // press.
    EXPECT_TRUE(waitUntil([&] { return tileClicks == 2; }));
}

TEST_F(KitTest, IconFontIsBundledAndHasEveryNamedGlyph)
{
    ASSERT_TRUE(IconFont::ensureLoaded());
    const QRawFont raw = IconFont::rawFont(24);
    ASSERT_TRUE(raw.isValid());
    // The names the screens use.
    const QStringList used = {
        "feed", "public", "workspace_premium", "bolt", "power_settings_new", "speed", "tune", "open_in_new",
        "shield", "warning", "update", "settings", "refresh", "add", "list", "share", "edit", "delete", "search",
        "cloud_download", "apps", "key", "verified_user", "confirmation_number", "receipt_long", "visibility",
        "visibility_off", "restore", "expand_less", "expand_more", "arrow_back", "arrow_forward",
        "arrow_drop_down", "check", "check_circle", "radio_button_unchecked", "close", "content_copy"};
    for (const QString &name : used) {
        SCOPED_TRACE(name.toStdString());
        // This must stop the test before the next line: an unknown name gives an empty glyph, and
        // taking the first code point of an empty list is not allowed.
        ASSERT_TRUE(IconFont::isKnown(name));
        // Converting to UCS-4 gives whole code points, so a glyph stored as a surrogate pair is
        // looked up as one character.
        EXPECT_TRUE(raw.supportsCharacter(IconFont::glyph(name).toUcs4().first()));
    }
    EXPECT_GT(IconFont::knownNames().size(), 1000);
    EXPECT_TRUE(IconFont::glyph(QStringLiteral("no_such_icon")).isEmpty());
    // Drawn, not blank, and sharp at a device pixel ratio of 2.
    const QPixmap pm = IconFont::pixmap(QStringLiteral("power_settings_new"), 36, Qt::black, 2.0);
    // 36 logical pixels at a ratio of 2 make 72 device pixels on each side.
    EXPECT_EQ(pm.size(), QSize(72, 72));
    const QImage img = pm.toImage();
    int inked = 0;
    // Counts the pixels that are more than half opaque, each comparison adding 0 or 1. The
    // threshold of 200 is about 4 percent of the 5184 pixels: low enough for a thin symbol, too
    // high for a blank image.
    for (int y = 0; y < img.height(); ++y)
        for (int x = 0; x < img.width(); ++x)
            inked += qAlpha(img.pixel(x, y)) > 128;
    EXPECT_GT(inked, 200);
    EXPECT_FALSE(IconFont::icon(QStringLiteral("bolt"), 24, Qt::white).isNull());
}

// Closing and deleting are separate steps, and the guard must report unmounted from the first of
// them onwards.
TEST(MountedGuard, FollowsTheWidgetsLifetimeAndWorksAsAPlainCheck)
{
    // This test does not use the window fixture, so it must make sure the application object
    // exists before it creates a widget.
    velto::testing::ensureApp(true);
    auto *widget = new QWidget;
    const MountedGuard guard(widget);
    // The check is an ordinary function object, so code that knows nothing of guards or widgets
    // can hold it and ask later.
    const std::function<bool()> check = guard.check();
    EXPECT_TRUE(guard.isMounted());
    EXPECT_TRUE(check());
    auto *child = new QWidget(widget);
    const MountedGuard childGuard(child);
    // Only the parent is marked, yet the guard on its child must change too, since the child goes
    // down with it.
    MountedGuard::markUnmounted(widget);
    EXPECT_FALSE(check());
    EXPECT_FALSE(childGuard.isMounted()) << "a closed screen's children are gone with it";
    delete widget;
    // The check is called after the widget has been freed, so it must answer without touching the
    // old pointer.
    EXPECT_FALSE(check());
    // A guard made without a widget counts as unmounted, so work that depends on it is skipped.
    EXPECT_FALSE(MountedGuard().isMounted());
}

// ---- accessible names and screenshots -------------------------------------------

namespace {

// A sample of every kit control as the home screen's sheets will use them,
// in the current language.
BottomSheet *openSampleSheet(QWidget *home)
{
    auto *sheet = new BottomSheet(home);
    auto *title = new QLabel(velto::tr("home_mode_sheet_title"));
    title->setFont(Theme::font(TextRole::Title));
    title->setWordWrap(true);
    sheet->setContent(title);
    // Title and description hold text table keys, not display text. They are translated as the
    // tiles are built, so the sheet shows the language set at that time.
    struct TileCase {
        const char *title;
        const char *desc;
        const char *icon;
        ThemeColour colour;
        bool selected;
    };
    for (const TileCase &tileCase : {TileCase{"home_mode_custom_title", "home_mode_custom_desc", "feed", ThemeColour::Blue, false},
                                 TileCase{"home_mode_free_title", "home_mode_free_desc", "public", ThemeColour::Green, true},
                                 TileCase{"home_mode_vip_title", "home_mode_vip_desc", "workspace_premium", ThemeColour::Amber, false}}) {
        auto *tile = new ActionTile;
        tile->setIconName(QString::fromLatin1(tileCase.icon));
        tile->setColour(Theme::colour(tileCase.colour, Surface::Dark));
        tile->setTitle(velto::tr(tileCase.title));
        tile->setDescription(velto::tr(tileCase.desc, {{QStringLiteral("n"), QStringLiteral("3")}}));
        tile->setShowsSelectionMark(true);
        tile->setSelected(tileCase.selected);
        // One tile gets a trailing button and the others none, so the sample covers both forms.
        if (QString::fromLatin1(tileCase.icon) == QLatin1String("feed"))
            tile->setTrailingAction(velto::tr("home_mode_manage"));
        sheet->setContent(tile);
    }
    auto *chips = new QWidget;
    auto *row = new QHBoxLayout(chips);
    row->setContentsMargins(0, 0, 0, 0);
    // One chip is selected and the other is not, so both looks of a choice chip appear side by
    // side.
    auto *autoChip = new Chip;
    autoChip->setChoice(true);
    autoChip->setSelected(true);
    autoChip->setColour(Theme::colour(ThemeColour::Amber, Surface::Dark));
    autoChip->setText(velto::tr("exit_mode_auto"));
    auto *resChip = new Chip;
    resChip->setChoice(true);
    resChip->setColour(Theme::colour(ThemeColour::Amber, Surface::Dark));
    resChip->setText(QStringLiteral("🏠 ") + velto::tr("exit_mode_res"));
    row->addWidget(autoChip);
    row->addWidget(resChip);
    // The stretch takes up the spare width, so the chips keep to their preferred size at the start
    // of the row.
    row->addStretch(1);
    sheet->setContent(chips);
    // The sheet is returned while it is still sliding in. Callers wait for it to settle before
    // they look at it, and finish it themselves.
    sheet->open();
    return sheet;
}

} // namespace

// Icon buttons have no visible text, so their tooltip-like second argument is what a screen reader
// has to go on. The controls are checked with a sheet open and again with a dialog open.
TEST_F(KitTest, EveryPressableControlHasAnAccessibleName)
{
    auto *bar = new QWidget(root->homeScreen());
    auto *layout = new QHBoxLayout(bar);
    layout->addWidget(ButtonFactory::icon(QStringLiteral("refresh"), velto::tr("refresh_regions_tip"), Surface::Dark, bar));
    layout->addWidget(ButtonFactory::icon(QStringLiteral("settings"), velto::tr("settings"), Surface::Dark, bar));
    auto *chip = new Chip(bar);
    chip->setText(velto::tr("home_mode_free"));
    layout->addWidget(chip);
    bar->show();
    BottomSheet *sheet = openSampleSheet(root->homeScreen());
    ASSERT_TRUE(waitUntil([&] { return settled(sheet); }));
    // Comparing with an empty list, instead of checking a count, makes a failure print the
    // controls that lack a name.
    EXPECT_EQ(unnamedControls(), QStringList{});
    sheet->finish();

    auto *dialog = new ModalDialog(root->homeScreen());
    dialog->setTitle(velto::tr("vip_depleted_res_title"), QStringLiteral("shield"));
    dialog->addAction(velto::tr("vip_depleted_btn_use_free"));
    dialog->addAction(velto::tr("vip_depleted_btn_recharge"), ModalDialog::ActionStyle::Filled);
    dialog->open();
    ASSERT_TRUE(waitUntil([&] { return settled(dialog); }));
    EXPECT_EQ(unnamedControls(), QStringList{});
}

// Screenshots of the kit on the home screen in every language, for a look by eye.
TEST_F(KitTest, ScreenshotsOfSheetSnackBarAndDialogInEveryLanguage)
{
    auto &controller = locale();
    Theme::applyDarkSurface(root->homeScreen());
    for (const char *lang : {"zh_CN", "zh_TW", "en", "ja"}) {
        SCOPED_TRACE(lang);
        // The language has to be set before the sheet is built, because its texts are looked up
        // during construction.
        controller.setLanguageChoiceSilently(QString::fromLatin1(lang));
        BottomSheet *sheet = openSampleSheet(root->homeScreen());
        ASSERT_TRUE(waitUntil([&] { return settled(sheet); }));
        // Once its queued relayout has run (under load it may come after
        // the slide-in ends), a sheet that fits the window does not scroll.
        QScrollBar *bar = sheet->findChild<QScrollArea *>()->verticalScrollBar();
        EXPECT_TRUE(waitUntil([&] { return !bar->isVisible(); })) << "a sheet that fits the window does not scroll";
        // A chip narrower than its size hint would have its text cut, which can happen in one
        // language and not in another.
        for (auto *chip : sheet->findChildren<Chip *>())
            EXPECT_GE(chip->width(), chip->sizeHint().width()) << chip->text().toStdString();
        EXPECT_TRUE(window->grab().save(screenshotsDir() + QStringLiteral("/kit_sheet_%1.png").arg(QString::fromLatin1(lang))));
        // The sheet is still open here, so this second picture shows the message on top of it.
        showSnackBar(root->homeScreen(), velto::tr("home_mode_switched_hint"));
        EXPECT_TRUE(window->grab().save(screenshotsDir() + QStringLiteral("/kit_snackbar_%1.png").arg(QString::fromLatin1(lang))));
        sheet->finish();
        root->snackBars()->expireCurrent();
        ASSERT_TRUE(waitUntil([&] { return ModalOverlay::topmost(window.get()) == nullptr; }));
        // Waits 50 ms longer than a sheet's animation, so that no trace of the closing sheet is
        // left in the dialog's picture.
        spinEventLoop(Theme::kSheetAnimation + std::chrono::milliseconds(50));
        showSnackBar(root->homeScreen(), velto::tr("exit_mode_res_locked"), SnackStyle::Error);

        auto *dialog = new ModalDialog(root->homeScreen());
        dialog->setTitle(velto::tr("vip_depleted_res_title"), QStringLiteral("shield"),
                         Theme::colour(ThemeColour::Amber));
        dialog->addParagraph(velto::tr("vip_depleted_res_body"));
        dialog->addAction(velto::tr("vip_depleted_btn_use_free"));
        dialog->addAction(velto::tr("vip_depleted_btn_recharge"), ModalDialog::ActionStyle::Filled);
        dialog->open();
        ASSERT_TRUE(waitUntil([&] { return settled(dialog); }));
        EXPECT_TRUE(window->grab().save(screenshotsDir() + QStringLiteral("/kit_dialog_%1.png").arg(QString::fromLatin1(lang))));
        for (auto *b : dialog->actions())
            EXPECT_GE(b->width(), b->sizeHint().width()) << b->text().toStdString();
        dialog->finish();
        root->snackBars()->expireCurrent();
        // The next round opens a new sheet, so the dialog has to be off the stack of overlays
        // first.
        ASSERT_TRUE(waitUntil([&] { return ModalOverlay::topmost(window.get()) == nullptr; }));
    }
}

TEST_F(KitTest, TileMeasuresPartsNotShownYetAndGetsItsHeightInANarrowColumn)
{
    // A trailing column added before the tile was first shown still takes
    // its room: the text beside it wraps sooner and the tile is taller.
    auto measure = [](bool showFirst) {
        auto *tile = new ActionTile;
        tile->setTitle(QStringLiteral("300GB Value Data Pack"));
        tile->setDescription(QStringLiteral("300 Credits (~300GB shared data) · Never expires"));
        auto *price = new QLabel(QStringLiteral("Best Value $10"));
        tile->setTrailingWidget(price);
        // Qt treats a widget that was never shown as hidden. A measurement that skipped hidden
        // parts would ignore the label in one run and count it in the other, and the two heights
        // would differ.
        if (showFirst)
            price->show();
        const int h = tile->heightForWidth(300);
        // The tile has no parent to delete it; deleting it takes its child widgets along.
        delete tile;
        return h;
    };
    EXPECT_EQ(measure(false), measure(true));

    // In a column narrower than the tile's preferred width it is given the
    // height its wrapped texts need there, not its preferred height.
    auto *dialog = new ModalDialog(root->homeScreen());
    QList<ActionTile *> tiles;
    for (int i = 0; i < 3; ++i) {
        auto *tile = new ActionTile;
        tile->setTitle(QStringLiteral("A title long enough to wrap in a narrow dialog column %1").arg(i));
        tile->setDescription(QStringLiteral("And a description that wraps onto a second and a third line as well"));
        tile->setTrailingWidget(new QLabel(QStringLiteral("$10")));
        dialog->bodyLayout()->addWidget(tile);
        tiles << tile;
    }
    dialog->open();
    ASSERT_TRUE(waitUntil([&] { return dialog->progress() >= 1.0; }));
    // Laid out: every tile has the height its width needs; what is measured
    // below decides.
    waitUntil([&] {
        // A single tile shorter than its wrapped text needs keeps the wait going, since queued
        // relayouts may still be on their way.
        for (ActionTile *tile : tiles)
            if (tile->height() < tile->heightForWidth(tile->width()))
                return false;
        return true;
    });
    for (ActionTile *tile : tiles) {
        // Shows that the case is real: at its preferred width or wider a tile would not need the
        // extra height, and the next check would prove little.
        EXPECT_LT(tile->width(), tile->sizeHint().width());
        EXPECT_GE(tile->height(), tile->heightForWidth(tile->width()));
    }
    dialog->finish();
}

TEST_F(KitTest, DialogBodyIsNeverWiderThanItsViewportAndGivesWrappedButtonsTheirHeight)
{
    auto *dialog = new ModalDialog(root->homeScreen());
    dialog->addParagraph(QStringLiteral("A paragraph that wraps over several lines in the dialog's body. ").repeated(4));
    QList<QPushButton *> buttons;
    // Fourteen two-line buttons plus the long paragraph exceed the window's height, so the body
    // must scroll and its scroll bar takes width away from the content.
    for (int i = 0; i < 14; ++i) {
        // A label on two lines, as the kit's wrapping button labels set it.
        auto *b = ButtonFactory::outlined(QStringLiteral("Top Up Credits / VIP\n(Base · Solana) %1").arg(i), Surface::Light, nullptr);
        dialog->bodyLayout()->addWidget(b);
        buttons << b;
    }
    dialog->open();
    ASSERT_TRUE(waitUntil([&] { return dialog->progress() >= 1.0; }));
    // The scroll bar's arrival narrows the viewport, and the body may be laid out again in a later
    // turn, so the widths are read after a short spin.
    spinEventLoop(std::chrono::milliseconds(50));
    auto *body = dialog->findChild<QWidget *>(QStringLiteral("dialogBody"));
    ASSERT_NE(body, nullptr);
    // Qt's scroll area places its content inside a viewport widget, so the area is two parents up
    // from the body.
    QWidget *viewport = body->parentWidget();
    auto *area = qobject_cast<QAbstractScrollArea *>(viewport->parentWidget());
    ASSERT_NE(area, nullptr);
    // Too tall for the window: it scrolls, and the bar takes its room.
    EXPECT_TRUE(area->verticalScrollBar()->isVisible());
    // A body wider than the viewport would run beneath the scroll bar or be cut at the side.
    EXPECT_LE(body->width(), viewport->width());
    for (QPushButton *b : buttons) {
        EXPECT_GE(b->height(), b->sizeHint().height()) << b->text().toStdString();
        // Maps the button's right edge into the viewport. The point is one past the last pixel, so
        // equality is still inside: a button at x 20 and 300 wide gives 320, which fits a viewport
        // of 320.
        EXPECT_LE(b->mapTo(viewport, QPoint(b->width(), 0)).x(), viewport->width());
    }
    dialog->finish();
}
