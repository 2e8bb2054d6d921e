#pragma once

// One walk over every screen, sheet and dialog in the four languages: each
// is opened fresh in a language, checked (texts that fit and break between
// words, children inside what shows them, readable contrast), shot into
// build/screenshots under the language it really shows, then switched to
// each other language in place and checked again, with no text of the
// language before left on it. Run at 100 % (screen_walker_uitest) and at
// 200 % (screen_walker_hidpi_uitest, "@2x" in the shots' names).
//
// Every finding is also written to build/walker/<screen><suffix>.txt, one
// per line, for the people fixing the screens.

#include "shell/screen_checks.h"

#include "app/core/locale_controller.h"
#include "app/home/mode_sheet.h"
#include "app/home/routing_details_sheet.h"
#include "app/home/update_dialog.h"
#include "app/screens/about_dialog.h"
#include "app/screens/account_dialog.h"
#include "app/screens/diagnostics_dialog.h"
#include "app/screens/feedback_dialog.h"
#include "app/screens/group_detail_page.h"
#include "app/screens/group_editor_page.h"
#include "app/screens/payment_dialog.h"
#include "app/screens/region_picker_page.h"
#include "app/screens/routing_rules_page.h"
#include "app/screens/subscription_group_card.h"
#include "app/screens/subscriptions_page.h"
#include "screens/screen_driver.h"

#include <QDir>
#include <QFile>
#include <QTextStream>

#include <functional>

namespace velto::testing {

class ScreenWalker;

struct WalkCase {
    const char *name;
    std::function<void(ScreenWalker &)> open;
    bool overlay = false; // it opens a sheet or dialog
};

class ScreenWalker : public ScreenDriverTest, public ::testing::WithParamInterface<WalkCase> {
public:
    void setLanguage(const QString &language)
    {
        LocaleController::instance().setLanguageChoice(language);
        settle();
    }

    void settle()
    {
        spinEventLoop(std::chrono::milliseconds(40));
        if (ModalOverlay *top = ModalOverlay::topmost(host()))
            waitUntil([&] { return top->progress() >= 1.0; });
        spinEventLoop(std::chrono::milliseconds(20));
        // A scroll bar that appears narrows the viewport and asks for another
        // layout pass, and that one may ask for more; on a loaded machine the
        // spins above can end between them. The checks read the settled screen.
        for (int pass = 0; pass < 4; ++pass) {
            QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
            QCoreApplication::processEvents();
        }
    }

    // Runs the checks on the window as it is; records and reports what they
    // find under `stage`.
    checks::Findings checkNow(const QString &stage)
    {
        const QImage image = window->grab().toImage();
        checks::Findings found = checks::textFit(window.get());
        found += checks::outsideViewport(window.get());
        ModalOverlay *top = ModalOverlay::topmost(host());
        found += checks::contrast(window.get(), image, top ? top->panel() : nullptr);
        record(stage, found);
        return found;
    }

    void record(const QString &stage, const checks::Findings &found)
    {
        for (const checks::Finding &f : found) {
            const QString line = stage + QStringLiteral(": ") + f.line();
            if (!m_lines.contains(line))
                m_lines << line;
        }
    }

    void shoot(const QString &name)
    {
        EXPECT_TRUE(window->grab().save(screenshotsDir() + QLatin1Char('/') + name + QStringLiteral(".png")));
    }

