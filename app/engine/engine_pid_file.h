#pragma once

#include <QString>
#include <optional>

namespace velto {

// The record of the engine process this application started, beside the
// session file: its process id, the engine file it runs and the session
// (configuration) file it was started with. It outlives a
// crash or a kill of the application, so the next start can find an engine
// left running (holding the controller and mixed ports) and end it.
class EnginePidFile {
public:
    static constexpr const char *kFileName = "vt_engine.pid";

    struct Entry {
        qint64 pid = 0;
        QString binary;
        // Empty in a record that names none.
        QString sessionFile;
    };

    explicit EnginePidFile(QString path);

    const QString &path() const { return m_path; }

    // Written owner-only; failures are logged, never thrown (the engine runs
    // either way).
    void write(qint64 pid, const QString &binary, const QString &sessionFile = {}) const;
    std::optional<Entry> read() const;
    void remove() const;

    // True when pid is a live process running the file `binary`. A process
    // id alone may have been reused by anything since; only a process that
    // runs our engine file may be signalled.
    static bool runsBinary(qint64 pid, const QString &binary);
    // True when the command line of process pid names `sessionFile` as one
    // of its arguments: the engine was started with that session file.
    static bool startedWith(qint64 pid, const QString &sessionFile);

private:
    QString m_path;
};

} // namespace velto
