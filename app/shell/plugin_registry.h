#pragma once

#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantMap>
#include <memory>
#include <optional>
#include <vector>

namespace velto {

// The names under which the host program registers its native plugins, in
// the order it registers them. The application reaches a plugin by its name.
inline constexpr char kScreenInfoPluginName[] = "screen_info";
inline constexpr char kPreferencesPluginName[] = "key_value_preferences";
inline constexpr char kTrayPluginName[] = "tray";
inline constexpr char kWindowManagerPluginName[] = "window_manager";

// The preferences plugin's one method: the file of the platform's key-value
// store in which the application keeps every setting.
inline constexpr char kPreferencesStoreFileMethod[] = "storeFile";

// A native plugin provided by the host program. The application calls it by
// method name; a plugin answers nothing (an empty optional) for a method it
// does not implement.
class NativePlugin {
public:
    virtual ~NativePlugin() = default;
    virtual std::optional<QVariant> handleCall(const QString &method, const QVariantMap &arguments) = 0;
};

// Handed out by the registry for one plugin name; the plugin registers itself
// with it.
class PluginRegistrar {
public:
    virtual ~PluginRegistrar() = default;
    virtual QString pluginName() const = 0;
    virtual void addPlugin(std::unique_ptr<NativePlugin> plugin) = 0;
};

// What the host program sees of the application's plugin registry.
//
// The host loads the application library at run time and never links it, so
// it reaches the registry only through this interface: its calls go through
// the object, not through a symbol the linker would have to find. Every member
// is inline or pure, so the host has this type's run-time type information of
// its own (the undefined-behaviour checker looks it up at every call).
class PluginHost {
public:
    virtual ~PluginHost() = default;

    // A registrar for a name not yet taken; nothing for a name already
    // registered, so a second plugin can never replace the first.
    virtual PluginRegistrar *registrarForPlugin(const QString &name) = 0;
};

// The plugin registry of the application library, filled by the host program.
class PluginRegistry : public PluginHost {
public:
    PluginRegistry();
    ~PluginRegistry() override;
    PluginRegistry(const PluginRegistry &) = delete;
    PluginRegistry &operator=(const PluginRegistry &) = delete;

    // Host side.
    PluginRegistrar *registrarForPlugin(const QString &name) override;

    // Application side.
    QStringList pluginNames() const;
    NativePlugin *plugin(const QString &name) const;
    // Nothing when no plugin of that name is registered or it does not answer.
    std::optional<QVariant> call(const QString &pluginName, const QString &method,
                                 const QVariantMap &arguments = {}) const;
    // The preferences plugin's store file, when a plugin names one.
    std::optional<QString> preferenceStoreFile() const;

private:
    class Registrar;
    struct Entry {
        QString name;
        std::unique_ptr<Registrar> registrar;
        std::unique_ptr<NativePlugin> plugin;
    };
    std::vector<Entry> m_entries;
};

} // namespace velto
