#include "app/subscriptions/subscription_fetcher.h"

#include "app/core/json.h"
#include "app/engine/core_config_builder.h"
#include "app/platform/clock.h"
#include "app/platform/log.h"
#include "app/platform/velto_error.h"
#include "app/subscriptions/alias_filter.h"
#include "app/subscriptions/import_text.h"
#include "app/subscriptions/subscription_parser.h"

#include "app/platform/async_helpers.h"

#include <QCoroSignal>
#include <QCoroFuture>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QRegularExpression>
#include <QTcpSocket>
#include <algorithm>
#include <string_view>

namespace velto {

namespace {

constexpr auto kLoopbackHost = "127.0.0.1";

bool isHeaderToken(const QByteArray &name)
{
    static const QByteArray &extra = *new QByteArray("!#$%&'*+-.^_`|~"); // outlives the workers
    if (name.isEmpty())
        return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || extra.contains(c);
    });
}

bool isSafeHeaderValue(const QByteArray &value)
{
    return !value.contains('\r') && !value.contains('\n') && !value.contains('\0');
}

// Later names replace earlier ones without regard to letter case, in place.
void putHeader(SubscriptionDownload::Headers &headers, const QByteArray &name, const QByteArray &value)
{
    for (auto &entry : headers) {
        if (entry.first.compare(name, Qt::CaseInsensitive) == 0) {
            entry = {name, value};
            return;
        }
    }
    headers.emplace_back(name, value);
}

// Accept, the custom headers, then this attempt's user agent. A header that
// would break the request apart (a name that is no HTTP token, a value with
// a line break) is left out rather than sent.
SubscriptionDownload::Headers requestHeaders(const CustomHeaders &custom, const QString &userAgent)
{
    SubscriptionDownload::Headers headers;
    putHeader(headers, "Accept", "*/*");
    for (const auto &[name, value] : custom) {
        const QByteArray rawName = name.toUtf8();
        const QByteArray rawValue = value.toUtf8();
        if (!isHeaderToken(rawName) || !isSafeHeaderValue(rawValue)) {
            vlog("SUB", QStringLiteral("custom header left out: not a valid HTTP header"));
            continue;
        }
        putHeader(headers, rawName, rawValue);
    }
    putHeader(headers, "User-Agent", userAgent.toUtf8());
    return headers;
}

// The engine's local mixed proxy when something listens on its port. A
// refused connect ends the look at once: waiting for `connected` alone held
// every fetch for the whole limit whenever the engine was not running.
QCoro::Task<std::optional<HttpProxy>> localMixedProxy(int port, std::chrono::milliseconds limit)
{
    if (port <= 0 || port > 65535)
        co_return std::nullopt;
    QTcpSocket socket;
    QElapsedTimer stopwatch;
    stopwatch.start();
    socket.connectToHost(QHostAddress(QString::fromLatin1(kLoopbackHost)), quint16(port));
    while (socket.state() != QAbstractSocket::ConnectedState && socket.state() != QAbstractSocket::UnconnectedState) {
        const auto left = limit - std::chrono::milliseconds(stopwatch.elapsed());
        if (left <= std::chrono::milliseconds::zero())
            break;
        const auto changed = co_await qCoro(&socket, &QAbstractSocket::stateChanged, left);
        if (!changed)
            break;
    }
    const bool connected = socket.state() == QAbstractSocket::ConnectedState;
    socket.abort();
    if (!connected)
        co_return std::nullopt;
    co_return HttpProxy{QString::fromLatin1(kLoopbackHost), quint16(port)};
}

QString failureText(int lastStatus)
{
    if (lastStatus == 0 || lastStatus == 200)
        return QString::fromUtf8(kSubscriptionFetchFailedText);
    return QString::fromUtf8(kSubscriptionHttpStatusText) + QString::number(lastStatus);
}

// What one attempt ends with: the download's result, or nothing when it ran
// past the attempt's deadline (which cancels `cancel`, ending the download).
QCoro::Task<SubscriptionDownloadResult> downloadOnce(QUrl target, SubscriptionDownload::Headers headers,
                                                     bool allowInsecureHttp, SubscriptionFetchLimits limits,
                                                     int engineMixedPort, std::shared_ptr<CancelToken> cancel)
{
    const std::optional<HttpProxy> proxy = co_await localMixedProxy(engineMixedPort, limits.localProxyTest);
    if (cancel->isCancelled())
        co_return SubscriptionDownloadResult{};
    co_return co_await SubscriptionDownload::run(std::move(target), std::move(headers), proxy, allowInsecureHttp,
                                                 limits.download, cancel);
}

