#include "app/home/home_routes.h"

#include "app/connection/home_actions.h"
#include "app/connection/home_state.h"
#include "app/home/home_page.h"
#include "app/platform/detached.h"
#include "app/screens/settings_page.h"
#include "app/screens/subscriptions_page.h"
#include "app/platform/log.h"
#include "app/ui/navigator.h"

#include <QPointer>

namespace velto {

namespace {

// The state's settings and the three callbacks that store a change; the
// callbacks run without being awaited and find the screen through a guard.
SettingsPageInputs settingsInputs(HomePage &home)
{
    HomeState &state = home.state();
    SettingsPageInputs inputs;
    inputs.regionCatalogue = state.regionCatalogue;
    inputs.selectedRegions = state.selectedRegions;
    inputs.routingMode = state.routingMode;
    inputs.appRules = state.appRules;
    inputs.maxRegions = HomeActions::kMaxRegions;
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

} // namespace

QCoro::Task<> HomeRoutes::openSettings(HomePage &home)
{
    QPointer<HomePage> guard(&home);
    home.actions().ensureRegionCatalogue();
    if (!home.state().isMounted())
        co_return;
    SettingsPageInputs inputs = settingsInputs(home);
    co_await openSettingsPage(&home, std::move(inputs));
    if (!guard)
        co_return;
    co_await home.actions().refreshCustomPoolSummary();
}

QCoro::Task<> HomeRoutes::openSubscriptions(HomePage &home)
{
    QPointer<HomePage> guard(&home);
    Navigator *nav = Navigator::of(&home);
    if (!nav)
        co_return;
    co_await openSubscriptionsPage(*nav);
    if (!guard)
        co_return;
    co_await home.actions().refreshCustomPoolSummary();
}

} // namespace velto
