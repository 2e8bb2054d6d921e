#include "app/engine/engine_service.h"

#include "app/engine/engine_constants.h"
#include "app/engine/engine_pid_file.h"
#include "app/engine/instance_lock.h"
#include "app/platform/precise_sleep.h"
#include "app/platform/log.h"
#include "app/platform/velto_error.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QSaveFile>
#include <QTimer>
#include <QCoroTimer>

#include <cerrno>
#include <cstring>
#include <exception>
#include <utility>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

namespace velto {

namespace {

QString &hostDirectoryOverride()
{
    static QString directory;
    return directory;
}

QString &tempDirectoryOverride()
{
    static QString directory;
    return directory;
}

// The folder of the running host program, symbolic links resolved.
QString hostDirectory()
{
    if (!hostDirectoryOverride().isEmpty())
        return hostDirectoryOverride();
    const QFileInfo executable(QCoreApplication::applicationFilePath());
    const QString resolved = executable.canonicalFilePath();
    return QFileInfo(resolved.isEmpty() ? executable.absoluteFilePath() : resolved).absolutePath();
}

// Until the process no longer runs the engine file, or the limit passes;
// true when it is gone.
QCoro::Task<bool> waitUntilGone(qint64 pid, QString binary, std::chrono::milliseconds limit)
{
    QDeadlineTimer deadline(limit);
    while (EnginePidFile::runsBinary(pid, binary)) {
        if (deadline.hasExpired())
            co_return false;
        co_await QCoro::sleepFor(EngineService::kExitPoll);
    }
    co_return true;
}

// The controller and mixed ports and the controller secret as the document
// gives them to the engine: what the engine really listens on, whatever the
// caller set before. A text that is no such document changes nothing.
void takeDocumentValues(EngineSession &session, const QString &configText)
{
    const Json document = parseJsonLenientNoThrow(configText.toStdString());
    if (!document.is_object())
        return;
    const Json *api = nullptr;
    if (const auto experimental = document.find("experimental");
        experimental != document.end() && experimental->is_object()) {
        if (const auto found = experimental->find("clash_api"); found != experimental->end() && found->is_object())
            api = &*found;
    }
    if (api) {
        if (const auto secret = api->find("secret"); secret != api->end() && secret->is_string())
            session.controllerSecret = QString::fromStdString(secret->get<std::string>());
        if (const auto address = api->find("external_controller"); address != api->end() && address->is_string()) {
            const QString text = QString::fromStdString(address->get<std::string>());
            bool ok = false;
            const int port = text.section(QLatin1Char(':'), -1).toInt(&ok);
            if (ok && port > 0 && port <= 65535)
                session.controllerPort = port;
        }
    }
    if (const auto inbounds = document.find("inbounds"); inbounds != document.end() && inbounds->is_array()) {
        for (const Json &inbound : *inbounds) {
            if (!inbound.is_object() || inbound.value("tag", Json()) != Json(std::string(engine::kTagMixedIn)))
                continue;
            const auto port = inbound.find("listen_port");
            if (port != inbound.end() && port->is_number_integer() && port->get<long long>() > 0
                && port->get<long long>() <= 65535)
                session.mixedPort = int(port->get<long long>());
        }
    }
}

void endProcessBlocking(QProcess *process, std::chrono::milliseconds wait)
{
    if (process->state() == QProcess::NotRunning)
        return;
    process->terminate();
    if (!process->waitForFinished(int(wait.count()))) {
        process->kill();
        process->waitForFinished(int(wait.count()));
    }
}

} // namespace

// One started engine process and what became of it. Outlives the process
// object, so a late exit can still be compared with the current run.
struct EngineService::EngineRun {
    QPointer<QProcess> process;
    qint64 pid = 0;
    bool exited = false;
    int exitCode = 0;
    bool failedToStart = false;
    QString startError;
    bool reportedStarted = false;
    // A start in progress: "Starting" was sent for it.
    bool sentStarting = false;
    // Its process was created (the pointer above empties once it has gone).
    bool processCreated = false;
    // stopCore (or a newer start) took this start over: the start ends
    // without touching anything, and the stop reports the state.
    bool abandoned = false;
    // Wakes the start out of its waits when it is abandoned.
    std::shared_ptr<CancelToken> wake = CancelToken::create();
    // Starts are numbered in order; every event names the run it is about.
    quint64 number = 0;
};

EngineService::EngineService(QObject *parent)
    : QObject(parent)
    , m_proxy(this)
{
}

EngineService::~EngineService()
{
    // Never leave an engine behind, and never react to its exit any more.
    const qint64 currentPid = m_current ? m_current->pid : 0;
    m_current.reset();
    for (QProcess *process : findChildren<QProcess *>(Qt::FindDirectChildrenOnly)) {
        disconnect(process, nullptr, this, nullptr);
        endProcessBlocking(process, kQuitWait);
    }
    if (currentPid) {
        forgetPid(currentPid);
        removeConfigFile();
    }
}

QString EngineService::engineDirectory() const
{
    const QString host = hostDirectory();
    const QString resources = host + QStringLiteral("/../Resources");
    if (QFileInfo::exists(resources + QLatin1Char('/') + QLatin1String(kEngineFileName)))
        return resources;
    return host + QStringLiteral("/data/bin");
}

QString EngineService::engineBinaryFile() const
{
    return engineDirectory() + QLatin1Char('/') + QLatin1String(kEngineFileName);
}

QString EngineService::runDirectoryPath()
{
    if (!tempDirectoryOverride().isEmpty())
        return tempDirectoryOverride() + QStringLiteral("/velto-") + QString::number(::getuid());
    // Beside the running-copy lock, in a folder of its own: the copy that
    // holds the lock is the only one that ever looks in here, so its
    // start-up recovery can only meet an engine it started itself. Copies
    // with separate preferences have separate locks and so separate run
    // folders, whatever their environments say about run-time folders.
    return InstanceLock::lockDirectory() + QStringLiteral("/") + QLatin1String(kRunFolderName);
}

QString EngineService::configFilePath() const
{
    return runDirectory() + QLatin1Char('/') + QLatin1String(kConfigFileName);
}

QString EngineService::pidFilePath() const
{
    return runDirectory() + QLatin1Char('/') + QLatin1String(EnginePidFile::kFileName);
}

void EngineService::prepareRunDirectory(const QString &directory)
{
    const QByteArray path = QFile::encodeName(directory);
    // Missing folders on the way (a fresh home's data folder) are made
    // private as well.
    const QString parent = QFileInfo(directory).absolutePath();
    if (!QFileInfo(parent).isDir()) {
        QStringList missing;
        for (QString at = parent; !at.isEmpty() && !QFileInfo::exists(at); at = QFileInfo(at).absolutePath()) {
            missing.prepend(at);
            if (QFileInfo(at).absolutePath() == at)
                break;
        }
        for (const QString &folder : missing)
            ::mkdir(QFile::encodeName(folder).constData(), 0700);
    }
    if (::mkdir(path.constData(), 0700) != 0 && errno != EEXIST)
        throw VeltoError(QStringLiteral("Cannot use the run folder %1: %2")
                             .arg(directory, QString::fromLocal8Bit(strerror(errno))));
    // A folder of that name made by someone else (or a link to one) is
    // never used: its owner could read or replace the configuration.
    struct stat info {};
    if (::lstat(path.constData(), &info) != 0)
        throw VeltoError(QStringLiteral("Cannot use the run folder %1: %2")
                             .arg(directory, QString::fromLocal8Bit(strerror(errno))));
    if (!S_ISDIR(info.st_mode) || info.st_uid != ::getuid())
        throw VeltoError(QStringLiteral("Cannot use the run folder %1: it is not a folder of this user; "
                                        "remove it and start Velto again.")
                             .arg(directory));
    // Made by this program it is 0700; anything else was changed by hand or
    // made by someone else's program, and is not trusted with the secret.
    if ((info.st_mode & 077) != 0)
        throw VeltoError(QStringLiteral("Cannot use the run folder %1: other users have access to it (mode %2); "
                                        "remove it and start Velto again.")
                             .arg(directory, QString::number(info.st_mode & 0777, 8)));
}

void EngineService::setHostDirectoryForTesting(const QString &directory)
{
    hostDirectoryOverride() = directory;
}

void EngineService::setTempDirectoryForTesting(const QString &directory)
{
    tempDirectoryOverride() = directory;
}

QCoro::Task<> EngineService::setSystemProxy(bool on, int port)
{
    co_await m_proxy.setSystemProxy(on, port);
}

bool EngineService::isEnabledNetworkService(const QString &line)
{
    return SystemProxy::isEnabledNetworkService(line);
}

void EngineService::writeConfig(const QString &configText) const
{
    try {
        prepareRunDirectory();
    } catch (const VeltoError &e) {
        throw VeltoError(QStringLiteral("Cannot write the engine configuration (%1): %2").arg(configFilePath(), e.message()));
    }
    const QString path = configFilePath();
    QSaveFile file(path);
    bool written = file.open(QIODevice::WriteOnly);
    if (written) {
        // It holds the node credentials and the controller secret.
        file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
        const QByteArray bytes = configText.toUtf8();
        written = file.write(bytes) == bytes.size() && file.commit();
    }
    if (!written) {
        throw VeltoError(QStringLiteral("Cannot write the engine configuration (%1): %2")
                             .arg(path, file.errorString()));
    }
}

bool EngineService::startWanted(const std::shared_ptr<EngineRun> &run, const RunGuard &guard) const
{
    return !run->abandoned && !m_quitting && guard.isCurrent();
}

QCoro::Task<bool> EngineService::startCore(QString configText, int localProxyPort, RunGuard guard)
{
    // Once quit has begun nothing starts again.
    if (guard.isStale() || m_quitting)
        co_return false;
    // A newer start takes over one still under way (its caller has moved on).
    abandonStart();
    auto run = std::make_shared<EngineRun>();
    run->number = ++m_runCount;
    m_starting = run;

    // Every wait below may outlive the caller's run: a stale run ends right
    // there, never starting an engine or switching the proxy on for it.
    co_await stopEngine();
    if (!startWanted(run, guard)) {
        co_await giveUpStart(run);
        co_return false;
    }
    // The next engine binds the same ports: the previous one must be gone.
    co_await waitForPreviousExit();
    if (!startWanted(run, guard)) {
        co_await giveUpStart(run);
        co_return false;
    }
    if (m_mayStopLeftovers)
        co_await stopLeftoverEngine();
    if (!startWanted(run, guard)) {
        co_await giveUpStart(run);
        co_return false;
    }
    run->sentStarting = true;
    sendStatus(EngineState::Starting, run->number);

    // Every start that said "Starting" ends with "Stopped" or "Started", so
    // no listener is left with a start that never ends.
    const QString binary = engineBinaryFile();
    if (!QFileInfo::exists(binary)) {
        forgetStart(run);
        sendStatus(EngineState::Stopped, run->number);
        throw VeltoError(QStringLiteral("Core engine binary missing (%1). Please reinstall Velto.").arg(binary));
    }

    try {
        writeConfig(configText);
    } catch (...) {
        // The proxy was not touched; sent in the turn the failure reaches
        // the caller, so the caller has handled it before listeners see this.
        forgetStart(run);
        sendStatus(EngineState::Stopped, run->number);
        throw;
    }
    co_await m_proxy.setSystemProxy(true, localProxyPort);
    if (!startWanted(run, guard)) {
        co_await giveUpStart(run);
        co_return false;
    }

    std::exception_ptr failure;
    try {
        auto *process = new QProcess(this);
        run->process = process;
        run->processCreated = true;
        process->setProgram(binary);
        process->setArguments({QStringLiteral("run"), QStringLiteral("-c"), configFilePath()});
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("ENABLE_DEPRECATED_SPECIAL_OUTBOUNDS"), QStringLiteral("true"));
        process->setProcessEnvironment(environment);
        process->setWorkingDirectory(engineDirectory());
        // The engine's own output is not used.
        process->setStandardOutputFile(QProcess::nullDevice());
        process->setStandardErrorFile(QProcess::nullDevice());

        connect(process, &QProcess::finished, this, [this, run, process](int exitCode) {
            process->deleteLater();
            onEngineExit(run, exitCode);
        });
        connect(process, &QProcess::errorOccurred, this, [run, process](QProcess::ProcessError error) {
            if (error != QProcess::FailedToStart)
                return;
            run->failedToStart = true;
            run->startError = process->errorString();
            process->deleteLater();
        });

        m_current = run;
        takeDocumentValues(m_session, configText);
        process->start(QIODevice::ReadOnly);
        run->pid = process->processId();
        if (run->pid > 0)
            EnginePidFile(pidFilePath()).write(run->pid, binary, configFilePath());
        vlog("ENGINE", QStringLiteral("engine started from %1").arg(binary));

        // Ends early when a stop takes the start over.
        co_await preciseSleep(kStartWindow, run->wake);
        if (!startWanted(run, guard)) {
            co_await giveUpStart(run);
            co_return false;
        }

        if (run->failedToStart)
            throw VeltoError(QStringLiteral("Engine failed to start (%1).").arg(run->startError));
        if (run->exited)
            throw VeltoError(QStringLiteral("Engine failed to start (code=%1).").arg(run->exitCode));
        forgetStart(run);
        run->reportedStarted = true;
        sendStatus(EngineState::Started, run->number);
        co_return true;
    } catch (...) {
        failure = std::current_exception();
    }

