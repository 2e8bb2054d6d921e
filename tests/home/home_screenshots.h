/*
 * Takes the home screen through its display states and overlays, saves a picture of each and fails
 * when a text does not fit its control. A test sets the window size and the suffix first, then
 * calls runAll(), which shapes the state, notifies the page and hands over to shoot() for the grab
 * and the check. Overlays are opened on top of whatever state was set last and must be closed
 * before the next picture. screenStates() is also read by position, so its order is part of the
 * contract.
 */
#pragma once

// Screenshots of the home screen in each display state and language, of
// both sheets and of the VIP-depleted dialog, into build/screenshots/, with a
// check that no one-line text is cut.

#include "home/home_fixture.h"
#include "support/home_display.h"

#include "app/core/text_table.h"
#include "app/home/mode_sheet.h"
#include "app/home/routing_details_sheet.h"
#include "app/home/vip_depleted_dialog.h"
#include "app/platform/detached.h"
#include "app/ui/fit_label.h"

#include <QAbstractButton>
#include <QDir>
#include <QLabel>
#include <QPointer>
#include <QPushButton>

#include <gtest/gtest.h>

namespace velto::testing {

struct ScreenState {
    const char *name;
    std::function<void(HomeState &)> set;
};

// runAll() picks entries by position: 4 must stay the connected public state and 5 the connected
// custom one. New states belong at the end, or those two numbers have to change with them.
inline std::vector<ScreenState> screenStates()
{
    // The entries capture this lambda by copy, because they are called long after this function
    // has returned.
    const auto started = [](HomeState &s, bool verified) {
        putConnection(s, verified ? ConnectionPhase::Connected : ConnectionPhase::Verifying, EngineState::Started);
    };
    return {
        {"idle", [](HomeState &) {}},
        {"connecting",
         [](HomeState &s) {
             putConnection(s, ConnectionPhase::Connecting, EngineState::Stopped);
             s.connectProgress = 0.45;
             s.statusText = TextRef::key("status_starting");
         }},
        {"verifying",
         [started](HomeState &s) {
             started(s, false);
             s.connectProgress = 1.0;
             s.statusText = TextRef::key("status_starting");
         }},
        {"stopping",
         [](HomeState &s) {
             s.engineStatus = EngineState::Stopping;
             s.statusText = TextRef::key("status_stopping");
         }},
        {"connected_public",
         [started](HomeState &s) {
             started(s, true);
             s.exitMode = QStringLiteral("residential_only");
             s.selectedRegions = {QStringLiteral("JP"), QStringLiteral("US")};
             s.aliveNodes = {{QStringLiteral("JP"), 3}, {QStringLiteral("US"), 2}};
             // Joined from parts, so that the country can be named in the current language while
             // the flag and the node name stay as they are. The last argument is the separator,
             // empty because the parts bring their own spaces.
             s.routeLabel = TextRef::joined({TextRef::literal(QStringLiteral("🇯🇵 ")), TextRef::country(QStringLiteral("JP"), QStringLiteral("JP")),
                                            TextRef::literal(QStringLiteral(" · JP-Tokyo-Residential-Premium-07"))},
                                           QString());
             s.statusText = TextRef::key("status_connected_ok", {{"mode", TextRef::key("mode_smart")}});
             s.uploadSpeedText = QStringLiteral("24.6 KB/s");
             s.downloadSpeedText = QStringLiteral("3.42 MB/s");
             s.paidUsageText = QStringLiteral("128.4 MB");
             s.freeUsageText = QStringLiteral("0 B");
             s.speedTestLabel = TextRef::literal(QStringLiteral("⚡ 87ms · ↓ 12.40 MB/s"));
         }},
        {"connected_custom",
         [started](HomeState &s) {
             started(s, true);
             s.connectedOnCustomPool = true;
             s.useCustomPool = true;
             s.customNodeCount = 14;
             s.routeLabel = TextRef::literal(QStringLiteral("CUSTOM · HK-IPLC-01 | 1.5x"));
             s.statusText = TextRef::key("status_connected_ok", {{"mode", TextRef::key("mode_global")}});
             s.routingMode = QStringLiteral("global");
             s.uploadSpeedText = QStringLiteral("1.2 KB/s");
             s.downloadSpeedText = QStringLiteral("640.0 KB/s");
             s.freeUsageText = QStringLiteral("56.1 MB");
         }},
    };
}

// One-line texts wider than their control are cut off.
inline QStringList clippedTexts(QWidget *root)
{
    QStringList out;
    for (auto *label : root->findChildren<QLabel *>()) {
        if (auto *fitted = qobject_cast<FitLabel *>(label)) {
            // Lays itself out between words; cut only where it ends in an
            // ellipsis it was not asked for.
            if (fitted->isVisibleTo(root) && fitted->mode() == FitLabel::Mode::Wrap && fitted->isElided())
                out << label->text();
            // Applies to every FitLabel, reported or not: its text may be longer than one line,
            // and the plain width test below would report it wrongly.
            continue;
        }
        if (!label->isVisibleTo(root) || label->wordWrap() || label->text().isEmpty() || label->text().contains('\n'))
            continue;
        if (label->sizePolicy().horizontalPolicy() == QSizePolicy::Ignored)
            continue; // cut on purpose, with an ellipsis
        // One pixel is allowed for rounding: in a label 100 pixels wide a text of 101 passes and
        // one of 102 is reported.
        if (label->fontMetrics().horizontalAdvance(label->text()) > label->contentsRect().width() + 1)
            out << label->text();
    }
    for (auto *button : root->findChildren<QPushButton *>()) {
        if (!button->isVisibleTo(root) || button->text().isEmpty())
            continue;
        // Compared through the size hint and not the bare text, because a button also needs room
        // for its icon and padding.
        if (button->sizeHint().width() > button->width() + 1)
            out << button->text();
    }
    return out;
}

class HomeScreenshots : public HomeScreenTest {
protected:
    // Picture and text check come from the same settled layout, so a reported text can be looked
    // up in the file of that name. Both checks only record a failure, and the remaining pictures
    // are still taken.
    void shoot(const QString &name)
    {
        settle();
        const QString dir = QStringLiteral(VELTO_BUILD_DIR "/screenshots");
        QDir().mkpath(dir);
        // The name, suffix and type make the file name, for example home_idle_en_min.png in the
        // smallest window.
        EXPECT_TRUE(window->grab().save(dir + QLatin1Char('/') + name + suffix + QStringLiteral(".png"))) << name.toStdString();
        const QStringList clipped = clippedTexts(window.get());
        EXPECT_TRUE(clipped.isEmpty()) << name.toStdString() << ": " << clipped.join(QStringLiteral(" | ")).toStdString();
    }

