#pragma once

#include <QCoroTask>

class QMainWindow;

namespace velto {

class AppServices;

// The application library's entry point. The host program creates the
// application object and the main window and calls this; it waits only for
// the saved interface language, then attaches the root of the interface to
// the window. Everything else is loaded later by the home screen's state.
// `services` are the application's; they outlive the window.
QCoro::Task<> appMain(QMainWindow *window, AppServices &services);

} // namespace velto
