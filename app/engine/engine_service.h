#pragma once

#include "app/engine/engine_session.h"
#include "app/engine/system_proxy.h"
#include "app/platform/run_guard.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariantMap>
#include <QCoroTask>

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

class QProcess;

namespace velto {

// One engine status event: the single key "status" with one of the texts
// below.
using EngineStatus = QVariantMap;

namespace engine_status {
inline const QString kKey = QStringLiteral("status");
inline const QString kStarting = QStringLiteral("Starting");
inline const QString kStarted = QStringLiteral("Started");
inline const QString kStopping = QStringLiteral("Stopping");
inline const QString kStopped = QStringLiteral("Stopped");
} // namespace engine_status

// Owns the running core engine process and the system proxy, and reports
// every change of state to its listeners. Events are delivered in a later
// turn of the event loop than the call that sent them, in the order sent,
// to every listener subscribed when they were sent. The service keeps no
// status of its own; listeners keep the last one.
class EngineService : public QObject {
    Q_OBJECT
public:
    static constexpr const char *kEngineFileName = "vt_engine";
    static constexpr const char *kConfigFileName = "vt_session.dat";

    // An engine that exits within this window after its start failed to start.
    static constexpr std::chrono::milliseconds kStartWindow{900};
    // Pause after the stop signal before "Stopped" is reported.
    static constexpr std::chrono::milliseconds kStopWait{300};
    // An engine still running this long after the stop signal is killed.
    static constexpr std::chrono::milliseconds kStopKillGrace{3000};
    // At application quit: how long the engine may take to end.
    static constexpr std::chrono::milliseconds kQuitWait{1000};
    // A restart waits this long at most for the previous engine to exit, so
    // that its ports are free (it is killed after kStopKillGrace).
    static constexpr std::chrono::milliseconds kRestartWait{4000};
    // An engine left running by an earlier run of the application: time it
    // gets after the stop signal, and again after the kill.
    static constexpr std::chrono::milliseconds kLeftoverGrace{3000};
    static constexpr std::chrono::milliseconds kExitPoll{20};

    // The one instance of the application, created at first use.
    static EngineService &instance();

    // Separate instances are for tests; the application uses instance().
    explicit EngineService(QObject *parent = nullptr);
    ~EngineService() override;

    // Stops any running engine, writes the configuration, switches the
    // system proxy on and starts the engine. Completes with true once the
    // engine has stayed up for kStartWindow; throws VeltoError otherwise.
    // `guard` is the caller's run: once it is stale no engine is started
    // for it and the proxy is not switched on.
    QCoro::Task<bool> startCore(QString configText, int localProxyPort, RunGuard guard = {});

    // Switches the system proxy off and tells the running engine (if any)
    // to stop.
    QCoro::Task<> stopCore();

    // The folder of the engine executable: beside the host program,
    // "../Resources" when the engine is there, else "data/bin".
    QString engineDirectory() const;
    QString engineBinaryFile() const;
    // Where the configuration is written before every start: a folder of
    // this user alone (0700) inside the temporary folder, since the shared
    // one would let another user take the file name first. On macOS the
    // temporary folder already is per user.
    QString runDirectory() const;
    QString configFilePath() const;
    // The record of the running engine, beside the configuration.
    QString pidFilePath() const;

    // Application start: ends an engine an earlier run left running (a crash
    // or kill of the application), and switches off a system proxy it left
    // on, which would otherwise point at a dead port. Never fails.
    QCoro::Task<> recoverFromEarlierRun();

    QCoro::Task<> setSystemProxy(bool on, int port = SystemProxy::kDefaultPort);
    static bool isEnabledNetworkService(const QString &line);

    // Status listeners. `listener` runs with `context` as receiver and is
    // dropped when `context` is destroyed. Returns an id for unsubscribe.
    int subscribeStatus(QObject *context, std::function<void(const EngineStatus &)> listener);
    void unsubscribeStatus(int id);

    // The document values of the engine started last (what a controller
    // client needs). The connection sets them right before startCore.
    const EngineSession &session() const { return m_session; }
    void setSession(EngineSession session) { m_session = std::move(session); }

    // Whether an engine process is the current one.
    bool isEngineRunning() const;
    // Process id of the current engine, 0 when none.
    qint64 enginePid() const;

    // Application quit: the event loop has ended, so this blocks. Switches
    // a proxy this service switched on off again and ends the engine.
    void shutdownForQuit();

    // Tests place the host program's folder and the temporary folder.
    // An empty text returns to the real one.
    static void setHostDirectoryForTesting(const QString &directory);
    static void setTempDirectoryForTesting(const QString &directory);

private:
    struct EngineRun;
    struct Listener {
        int id = 0;
        QPointer<QObject> context;
        std::function<void(const EngineStatus &)> callback;
        std::shared_ptr<bool> active;
    };

    void sendStatus(const QString &status);
    void onEngineExit(const std::shared_ptr<EngineRun> &run, int exitCode);
    void writeConfig(const QString &configText) const;
    void ensureRunDirectory() const;
    static void stopProcess(QProcess *process);
    QCoro::Task<> waitForPreviousExit();
    QCoro::Task<> stopLeftoverEngine();
    // Removes the record of the engine when it names this process.
    void forgetPid(qint64 pid) const;

    SystemProxy m_proxy;
    EngineSession m_session;
    std::shared_ptr<EngineRun> m_current;
    // The run stopCore stopped last, until its process has exited.
    std::shared_ptr<EngineRun> m_previous;
    std::vector<Listener> m_listeners;
    int m_nextListenerId = 1;
};

} // namespace velto
