#pragma once

#include "app/shell/plugin_registry.h"

// A native plugin that the application registers but never calls (screen
// information, tray icon and menu, window management): it answers no method,
// so a call that should not happen cannot change the platform's state either.
class SilentPlugin : public velto::NativePlugin {
public:
    std::optional<QVariant> handleCall(const QString &method, const QVariantMap &arguments) override;
};
