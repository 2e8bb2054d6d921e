// The host program: the application object, the main window and the native
// plugins; everything the user sees comes from the application library, which
// is loaded at run time.
#include "macos/Runner/app_delegate.h"
#include "macos/Runner/application_library.h"
#include "macos/Runner/main_host_window.h"
#include "macos/Runner/termination_signals.h"

#include <QApplication>
#include <cstdio>

namespace {

int refuseToStart(const QString &reason)
{
    std::fprintf(stderr, "velto_client: cannot start: %s\n", qPrintable(reason));
    return 1;
}

} // namespace

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    // These names place the application's data folder, and with it the
    // preference store.
    QApplication::setApplicationName(QStringLiteral("Velto"));
    QApplication::setOrganizationName(QStringLiteral("Velto"));
    QApplication::setApplicationVersion(QStringLiteral(VELTO_APP_VERSION));

    const AppDelegate delegate;
    QApplication::setQuitOnLastWindowClosed(delegate.applicationShouldTerminateAfterLastWindowClosed());
    TerminationSignals termination;

    ApplicationLibrary library(QApplication::applicationDirPath());
    if (!library.load())
        return refuseToStart(library.error());

    MainHostWindow window(library.registry());
    if (library.runEntry(&window) != 0)
        return refuseToStart(QStringLiteral("the application library %1 refused to start").arg(library.loadedFile()));
    return QApplication::exec();
}