    forgetStart(run);
    if (m_current == run)
        m_current.reset();
    if (run->process)
        stopProcess(run->process);
    removeConfigFile();
    // Nothing listens on the local port now; leave no system proxy pointing at it.
    co_await m_proxy.setSystemProxy(false);
    // Sent in the same turn as the failure reaches the caller, so the caller
    // has handled its failure before listeners see this event.
    sendStatus(EngineState::Stopped, run->number);
    std::rethrow_exception(failure);
}

void EngineService::forgetStart(const std::shared_ptr<EngineRun> &run)
{
    if (m_starting == run)
        m_starting.reset();
}

void EngineService::abandonStart()
{
    const std::shared_ptr<EngineRun> starting = std::exchange(m_starting, nullptr);
    if (!starting)
        return;
    starting->abandoned = true;
    starting->wake->cancel();
}

QCoro::Task<> EngineService::giveUpStart(std::shared_ptr<EngineRun> run)
{
    // Abandoned: the stop that took it over ends its engine and reports.
    if (run->abandoned)
        co_return;
    // The caller's run went stale on its own: undo what this start did, as
    // a stop would, unless a newer start has begun meanwhile.
    forgetStart(run);
    const bool hadEngine = m_current == run;
    if (hadEngine) {
        m_current.reset();
        m_previous = run;
        if (run->process)
            stopProcess(run->process);
    }
    if (!run->sentStarting)
        co_return;
    removeConfigFile();
    if (m_starting == nullptr && m_current == nullptr)
        co_await m_proxy.setSystemProxy(false);
    vlog("ENGINE", QStringLiteral("start given up: its run is no longer current"));
    if (hadEngine)
        sendStatus(EngineState::Stopping, run->number);
    sendStatus(EngineState::Stopped, run->number);
}

