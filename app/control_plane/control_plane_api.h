#pragma once

#include "app/control_plane/control_plane_reply.h"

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

// Control-plane client: static state only (endpoint list, caches), living for
// the whole process. Every control-plane call runs through
// withEndpointFailover over the ordered endpoint list.
class ControlPlaneApi {
public:
    ControlPlaneApi() = delete;

    static constexpr auto kReportThrottle = std::chrono::minutes(10);
    static constexpr auto kDiscoveryThrottle = std::chrono::minutes(5);
    static constexpr auto kEndpointReportTimeout = std::chrono::seconds(5);
    static constexpr auto kManifestTimeout = std::chrono::seconds(5);
    static constexpr int kReasonLength = 80;
    static constexpr const char *kEndpointsKey = "velto_dynamic_api_endpoints";

    // ---- endpoint list ----------------------------------------------------

    // The base endpoints in list order, at this moment.
    static QStringList baseEndpoints();
    // The deployment's built-in bases, in their fixed order.
    static QStringList builtInEndpoints();
    static int currentEndpointIndex();

    // Start-up: the stored list (filtered) followed by any missing built-in
    // base. Never fails.
    static QCoro::Task<> loadEndpointList();
    // The regions reply's endpoint list replaces ours when it holds an
    // acceptable entry. Never fails.
    static QCoro::Task<> replaceEndpointList(QStringList candidates);

    // Runs request against the endpoints, starting at the current position,
    // until one answers below 500. Returns that reply (4xx included), else the
    // last 5xx reply, else rethrows the last failure. Once `cancel` is
    // cancelled a failure is rethrown at once: no further endpoint, no
    // discovery.
    using EndpointRequest = std::function<QCoro::Task<ControlPlaneReply>(QString base)>;
    static QCoro::Task<ControlPlaneReply> withEndpointFailover(EndpointRequest request, bool discover = true,
                                                               std::shared_ptr<CancelToken> cancel = {});

    // Learns further endpoints from the encrypted manifest; true when at least
    // one was added. Never fails; at most one attempt per 5 minutes.
    static QCoro::Task<bool> discoverEndpoints();

    // Tells activeBase, in the background, which endpoints failed (each at
    // most once per 10 minutes).
    static void reportFailedEndpoints(const QString &activeBase, const QList<FailedAttempt> &failures);

    // ---- transport ----------------------------------------------------------

    static QCoro::Task<QStringList> resolveIPv4(QString host, bool force);
    static QCoro::Task<ControlPlaneReply> resilientRequest(QByteArray method, QString url,
                                                           QMap<QString, QString> headers,
                                                           std::chrono::milliseconds timeout,
                                                           std::optional<QString> body = std::nullopt);
    static QCoro::Task<ControlPlaneReply> singleRequest(QByteArray method, QString url,
                                                        std::chrono::milliseconds timeout,
                                                        QMap<QString, QString> headers = {},
                                                        std::optional<QByteArray> bodyBytes = std::nullopt,
                                                        QString pinnedAddress = {});
    static QCoro::Task<ControlPlaneReply> postJson(QString url, QString bodyText, QMap<QString, QString> headers,
                                                   std::chrono::milliseconds timeout);
    static QCoro::Task<ControlPlaneReply> getJson(QString url, std::chrono::milliseconds timeout,
                                                  QMap<QString, QString> headers = {});
    static constexpr auto kTimedGetTimeout = std::chrono::seconds(8);
    static QCoro::Task<ControlPlaneReply> timedGet(QString url, QMap<QString, QString> headers = {},
                                                   std::shared_ptr<CancelToken> cancel = {});

    // ---- payloads -----------------------------------------------------------

    static QCoro::Task<QString> decryptPayload(QString payloadText, QString enc, QString ticket = {});

    // ---- wiring -------------------------------------------------------------

    // The device's uid hash for failure reports; the identity module installs it.
    static void setUidHashProvider(std::function<QString()> provider);

    // Tests: the state of a fresh process (built-in list, position 0, no
    // throttles, empty DNS cache).
    static void resetForTesting();
    static std::optional<qint64> lastDiscoveryAtMs();
};

} // namespace velto