struct ParsedBody {
    NodeList nodes; // after the alias filter
    bool none = false; // the body held no node at all
    bool tooMany = false;
};

// Decoding, parsing and filtering a body of up to 5 MiB takes seconds on a
// slow machine: it runs on a worker thread while the window stays
// responsive; the caller takes the result out of the future (a copy of the
// nodes would be made and freed on the UI thread).
// Started outside the coroutine: a closure built inside a co_await
// expression may be destroyed twice (GCC 12).
QFuture<ParsedBody> parseInBackground(QByteArray body, QString aliasRegexFilter)
{
    return runInBackground([body = std::move(body), filter = std::move(aliasRegexFilter)] {
        ParsedBody out;
        NodeList nodes = parseSubscriptionText(std::string_view(body.constData(), size_t(body.size())),
                                               kMaxSubscriptionNodes);
        out.tooMany = nodes.size() > kMaxSubscriptionNodes;
        out.none = nodes.empty();
        if (!out.tooMany && !out.none)
            out.nodes = filter.trimmed().isEmpty() ? std::move(nodes) : applyAliasFilter(nodes, filter);
        return out;
    });
}

} // namespace

QUrl checkedSubscriptionUrl(const QString &text, bool allowInsecureHttp)
{
    // Tolerant parsing as a browser's address bar does: "|", "{}", "^",
    // spaces and stray "%" are taken as they come (and sent encoded).
    const QUrl url(text.trimmed(), QUrl::TolerantMode);
    const QString scheme = url.scheme().toLower();
    if (!url.isValid() || (scheme != QLatin1String("http") && scheme != QLatin1String("https"))
        || url.host().isEmpty())
        throw VeltoError(QString::fromUtf8(kSubscriptionInvalidUrlText));
    if (scheme == QLatin1String("http") && !allowInsecureHttp)
        throw VeltoError(QString::fromUtf8(kSubscriptionInsecureHttpText));
    return url;
}

QString redactUrls(const QString &text)
{
    static const QRegularExpression &url = *new QRegularExpression(QStringLiteral("https?://[^\\s\\)\\]]+"),
                                        QRegularExpression::CaseInsensitiveOption);
    QString out = text;
    out.replace(url, QStringLiteral("[REDACTED_URL]"));
    return out;
}

CustomHeaders parseCustomHeaders(const QString &text)
{
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty())
        return {};
    const std::string utf8 = trimmed.toStdString();
    if (!importtext::jsonDepthWithin(utf8, importtext::kMaxJsonDepth))
        throw VeltoError(QString::fromUtf8(kInvalidHeadersText));
    const Json doc = parseJsonLenientNoThrow(utf8);
    if (doc.is_discarded())
        throw VeltoError(QString::fromUtf8(kInvalidHeadersText));
    if (!doc.is_object())
        return {};
    CustomHeaders headers;
    for (const auto &[key, value] : doc.items()) {
        const QString name = QString::fromStdString(key).trimmed();
        if (name.isEmpty())
            continue;
        const QString headerValue = QString::fromStdString(jsonTextForm(value));
        auto existing = std::find_if(headers.begin(), headers.end(), [&name](const auto &h) { return h.first == name; });
        if (existing != headers.end())
            existing->second = headerValue;
        else
            headers.emplace_back(name, headerValue);
    }
    return headers;
}

QStringList subscriptionUserAgents(const QString &userAgent)
{
    QStringList agents;
    const QString own = userAgent.trimmed();
    if (!own.isEmpty())
        agents << own;
    for (const char *builtIn : kBuiltInSubscriptionUserAgents)
        agents << QString::fromLatin1(builtIn);
    return agents;
}

