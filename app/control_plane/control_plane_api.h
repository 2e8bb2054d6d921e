#pragma once

#include "app/control_plane/control_plane_reply.h"
#include "app/control_plane/control_plane_transport.h"

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>
#include <QCoroTask>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace velto {

class CancelToken;

// One endpoint that failed during a rotation, and why.
struct FailedAttempt {
    QString endpoint;
    QString reason;
};

// Control-plane client: the endpoint list, the position in it, the throttles
// of discovery and failure reports, and the transport's DNS cache. Every
// control-plane call runs through withEndpointFailover over the ordered
// endpoint list.
//
// The application's services build one (AppServices::controlPlane()) and hand
// it to whoever calls the control plane. Copies share one state: a call under
// way holds a copy to its end, so the state outlives no call that writes to
// it. A new client starts as a fresh process does: the deployment's built-in
// list (read at first use), position 0, no throttles, an empty DNS cache.
class ControlPlaneApi {
public:
    ControlPlaneApi();

    static constexpr auto kReportThrottle = std::chrono::minutes(10);
    static constexpr auto kDiscoveryThrottle = std::chrono::minutes(5);
    static constexpr auto kEndpointReportTimeout = std::chrono::seconds(5);
    static constexpr auto kManifestTimeout = std::chrono::seconds(5);
    static constexpr int kReasonLength = 80;
    static constexpr const char *kEndpointsKey = "velto_dynamic_api_endpoints";

    // ---- endpoint list ----------------------------------------------------

    // The base endpoints in list order, at this moment.
    QStringList baseEndpoints() const;
    // The deployment's built-in bases, in their fixed order.
    static QStringList builtInEndpoints();
    int currentEndpointIndex() const;

    // Start-up: the stored list (filtered) followed by any missing built-in
    // base. Never fails.
    QCoro::Task<> loadEndpointList() const;
    // The regions reply's endpoint list replaces ours when it holds an
    // acceptable entry. Never fails.
    QCoro::Task<> replaceEndpointList(QStringList candidates) const;

    // Runs request against the endpoints, starting at the current position,
    // until one answers below 500. Returns that reply (4xx included), else the
    // last 5xx reply, else rethrows the last failure. Once `cancel` is
    // cancelled a failure is rethrown at once: no further endpoint, no
    // discovery.
    using EndpointRequest = std::function<QCoro::Task<ControlPlaneReply>(QString base)>;
    QCoro::Task<ControlPlaneReply> withEndpointFailover(EndpointRequest request, bool discover = true,
                                                        std::shared_ptr<CancelToken> cancel = {}) const;

    // Learns further endpoints from the encrypted manifest; true when at least
    // one was added. Never fails; at most one attempt per 5 minutes.
    QCoro::Task<bool> discoverEndpoints() const;

    // Tells activeBase, in the background, which endpoints failed (each at
    // most once per 10 minutes).
    void reportFailedEndpoints(const QString &activeBase, const QList<FailedAttempt> &failures) const;

    // ---- transport ----------------------------------------------------------

    // The transport whose DNS cache this client uses.
    ControlPlaneTransport transport() const;

    QCoro::Task<QStringList> resolveIPv4(QString host, bool force) const;
    QCoro::Task<ControlPlaneReply> resilientRequest(QByteArray method, QString url, QMap<QString, QString> headers,
                                                    std::chrono::milliseconds timeout,
                                                    std::optional<QString> body = std::nullopt) const;
    static QCoro::Task<ControlPlaneReply> singleRequest(QByteArray method, QString url,
                                                        std::chrono::milliseconds timeout,
                                                        QMap<QString, QString> headers = {},
                                                        std::optional<QByteArray> bodyBytes = std::nullopt,
                                                        QString pinnedAddress = {});
    QCoro::Task<ControlPlaneReply> postJson(QString url, QString bodyText, QMap<QString, QString> headers,
                                            std::chrono::milliseconds timeout) const;
    QCoro::Task<ControlPlaneReply> getJson(QString url, std::chrono::milliseconds timeout,
                                           QMap<QString, QString> headers = {}) const;
    static constexpr auto kTimedGetTimeout = std::chrono::seconds(8);
    QCoro::Task<ControlPlaneReply> timedGet(QString url, QMap<QString, QString> headers = {},
                                            std::shared_ptr<CancelToken> cancel = {}) const;

    // ---- payloads -----------------------------------------------------------

    static QCoro::Task<QString> decryptPayload(QString payloadText, QString enc, QString ticket = {});

    // ---- wiring -------------------------------------------------------------

    // The device's uid hash for failure reports; the application's services
    // set it once the identity is built.
    void setUidHashProvider(std::function<QString()> provider) const;

    std::optional<qint64> lastDiscoveryAtMs() const;

    struct State;

private:
    std::shared_ptr<State> m_state;
};

} // namespace velto
