/*
 * Finds the application library on disk, loads it and resolves its two exported functions. load()
 * takes the first match among searchDirectories() and fills m_library, m_registry and m_entry;
 * registry() and runEntry() then call through those pointers without testing them. Each failing
 * step leaves its reason in m_error and returns false.
 */
#include "macos/Runner/application_library.h"

#include <QDir>
#include <QFileInfo>

#ifndef VELTO_APP_LIBRARY_FILE
#error "VELTO_APP_LIBRARY_FILE names the application library's file"
#endif

ApplicationLibrary::ApplicationLibrary(QString hostDirectory)
    : m_hostDirectory(std::move(hostDirectory))
{
}

QString ApplicationLibrary::fileName()
{
    return QStringLiteral(VELTO_APP_LIBRARY_FILE);
}

QStringList ApplicationLibrary::searchDirectories() const
{
    const QDir host(m_hostDirectory);
    QStringList dirs;
    // For a host in /opt/velto/bin this gives /opt/velto/bin, /opt/velto/lib,
    // /opt/velto/Frameworks and /opt/velto, in that order.
    for (const char *relative : {".", "../lib", "../Frameworks", ".."})
        dirs << QDir::cleanPath(host.absoluteFilePath(QString::fromLatin1(relative)));
    dirs.removeDuplicates();
    return dirs;
}

bool ApplicationLibrary::load()
{
    const QStringList dirs = searchDirectories();
    QString found;
    for (const QString &dir : dirs) {
        const QFileInfo candidate(dir + QLatin1Char('/') + fileName());
        // A directory of the same name does not count as a match, so the search goes on.
        if (candidate.isFile()) {
            found = candidate.absoluteFilePath();
            break;
        }
    }
    if (found.isEmpty()) {
        m_error = QStringLiteral("the application library %1 was not found (looked in %2)")
                      .arg(fileName(), dirs.join(QStringLiteral(", ")));
        return false;
    }
    m_library.setFileName(found);
    if (!m_library.load()) {
        m_error = QStringLiteral("the application library %1 could not be loaded: %2").arg(found, m_library.errorString());
        return false;
    }
    m_registry = reinterpret_cast<velto::PluginRegistryFunction>(m_library.resolve(velto::kPluginRegistrySymbol));
    m_entry = reinterpret_cast<velto::AppEntryFunction>(m_library.resolve(velto::kAppEntrySymbol));
    // The registry symbol is tested first: when both are absent, the message names only that one.
    const char *missing = !m_registry ? velto::kPluginRegistrySymbol : !m_entry ? velto::kAppEntrySymbol : nullptr;
    if (missing) {
        m_error = QStringLiteral("the application library %1 has no entry point %2").arg(found, QString::fromLatin1(missing));
        return false;
    }
    return true;
}

velto::PluginHost &ApplicationLibrary::registry() const
{
    return *m_registry();
}

int ApplicationLibrary::runEntry(QMainWindow *window) const
{
    return m_entry(window);
}
