#include "app/home/home_routes.h"

#include "app/connection/home_actions.h"
#include "app/connection/home_state.h"
#include "app/home/home_page.h"
#include "app/home/placeholder_page.h"
#include "app/platform/log.h"
#include "app/ui/navigator.h"

#include <QPointer>

namespace velto {

namespace {

// Pushes `page` over the home screen and waits until it closes.
QCoro::Task<> pushAndWait(HomePage &home, QWidget *page)
{
    Navigator *nav = Navigator::of(&home);
    if (!nav) {
        vlog("HOME", QStringLiteral("no navigator; page not opened"));
        delete page;
        co_return;
    }
    co_await nav->pushForResult(page);
}

} // namespace

QCoro::Task<> HomeRoutes::openSettings(HomePage &home)
{
    QPointer<HomePage> guard(&home);
    home.actions().ensureRegionCatalogue();
    if (!home.state().isMounted())
        co_return;
    // The settings page takes the state's settings and saveRoutingMode,
    // saveAppRules and saveSelectedRegions as its callbacks; until it is in,
    // a stand-in page that only closes.
    co_await pushAndWait(home, new PlaceholderPage("settings"));
    if (!guard)
        co_return;
    co_await home.actions().refreshCustomPoolSummary();
}

QCoro::Task<> HomeRoutes::openSubscriptions(HomePage &home)
{
    co_await pushAndWait(home, new PlaceholderPage("sub_page_title"));
}

} // namespace velto
