#pragma once

#include <QByteArray>
#include <QString>

namespace velto {

// Reading and writing the files that hold what the user stored, where a
// failure of the system is never taken for "nothing stored" or for success.
//
// A write succeeds only once its bytes are on disk: the text goes to a new
// file next to the target, which is synced, closed and checked, renamed over
// the target, and the folder synced. Any failure (a full disk at a write, at
// the sync or at the close) removes the new file, leaves the old one whole
// and is returned. Qt's QSaveFile is not used: it follows a link at the
// target, ignores a failed sync, and in Qt 6.4 its commit() returns true when
// the final flush fails with ENOSPC.
//
// A read tells apart a file that is absent, one that was read, and one that
// is there but cannot be read: an open or read error, a link (never
// followed, also a dangling one), anything but a regular file (a folder, a
// FIFO, which is opened without blocking), or a file past the size bound.
class StoredFile {
public:
    enum class State { Absent, Read, Unreadable };

    struct Reading {
        State state = State::Absent;
        QByteArray bytes;
        // Why it could not be read, in the system's words.
        QString failure;

        bool read() const { return state == State::Read; }
        bool unreadable() const { return state == State::Unreadable; }
    };

    static Reading read(const QString &path, qint64 maxBytes);

    // Empty on success, else the failure. `path` itself must be absent or a
    // regular file: a link, a folder or a special file there is refused
    // rather than replaced. Missing folders are made, private to the user;
    // the file is readable by its owner only.
    static QString write(const QString &path, const QByteArray &bytes);

    // Moves the file at `path` to "<path><tag>-<time>-<n>" under a name no
    // other file has (an older copy kept aside is never replaced). The new
    // path, or empty (and `failure` set) when it could not be moved.
    static QString keepAside(const QString &path, const QString &tag, QString *failure = nullptr);

    // Creates the missing folders of `folder`, each readable by this user
    // only; folders that exist are left as they are (they may be shared).
    static bool makePrivateFolders(const QString &folder);
};

} // namespace velto
