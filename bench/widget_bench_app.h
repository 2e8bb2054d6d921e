#pragma once

// The application object of the benches that show widgets: offscreen, with
// the application's theme, made once for the process.
#include "app/platform/allocator_setup.h"
#include "app/ui/theme.h"

#include <QApplication>

namespace velto::benchdata {

inline QApplication &widgetApp()
{
    static int argc = 1;
    static char name[] = "velto_bench";
    static char *argv[] = {name, nullptr};
    // Never destroyed: the benchmark library's main returns into the exit
    // handlers, and by then Qt's own globals (the input device registry) may
    // already be gone, so a QApplication destroyed there crashes the run.
    static QApplication *instance = [] {
        // The allocator as the application sets it up.
        setUpAllocator();
        qputenv("QT_QPA_PLATFORM", "offscreen");
        auto *a = new QApplication(argc, argv);
        Theme::applyApplicationTheme();
        return a;
    }();
    return *instance;
}

} // namespace velto::benchdata
