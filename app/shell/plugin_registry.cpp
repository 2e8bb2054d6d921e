/*
 * Keeps one entry per plugin name, filled in two steps: the name is claimed first and gets a
 * registrar, then the plugin arrives through that registrar. Between the two steps the name is
 * taken, but lookups by that name find no plugin. Calls go by name to the stored plugin, and an
 * empty optional stands for no answer.
 */
#include "app/shell/plugin_registry.h"

#include "app/platform/log.h"

namespace velto {

class PluginRegistry::Registrar : public PluginRegistrar {
public:
    Registrar(PluginRegistry &registry, QString name)
        : m_registry(registry), m_name(std::move(name))
    {
    }

    QString pluginName() const override { return m_name; }

    void addPlugin(std::unique_ptr<NativePlugin> plugin) override
    {
        if (!plugin)
            return;
        // The registrar finds its entry by its own address on each call instead of keeping a
        // pointer to it, because a growing vector moves its entries.
        for (auto &entry : m_registry.m_entries) {
            if (entry.registrar.get() != this)
                continue;
            if (entry.plugin) {
                vlog("PLUGIN", QStringLiteral("%1 is already registered; second plugin ignored").arg(m_name));
                return;
            }
            entry.plugin = std::move(plugin);
            return;
        }
    }

private:
    PluginRegistry &m_registry;
    QString m_name;
};

PluginRegistry::PluginRegistry() = default;
PluginRegistry::~PluginRegistry() = default;

PluginRegistrar *PluginRegistry::registrarForPlugin(const QString &name)
{
    if (name.isEmpty())
        return nullptr;
    for (const auto &entry : m_entries) {
        if (entry.name == name) {
            vlog("PLUGIN", QStringLiteral("%1 is already registered").arg(name));
            return nullptr;
        }
    }
    // The registrar lives on the heap and belongs to the entry, so the pointer returned here stays
    // valid when later names make the vector grow.
    m_entries.push_back(Entry{name, std::make_unique<Registrar>(*this, name), nullptr});
    return m_entries.back().registrar.get();
}

QStringList PluginRegistry::pluginNames() const
{
    QStringList names;
    for (const auto &entry : m_entries)
        if (entry.plugin)
            names << entry.name;
    return names;
}

NativePlugin *PluginRegistry::plugin(const QString &name) const
{
    for (const auto &entry : m_entries)
        if (entry.name == name)
            return entry.plugin.get();
    return nullptr;
}

std::optional<QVariant> PluginRegistry::call(const QString &pluginName, const QString &method,
                                             const QVariantMap &arguments) const
{
    NativePlugin *target = plugin(pluginName);
    if (!target)
        return std::nullopt;
    return target->handleCall(method, arguments);
}

std::optional<QString> PluginRegistry::preferenceStoreFile() const
{
    const auto answer = call(QString::fromLatin1(kPreferencesPluginName), QString::fromLatin1(kPreferencesStoreFileMethod));
    // Only a real QString counts: a number, which toString() would turn into text, is refused.
    if (!answer || answer->typeId() != QMetaType::QString)
        return std::nullopt;
    const QString file = answer->toString();
    if (file.isEmpty())
        return std::nullopt;
    return file;
}

} // namespace velto
