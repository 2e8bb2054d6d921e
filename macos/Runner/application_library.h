#pragma once

#include "app/shell/app_entry.h"

#include <QLibrary>
#include <QString>
#include <QStringList>

class QMainWindow;

// The application library, loaded at run time: the host never links it, so
// the program starts only when the library and both of its exported entry
// points are found, and says which one is missing otherwise.
class ApplicationLibrary {
public:
    // `hostDirectory` is the folder of the running host program.
    explicit ApplicationLibrary(QString hostDirectory);

    // The library's file name on this platform (libApp.so, libApp.dylib).
    static QString fileName();

    // Where the library is looked for, first match wins: beside the host, in
    // an installed tree's lib folder, in a macOS bundle's Frameworks folder,
    // and in the build tree one level above the host.
    QStringList searchDirectories() const;

    // Finds, loads and resolves the library; on failure error() says why.
    bool load();
    const QString &error() const { return m_error; }
    QString loadedFile() const { return m_library.fileName(); }

    // Only after a successful load.
    velto::PluginHost &registry() const;
    int runEntry(QMainWindow *window) const;

private:
    QString m_hostDirectory;
    QLibrary m_library;
    velto::PluginRegistryFunction m_registry = nullptr;
    velto::AppEntryFunction m_entry = nullptr;
    QString m_error;
};
