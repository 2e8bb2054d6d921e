#include "app/shell/app_main.h"

#include "app/core/locale_controller.h"
#include "app/shell/root_app.h"
#include "app/shell/screen_entries.h"
#include "app/control_plane/error_report_state.h"
#include "app/engine/engine_service.h"
#include "app/platform/http_client.h"
#include "app/platform/quit_signals.h"
#include "app/subscriptions/subscription_store.h"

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
    // The quit path: a termination signal quits like the menu does, and the
    // engine service exists from the start so that quitting always stops the
    // engine and switches the proxy off (it also cleans up after a run that
    // could not).
    QuitSignals::install();
    // Quitting right after an edit keeps it: the saves still being encoded
    // and the values not yet in their files are finished first (bounded).
    QObject::connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit, QCoreApplication::instance(),
                     [] { finishPendingWrites(kQuitWriteLimit); });
    EngineService::instance();
    auto &locale = LocaleController::instance();
    co_await loadSavedLocale(locale);
    if (!guard)
        co_return;
    // Failures recorded before this point stay local.
    ErrorReportState::installTelemetryHook();
    installScreenEntries();
    new RootApp(window, window, RootApp::HomeStart::AfterFirstFrame, &services);
    window->show();
}

} // namespace velto
