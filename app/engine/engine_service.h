#pragma once

#include "app/engine/engine_session.h"
#include "app/engine/engine_state.h"
#include "app/engine/system_proxy.h"
#include "app/platform/run_guard.h"
#include "app/platform/task_scope.h"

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
class InstanceLock;
}

namespace velto {

// One engine status event in its map form: the single key "status" with the
// text of an EngineState.
using EngineStatus = QVariantMap;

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
    static constexpr const char *kRunFolderName = "run";

    // An engine that exits within this window after its start failed to start.
    static constexpr std::chrono::milliseconds kStartWindow{900};
    // Pause after the stop signal before "Stopped" is reported.
    static constexpr std::chrono::milliseconds kStopWait{300};
    // An engine still running this long after the stop signal is killed.
    static constexpr std::chrono::milliseconds kStopKillGrace{3000};
    // At application quit: how long the engine may take to end after the
    // stop signal, and again after the kill.
    static constexpr std::chrono::milliseconds kQuitWait{1000};
    // A restart waits this long at most for the previous engine to exit, so
    // that its ports are free (it is killed after kStopKillGrace).
    static constexpr std::chrono::milliseconds kRestartWait{4000};
    // An engine left running by an earlier run of the application: time it
    // gets after the stop signal, and again after the kill.
    static constexpr std::chrono::milliseconds kLeftoverGrace{3000};
    static constexpr std::chrono::milliseconds kExitPoll{20};

    // The application builds one among its services (AppServices); tests
    // build their own.
    explicit EngineService(QObject *parent = nullptr);
    ~EngineService() override;

    // Stops any running engine, writes the configuration, switches the
    // system proxy on and starts the engine. Completes with true once the
    // engine has stayed up for kStartWindow; throws VeltoError when it
    // cannot start.
    // `guard` is the caller's run, asked after every wait: once it is stale
    // no engine is started for it and the proxy is not switched on; an
    // engine already started for it is stopped again. Either way the start
    // completes with false, without a failure. A stopCore (or a newer
    // startCore) while a start is under way ends that start the same way.
    QCoro::Task<bool> startCore(QString configText, int localProxyPort, RunGuard guard = {});

    // Switches the system proxy off and tells the running engine (if any)
    // to stop, including one that a start under way has just started; that
    // start then completes with false. The configuration file is removed.
    QCoro::Task<> stopCore();

    // The folder of the engine executable: beside the host program,
    // "../Resources" when the engine is there, else "data/bin".
    QString engineDirectory() const;
    QString engineBinaryFile() const;
    // Where the configuration and the engine's record are written: the
    // folder "run" beside the running-copy lock (so beside the preference
    // file), of this user alone (0700). One lock, one run folder: a copy
    // never meets another copy's engine there. Tests that place the
    // temporary folder get "velto-<uid>" inside it.
    QString runDirectory() const { return runDirectoryPath(); }
    static QString runDirectoryPath();
    // Creates the run folder when missing. Throws VeltoError, and leaves the
    // folder unused, when it is not a folder of this user alone (another
    // owner, a link, or access for group or others): whoever owns it could
    // read or replace the configuration.
    static void prepareRunDirectory() { prepareRunDirectory(runDirectoryPath()); }
    static void prepareRunDirectory(const QString &directory);
    QString configFilePath() const;
    // The record of the running engine, beside the configuration.
    QString pidFilePath() const;

    // Application start: ends an engine an earlier run left running (a crash
    // or kill of the application), and switches off a system proxy it left
    // on, which would otherwise point at a dead port. Never fails.
    QCoro::Task<> recoverFromEarlierRun();
    // The application's first look at what an earlier run left behind,
    // made once at start: only the copy that holds the running-copy lock
    // recovers (in the service's own work, which quit ends); with another
    // copy running, the engine named in the run folder and the proxy are
    // that copy's own and are never touched. The host program has usually
    // taken the lock already; taking it again keeps it.
    void takeOverFromEarlierRun(InstanceLock &lock);

    QCoro::Task<> setSystemProxy(bool on, int port = SystemProxy::kDefaultPort);
    static bool isEnabledNetworkService(const QString &line);

    // Status listeners. `listener` runs with `context` as receiver and is
    // dropped when `context` is destroyed. Returns an id for unsubscribe.
    // subscribeState hands over the state itself; subscribeStatus the same
    // events in their map form.
    int subscribeState(QObject *context, std::function<void(EngineState)> listener);
    int subscribeStatus(QObject *context, std::function<void(const EngineStatus &)> listener);
    void unsubscribeStatus(int id);

    // The document values of the engine started last (what a controller
    // client needs). The connection sets them right before startCore; the
    // controller secret and the two ports are then taken from the document
    // itself as the engine starts, since those are what it listens with.
    const EngineSession &session() const { return m_session; }
    void setSession(EngineSession session) { m_session = std::move(session); }

    // Whether an engine process is the current one.
    bool isEngineRunning() const;
    // Process id of the current engine, 0 when none.
    qint64 enginePid() const;

    // Application quit, the service's part of it, in this order: nothing
    // starts any more (a start under way ends), the system proxy is switched
    // off and waited for (see SystemProxy::switchOffForQuit), then the engine
    // is ended (signal, kill after kQuitWait) and its configuration and
    // record removed. Every wait is bounded.
    QCoro::Task<> shutdownForQuit();
    bool isQuitting() const { return m_quitting; }
    // What the system proxy is, as the last `networksetup` runs left it.
    const SystemProxy &systemProxy() const { return m_proxy; }

    // Tests place the host program's folder and the temporary folder.
    // An empty text returns to the real one.
    static void setHostDirectoryForTesting(const QString &directory);
    static void setTempDirectoryForTesting(const QString &directory);

private:
    struct EngineRun;
    struct Listener {
        int id = 0;
        QPointer<QObject> context;
        std::function<void(EngineState)> callback;
        std::shared_ptr<bool> active;
    };

    // `run` is the number of the start the event is about.
    void sendStatus(EngineState state, quint64 run);
    void onEngineExit(const std::shared_ptr<EngineRun> &run, int exitCode);
    void writeConfig(const QString &configText) const;
    void removeConfigFile() const;
    bool startWanted(const std::shared_ptr<EngineRun> &run, const RunGuard &guard) const;
    void forgetStart(const std::shared_ptr<EngineRun> &run);
    // Takes the start under way over: it ends at its next check.
    void abandonStart();
    QCoro::Task<> giveUpStart(std::shared_ptr<EngineRun> run);
    // stopCore without taking a start over (the first step of a start).
    QCoro::Task<> stopEngine();
    static void stopProcess(QProcess *process);
    QCoro::Task<> waitForPreviousExit();
    QCoro::Task<> stopLeftoverEngine();
    // Removes the record of the engine when it names this process.
    void forgetPid(qint64 pid) const;

    SystemProxy m_proxy;
    EngineSession m_session;
    std::shared_ptr<EngineRun> m_current;
    // The start under way, from its first step until it completes.
    std::shared_ptr<EngineRun> m_starting;
    // False in a second copy of the application: the engine named in the
    // run folder is the first copy's.
    bool m_mayStopLeftovers = true;
    // The run stopCore stopped last, until its process has exited.
    std::shared_ptr<EngineRun> m_previous;
    std::vector<Listener> m_listeners;
    int m_nextListenerId = 1;
    quint64 m_runCount = 0;
    // The newest run an event was sent for.
    quint64 m_lastReportedRun = 0;
    bool m_quitting = false;
    // Work the service starts without waiting (a proxy switch-off after the
    // engine ended on its own); quit closes it.
    TaskScope m_work;
};

} // namespace velto
