#include "macos/Runner/preferences_plugin.h"

#include <QStandardPaths>

std::optional<QVariant> PreferencesPlugin::handleCall(const QString &method, const QVariantMap &)
{
    if (method != QLatin1String(velto::kPreferencesStoreFileMethod))
        return std::nullopt;
    const auto file = storeFile();
    if (!file)
        return std::nullopt;
    return QVariant(*file);
}

std::optional<QString> PreferencesPlugin::storeFile()
{
    // The data folder follows the application and organisation names the
    // host sets before any plugin is asked.
    const QString folder = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    if (folder.isEmpty())
        return std::nullopt;
    return folder + QStringLiteral("/preferences.json");
}
