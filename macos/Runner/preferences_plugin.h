#pragma once

#include "app/shell/plugin_registry.h"

// The platform's key-value preference store: it names the one file, in the
// application's data folder, where the application keeps every setting.
class PreferencesPlugin : public velto::NativePlugin {
public:
    std::optional<QVariant> handleCall(const QString &method, const QVariantMap &arguments) override;

    // Nothing when the platform has no writable data folder.
    static std::optional<QString> storeFile();
};
