#include "app/shell/app_entry.h"

#include "app/platform/detached.h"
#include "app/platform/log.h"
#include "app/platform/preference_store.h"
#include "app/shell/app_main.h"
#include "app/shell/app_services.h"
#include "app/shell/plugin_registry.h"

#include <QMainWindow>

namespace velto {

namespace {

// The toolkit's binding to the platform: every setting lives in the store the
// host's preferences plugin names. It is bound before anything reads a
// preference; without the plugin the store keeps its own default place.
void bindPlatform(const PluginRegistry &registry)
{
    const auto storeFile = registry.preferenceStoreFile();
    if (!storeFile) {
        vlog("PLUGIN", QStringLiteral("no preferences plugin; the preference store keeps its default file"));
        return;
    }
    if (PreferenceStore::instance().filePath() != *storeFile)
        PreferenceStore::useFileForTesting(*storeFile);
}

} // namespace

} // namespace velto

extern "C" velto::PluginHost *velto_plugin_registry()
{
    // The registry the host fills is the application's, among its services.
    return &velto::AppServices::ofApplication().plugins();
}

extern "C" int velto_app_main(QMainWindow *window)
{
    if (!window)
        return 1;
    velto::AppServices &services = velto::AppServices::ofApplication();
    velto::bindPlatform(services.plugins());
    velto::runDetached(velto::appMain(window, services), "MAIN");
    return 0;
}
