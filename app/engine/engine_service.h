#pragma once

#include "app/engine/system_proxy.h"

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

    // The one instance of the application, created at first use.
    static EngineService &instance();

    // Separate instances are for tests; the application uses instance().
    explicit EngineService(QObject *parent = nullptr);
    ~EngineService() override;

    // Stops any running engine, writes the configuration, switches the
    // system proxy on and starts the engine. Completes with true once the
    // engine has stayed up for kStartWindow; throws VeltoError otherwise.
    QCoro::Task<bool> startCore(QString configText, int localProxyPort);

    // Switches the system proxy off and tells the running engine (if any)
    // to stop.
    QCoro::Task<> stopCore();

    // The folder of the engine executable: beside the host program,
    // "../Resources" when the engine is there, else "data/bin".
    QString engineDirectory() const;
    QString engineBinaryFile() const;
    // Where the configuration is written before every start.
    QString configFilePath() const;

    QCoro::Task<> setSystemProxy(bool on, int port = SystemProxy::kDefaultPort);
    static bool isEnabledNetworkService(const QString &line);

    // Status listeners. `listener` runs with `context` as receiver and is
    // dropped when `context` is destroyed. Returns an id for unsubscribe.
    int subscribeStatus(QObject *context, std::function<void(const EngineStatus &)> listener);
    void unsubscribeStatus(int id);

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
    static void stopProcess(QProcess *process);

    SystemProxy m_proxy;
    std::shared_ptr<EngineRun> m_current;
    std::vector<Listener> m_listeners;
    int m_nextListenerId = 1;
};

} // namespace velto
