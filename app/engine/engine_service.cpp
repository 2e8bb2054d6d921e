#include "app/engine/engine_service.h"

#include "app/engine/engine_constants.h"
#include "app/engine/engine_pid_file.h"
#include "app/platform/detached.h"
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

using namespace engine_status;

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
};

EngineService &EngineService::instance()
{
    // Lives until the process ends, like the engine it owns. Its creation is
    // the application's first look at what an earlier run left behind.
    static EngineService *service = [] {
        auto *created = new EngineService();
        runDetached(created->recoverFromEarlierRun(), "ENGINE");
        return created;
    }();
    return *service;
}

EngineService::EngineService(QObject *parent)
    : QObject(parent)
    , m_proxy(this)
{
    if (auto *app = QCoreApplication::instance())
        connect(app, &QCoreApplication::aboutToQuit, this, &EngineService::shutdownForQuit);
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
    if (currentPid)
        forgetPid(currentPid);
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

QString EngineService::runDirectory() const
{
    const QString base = tempDirectoryOverride().isEmpty() ? QDir::tempPath() : tempDirectoryOverride();
#if defined(Q_OS_MACOS)
    return base;
#else
    return base + QStringLiteral("/velto-") + QString::number(::getuid());
#endif
}

QString EngineService::configFilePath() const
{
    return runDirectory() + QLatin1Char('/') + QLatin1String(kConfigFileName);
}

QString EngineService::pidFilePath() const
{
    return runDirectory() + QLatin1Char('/') + QLatin1String(EnginePidFile::kFileName);
}

void EngineService::ensureRunDirectory() const
{
#if !defined(Q_OS_MACOS)
    const QString directory = runDirectory();
    const QByteArray path = QFile::encodeName(directory);
    if (::mkdir(path.constData(), 0700) != 0 && errno != EEXIST)
        throw VeltoError(QStringLiteral("Cannot write the engine configuration (%1): %2")
                             .arg(directory, QString::fromLocal8Bit(strerror(errno))));
    // A folder of that name made by someone else (or a link to one) is
    // never used: its owner could read or replace the configuration.
    struct stat info {};
    if (::lstat(path.constData(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::getuid())
        throw VeltoError(QStringLiteral("Cannot write the engine configuration (%1): the folder belongs to someone "
                                        "else; remove it and connect again.")
                             .arg(directory));
    if ((info.st_mode & 077) != 0 && ::chmod(path.constData(), 0700) != 0)
        throw VeltoError(QStringLiteral("Cannot write the engine configuration (%1): the folder cannot be made private")
                             .arg(directory));
#endif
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
    ensureRunDirectory();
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

QCoro::Task<bool> EngineService::startCore(QString configText, int localProxyPort, RunGuard guard)
{
    co_await stopCore();
    // The next engine binds the same ports: the previous one must be gone.
    co_await waitForPreviousExit();
    co_await stopLeftoverEngine();
    sendStatus(kStarting);

    const QString binary = engineBinaryFile();
    if (!QFileInfo::exists(binary)) {
        sendStatus(kStopped);
        throw VeltoError(QStringLiteral("Core engine binary missing (%1). Please reinstall Velto.").arg(binary));
    }

    writeConfig(configText);
    co_await m_proxy.setSystemProxy(true, localProxyPort);

    auto run = std::make_shared<EngineRun>();
    std::exception_ptr failure;
    try {
        auto *process = new QProcess(this);
        run->process = process;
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
            EnginePidFile(pidFilePath()).write(run->pid, binary);
        vlog("ENGINE", QStringLiteral("engine started from %1").arg(binary));

        co_await QCoro::sleepFor(kStartWindow);

        if (run->failedToStart)
            throw VeltoError(QStringLiteral("Engine failed to start (%1).").arg(run->startError));
        if (run->exited)
            throw VeltoError(QStringLiteral("Engine failed to start (code=%1).").arg(run->exitCode));
        run->reportedStarted = true;
        sendStatus(kStarted);
        co_return true;
    } catch (...) {
        failure = std::current_exception();
    }

    if (m_current == run)
        m_current.reset();
    if (run->process)
        stopProcess(run->process);
    // Nothing listens on the local port now; leave no system proxy pointing at it.
    co_await m_proxy.setSystemProxy(false);
    // Sent in the same turn as the failure reaches the caller, so the caller
    // has handled its failure before listeners see this event.
    sendStatus(kStopped);
    std::rethrow_exception(failure);
}

QCoro::Task<> EngineService::stopCore()
{
    co_await m_proxy.setSystemProxy(false);
    const std::shared_ptr<EngineRun> run = std::exchange(m_current, nullptr);
    if (!run)
        co_return;
    m_previous = run;
    sendStatus(kStopping);
    if (run->process)
        stopProcess(run->process);
    co_await QCoro::sleepFor(kStopWait);
    sendStatus(kStopped);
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
    // Only a process that runs an engine file is ever signalled.
    if (QFileInfo(entry->binary).fileName() != QLatin1String(kEngineFileName)
        || !EnginePidFile::runsBinary(entry->pid, entry->binary)) {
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

QCoro::Task<> EngineService::recoverFromEarlierRun()
{
    try {
        co_await stopLeftoverEngine();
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
    sendStatus(kStopped);
    // A start that fails switches the proxy off itself; a running engine that
    // ended leaves the proxy pointing at a dead port unless switched off here.
    if (run->reportedStarted && m_proxy.lastRequestedOn())
        runDetached(m_proxy.setSystemProxy(false), "ENGINE");
}

void EngineService::sendStatus(const QString &status)
{
    vlog("ENGINE", QStringLiteral("status %1").arg(status));
    const EngineStatus event{{kKey, status}};
    for (const Listener &listener : m_listeners) {
        if (!listener.context)
            continue;
        QMetaObject::invokeMethod(
            listener.context,
            [callback = listener.callback, active = listener.active, event] {
                if (*active)
                    callback(event);
            },
            Qt::QueuedConnection);
    }
}

int EngineService::subscribeStatus(QObject *context, std::function<void(const EngineStatus &)> listener)
{
    const int id = m_nextListenerId++;
    m_listeners.push_back({id, context, std::move(listener), std::make_shared<bool>(true)});
    connect(context, &QObject::destroyed, this, [this, id] { unsubscribeStatus(id); });
    return id;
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

void EngineService::shutdownForQuit()
{
    const std::shared_ptr<EngineRun> run = std::exchange(m_current, nullptr);
    if (m_proxy.lastRequestedOn())
        m_proxy.switchOffBlocking();
    for (QProcess *process : findChildren<QProcess *>(Qt::FindDirectChildrenOnly))
        endProcessBlocking(process, kQuitWait);
    if (run) {
        forgetPid(run->pid);
        vlog("ENGINE", QStringLiteral("engine stopped at quit"));
    }
}

} // namespace velto
