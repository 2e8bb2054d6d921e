// The host program: the application object, the main window and the native
// plugins; everything the user sees comes from the application library, which
// is loaded at run time.
#include "macos/Runner/app_delegate.h"
#include "macos/Runner/application_library.h"
#include "macos/Runner/main_host_window.h"
#include "macos/Runner/termination_signals.h"
#include "app/engine/instance_lock.h"
#include "app/platform/allocator_setup.h"

#include <QApplication>
#include <QLibrary>
#include <QPointer>
#include <cstdio>

namespace {

int refuseToStart(const QString &reason)
{
    std::fprintf(stderr, "velto_client: cannot start: %s\n", qPrintable(reason));
    return 1;
}

// The window a later copy asks for: shown, raised and given the focus.
QPointer<QWidget> &mainWindow()
{
    static QPointer<QWidget> window;
    return window;
}

void bringWindowForward(void *)
{
    QWidget *window = mainWindow();
    if (!window)
        return;
    if (window->isMinimized())
        window->showNormal();
    else
        window->show();
    window->raise();
    window->activateWindow();
}

} // namespace

int main(int argc, char **argv)
{
    velto::setUpAllocator();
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

    // One running copy: decided before the application starts, and with it
    // the look at what an earlier run left behind (its engine, its proxy),
    // which in a second copy would be the first copy's.
    QLibrary loaded(library.loadedFile());
    if (auto claim = reinterpret_cast<VeltoClaimRunningCopyFunction>(loaded.resolve(kVeltoClaimRunningCopySymbol))) {
        char message[512] = {};
        switch (claim(&bringWindowForward, nullptr, message, int(sizeof message))) {
        case kVeltoFirstCopy:
            break;
        case kVeltoOtherCopyShown:
            std::fprintf(stderr, "velto_client: %s\n", message);
            return 0;
        default:
            return refuseToStart(QString::fromUtf8(message));
        }
    }

    MainHostWindow window(library.registry());
    mainWindow() = &window;
    if (library.runEntry(&window) != 0)
        return refuseToStart(QStringLiteral("the application library %1 refused to start").arg(library.loadedFile()));
    return QApplication::exec();
}
