#pragma once

#include <QByteArray>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QCoroTask>

#include <chrono>
#include <optional>

namespace velto {

// Extra settings for one command; the defaults inherit this process's
// environment and working directory.
struct ProcessOptions {
    std::optional<QProcessEnvironment> environment;
    QString workingDirectory;
};

// What became of one command.
struct ProcessResult {
    enum class Outcome {
        Finished,       // ran to its end; exitCode is its exit status
        Crashed,        // ended by a signal
        FailedToStart,  // missing program, no permission, ...
        TimedOut,       // outlived its limit and was killed
    };

    Outcome outcome = Outcome::FailedToStart;
    int exitCode = -1;
    QByteArray standardOutput;
    QByteArray standardError;
    QString errorText;  // Qt's description when the command did not finish normally

    bool started() const { return outcome != Outcome::FailedToStart; }
    bool finished() const { return outcome == Outcome::Finished; }
    bool succeeded() const { return outcome == Outcome::Finished && exitCode == 0; }
    QString outputText() const { return QString::fromUtf8(standardOutput); }
};

// Runs short-lived commands. The program is started directly with its
// argument list, never through a shell, so arguments are never re-parsed.
class ProcessRunner {
public:
    // A command that has not ended within `limit` is killed and reported as
    // TimedOut. Never throws; a program that cannot be started is reported
    // as FailedToStart at once.
    static QCoro::Task<ProcessResult> run(QString program, QStringList arguments,
                                          std::chrono::milliseconds limit,
                                          ProcessOptions options = {});

    // The same, blocking the calling thread. Only for the moment the event
    // loop has already ended (application quit).
    static ProcessResult runBlocking(const QString &program, const QStringList &arguments,
                                     std::chrono::milliseconds limit,
                                     const ProcessOptions &options = {});

    // How long a killed command may take to be reaped.
    static constexpr std::chrono::milliseconds kKillGrace{2000};
};

} // namespace velto