    void walk(const WalkCase &c, const QString &suffix)
    {
        const QStringList &languages = allLanguages();
        for (qsizetype i = 0; i < languages.size(); ++i) {
            const QString lang = languages.at(i);
            SCOPED_TRACE(lang.toStdString());
            closeAll();
            setLanguage(lang);
            c.open(*this);
            if (::testing::Test::HasFatalFailure())
                return;
            if (c.overlay) {
                ASSERT_NE(openOverlay(), nullptr) << c.name;
            }
            settle();
            const QString stage = QString::fromLatin1(c.name) + QLatin1Char('_') + lang + suffix;
            // A page may fill in its texts after a first load: give it a moment.
            const bool inLanguage = waitUntil(
                [&] { return checks::showsLanguage(checks::languageTexts(window.get()), lang); },
                std::chrono::seconds(2));
            settle();
            checkNow(stage);
            // A shot is named by the language it shows.
            if (inLanguage)
                shoot(stage);
            else
                record(stage, {{QStringLiteral("wrong-language"), QString::fromLatin1(c.name),
                                QStringLiteral("no text of %1 on the screen opened in it").arg(lang)}});
            // Then every other language in place, each after the one before.
            QString previous = lang;
            for (qsizetype k = 1; k < languages.size(); ++k) {
                const QString next = languages.at((i + k) % languages.size());
                setLanguage(next);
                const QString switched = QString::fromLatin1(c.name) + QLatin1Char('_') + previous
                                         + QStringLiteral("→") + next + suffix;
                record(switched, checks::staleTexts(checks::languageTexts(window.get()), previous, next));
                checkNow(switched);
                previous = next;
            }
        }
        closeAll();
        writeReport(QString::fromLatin1(c.name) + suffix);
        EXPECT_TRUE(m_lines.isEmpty()) << c.name << suffix.toStdString() << ":\n"
                                       << m_lines.join(QLatin1Char('\n')).toStdString();
    }

private:
    void writeReport(const QString &name)
    {
        const QString dir = QStringLiteral(VELTO_BUILD_DIR "/walker");
        QDir().mkpath(dir);
        QFile file(dir + QLatin1Char('/') + name + QStringLiteral(".txt"));
        if (file.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Text)) {
            QTextStream out(&file);
            for (const QString &line : m_lines)
                out << line << '\n';
        }
    }

    QStringList m_lines;
};