    void reset() { resetHomeDisplay(*state); }

    // Closes the open sheet or dialog and waits until it is gone.
    void closeOverlay()
    {
        // The guarded pointer turns null when the overlay is destroyed, which is what the wait
        // below looks for. A plain pointer would go on holding the old address.
        QPointer<ModalOverlay> overlay = ModalOverlay::topmost(home);
        if (!overlay)
            return;
        overlay->dismiss();
        EXPECT_TRUE(waitUntil([&] { return overlay.isNull(); }));
    }

    // Each language gives 11 pictures: six states, the mode sheet, two routing sheets and two
    // dialogs. Four languages make 44 for one call.
    void runAll()
    {
        for (const char *lang : {"en", "ja", "zh_CN", "zh_TW"}) {
            SCOPED_TRACE(lang);
            locale().setLanguageChoiceSilently(QString::fromLatin1(lang));
            const QString tag = QString::fromLatin1(lang);
            for (const auto &screen : screenStates()) {
                // Each state sets only the fields it needs, so anything left from the one before
                // would show up in its picture.
                reset();
                screen.set(*state);
                state->notifyChanged();
                shoot(QStringLiteral("home_%1_%2").arg(QString::fromLatin1(screen.name), tag));
            }

            // The mode sheet over the connected screen, residential selected.
            reset();
            screenStates()[4].set(*state);
            state->notifyChanged();
            // The task ends only after the sheet has closed, so it runs detached while the picture
            // is taken.
            runDetached(ModeSheet::showExitModeSheet(*home), "TEST");
            openOverlay();
            shoot(QStringLiteral("mode_sheet_%1").arg(tag));
            closeOverlay();

            // The state is still the public one with two regions, so this sheet lists countries;
            // the one after the next reset shows the custom pool.
            RoutingDetailsSheet::openRoutingDetails(*home);
            openOverlay();
            shoot(QStringLiteral("routing_sheet_regions_%1").arg(tag));
            closeOverlay();

            reset();
            screenStates()[5].set(*state);
            state->notifyChanged();
            RoutingDetailsSheet::openRoutingDetails(*home);
            openOverlay();
            shoot(QStringLiteral("routing_sheet_custom_%1").arg(tag));
            closeOverlay();

            // No reset before the dialogs: they lie over the connected custom screen that was set
            // for the last routing sheet.
            for (const bool residential : {true, false}) {
                runDetached(home->showVipDepletedDialog(residential), "TEST");
                openOverlay();
                shoot(QStringLiteral("vip_dialog_%1_%2").arg(residential ? QStringLiteral("res") : QStringLiteral("auto"), tag));
                closeOverlay();
            }
        }
    }

    // Goes into every file name and has to be set before runAll(). Runs that shared a suffix would
    // overwrite each other's pictures.
    QString suffix;
};

} // namespace velto::testing