QCoro::Task<> EngineService::stopCore()
{
    // A start still under way is taken over at once: it never starts its
    // engine (or ends the one it started) once this stop has begun.
    const std::shared_ptr<EngineRun> starting = m_starting;
    abandonStart();
    co_await stopEngine();
    // A start that had said "Starting" but had no engine yet: its listeners
    // hear that it ended.
    if (starting && starting->sentStarting && !starting->processCreated && m_starting == nullptr
        && m_current == nullptr)
        sendStatus(EngineState::Stopped, starting->number);
}

QCoro::Task<> EngineService::stopEngine()
{
    co_await m_proxy.setSystemProxy(false);
    const std::shared_ptr<EngineRun> run = std::exchange(m_current, nullptr);
    // Nothing runs with the configuration any more: the controller secret
    // and the node credentials in it do not stay on disk.
    if (!m_starting || !m_starting->sentStarting)
        removeConfigFile();
    if (!run)
        co_return;
    m_previous = run;
    sendStatus(EngineState::Stopping, run->number);
    if (run->process)
        stopProcess(run->process);
    co_await QCoro::sleepFor(kStopWait);
    sendStatus(EngineState::Stopped, run->number);
}

void EngineService::removeConfigFile() const
{
    // A second copy of the application never removes the first copy's file.
    if (m_mayStopLeftovers)
        QFile::remove(configFilePath());
}

