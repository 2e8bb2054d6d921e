#include "app/shell/screen_entries.h"

#include "app/connection/home_state.h"
#include "app/engine/engine_service.h"
#include "app/home/home_page.h"
#include "app/home/home_routes.h"
#include "app/home/payment_entry.h"
#include "app/platform/detached.h"
#include "app/ui/modal_dialog.h"
#include "app/screens/account_dialog.h"
#include "app/screens/account_entry.h"
#include "app/screens/payment_dialog.h"
#include "app/screens/settings_page.h"
#include "app/screens/subscriptions_page.h"
#include "app/ui/navigator.h"

#include <QPointer>
#include <QWidget>

namespace velto {

namespace {

class PaymentDialogEntry : public PaymentEntry {
public:
    QCoro::Task<> openPaymentDialog(QWidget *context, AccountIdentity &identity, ControlPlaneApi controlPlane,
                                    QString region, std::function<void()> onChanged) override
    {
        return velto::openPaymentDialog(context, identity, std::move(controlPlane), std::move(region), std::move(onChanged));
    }
};

class AccountDialogEntry : public AccountEntry {
public:
    QCoro::Task<> openAccountDialog(QWidget *context, AccountIdentity &identity, ControlPlaneApi controlPlane,
                                    QString regionCode, std::function<void()> onChanged) override
    {
        return velto::openAccountDialog(context, identity, std::move(controlPlane), std::move(onChanged), std::move(regionCode));
    }
};

// The page's fetches and latency tests go through the engine of the root
// that installed the way, and its groups are that root's store; once either
// is gone nothing opens.
QCoro::Task<> openSubscriptionsFrom(QPointer<EngineService> engine, QPointer<SubscriptionStore> subscriptions,
                                    QWidget *context)
{
    Navigator *nav = Navigator::of(context);
    if (!nav || !engine || !subscriptions)
        co_return;
    co_await openSubscriptionsPage(*nav, *engine, *subscriptions);
}

std::function<QCoro::Task<>(QWidget *)> subscriptionsOpener(EngineService &engine, SubscriptionStore &subscriptions)
{
    return [engine = QPointer<EngineService>(&engine),
            subscriptions = QPointer<SubscriptionStore>(&subscriptions)](QWidget *context) {
        return openSubscriptionsFrom(engine, subscriptions, context);
    };
}

// The home state's settings and the three callbacks that store a change; the
// callbacks run without being awaited and find the screen through a guard.
SettingsPageInputs settingsInputs(HomePage &home)
{
    HomeState &state = home.state();
    SettingsPageInputs inputs;
    inputs.controlPlane = state.services().controlPlane;
    inputs.identity = state.services().identity;
    inputs.errorReport = state.services().errorReport;
    inputs.regionCatalogue = state.regionCatalogue;
    inputs.selectedRegions = state.selectedRegions;
    inputs.routingMode = state.routingMode;
    inputs.appRules = state.appRules;
    inputs.maxRegions = kMaxRegions;
    inputs.lanShare = state.lanShare;
    inputs.edgeEnabled = state.edgeEnabled;
    inputs.edgePort = state.edgePort;
    inputs.edgeBandwidth = state.edgeBandwidth;
    inputs.edgeQuotaGb = state.edgeQuotaGb;
    QPointer<HomePage> guard(&home);
    inputs.onRoutingModeChanged = [guard](QString mode) {
        if (guard)
            runDetached(guard->actions().saveRoutingMode(mode), "SETTINGS");
    };
    inputs.onAppRulesChanged = [guard](RoutingRuleList rules) {
        if (guard)
            runDetached(guard->actions().saveAppRules(rules), "SETTINGS");
    };
    inputs.onRegionsChanged = [guard](QStringList regions) {
        if (guard)
            runDetached(guard->actions().saveSelectedRegions(regions), "SETTINGS");
    };
    return inputs;
}

QCoro::Task<> openSettingsFromHome(HomePage &home)
{
    return openSettingsPage(&home, settingsInputs(home));
}

} // namespace

void installHomeRoutes(EngineService &engine, SubscriptionStore &subscriptions)
{
    HomeRoutes::install(openSettingsFromHome, subscriptionsOpener(engine, subscriptions));
}

void installScreenEntries(EngineService &engine, SubscriptionStore &subscriptions)
{
    static PaymentDialogEntry payments;
    static AccountDialogEntry account;
    PaymentEntry::install(&payments);
    AccountEntry::install(&account);
    installHomeRoutes(engine, subscriptions);
    SettingsPage::setSubscriptionsOpener([open = subscriptionsOpener(engine, subscriptions)](QWidget *context) {
        runDetached(open(context), "PAGES");
    });
}

} // namespace velto
