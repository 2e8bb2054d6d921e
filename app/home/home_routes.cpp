/*
 * Holds the openers for two pages and runs them as coroutines on behalf of the home page. Each
 * open call waits for its opener to complete, then refreshes the custom-pool summary, as long as
 * the page still exists.
 */
#include "app/home/home_routes.h"

#include "app/connection/home_actions.h"
#include "app/connection/home_state.h"
#include "app/home/home_page.h"

#include <QPointer>

namespace velto {

namespace {

struct InstalledRoutes {
    HomeRoutes::SettingsOpener settings;
    HomeRoutes::SubscriptionsOpener subscriptions;
};

InstalledRoutes &routes()
{
    // Built at first use with both openers empty; the open calls test for that before calling.
    static InstalledRoutes installed;
    return installed;
}

} // namespace

void HomeRoutes::install(SettingsOpener settings, SubscriptionsOpener subscriptions)
{
    routes() = InstalledRoutes{std::move(settings), std::move(subscriptions)};
}

QCoro::Task<> HomeRoutes::openSettings(HomePage &home)
{
    QPointer<HomePage> guard(&home);
    home.actions().ensureRegionCatalogue();
    if (!home.state().isMounted() || !routes().settings)
        co_return;
    // A copy: a later install must not pull the opener out from under the wait.
    const SettingsOpener open = routes().settings;
    co_await open(home);
    // The page can be destroyed during the wait, leaving `home` dangling, so the guard is tested
    // before it is used again.
    if (!guard)
        co_return;
    co_await home.actions().refreshCustomPoolSummary();
}

QCoro::Task<> HomeRoutes::openSubscriptions(HomePage &home)
{
    QPointer<HomePage> guard(&home);
    if (!routes().subscriptions)
        co_return;
    const SubscriptionsOpener open = routes().subscriptions;
    co_await open(&home);
    if (!guard)
        co_return;
    co_await home.actions().refreshCustomPoolSummary();
}

} // namespace velto