QCoro::Task<> EngineService::waitForPreviousExit()
{
    const std::shared_ptr<EngineRun> previous = std::exchange(m_previous, nullptr);
    if (!previous)
        co_return;
    QDeadlineTimer deadline(kRestartWait);
    while (!previous->exited && previous->process && previous->process->state() != QProcess::NotRunning) {
        if (deadline.hasExpired()) {
            vlog("ENGINE", QStringLiteral("previous engine still running after %1 ms").arg(kRestartWait.count()));
            co_return;
        }
        co_await QCoro::sleepFor(kExitPoll);
    }
}

QCoro::Task<> EngineService::stopLeftoverEngine()
{
    const EnginePidFile file(pidFilePath());
    const std::optional<EnginePidFile::Entry> entry = file.read();
    if (!entry)
        co_return;
    if (m_current && m_current->pid == entry->pid)
        co_return;
    // Only a process that runs an engine file is ever signalled, and only
    // one started with this copy's own session file when the record names
    // it: an engine of any other run folder is someone else's.
    if (QFileInfo(entry->binary).fileName() != QLatin1String(kEngineFileName)
        || !EnginePidFile::runsBinary(entry->pid, entry->binary)
        || (!entry->sessionFile.isEmpty()
            && (entry->sessionFile != configFilePath() || !EnginePidFile::startedWith(entry->pid, entry->sessionFile)))) {
        vlog("ENGINE", QStringLiteral("the recorded process %1 is no engine of this copy; left alone").arg(entry->pid));
        file.remove();
        co_return;
    }
    vlog("ENGINE", QStringLiteral("stopping an engine left running by an earlier run (pid %1)").arg(entry->pid));
    ::kill(pid_t(entry->pid), SIGTERM);
    if (!co_await waitUntilGone(entry->pid, entry->binary, kLeftoverGrace)) {
        ::kill(pid_t(entry->pid), SIGKILL);
        if (!co_await waitUntilGone(entry->pid, entry->binary, kLeftoverGrace)) {
            vlog("ENGINE", QStringLiteral("the leftover engine (pid %1) does not end").arg(entry->pid));
            co_return;
        }
    }
    file.remove();
}

