/*
 * Restores the saved locale, then builds the root object on the window and shows it.
 */
#include "app/ui/app_main.h"

#include "app/core/locale_controller.h"
#include "app/ui/root_app.h"
#include "app/control_plane/error_telemetry.h"

#include <QMainWindow>
#include <QPointer>

namespace velto {

QCoro::Task<> appMain(QMainWindow *window)
{
    QPointer<QMainWindow> guard(window);
    auto &locale = LocaleController::instance();
    co_await loadSavedLocale(locale);
    // The window may be destroyed while the coroutine is suspended; the guard then reads null.
    if (!guard)
        co_return;
    // Failures recorded before this point stay local.
    ErrorReportState::installTelemetryHook();
    new RootApp(window, window);
    window->show();
}

} // namespace velto
