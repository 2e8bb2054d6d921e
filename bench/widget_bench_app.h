#pragma once

// The application object of the benches that show widgets: offscreen, with
// the application's theme, made once for the process.
#include "app/platform/allocator_setup.h"
#include "app/ui/theme.h"

#include <QApplication>

#include <memory>

namespace velto::benchdata {

inline QApplication &widgetApp()
{
    static int argc = 1;
    static char name[] = "velto_bench";
    static char *argv[] = {name, nullptr};
    static std::unique_ptr<QApplication> instance = [] {
        // The allocator as the application sets it up.
        setUpAllocator();
        qputenv("QT_QPA_PLATFORM", "offscreen");
        auto a = std::make_unique<QApplication>(argc, argv);
        Theme::applyApplicationTheme();
        return a;
    }();
    return *instance;
}

} // namespace velto::benchdata
