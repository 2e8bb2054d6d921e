/*
 * Gives the application's registry one native plugin for each of four names.
 * RegisterGeneratedPlugins() creates them, and registerPlugin() hands each to the registrar found
 * for its name. Only the preferences name gets a PreferencesPlugin.
 */
#include "macos/Runner/generated_plugin_registrant.h"

#include "app/shell/plugin_registry.h"
#include "macos/Runner/preferences_plugin.h"
#include "macos/Runner/silent_plugin.h"

namespace {

// Owns the plugin: when the registry returns no registrar, it is destroyed here and the name is
// skipped.
void registerPlugin(velto::PluginHost &registry, const char *name, std::unique_ptr<velto::NativePlugin> plugin)
{
    // Only virtual members of the registry are reachable from the host.
    if (velto::PluginRegistrar *registrar = registry.registrarForPlugin(QString::fromLatin1(name)))
        registrar->addPlugin(std::move(plugin));
}

} // namespace

void RegisterGeneratedPlugins(velto::PluginHost &registry)
{
    registerPlugin(registry, velto::kScreenInfoPluginName, std::make_unique<SilentPlugin>());
    registerPlugin(registry, velto::kPreferencesPluginName, std::make_unique<PreferencesPlugin>());
    registerPlugin(registry, velto::kTrayPluginName, std::make_unique<SilentPlugin>());
    registerPlugin(registry, velto::kWindowManagerPluginName, std::make_unique<SilentPlugin>());
}