void EngineService::takeOverFromEarlierRun(InstanceLock &lock)
{
    const InstanceLock::Claim claim = lock.claim(InstanceLock::lockDirectory());
    m_mayStopLeftovers = claim == InstanceLock::Claim::Held;
    if (claim == InstanceLock::Claim::Held)
        m_work.start(recoverFromEarlierRun(), "ENGINE");
    else if (claim == InstanceLock::Claim::HeldByAnotherCopy)
        vlog("ENGINE", QStringLiteral("another copy of Velto runs; its engine and system proxy are left alone"));
    else
        vlog("ENGINE", lock.error());
}

QCoro::Task<> EngineService::recoverFromEarlierRun()
{
    try {
        co_await stopLeftoverEngine();
        // An earlier run that ended without its stop left its secret and
        // node credentials behind.
        removeConfigFile();
        if (SystemProxy::leftOnByEarlierRun()) {
            vlog("ENGINE", QStringLiteral("an earlier run left the system proxy on; switching it off"));
            co_await m_proxy.setSystemProxy(false);
        }
    } catch (const std::exception &e) {
        vlog("ENGINE", QStringLiteral("recovery from an earlier run failed: %1").arg(errorMessage(e)));
    }
}

void EngineService::stopProcess(QProcess *process)
{
    if (process->state() == QProcess::NotRunning)
        return;
    process->terminate();
    // An engine that ignores the stop signal would keep the local ports.
    QTimer::singleShot(kStopKillGrace, process, [process] {
        if (process->state() != QProcess::NotRunning) {
            vlog("ENGINE", QStringLiteral("engine ignored the stop signal; killing it"));
            process->kill();
        }
    });
}

void EngineService::onEngineExit(const std::shared_ptr<EngineRun> &run, int exitCode)
{
    run->exited = true;
    run->exitCode = exitCode;
    forgetPid(run->pid);
    if (m_current != run)
        return;  // already stopped or replaced: its successor is not touched
    m_current.reset();
    vlog("ENGINE", QStringLiteral("engine exited on its own (code=%1)").arg(exitCode));
    // Still in its start window, the start reports the failure and cleans up.
    if (run->reportedStarted)
        removeConfigFile();
    sendStatus(EngineState::Stopped, run->number);
    // A start that fails switches the proxy off itself; a running engine that
    // ended leaves the proxy pointing at a dead port unless switched off here.
    // The service owns that work; quit waits for it (and redoes what it did
    // not do).
    if (run->reportedStarted && !m_quitting)
        m_work.start(m_proxy.setSystemProxy(false), "ENGINE");
}

