#pragma once

// Opens any screen, sheet or dialog of the application over the home screen,
// with the local service behind the dialogs that talk to it, and sample
// contents for the pages that show a list. Tests that visit every screen in
// turn (names, fit, language) drive them through this.

#include "app/shell/app_services.h"
#include "app/connection/home_state.h"
#include "app/engine/engine_service.h"
#include "app/shell/app_services.h"
#include "app/control_plane/version_check.h"
#include "app/core/region_catalogue.h"
#include "app/core/routing_rule.h"
#include "app/home/home_page.h"
#include "app/platform/detached.h"
#include "app/screens/settings_page.h"
#include "app/ui/snack_bar.h"
#include "screens/service_dialog_fixture.h"
#include "support/home_display.h"
#include "tests/screens/sub_page_fixture.h"

#include <QAbstractButton>

namespace velto::testing {

class ScreenDriverTest : public ServiceDialogTest {
public:
    using ScreenTest::identity;
    using ScreenTest::nav;
    HomePage &home() const { return *qobject_cast<HomePage *>(root->homeScreen()); }
    HomeState &state() const { return *root->homeState(); }
    QWidget *anyWidget() const { return root->homeScreen(); }
    // The root's own engine service (it starts none unless a case connects).
    EngineService &engine() const { return root->services().engine(); }
    // The root's own subscription store.
    SubscriptionStore &subscriptions() const { return root->services().subscriptions(); }
    // What the root's services hand to the screens that call the control plane.
    ControlPlaneApi controlPlane() const { return root->services().controlPlane(); }
    // The failure records the root's services hand to the settings page.
    ErrorReportState &errorReport() const { return root->services().errorReport(); }

    void showPage(QWidget *page)
    {
        push(page);
        ASSERT_TRUE(waitUntil([&] { return nav()->top() == page && page->isVisible(); }));
    }
    // Presses the control called `name` on the top page.
    void press(const char *name)
    {
        auto *button = nav()->top()->findChild<QAbstractButton *>(QString::fromLatin1(name));
        ASSERT_NE(button, nullptr) << name;
        button->click();
    }
    void startDialog(QCoro::Task<> task) { runDetached(std::move(task), "SCREENS"); }
    void openDialog(ModalDialog *opened) { dialog = opened; }
    ModalDialog *openedDialog() const { return dialog; }
    dev::PaymentsApiState &paymentsApi() { return payments(); }
    QWidget *overlayHost() const { return host(); }

    // The home screen in one display state (the state behind it stays as
    // the test leaves it: nothing is running).
    void setHome(const std::function<void(HomeState &)> &change)
    {
        HomeState &s = state();
        resetHomeDisplay(s);
        change(s);
        s.notifyChanged();
    }

    // Closes every sheet and dialog still open, top first, then every page
    // above the home screen.
    void closeAll()
    {
        for (int i = 0; i < 8; ++i) {
            ModalOverlay *top = ModalOverlay::topmost(host());
            if (!top)
                break;
            top->finish();
            waitUntil([&] { return ModalOverlay::topmost(host()) != top; });
        }
        while (nav()->depth() > 1) {
            const int before = nav()->depth();
            nav()->pop();
            waitUntil([&] { return nav()->depth() < before; });
            if (nav()->depth() >= before)
                break;
        }
        waitUntil([&] { return host()->findChildren<ModalOverlay *>().isEmpty(); });
        // Snack bars still showing or waiting their turn go too.
        SnackBarQueue *snacks = SnackBarQueue::of(anyWidget());
        for (int i = 0; i < 8 && (snacks->isShowing() || snacks->pendingCount() > 0); ++i)
            snacks->expireCurrent();
    }

protected:
    void TearDown() override
    {
        closeAll();
        subscriptions().writeStoredSubscriptions({});
        ServiceDialogTest::TearDown();
    }
};

namespace samples {

inline SettingsPageInputs settingsInputs(AccountIdentity &identity)
{
    SettingsPageInputs in;
    in.identity = &identity;
    in.regionCatalogue = builtinRegionCatalogue();
    in.selectedRegions = {QStringLiteral("HK"), QStringLiteral("JP")};
    in.routingMode = QStringLiteral("smart");
    return in;
}

inline RoutingRuleList someRules()
{
    RoutingRule mail;
    mail.id = QStringLiteral("r1");
    mail.ruleType = QStringLiteral("domain");
    mail.appName = QStringLiteral("Mail");
    mail.domains = QStringList{QStringLiteral("mail.example")};
    RoutingRule app;
    app.id = QStringLiteral("r2");
    app.ruleType = QStringLiteral("app");
    app.appName = QStringLiteral("Telegram Desktop");
    return {mail, app};
}

inline SubscriptionGroup someGroup()
{
    return subtest::makeGroup(QStringLiteral("g1"), QStringLiteral("Group"), QStringLiteral("https://sub.example/a"),
                              {subtest::linkNode(subtest::trojanLink(1, "a")),
                               subtest::linkNode(subtest::trojanLink(2, "b"))});
}

inline UpdateOffer someOffer()
{
    UpdateOffer offer;
    offer.latestVersion = QStringLiteral("9.0.0");
    offer.downloadUrl = QStringLiteral("https://downloads.velto.example/Velto.dmg");
    offer.mirrorUrl = QStringLiteral("https://mirror.velto.example/Velto.dmg");
    offer.changelog = QStringLiteral("Fixes.");
    return offer;
}

} // namespace samples

} // namespace velto::testing
