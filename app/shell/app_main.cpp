#include "app/shell/app_main.h"

#include "app/core/locale_controller.h"
#include "app/connection/home_state.h"
#include "app/shell/app_services.h"
#include "app/shell/quit_sequence.h"
#include "app/shell/root_app.h"
#include "app/shell/screen_entries.h"
#include "app/control_plane/error_report_state.h"
#include "app/engine/engine_service.h"
#include "app/engine/instance_lock.h"
#include "app/platform/http_client.h"
#include "app/platform/quit_signals.h"

#include <QCoreApplication>

#include <QMainWindow>
#include <QPointer>

namespace velto {

QCoro::Task<> appMain(QMainWindow *window, AppServices &services)
{
    QPointer<QMainWindow> guard(window);
    // The HTTP stack first, before any request and before our own threads
    // start: a release build drops SSLKEYLOGFILE from the environment here.
    HttpClient::start();
    // The quit path, one sequence owned by the application: proxy off and
    // waited for, engine stopped, pending writes finished, then exit. A
    // termination signal quits like the menu does. The engine service looks
    // first thing at what a run that could not quit left behind.
    QuitSignals::install();
    services.engine().takeOverFromEarlierRun(InstanceLock::instance());
    services.quitSequence().attachToApplication();
    auto &locale = services.locale();
    co_await loadSavedLocale(locale);
    if (!guard)
        co_return;
    // Failures recorded before this point stay local.
    services.errorReport().installTelemetryHook(services.controlPlane(), services.identity());
    installScreenEntries(services.engine(), services.subscriptions());
    auto *root = new RootApp(window, window, RootApp::HomeStart::AfterFirstFrame, &services);
    // The connection's runs end before the quit switches the proxy off.
    services.quitSequence().endWorkWith([root = QPointer<RootApp>(root)](std::chrono::milliseconds limit) {
        return !root || !root->homeState() || root->homeState()->endAllWork(limit);
    });
    window->show();
}

} // namespace velto
