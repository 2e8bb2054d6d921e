#pragma once

namespace velto {
class PluginHost;
} // namespace velto

// Registers the host's native plugins with the application's registry, each
// under its own name, in this order: screen information, key-value
// preferences, tray icon and menu, window management.
void RegisterGeneratedPlugins(velto::PluginHost &registry);
