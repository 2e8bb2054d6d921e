/*
 * Runs one command with a time limit and turns how it ended into a ProcessResult, either as a
 * coroutine on the event loop or by blocking the thread. Both ways configure a fresh QProcess,
 * start it, wait, kill it when the limit passes, and hand it to the same collect step. The
 * coroutine waits on a small watcher that merges QProcess's two ways of ending into one signal and
 * remembers that it fired.
 */
#include "app/platform/process_runner.h"

#include <QObject>
#include <QProcess>
#include <QCoroSignal>

#include <memory>

namespace velto {

namespace {

// Raises `ended` once the process has either finished or failed to start;
// QProcess has no single signal for both.
class ProcessEndWatch : public QObject {
    Q_OBJECT
public:
    explicit ProcessEndWatch(QProcess *process)
    {
        connect(process, &QProcess::finished, this, [this] { markEnded(); });
        // Other errors are not an end in themselves: after a crash QProcess still emits finished,
        // which the connection above handles.
        connect(process, &QProcess::errorOccurred, this, [this](QProcess::ProcessError error) {
            if (error == QProcess::FailedToStart)
                markEnded();
        });
    }

    bool hasEnded() const { return m_ended; }

Q_SIGNALS:
    void ended();

private:
    void markEnded()
    {
        if (m_ended)
            return;
        m_ended = true;
        Q_EMIT ended();
    }

    bool m_ended = false;
};

// Objects whose signals may still be in delivery when the coroutine ends are
// released through the event loop, never inside their own signal.
struct LaterDeleter {
    void operator()(QObject *object) const { object->deleteLater(); }
};

void configure(QProcess &process, const ProcessOptions &options)
{
    if (options.environment)
        process.setProcessEnvironment(*options.environment);
    if (!options.workingDirectory.isEmpty())
        process.setWorkingDirectory(options.workingDirectory);
    process.setProcessChannelMode(QProcess::SeparateChannels);
}

// Call once the process is over, since reading drains its buffers. The timeout is tested first
// because a killed process also reports CrashExit. On a timeout or failed start exitCode keeps its
// default of -1.
ProcessResult collect(QProcess &process, bool timedOut)
{
    ProcessResult result;
    result.standardOutput = process.readAllStandardOutput();
    result.standardError = process.readAllStandardError();
    if (timedOut) {
        result.outcome = ProcessResult::Outcome::TimedOut;
        result.errorText = QStringLiteral("timed out");
    } else if (process.error() == QProcess::FailedToStart) {
        result.outcome = ProcessResult::Outcome::FailedToStart;
        result.errorText = process.errorString();
    } else if (process.exitStatus() == QProcess::CrashExit) {
        result.outcome = ProcessResult::Outcome::Crashed;
        result.exitCode = process.exitCode();
        result.errorText = process.errorString();
    } else {
        result.outcome = ProcessResult::Outcome::Finished;
        result.exitCode = process.exitCode();
    }
    return result;
}

} // namespace

// Program, arguments and options are taken by value so that they live in the coroutine's frame
// across its suspensions.
QCoro::Task<ProcessResult> ProcessRunner::run(QString program, QStringList arguments,
                                             std::chrono::milliseconds limit,
                                             ProcessOptions options)
{
    std::unique_ptr<QProcess, LaterDeleter> process(new QProcess);
    std::unique_ptr<ProcessEndWatch, LaterDeleter> watch(new ProcessEndWatch(process.get()));
    configure(*process, options);

    // Listen before starting: a failed start may be reported inside start().
    auto ended = qCoro(watch.get(), &ProcessEndWatch::ended, limit);
    process->start(program, arguments, QIODevice::ReadOnly);
    // The wait gives an empty optional when the limit passes; the watcher's flag still counts an
    // end that the wait did not report.
    const bool endedInTime = (co_await std::move(ended)).has_value() || watch->hasEnded();

    if (!endedInTime) {
        process->kill();
        // The signal is emitted only once, so waiting after it has fired would use up the whole
        // 2000 ms grace.
        if (!watch->hasEnded())
            co_await qCoro(watch.get(), &ProcessEndWatch::ended, kKillGrace);
    }
    co_return collect(*process, !endedInTime);
}

ProcessResult ProcessRunner::runBlocking(const QString &program, const QStringList &arguments,
                                         std::chrono::milliseconds limit,
                                         const ProcessOptions &options)
{
    QProcess process;
    configure(process, options);
    process.start(program, arguments, QIODevice::ReadOnly);
    // A start that outlasts the limit counts as TimedOut, any other failure here as FailedToStart.
    if (!process.waitForStarted(int(limit.count())))
        return collect(process, process.error() == QProcess::Timedout);
    bool timedOut = false;
    if (!process.waitForFinished(int(limit.count()))) {
        timedOut = true;
        process.kill();
        process.waitForFinished(int(kKillGrace.count()));
    }
    return collect(process, timedOut);
}

} // namespace velto

#include "process_runner.moc"
