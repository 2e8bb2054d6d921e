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

#include "shell/expected_findings.h"
#include "shell/screen_checks.h"

#include "app/core/locale_controller.h"
#include "app/home/mode_sheet.h"
#include "app/home/routing_details_sheet.h"
#include "app/home/update_dialog.h"
#include "app/screens/about_dialog.h"
#include "app/screens/account_dialog.h"
#include "app/screens/diagnostics_dialog.h"
#include "app/screens/feedback_dialog.h"
#include "app/screens/subscription_group_detail_page.h"
#include "app/screens/subscription_group_editor_page.h"
#include "app/control_plane/payment_session.h"
#include "app/control_plane/payments_api_client.h"
#include "app/screens/payment_dialog.h"
#include "app/screens/region_picker_page.h"
#include "app/screens/reward_dialog.h"
#include "app/screens/routing_rules_page.h"
#include "app/screens/subscription_group_card.h"
#include "app/screens/subscriptions_page.h"
#include "app/ui/drawn_text.h"
#include "screens/screen_driver.h"
#include "support/connection_phase.h"

#include <QDir>
#include <QFile>
#include <QTextStream>

#include <algorithm>
#include <cctype>
#include <functional>

namespace velto::testing {

class ScreenWalker;

struct WalkCase {
    const char *name;
    checks::ExpectedTitle title; // what the screen is titled
    std::function<void(ScreenWalker &)> open;
    bool overlay = false;   // it opens a sheet or dialog
    bool transient = false; // it goes by itself (a snack bar): checked fresh in each language, never switched
    // Widgets (by object name) whose texts the screen cuts with an ellipsis
    // on purpose; every other text cut so is a finding.
    QStringList mayCut = {};
};

class ScreenWalker : public ScreenDriverTest, public ::testing::WithParamInterface<WalkCase> {
public:
    void setLanguage(const QString &language)
    {
        locale().setLanguageChoice(language);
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

    void SetUp() override
    {
        ScreenDriverTest::SetUp();
        // Painted texts are read from what each grab paints.
        m_drawn = new DrawnTextRecorder(window.get());
    }
    void TearDown() override
    {
        // The texts recorded hold fonts: gone before the application is.
        delete m_drawn;
        m_drawn = nullptr;
        ScreenDriverTest::TearDown();
    }

    // Paints the window and reads every text it shows, painted ones included.
    QImage paint()
    {
        m_drawn->clear();
        return window->grab().toImage();
    }

    // Runs the checks on the window as it is, in `language`; records and
    // reports what they find under `stage`. Under an open sheet or dialog
    // only its own texts are read for contrast, overlap and actions (the
    // scrim dims the rest on purpose), but every text in the window must be
    // in the language.
    checks::Findings checkNow(const QString &stage, const QString &language)
    {
        const QImage image = paint();
        checks::Findings found = checks::textFit(window.get());
        found += checks::cutTexts(window.get(), language);
        found = checks::withoutAllowedCuts(found, GetParam().mayCut);
        found += checks::outsideViewport(window.get());
        found += checks::iconsCut(window.get());
        ModalOverlay *top = ModalOverlay::topmost(host());
        QWidget *scope = top ? top->panel() : window.get();
        found += checks::wrongTitle(scope, GetParam().title, language);
        found += checks::contrast(window.get(), image, top ? top->panel() : nullptr);
        found += checks::overlappingTexts(scope);
        found += checks::fillsOverTexts(window.get(), image, top ? top->panel() : nullptr);
        found += checks::snackBarCovers(window.get());
        found += checks::actionsOutOfSight(scope);
        const QStringList texts = checks::languageTexts(window.get());
        found += checks::outOfLanguage(texts, language);
        found += checks::wrongScript(texts, language);
        record(stage, found);
        return found;
    }

    void record(const QString &stage, const checks::Findings &found)
    {
        for (const checks::Finding &f : found) {
            const QString line = stage + QStringLiteral(": ") + f.line();
            if (const ExpectedFinding *known = expectedFinding(GetParam().name, line)) {
                m_seenExpected.insert(known);
                if (!m_expectedLines.contains(line))
                    m_expectedLines << line;
            } else if (!m_lines.contains(line)) {
                m_lines << line;
            }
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
            checkNow(stage, lang);
            // A shot is named by the language it shows.
            if (inLanguage)
                shoot(stage);
            else
                record(stage, {{QStringLiteral("wrong-language"), QString::fromLatin1(c.name),
                                QStringLiteral("no text of %1 on the screen opened in it").arg(lang)}});
            if (c.transient)
                continue;
            // Then every other language in place, each after the one before.
            QString previous = lang;
            for (qsizetype k = 1; k < languages.size(); ++k) {
                const QString next = languages.at((i + k) % languages.size());
                setLanguage(next);
                const QString switched = QString::fromLatin1(c.name) + QLatin1Char('_') + previous
                                         + QStringLiteral("→") + next + suffix;
                checkNow(switched, next);
                record(switched, checks::staleTexts(checks::languageTexts(window.get()), previous, next));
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
            for (const QString &line : m_expectedLines)
                out << "known: " << line << '\n';
            // Entries of the known list for this screen that matched nothing
            // here: the fault is gone (or shows only at another size), and the
            // entry can go once no size shows it.
            for (const ExpectedFinding &e : expectedFindings()) {
                if (QString::fromLatin1(e.screen) == QString::fromLatin1(GetParam().name) && !m_seenExpected.contains(&e))
                    out << "known but not seen: " << e.screen << ' ' << e.kind << " " << QString::fromUtf8(e.text) << '\n';
            }
        }
    }

    QStringList m_lines;
    QStringList m_expectedLines;
    QSet<const ExpectedFinding *> m_seenExpected;
    DrawnTextRecorder *m_drawn = nullptr; // a child of the window
};

namespace walk {

using namespace samples;
using checks::named;
using checks::titled;
using checks::untitled;

inline void connectedPublic(HomeState &s)
{
    putConnection(s, ConnectionPhase::Connected, EngineState::Started);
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

// The walker's own samples. Names users and the service give are shown the
// same in every language, so they are made up to equal no word of any
// language: a literal left in a screen can never pass for one of them.
inline constexpr const char *kWalkGroupName = "Kagura-7";

inline SubscriptionGroup walkGroup()
{
    return subtest::makeGroup(QStringLiteral("g1"), QString::fromUtf8(kWalkGroupName), QStringLiteral("https://sub.example/a"),
                              {subtest::linkNode(subtest::trojanLink(1, "a")),
                               subtest::linkNode(subtest::trojanLink(2, "b"))});
}

inline SubscriptionGroup manualGroup()
{
    return subtest::makeGroup(QString::fromLatin1(kManualGroupId), QStringLiteral("Hoshi-3"), QString(),
                              {subtest::linkNode(subtest::trojanLink(1, "HK-01")),
                               subtest::linkNode(subtest::trojanLink(2, "JP-Tokyo-02"))});
}

inline RoutingRuleList walkRules()
{
    RoutingRule mail;
    mail.id = QStringLiteral("r1");
    mail.ruleType = QStringLiteral("domain");
    mail.appName = QStringLiteral("Thunderbird");
    mail.domains = QStringList{QStringLiteral("mail.example")};
    RoutingRule app;
    app.id = QStringLiteral("r2");
    app.ruleType = QStringLiteral("app");
    app.appName = QStringLiteral("Telegram Desktop");
    return {mail, app};
}

// An offer whose change notes are a version and a date, as a release's
// notes may be: nothing in them reads as a word.
inline UpdateOffer walkOffer()
{
    UpdateOffer offer = someOffer();
    offer.changelog = QStringLiteral("9.0.0 · 2026-12-01");
    return offer;
}

// The service names its packages in one language of its own; in the walk
// it names them with codes, so none can stand in for a text of the table.
inline void nameServicePackages(ScreenWalker &t)
{
    for (auto &package : t.paymentsApi().config["packages"]) {
        std::string code = package["id"].get<std::string>();
        std::transform(code.begin(), code.end(), code.begin(), [](char c) { return c == '_' ? '-' : char(std::toupper(c)); });
        package["name"] = "VT-PKG-" + code;
    }
}

// The payment dialog on its form, then on the view `view` ("payOrder",
// "paySuccessPanel"), reached as a user does: an order made on the form,
// paid at the service.
inline void paymentView(ScreenWalker &t, const QString &view)
{
    nameServicePackages(t);
    ModalDialog *d = PaymentDialog::show(t.anyWidget(), t.identity(), t.controlPlane(), QStringLiteral("HK"), [] {}, false);
    t.openDialog(d);
    PaymentDialog *content = PaymentDialog::of(d);
    auto shown = [content] { return content->currentView() ? content->currentView()->objectName() : QString(); };
    ASSERT_TRUE(waitUntil([&] { return shown() == QLatin1String("payForm"); }, kServiceWait));
    if (view == QLatin1String("payForm"))
        return;
    QPushButton *create = nullptr;
    for (auto *b : d->findChildren<QPushButton *>(QString::fromLatin1(PaymentDialog::kCreateButton)))
        if (b->isVisibleTo(d))
            create = b;
    ASSERT_NE(create, nullptr);
    create->click();
    ASSERT_TRUE(waitUntil([&] { return shown() == QLatin1String("payOrder"); }, kServiceWait));
    if (view == QLatin1String("payOrder"))
        return;
    const QString id = content->session()->polledOrderId();
    t.paymentsApi().markPaid(id);
    runTask(content->session()->pollOrder(id));
    ASSERT_TRUE(waitUntil([&] { return shown() == view; }, kServiceWait));
}

// The history with a paid order and a redeemed code in it.
inline void paymentHistory(ScreenWalker &t)
{
    paymentView(t, QString::fromLatin1(PaymentDialog::kSuccessPanel));
    if (::testing::Test::HasFatalFailure())
        return;
    t.closeAll();
    dev::PaymentsApiState::RedeemCode code;
    code.packageName = QStringLiteral("VT-GIFT-30");
    code.grant.vipDays = 30;
    static int codes = 0;
    const QString codeText = QStringLiteral("VT-WALK-0000-0000-%1").arg(++codes, 4, 10, QLatin1Char('0'));
    t.paymentsApi().addRedeemCode(codeText, code);
    runTask(PaymentsApiClient::redeemCode(t.identity(), t.controlPlane(), codeText, QStringLiteral("HK")));
    ModalDialog *d = PaymentDialog::show(t.anyWidget(), t.identity(), t.controlPlane(), QStringLiteral("HK"), [] {}, true);
    t.openDialog(d);
    PaymentDialog *content = PaymentDialog::of(d);
    ASSERT_TRUE(waitUntil([&] {
        return content->currentView() && content->currentView()->objectName() == QLatin1String(PaymentDialog::kHistoryList)
               && !content->currentView()->findChildren<QWidget *>(QStringLiteral("payHistoryEntry")).isEmpty();
    }, kServiceWait));
}

inline RedeemReward someReward()
{
    RedeemReward reward;
    reward.hasGrant = true;
    reward.packageName = QStringLiteral("VT-GIFT-30");
    reward.vipDays = 30;
    reward.credits = 2.5;
    return reward;
}

inline const std::vector<WalkCase> &cases()
{
    static const std::vector<WalkCase> all = {
        {"home_idle", named("Velto"), [](ScreenWalker &t) { t.setHome([](HomeState &) {}); }},
        {"home_connecting", named("Velto"),
         [](ScreenWalker &t) {
             t.setHome([](HomeState &s) {
                 putConnection(s, ConnectionPhase::Connecting, EngineState::Stopped);
                 s.connectProgress = 0.45;
                 s.statusText = TextRef::key("status_starting");
             });
         }},
        {"home_verifying", named("Velto"),
         [](ScreenWalker &t) {
             t.setHome([](HomeState &s) {
                 s.engineStatus = EngineState::Started;
                 s.connectProgress = 1.0;
                 s.statusText = TextRef::key("status_starting");
             });
         }},
        {"home_stopping", named("Velto"),
         [](ScreenWalker &t) {
             t.setHome([](HomeState &s) {
                 s.engineStatus = EngineState::Stopping;
                 s.statusText = TextRef::key("status_stopping");
             });
         }},
        {"home_connected", named("Velto"), [](ScreenWalker &t) { t.setHome(connectedPublic); }},
        {"mode_sheet", titled("home_mode_sheet_title"),
         [](ScreenWalker &t) {
             t.setHome(connectedPublic);
             t.startDialog(ModeSheet::showExitModeSheet(t.home()));
         }, true},
        {"routing_sheet_regions", titled("routing_details"),
         [](ScreenWalker &t) {
             t.setHome(connectedPublic);
             RoutingDetailsSheet::openRoutingDetails(t.home());
         }, true},
        {"routing_sheet_custom", titled("routing_details"),
         [](ScreenWalker &t) {
             t.setHome(customPool);
             RoutingDetailsSheet::openRoutingDetails(t.home());
         }, true},
        {"routing_sheet_free", titled("routing_details"),
         [](ScreenWalker &t) {
             t.setHome([](HomeState &s) { s.exitMode = QStringLiteral("free_only"); });
             RoutingDetailsSheet::openRoutingDetails(t.home());
         }, true},
        {"routing_sheet_no_nodes", titled("routing_details"),
         [](ScreenWalker &t) {
             t.setHome([](HomeState &s) { s.selectedRegions = {QStringLiteral("JP")}; });
             RoutingDetailsSheet::openRoutingDetails(t.home());
         }, true},
        {"vip_dialog_auto", titled("vip_depleted_auto_title"),
         [](ScreenWalker &t) { t.startDialog(t.home().showVipDepletedDialog(false)); }, true},
        {"vip_dialog_res", titled("vip_depleted_res_title"),
         [](ScreenWalker &t) { t.startDialog(t.home().showVipDepletedDialog(true)); }, true},
        {"update_dialog", titled("upd_title"), [](ScreenWalker &t) { UpdateDialog::show(walkOffer(), t.anyWidget()); }, true},
        {"settings", titled("settings"), [](ScreenWalker &t) { t.showPage(new SettingsPage(settingsInputs(t.identity()))); }},
        {"settings_language_sheet", titled("language"),
         [](ScreenWalker &t) {
             t.showPage(new SettingsPage(settingsInputs(t.identity())));
             t.press("languageEntry");
         }, true},
        {"settings_routing_mode_sheet", titled("routing_mode_title"),
         [](ScreenWalker &t) {
             t.showPage(new SettingsPage(settingsInputs(t.identity())));
             t.press("routingModeEntry");
         }, true},
        {"about_dialog", named("Velto"), [](ScreenWalker &t) { AboutDialog::open(t.anyWidget()); }, true},
        {"feedback_dialog", titled("fb_title"),
         [](ScreenWalker &t) { FeedbackDialog::show(t.anyWidget(), t.identity(), t.controlPlane(), t.errorReport(), {QStringLiteral("HK")}); }, true},
        {"diagnostics_dialog", titled("diag_title"),
         [](ScreenWalker &t) { DiagnosticsDialog::show(t.anyWidget(), t.identity(), t.errorReport(), {QStringLiteral("HK")}); }, true},
        // Its subtitle is cut after two lines with an ellipsis by design.
        {"account_dialog", titled("acct_title"),
         [](ScreenWalker &t) { t.openDialog(AccountDialog::show(t.anyWidget(), t.identity(), t.controlPlane(), QStringLiteral("HK"), [] {})); }, true,
         false, {QStringLiteral("dialogSubtitle")}},
        {"payment_dialog", titled("pay_title"),
         [](ScreenWalker &t) { paymentView(t, QStringLiteral("payForm")); }, true},
        {"payment_order", titled("pay_title"), [](ScreenWalker &t) { paymentView(t, QStringLiteral("payOrder")); }, true},
        {"payment_paid", titled("pay_title"),
         [](ScreenWalker &t) { paymentView(t, QString::fromLatin1(PaymentDialog::kSuccessPanel)); }, true},
        {"payment_history", titled("pay_title"), paymentHistory, true},
        {"reward_dialog", titled("redeem_ok"),
         [](ScreenWalker &t) {
             // Opened without its three-second timer, so it stays for the checks.
             (new RewardDialog(t.anyWidget(), someReward()))->open();
         }, true},
        {"snack_bar", named("Velto"),
         [](ScreenWalker &t) {
             t.setHome([](HomeState &) {});
             showSnackBar(t.anyWidget(), velto::tr("sub_import_ok", {{QStringLiteral("n"), QStringLiteral("2")}}));
             ASSERT_TRUE(waitUntil([&] { return SnackBarQueue::of(t.anyWidget())->isShowing(); }));
         }, false, true},
        {"subscriptions_manual", titled("sub_groups_title"),
         [](ScreenWalker &t) {
             t.subscriptions().writeStoredSubscriptions({walkGroup(), manualGroup()});
             auto *page = new SubscriptionsPage(t.engine(), t.subscriptions());
             t.showPage(page);
             ASSERT_TRUE(waitUntil([&] { return !page->groupCards().isEmpty(); }));
             page->setCurrentTab(SubscriptionsPage::ManualTab);
         }},
        // A sheet that opens on its search field has no title of its own.
        {"region_filter_sheet", untitled(),
         [](ScreenWalker &t) {
             auto *page = new RegionPickerPage(builtinRegionCatalogue(), {QStringLiteral("HK"), QStringLiteral("JP")}, 12);
             t.showPage(page);
             RegionPickerPage::openRegionSheet(page);
         }, true},
        {"subscriptions", titled("sub_groups_title"),
         [](ScreenWalker &t) {
             t.subscriptions().writeStoredSubscriptions({walkGroup()});
             t.showPage(new SubscriptionsPage(t.engine(), t.subscriptions()));
             ASSERT_TRUE(waitUntil([&] { return !t.nav()->top()->findChildren<SubscriptionGroupCard *>().isEmpty(); }));
         }},
        // Titled by the group's own name.
        {"group_detail", named(kWalkGroupName), [](ScreenWalker &t) { t.showPage(new SubscriptionGroupDetailPage(t.engine(), t.subscriptions(), walkGroup())); }},
        {"group_editor", titled("sub_groups_title"),
         [](ScreenWalker &t) { t.showPage(new SubscriptionGroupEditorPage(t.engine(), walkGroup(), {QStringLiteral("a")})); }},
        {"region_picker", titled("region_select_title"),
         [](ScreenWalker &t) {
             t.showPage(new RegionPickerPage(builtinRegionCatalogue(), {QStringLiteral("HK"), QStringLiteral("JP")}, 12));
         }},
        {"region_picker_countries", untitled(),
         [](ScreenWalker &t) {
             auto *page = new RegionPickerPage(builtinRegionCatalogue(), {QStringLiteral("HK"), QStringLiteral("JP")}, 12);
             t.showPage(page);
             RegionPickerPage::openCountrySheet(page);
         }, true},
        {"routing_rules", titled("app_routing_title"),
         [](ScreenWalker &t) { t.showPage(new RoutingRulesPage(t.controlPlane(), walkRules(), {QStringLiteral("HK")})); }},
        {"routing_rules_empty", titled("app_routing_title"),
         [](ScreenWalker &t) { t.showPage(new RoutingRulesPage(t.controlPlane(), {}, {QStringLiteral("HK")})); }},
        {"routing_rule_editor", titled("ar_add_rule"),
         [](ScreenWalker &t) {
             auto *page = new RoutingRulesPage(t.controlPlane(), walkRules(), {QStringLiteral("HK")});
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
