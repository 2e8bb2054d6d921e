#pragma once

#include "app/connection/traffic_snapshot.h"
#include "app/control_plane/control_plane_api.h"
#include "app/control_plane/control_plane_reply.h"
#include "app/engine/engine_session.h"
#include "app/platform/serial_gate.h"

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

class AccountIdentity;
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
    // The largest byte counter taken from the engine (2^53, exact as a JSON
    // number): far above any real connection, and small enough that sums
    // of many stay within range.
    static constexpr qint64 kMaxCounterBytes = qint64(1) << 53;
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

    // The application's meter is among its services (AppServices), reading
    // the session of the application's engine service; tests build their
    // own. Without a source it reads a session of nothing started (the
    // engine's default ports). Usage reports go to the control plane it is
    // handed, for the identity's account (which outlives the meter) and
    // its figures follow the replies.
    TrafficMeter(AccountIdentity &identity, ControlPlaneApi controlPlane,
                 std::function<EngineSession()> sessionSource = {}, QObject *parent = nullptr);
    ~TrafficMeter() override;

    // Starts a session unless one runs: new session id, counters at zero,
    // both timers started.
    void startTrafficSession();
    // Ends the session: timers stopped, a final report, then the zero
    // snapshot.
    QCoro::Task<> stopTrafficSession();
    // One read of the connection list (the poll timer runs it). A failed or
    // late read changes nothing; a poll asked for while one is under way is
    // dropped, so polls never overlap.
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

    // The engine whose connections are read: by default the one the source
    // handed in names. Tests name their own, and
    // may point the controller requests at a server of their own.
    void setEngineSessionSourceForTesting(std::function<EngineSession()> source) { m_sessionSource = std::move(source); }
    void setControllerBaseForTesting(const QString &base) { m_controllerBase = base; }

    // State, for the home screen's figures and for tests: the figures of
    // the session running, or of the one that ran last.
    bool isRunning() const { return m_running; }
    QString sessionId() const { return m_tally->sessionId; }
    qint64 sharedTotal() const { return m_tally->sharedTotal; }
    qint64 residentialTotal() const { return m_tally->residentialTotal; }
    qint64 freeTotal() const { return m_tally->freeTotal; }
    qint64 closedSharedBytes() const { return m_tally->closedShared; }
    qint64 closedResidentialBytes() const { return m_tally->closedResidential; }
    qint64 closedFreeBytes() const { return m_tally->closedFree; }
    qint64 reportedShared() const { return m_tally->reportedShared; }
    qint64 reportedResidential() const { return m_tally->reportedResidential; }
    qint64 reportedFree() const { return m_tally->reportedFree; }
    int openConnectionCount() const;
    bool timersActive() const { return m_pollTimer.isActive() || m_reportTimer.isActive(); }
    bool pollInFlight() const { return m_pollInFlight; }
    // The last snapshot made (the zero snapshot before any poll).
    TrafficSnapshot lastSnapshot() const { return m_lastSnapshot; }

signals:
    void snapshot(const velto::TrafficSnapshot &snapshot);

private:
    // The counters of one session. A new session gets new ones, so work
    // begun in one session (a report waiting for its turn, a poll) reads and
    // changes only its own.
    struct Tally {
        QString sessionId;
        QHash<QString, qint64> sharedByConnection;
        QHash<QString, qint64> residentialByConnection;
        QHash<QString, qint64> freeByConnection;
        qint64 closedShared = 0;
        qint64 closedResidential = 0;
        qint64 closedFree = 0;
        qint64 sharedTotal = 0;
        qint64 residentialTotal = 0;
        qint64 freeTotal = 0;
        qint64 lastUploadSum = 0;
        qint64 lastDownloadSum = 0;
        qint64 lastGrandTotal = 0;
        qint64 lastPollAtMs = 0;
        qint64 reportedShared = 0;
        qint64 reportedResidential = 0;
        qint64 reportedFree = 0;
    };

    void publish(const TrafficSnapshot &snapshot);
    QCoro::Task<> reportOnce(std::shared_ptr<Tally> tally);
    QCoro::Task<QByteArray> readConnectionList(std::shared_ptr<CancelToken> cancel);

    QTimer m_pollTimer;
    QTimer m_reportTimer;
    std::function<EngineSession()> m_sessionSource;
    // Empty: the session's controller port.
    QString m_controllerBase;

    bool m_running = false;
    std::shared_ptr<Tally> m_tally;
    TrafficSnapshot m_lastSnapshot;

    bool m_pollInFlight = false;
    // Ends the read under way when its session ends.
    std::shared_ptr<CancelToken> m_pollCancel;
    // One report at a time, in the order they were asked for.
    SerialGate m_reportGate;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
    // Cancelled when the meter goes: its reads and reports in flight abort
    // instead of running on for a meter nobody reads.
    std::shared_ptr<CancelToken> m_workCancel;
    AccountIdentity &m_identity;
    ControlPlaneApi m_controlPlane;
};

} // namespace velto
