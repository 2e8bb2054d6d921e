#pragma once

#include "app/control_plane/control_plane_reply.h"

#include <QByteArray>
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

// How control-plane requests reach a host when name resolution or a route is
// unreliable: resolve to IPv4 ourselves (system resolver with a short limit,
// else DNS-over-HTTPS), connect to the address directly while TLS still checks
// the real host name, and try fresh DNS-over-HTTPS addresses as a last resort.
//
// Holds the DNS cache (and the lookup set-up) of one control-plane client.
// Copies share it: the control plane's endpoint state owns one, and every
// request under way holds a copy to its end, so the cache outlives no owner's
// call and no call outlives the cache it writes to. A new transport starts
// with an empty cache.
class ControlPlaneTransport {
public:
    ControlPlaneTransport();

    static constexpr auto kDnsCacheLifetime = std::chrono::minutes(5);
    static constexpr auto kSystemLookupTimeout = std::chrono::seconds(3);
    static constexpr auto kDohTimeout = std::chrono::seconds(3);
    static constexpr int kFirstAddressesTried = 2;
    static constexpr int kForcedAddressesTried = 3;
    // One attempt ends within this many of its time-outs in all: one for the
    // connect, one for the head and one for the body, so a server trickling
    // a byte at a time lets the caller fail over instead of hanging it.
    static constexpr int kAttemptTotalInTimeouts = 3;
    static const char *const kUserAgent;

    struct DnsCacheEntry {
        qint64 resolvedAtMs = 0;
        QStringList addresses;
    };

    // IPv4 addresses of host in dotted form, possibly none. Never fails.
    QCoro::Task<QStringList> resolveIPv4(QString host, bool force) const;

    // One request over pinned addresses, with the fallbacks above. Fails with
    // the last transport failure, or "Network request failed for <url>".
    // Cancelling `cancel` aborts the request in flight and tries no further
    // address.
    QCoro::Task<ControlPlaneReply> resilientRequest(QByteArray method, QString url, QMap<QString, QString> headers,
                                                    std::chrono::milliseconds timeout,
                                                    std::optional<QString> body = std::nullopt,
                                                    std::shared_ptr<CancelToken> cancel = {}) const;

    // One request on a connection of its own, optionally pinned to an IPv4 address.
    static QCoro::Task<ControlPlaneReply> singleRequest(QByteArray method, QString url,
                                                        std::chrono::milliseconds timeout,
                                                        QMap<QString, QString> headers = {},
                                                        std::optional<QByteArray> bodyBytes = std::nullopt,
                                                        QString pinnedAddress = {},
                                                        std::shared_ptr<CancelToken> cancel = {});

    // The DNS-over-HTTPS query URL for host at one resolver of the deployment.
    static QString dohQueryUrl(const QString &resolver, const QString &host);

    std::optional<DnsCacheEntry> cachedEntry(const QString &host) const;

    // Tests: replace the system lookup, shorten the lookup limits.
    using SystemResolver = std::function<QCoro::Task<QStringList>(QString host)>;
    void setSystemResolverForTesting(SystemResolver resolver);
    void setLookupTimeoutsForTesting(std::chrono::milliseconds system, std::chrono::milliseconds doh);

    struct State;

private:
    std::shared_ptr<State> m_state;
};

} // namespace velto
