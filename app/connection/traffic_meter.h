#pragma once

#include "app/connection/traffic_snapshot.h"
#include "app/control_plane/control_plane_reply.h"
#include "app/engine/engine_session.h"

#include <QByteArray>
#include <QCoroTask>
#include <QHash>
#include <QObject>
#include <QString>
#include <QTimer>
#include <chrono>
#include <coroutine>
#include <functional>
#include <memory>
#include <vector>

namespace velto {

class CancelToken;

// One usage report: the bytes added in each billing bucket since the last
// acknowledged report of a session.
struct UsageReport {
    QString uidHash;
    qint64 sharedBytes = 0;
    qint64 residentialBytes = 0;
    qint64 freeBytes = 0;
    QString sessionId;
};

// Measures what flows through the running core engine and reports it to the
// control plane. While a session runs it reads the engine's connection list
// every two seconds, sorts each proxied connection into a billing bucket by
// the outbound tags it passes (shared, residential shared, free), keeps the
// session's totals and speeds and sends a snapshot after every poll. Every
// minute, and once more when the session ends, it reports the bytes added
// since the last acknowledged report, signed with the session ticket.
// Traffic that leaves the engine directly is neither counted nor reported.
//
// Snapshots reach listeners in a later turn of the event loop than the poll
// that made them, in order.
class TrafficMeter : public QObject {
    Q_OBJECT
public:
    static constexpr std::chrono::milliseconds kPollInterval{2000};
    static constexpr std::chrono::milliseconds kReportInterval{60000};
    // Limit of one read of the engine's connection list.
    static constexpr std::chrono::milliseconds kConnectionsTimeout{2000};
    // Limit of one report request to one control-plane endpoint.
    static constexpr std::chrono::milliseconds kReportTimeout{8000};
    // Rates are never taken over a shorter window, so polls that come close
    // together do not show bursts.
    static constexpr qint64 kMinRateWindowMs = 500;
    // A ticket with less than this many hours left is refreshed before a report.
    static constexpr int kMinTicketHours = 1;
    static constexpr int kSessionIdDigits = 12;
    // The region a report's handshake names.
    static constexpr const char *kReportRegion = "HK";
    static constexpr const char *kTrafficPath = "/api/v1/client/traffic";

    // Billing buckets, decided by tag prefix (case-sensitive).
    enum class Bucket { Shared, Residential, Free };
    static constexpr const char *kResidentialTagPrefix = "shared_res_";
    static constexpr const char *kSharedTagPrefix = "shared_";

    // The one meter of the process, created at first use and never disposed.
    static TrafficMeter &instance();

    // Separate meters are for tests; the application uses instance().
    explicit TrafficMeter(QObject *parent = nullptr);
    ~TrafficMeter() override;

    // Starts a session unless one runs: new session id, counters at zero,
    // both timers started.
    void startTrafficSession();
    // Ends the session: timers stopped, a final report, then the zero
    // snapshot.
    QCoro::Task<> stopTrafficSession();
    // One read of the connection list (the poll timer runs it). A failed or
    // late read changes nothing.
    QCoro::Task<> pollConnections();
    // One usage report of the bytes not yet acknowledged (the report timer and
    // stopTrafficSession run it). Never fails; reports never overlap, so no
    // byte is reported twice.
    QCoro::Task<> onTrafficReportTick();
    // One signed report request over the control-plane endpoints; the reply
    // of the first endpoint that answered below 500. Negative deltas go out
    // as 0. Throws VeltoError when no endpoint answered.
    QCoro::Task<ControlPlaneReply> reportTraffic(QString ticket, UsageReport report);

    // Applies one connection list (the body of the engine's GET /connections)
    // as a poll at the present time: buckets, closed connections, totals,
    // rates and a snapshot. False, with nothing changed, for a body of
    // another shape.
    bool applyConnectionList(const QByteArray &body);

    // The bucket of a connection from the tags of its chain.
    static Bucket bucketForChains(const QStringList &chains);
    // uid hash, the three deltas and the session id joined with ":".
    static QString usageMessage(const UsageReport &report);
    // Lower-case hex HMAC-SHA256 of message, keyed by the ticket (UTF-8 both).
    static QString usageSignature(const QString &ticket, const QString &message);
    // The report body, members in the order the control plane reads them.
    static QByteArray usageBody(const UsageReport &report);

    // The engine whose connections are read: by default the one the
    // application's engine service started last. Tests name their own, and
    // may point the controller requests at a server of their own.
    void setEngineSessionSourceForTesting(std::function<EngineSession()> source) { m_sessionSource = std::move(source); }
    void setControllerBaseForTesting(const QString &base) { m_controllerBase = base; }

    // State, for the home screen's figures and for tests.
    bool isRunning() const { return m_running; }
    QString sessionId() const { return m_sessionId; }
    qint64 sharedTotal() const { return m_sharedTotal; }
    qint64 residentialTotal() const { return m_residentialTotal; }
    qint64 freeTotal() const { return m_freeTotal; }
    qint64 closedSharedBytes() const { return m_closedShared; }
    qint64 closedResidentialBytes() const { return m_closedResidential; }
    qint64 closedFreeBytes() const { return m_closedFree; }
    qint64 reportedShared() const { return m_reportedShared; }
    qint64 reportedResidential() const { return m_reportedResidential; }
    qint64 reportedFree() const { return m_reportedFree; }
    int openConnectionCount() const;
    bool timersActive() const { return m_pollTimer.isActive() || m_reportTimer.isActive(); }
    // The last snapshot made (the zero snapshot before any poll).
    TrafficSnapshot lastSnapshot() const { return m_lastSnapshot; }

signals:
    void snapshot(const velto::TrafficSnapshot &snapshot);

private:
    struct ReportGateWait;

    void resetCounters();
    void publish(const TrafficSnapshot &snapshot);
    QCoro::Task<> reportOnce();
    QCoro::Task<QByteArray> readConnectionList();
    void releaseReportGate();

    QTimer m_pollTimer;
    QTimer m_reportTimer;
    std::function<EngineSession()> m_sessionSource;
    // Empty: the session's controller port.
    QString m_controllerBase;

    bool m_running = false;
    QString m_sessionId;
    // Changes at every start, so work begun in one session never changes
    // the counters of another.
    quint64 m_sessionGeneration = 0;

    QHash<QString, qint64> m_sharedByConnection;
    QHash<QString, qint64> m_residentialByConnection;
    QHash<QString, qint64> m_freeByConnection;
    qint64 m_closedShared = 0;
    qint64 m_closedResidential = 0;
    qint64 m_closedFree = 0;
    qint64 m_sharedTotal = 0;
    qint64 m_residentialTotal = 0;
    qint64 m_freeTotal = 0;
    qint64 m_lastUploadSum = 0;
    qint64 m_lastDownloadSum = 0;
    qint64 m_lastGrandTotal = 0;
    qint64 m_lastPollAtMs = 0;
    qint64 m_reportedShared = 0;
    qint64 m_reportedResidential = 0;
    qint64 m_reportedFree = 0;
    TrafficSnapshot m_lastSnapshot;

    // One report at a time: later ones wait here.
    bool m_reportBusy = false;
    std::vector<std::coroutine_handle<>> m_reportWaiters;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
    // Cancelled when the meter goes: its reads and reports in flight abort
    // instead of running on for a meter nobody reads.
    std::shared_ptr<CancelToken> m_workCancel;
};

} // namespace velto