void EngineService::sendStatus(EngineState state, quint64 run)
{
    // Listeners get the events of one run after another: once a newer run
    // has spoken, a late word of an older one would be taken for the newer
    // one's, so it is dropped.
    if (run < m_lastReportedRun) {
        vlog("ENGINE", QStringLiteral("status %1 of a replaced run dropped").arg(engineStateText(state)));
        return;
    }
    m_lastReportedRun = run;
    vlog("ENGINE", QStringLiteral("status %1").arg(engineStateText(state)));
    for (const Listener &listener : m_listeners) {
        if (!listener.context)
            continue;
        QMetaObject::invokeMethod(
            listener.context,
            [callback = listener.callback, active = listener.active, state] {
                if (*active)
                    callback(state);
            },
            Qt::QueuedConnection);
    }
}

int EngineService::subscribeState(QObject *context, std::function<void(EngineState)> listener)
{
    const int id = m_nextListenerId++;
    m_listeners.push_back({id, context, std::move(listener), std::make_shared<bool>(true)});
    connect(context, &QObject::destroyed, this, [this, id] { unsubscribeStatus(id); });
    return id;
}

int EngineService::subscribeStatus(QObject *context, std::function<void(const EngineStatus &)> listener)
{
    return subscribeState(context, [listener = std::move(listener)](EngineState state) {
        listener(EngineStatus{{engine_status::kKey, engineStateText(state)}});
    });
}

void EngineService::unsubscribeStatus(int id)
{
    for (auto it = m_listeners.begin(); it != m_listeners.end(); ++it) {
        if (it->id == id) {
            *it->active = false;
            m_listeners.erase(it);
            return;
        }
    }
}

void EngineService::forgetPid(qint64 pid) const
{
    const EnginePidFile file(pidFilePath());
    if (const auto entry = file.read(); entry && entry->pid == pid)
        file.remove();
}

bool EngineService::isEngineRunning() const
{
    return m_current != nullptr;
}

qint64 EngineService::enginePid() const
{
    return m_current ? m_current->pid : 0;
}

QCoro::Task<> EngineService::shutdownForQuit()
{
    // From here on nothing starts: a start under way ends at its next check,
    // and a new one returns at once.
    m_quitting = true;
    abandonStart();
    m_work.close();

    // The proxy first, while the engine still serves it: an "on" under way
    // is cut short, an "off" in flight is waited for, and whatever may still
    // be on is switched off (each command bounded).
    co_await m_proxy.switchOffForQuit();

    // Then the engine, and any earlier one still on its way out.
    const std::shared_ptr<EngineRun> run = std::exchange(m_current, nullptr);
    m_previous.reset();
    auto running = [this] {
        QList<QProcess *> found;
        for (QProcess *process : findChildren<QProcess *>(Qt::FindDirectChildrenOnly)) {
            if (process->state() != QProcess::NotRunning)
                found.append(process);
        }
        return found;
    };
    for (QProcess *process : running())
        process->terminate();
    for (const bool killed : {false, true}) {
        const QDeadlineTimer deadline(kQuitWait);
        while (!running().isEmpty() && !deadline.hasExpired())
            co_await QCoro::sleepFor(kExitPoll);
        if (running().isEmpty() || killed)
            break;
        vlog("ENGINE", QStringLiteral("engine ignored the stop signal at quit; killing it"));
        for (QProcess *process : running())
            process->kill();
    }
    const bool allEnded = running().isEmpty();
    if (!allEnded)
        vlog("ENGINE", QStringLiteral("an engine did not end at quit"));
    // Nothing of this copy runs with the configuration or under the record.
    removeConfigFile();
    if (allEnded && m_mayStopLeftovers)
        EnginePidFile(pidFilePath()).remove();
    if (run)
        vlog("ENGINE", QStringLiteral("engine stopped at quit"));
}

} // namespace velto
