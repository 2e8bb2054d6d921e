#pragma once

#include <QtGlobal>

class QMainWindow;

namespace velto {
class PluginHost;
} // namespace velto

// What the application library exports under C names for the host program,
// which loads the library at run time and looks these up by name.
extern "C" {

// The registry the host fills with its native plugins before it runs the
// entry point.
Q_DECL_EXPORT velto::PluginHost *velto_plugin_registry();

// Binds the application to the host's plugins, then starts the application
// in `window`; it returns once start-up is under way on the event loop.
// Non-zero when there is no window to start in.
Q_DECL_EXPORT int velto_app_main(QMainWindow *window);
}

namespace velto {

inline constexpr char kPluginRegistrySymbol[] = "velto_plugin_registry";
inline constexpr char kAppEntrySymbol[] = "velto_app_main";
using PluginRegistryFunction = PluginHost *(*)();
using AppEntryFunction = int (*)(QMainWindow *);

} // namespace velto