QCoro::Task<NodeList> fetchSubscription(QString url, QString aliasRegexFilter, bool allowInsecureHttp,
                                        QString customHeadersJson, QString userAgent, int engineMixedPort,
                                        SubscriptionFetchLimits limits)
{
    const QUrl target = checkedSubscriptionUrl(url, allowInsecureHttp);
    const CustomHeaders custom = parseCustomHeaders(customHeadersJson);
    const QStringList agents = subscriptionUserAgents(userAgent);

    int lastStatus = 0;
    bool tooMany = false;
    for (const QString &agent : agents) {
        SubscriptionDownload::Headers headers = requestHeaders(custom, agent);
        auto cancel = CancelToken::create();
        QCoro::Task<SubscriptionDownloadResult> attempt =
            downloadOnce(target, std::move(headers), allowInsecureHttp, limits, engineMixedPort, cancel);
        const std::optional<SubscriptionDownloadResult> outcome =
            co_await withTimeout(std::move(attempt), limits.deadline, cancel);
        if (!outcome) {
            vlog("SUB", QStringLiteral("subscription attempt ran past its %1 ms deadline")
                            .arg(qint64(limits.deadline.count())));
            continue;
        }
        const SubscriptionDownloadResult &result = *outcome;
        if (result.status != 0)
            lastStatus = result.status;
        if (!result.failure.isEmpty()) {
            vlog("SUB", QStringLiteral("subscription attempt failed: %1").arg(redactUrls(result.failure)));
            continue;
        }
        if (!result.body)
            continue;
        // The parser reads UTF-8 with malformed sequences replaced and trims
        // itself; a blank body simply gives no nodes.
        QFuture<ParsedBody> parsing = parseInBackground(*result.body, aliasRegexFilter);
        ParsedBody parsed = co_await takenResult(std::move(parsing));
        if (parsed.tooMany) {
            tooMany = true;
            continue;
        }
        if (parsed.none)
            continue;
        co_return std::move(parsed.nodes);
    }
    if (tooMany)
        throw VeltoError(QString::fromUtf8(kSubscriptionTooManyNodesText).arg(kMaxSubscriptionNodes));
    throw VeltoError(failureText(lastStatus));
}

QCoro::Task<NodeList> fetchSubscriptionWith(FetchOptions options, int engineMixedPort, SubscriptionFetchLimits limits)
{
    co_return co_await fetchSubscription(options.url, options.aliasRegexFilter, options.allowInsecureHttp,
                                         options.customHeadersJson, options.userAgent, engineMixedPort, limits);
}

bool subscriptionUpdateDue(const SubscriptionGroup &group, qint64 nowMs)
{
    if (!group.enableUpdate || !group.autoUpdate || group.url.trimmed().isEmpty())
        return false;
    const qint64 intervalMs = std::max(group.autoUpdateIntervalMin, kAutoUpdateFloorMinutes) * kMsPerMinute;
    return nowMs - group.updatedAtMs >= intervalMs;
}

QCoro::Task<std::vector<FetchedGroupNodes>> fetchDueSubscriptions(SubscriptionGroupList groups, qint64 nowMs,
                                                                  int engineMixedPort, SubscriptionFetchLimits limits)
{
    std::vector<FetchedGroupNodes> fetched;
    for (const SubscriptionGroup &group : groups) {
        if (!subscriptionUpdateDue(group, nowMs))
            continue;
        const FetchOptions options = fetchOptionsOf(group);
        try {
            NodeList nodes = co_await fetchSubscriptionWith(options, engineMixedPort, limits);
            if (!nodes.empty())
                fetched.push_back(FetchedGroupNodes{group.id, options, std::move(nodes), nowMs});
        } catch (const VeltoError &e) {
            vlog("SUB", QStringLiteral("automatic update of a group failed: %1").arg(redactUrls(e.message())));
        }
    }
    co_return fetched;
}

QCoro::Task<int> autoUpdateSubscriptions(SubscriptionStore &store, int engineMixedPort, SubscriptionFetchLimits limits)
{
    const SubscriptionGroupList groups = co_await store.loadSubscriptions();
    const qint64 nowMs = Clock::nowMs();
    int updated = 0;
    std::vector<QFuture<QString>> writes;
    for (const SubscriptionGroup &group : groups) {
        if (!subscriptionUpdateDue(group, nowMs))
            continue;
        QCoro::Task<std::vector<FetchedGroupNodes>> fetching =
            fetchDueSubscriptions({group}, nowMs, engineMixedPort, limits);
        std::vector<FetchedGroupNodes> fetched = co_await std::move(fetching);
        if (fetched.empty())
            continue;
        // Each group's nodes go into the one list as it is now (the user may
        // have changed it while the fetches ran) and are saved at once:
        // quitting in the middle of an update keeps every group merged so
        // far. Saves made while one encodes are stored together.
        auto merged = std::make_shared<int>(0);
        SubscriptionChange edit = mergeChange(std::move(fetched), merged);
        QCoro::Task<QFuture<QString>> applying = store.changeSubscriptions(std::move(edit));
        writes.push_back(co_await std::move(applying));
        updated += *merged;
    }
    for (QFuture<QString> &written : writes)
        co_await writtenOrThrow(std::move(written));
    co_return updated;
}

} // namespace velto
