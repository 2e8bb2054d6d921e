#pragma once

#include "app/platform/http_client.h"

#include <QByteArray>
#include <QString>
#include <QUrl>
#include <QCoroTask>
#include <chrono>
#include <optional>
#include <utility>
#include <vector>

namespace velto {

// Limits of one subscription download. Subscription hosts are often slow or
// blocked, but a stalled or hostile server must never hold a fetch (or the
// memory behind it) without bound.
inline constexpr std::chrono::milliseconds kSubscriptionConnectLimit{12'000};
inline constexpr std::chrono::milliseconds kSubscriptionHeadLimit{15'000};
inline constexpr std::chrono::milliseconds kSubscriptionChunkLimit{15'000};
// The whole download with its redirects: room for a slow connect and head
// and a 5 MiB body at well under 100 KB/s, yet a server trickling a byte at
// a time cannot hold a fetch (and the refresh behind it) for ever.
inline constexpr std::chrono::milliseconds kSubscriptionTotalLimit{90'000};
inline constexpr qint64 kSubscriptionMaxBodyBytes = 5 * 1024 * 1024;
inline constexpr int kSubscriptionMaxRedirects = 5;

struct SubscriptionDownloadLimits {
    std::chrono::milliseconds connect = kSubscriptionConnectLimit;
    std::chrono::milliseconds head = kSubscriptionHeadLimit;
    std::chrono::milliseconds chunk = kSubscriptionChunkLimit;
    std::chrono::milliseconds total = kSubscriptionTotalLimit;
    qint64 maxBodyBytes = kSubscriptionMaxBodyBytes;
    int maxRedirects = kSubscriptionMaxRedirects;
};

struct SubscriptionDownloadResult {
    // Status of the final (non-redirect) response whose head arrived; 0 when
    // none did (no connection, a time-out before the head, a refused redirect).
    int status = 0;
    // The complete body of a 200 reply that stayed within the limits.
    std::optional<QByteArray> body;
    // Why the download ended without a usable reply; empty otherwise. It may
    // name URLs: redact before logging.
    QString failure;
};

// One GET through the program's HTTP client, on connections of its own that
// end with each hop: separate connect, response-head, per-chunk and total
// limits, redirects followed by the client (counted, and checked against the
// same scheme rules as the first URL), and a size limit enforced on both the
// declared length and the bytes read, never holding a body beyond it.
class SubscriptionDownload {
public:
    SubscriptionDownload() = delete;

    using Headers = std::vector<std::pair<QByteArray, QByteArray>>;

    // Never throws for transport trouble: the result says what happened.
    // Cancelling `cancel` aborts the request in flight.
    static QCoro::Task<SubscriptionDownloadResult> run(QUrl url, Headers headers, std::optional<HttpProxy> proxy,
                                                       bool allowInsecureHttp, SubscriptionDownloadLimits limits,
                                                       std::shared_ptr<CancelToken> cancel = {});
};

} // namespace velto