namespace walk {

using namespace samples;

inline void connectedPublic(HomeState &s)
{
    s.engineStatus = QStringLiteral("Started");
    s.tunnelVerified = true;
    s.exitMode = QStringLiteral("residential_only");
    s.selectedRegions = {QStringLiteral("JP"), QStringLiteral("US")};
    s.aliveNodes = {{QStringLiteral("JP"), 3}, {QStringLiteral("US"), 2}};
    s.routeLabel = TextRef::joined({TextRef::literal(QStringLiteral("🇯🇵 ")), TextRef::country(QStringLiteral("JP"), QStringLiteral("JP")),
                                   TextRef::literal(QStringLiteral(" · JP-Tokyo-Residential-Premium-07"))},
                                  QString());
    s.statusText = TextRef::key("status_connected_ok", {{"mode", TextRef::key("mode_smart")}});
    s.uploadSpeedText = QStringLiteral("24.6 KB/s");
    s.downloadSpeedText = QStringLiteral("3.42 MB/s");
    s.paidUsageText = QStringLiteral("128.4 MB");
    s.freeUsageText = QStringLiteral("0 B");
}

inline void customPool(HomeState &s)
{
    s.useCustomPool = true;
    s.customNodeCount = 14;
}

inline const std::vector<WalkCase> &cases()
{
    static const std::vector<WalkCase> all = {
        {"home_idle", [](ScreenWalker &t) { t.setHome([](HomeState &) {}); }},
        {"home_connecting",
         [](ScreenWalker &t) {
             t.setHome([](HomeState &s) {
                 s.isConnecting = true;
                 s.connectProgress = 0.45;
                 s.statusText = TextRef::key("status_starting");
             });
         }},
        {"home_verifying",
         [](ScreenWalker &t) {
             t.setHome([](HomeState &s) {
                 s.engineStatus = QStringLiteral("Started");
                 s.connectProgress = 1.0;
                 s.statusText = TextRef::key("status_starting");
             });
         }},
        {"home_stopping",
         [](ScreenWalker &t) {
             t.setHome([](HomeState &s) {
                 s.engineStatus = QStringLiteral("Stopping");
                 s.statusText = TextRef::key("status_stopping");
             });
         }},
        {"home_connected", [](ScreenWalker &t) { t.setHome(connectedPublic); }},
        {"mode_sheet",
         [](ScreenWalker &t) {
             t.setHome(connectedPublic);
             t.startDialog(ModeSheet::showExitModeSheet(t.home()));
         }, true},
        {"routing_sheet_regions",
         [](ScreenWalker &t) {
             t.setHome(connectedPublic);
             RoutingDetailsSheet::openRoutingDetails(t.home());
         }, true},
        {"routing_sheet_custom",
         [](ScreenWalker &t) {
             t.setHome(customPool);
             RoutingDetailsSheet::openRoutingDetails(t.home());
         }, true},
        {"routing_sheet_free",
         [](ScreenWalker &t) {
             t.setHome([](HomeState &s) { s.exitMode = QStringLiteral("free_only"); });
             RoutingDetailsSheet::openRoutingDetails(t.home());
         }, true},
        {"routing_sheet_no_nodes",
         [](ScreenWalker &t) {
             t.setHome([](HomeState &s) { s.selectedRegions = {QStringLiteral("JP")}; });
             RoutingDetailsSheet::openRoutingDetails(t.home());
         }, true},
        {"vip_dialog_auto",
         [](ScreenWalker &t) { t.startDialog(t.home().showVipDepletedDialog(false)); }, true},
        {"vip_dialog_res", [](ScreenWalker &t) { t.startDialog(t.home().showVipDepletedDialog(true)); }, true},
        {"update_dialog", [](ScreenWalker &t) { UpdateDialog::show(someOffer(), t.anyWidget()); }, true},
        {"settings", [](ScreenWalker &t) { t.showPage(new SettingsPage(settingsInputs())); }},
        {"settings_language_sheet",
         [](ScreenWalker &t) {
             t.showPage(new SettingsPage(settingsInputs()));
             t.press("languageEntry");
         }, true},
        {"settings_routing_mode_sheet",
         [](ScreenWalker &t) {
             t.showPage(new SettingsPage(settingsInputs()));
             t.press("routingModeEntry");
         }, true},
        {"about_dialog", [](ScreenWalker &t) { AboutDialog::open(t.anyWidget()); }, true},
        {"feedback_dialog",
         [](ScreenWalker &t) { FeedbackDialog::show(t.anyWidget(), {QStringLiteral("HK")}); }, true},
        {"diagnostics_dialog",
         [](ScreenWalker &t) { DiagnosticsDialog::show(t.anyWidget(), {QStringLiteral("HK")}); }, true},
        {"account_dialog",
         [](ScreenWalker &t) { t.openDialog(AccountDialog::show(t.anyWidget(), QStringLiteral("HK"), [] {})); }, true},
        {"payment_dialog",
         [](ScreenWalker &t) {
             t.openDialog(PaymentDialog::show(t.anyWidget(), QStringLiteral("HK"), [] {}, false));
         }, true},
        {"subscriptions",
         [](ScreenWalker &t) {
             writeStoredSubscriptions({someGroup()});
             t.showPage(new SubscriptionsPage);
             ASSERT_TRUE(waitUntil([&] { return !t.nav()->top()->findChildren<SubscriptionGroupCard *>().isEmpty(); }));
         }},
        {"group_detail", [](ScreenWalker &t) { t.showPage(new SubscriptionGroupDetailPage(someGroup())); }},
        {"group_editor",
         [](ScreenWalker &t) { t.showPage(new SubscriptionGroupEditorPage(someGroup(), {QStringLiteral("a")})); }},
        {"region_picker",
         [](ScreenWalker &t) {
             t.showPage(new RegionPickerPage(builtinRegionCatalogue(), {QStringLiteral("HK"), QStringLiteral("JP")}, 12));
         }},
        {"region_picker_countries",
         [](ScreenWalker &t) {
             auto *page = new RegionPickerPage(builtinRegionCatalogue(), {QStringLiteral("HK"), QStringLiteral("JP")}, 12);
             t.showPage(page);
             RegionPickerPage::openCountrySheet(page);
         }, true},
        {"routing_rules", [](ScreenWalker &t) { t.showPage(new RoutingRulesPage(someRules(), {QStringLiteral("HK")})); }},
        {"routing_rules_empty", [](ScreenWalker &t) { t.showPage(new RoutingRulesPage({}, {QStringLiteral("HK")})); }},
        {"routing_rule_editor",
         [](ScreenWalker &t) {
             auto *page = new RoutingRulesPage(someRules(), {QStringLiteral("HK")});
             t.showPage(page);
             page->openRuleEditor(std::nullopt, QStringLiteral("app"));
         }, true},
    };
    return all;
}

inline std::string caseName(const ::testing::TestParamInfo<WalkCase> &info)
{
    return std::string(info.param.name);
}

} // namespace walk

} // namespace velto::testing
