/*
 * Sends HTTP requests to a host over IPv4 addresses it resolves itself, and keeps those addresses
 * in a cache. resilientRequest first tries the cached or system-resolved addresses, then forces a
 * DNS-over-HTTPS lookup and tries the addresses that are new, each through singleRequest. An
 * attempt fails only by throwing; a reply of whatever status ends the search. Copies of a
 * transport share one state through a shared pointer, so the cache and the test settings are
 * common to all of them.
 */
#include "app/control_plane/control_plane_transport.h"

#include "app/core/json_text_q.h"
#include "app/platform/async_helpers.h"
#include "app/platform/clock.h"
#include "app/platform/deployment.h"
#include "app/platform/http_client.h"
#include "app/platform/log.h"
#include "app/platform/velto_error.h"

#include <QCoroFuture>
#include <QHostAddress>
#include <QHostInfo>
#include <QPromise>
#include <QTimer>
#include <QUrl>
#include <memory>

namespace velto {

// singleRequest puts this on each request it sends, the DNS-over-HTTPS queries included.
const char *const ControlPlaneTransport::kUserAgent =
    "Mozilla/5.0 (Linux; Android 14; Pixel 7) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/126.0.0.0 Mobile Safari/537.36";

struct ControlPlaneTransport::State {
    // Holds only non-empty address lists; a lookup that finds nothing leaves an earlier entry in
    // place.
    QMap<QString, ControlPlaneTransport::DnsCacheEntry> dnsCache;
    // Empty unless a test sets it, in which case it takes the place of the system lookup.
    ControlPlaneTransport::SystemResolver systemResolver;
    std::chrono::milliseconds systemLookupTimeout = ControlPlaneTransport::kSystemLookupTimeout;
    std::chrono::milliseconds dohTimeout = ControlPlaneTransport::kDohTimeout;
};

namespace {

// A dotted-quad IPv4 text and nothing else (no short forms, no IPv6).
bool isIPv4Text(const QString &text)
{
    // Empty parts are kept by the split, so "1.2.3." also yields four parts and is rejected below
    // for its empty last one.
    const QStringList parts = text.split(QLatin1Char('.'));
    if (parts.size() != 4)
        return false;
    for (const QString &p : parts) {
        // The length limit comes before the conversion, so toInt cannot overflow: at most 999
        // reaches the range check.
        if (p.isEmpty() || p.size() > 3)
            return false;
        // Compared with ASCII digits directly, which rules out signs, spaces and the digits of
        // other scripts.
        for (QChar c : p)
            if (c < QLatin1Char('0') || c > QLatin1Char('9'))
                return false;
        if (p.toInt() > 255)
            return false;
    }
    return true;
}

void appendUnique(QStringList &list, const QString &address)
{
    // The first occurrence keeps its place, and that order is the order in which addresses are
    // tried later.
    if (!list.contains(address))
        list.append(address);
}

// Turns the callback of QHostInfo into a future that can be awaited. An error and a timeout both
// give an empty list instead of throwing, which sends resolveIPv4 on to DNS-over-HTTPS.
QCoro::Task<QStringList> systemLookup(QString host, std::chrono::milliseconds limit)
{
    auto promise = std::make_shared<QPromise<QStringList>>();
    // The lookup and the timer race, and whichever comes first sets this flag. The promise must be
    // finished only once, so the loser returns without touching it. Both callbacks run in the
    // thread of the context object, so a plain bool is enough.
    auto done = std::make_shared<bool>(false);
    promise->start();
    QFuture<QStringList> future = promise->future();
    // Owned by the coroutine frame: when the function returns, this object is destroyed and a
    // timer still pending on it no longer fires.
    auto context = std::make_unique<QObject>();

    const int id = QHostInfo::lookupHost(host, context.get(), [promise, done](const QHostInfo &info) {
        if (*done)
            return;
        *done = true;
        QStringList out;
        if (info.error() == QHostInfo::NoError) {
            for (const QHostAddress &a : info.addresses())
                if (a.protocol() == QAbstractSocket::IPv4Protocol)
                    appendUnique(out, a.toString());
        }
        promise->addResult(out);
        promise->finish();
    });
    QTimer::singleShot(limit, context.get(), [promise, done, id] {
        if (*done)
            return;
        *done = true;
        // Stops the lookup, whose answer nobody waits for any more.
        QHostInfo::abortHostLookup(id);
        promise->addResult(QStringList());
        promise->finish();
    });
    co_return co_await future;
}

QCoro::Task<QStringList> askResolver(QString resolver, QString host, std::chrono::milliseconds limit)
{
    QStringList found;
    // The query goes through singleRequest without a pinned address. Using resilientRequest here
    // could lead back into resolveIPv4 and so to this function again.
    const ControlPlaneReply reply =
        co_await ControlPlaneTransport::singleRequest(QByteArray("GET"), ControlPlaneTransport::dohQueryUrl(resolver, host), limit);
    if (reply.status != 200)
        throw VeltoError(QString::fromUtf8("resolver answered HTTP %1").arg(reply.status));
    const Json doc = reply.json();
    if (!doc.is_object())
        throw VeltoError(QString::fromUtf8("resolver reply is not an object"));
    // No Answer means the name has no such records: an empty result, not a failure. A wrong type
    // throws, and the next resolver is asked.
    auto answers = doc.find("Answer");
    if (answers == doc.end() || answers->is_null())
        co_return found;
    if (!answers->is_array())
        throw VeltoError(QString::fromUtf8("resolver Answer is not a list"));
    for (const Json &answer : *answers) {
        if (!answer.is_object())
            continue;
        auto type = answer.find("type");
        auto data = answer.find("data");
        // Type 1 is an A record. The same list can also hold CNAME entries (type 5), whose data is
        // a name and not an address.
        if (type == answer.end() || !type->is_number_integer() || type->get<long long>() != 1)
            continue;
        if (data == answer.end() || data->is_null())
            continue;
        const QString address = jsonTextFormQ(*data).trimmed();
        if (isIPv4Text(address))
            appendUnique(found, address);
    }
    co_return found;
}

} // namespace

ControlPlaneTransport::ControlPlaneTransport()
    : m_state(std::make_shared<State>())
{
}

// Asks for A records, in line with the type check in askResolver.
QString ControlPlaneTransport::dohQueryUrl(const QString &resolver, const QString &host)
{
    return QString::fromUtf8("https://") + resolver + QString::fromUtf8("/resolve?name=") + host + QString::fromUtf8("&type=A");
}

// Returns a copy and does not check its age, so an entry too old for resolveIPv4 still shows up
// here.
std::optional<ControlPlaneTransport::DnsCacheEntry> ControlPlaneTransport::cachedEntry(const QString &host) const
{
    auto it = m_state->dnsCache.constFind(host);
    if (it == m_state->dnsCache.constEnd())
        return std::nullopt;
    return *it;
}

QCoro::Task<QStringList> ControlPlaneTransport::resolveIPv4(QString host, bool force) const
{
    // The state is held to the end of the lookup, whatever happens to this copy.
    const std::shared_ptr<State> state = m_state;
    if (host.isEmpty())
        co_return QStringList();
    // A cached list serves only while it is younger than kDnsCacheLifetime. With force the cache
    // is not read, since the caller has just failed with what it gave.
    if (!force) {
        auto it = state->dnsCache.constFind(host);
        if (it != state->dnsCache.constEnd() && !it->addresses.isEmpty()
            && Clock::nowMs() - it->resolvedAtMs < std::chrono::milliseconds(kDnsCacheLifetime).count())
            co_return QStringList(it->addresses);
    }

    QStringList result;
    // A forced lookup passes over the system resolver too, so its answer comes from DNS-over-HTTPS
    // alone.
    if (!force) {
        try {
            QStringList found;
            if (state->systemResolver) {
                // A copy: a test may replace the resolver while this one runs.
                const SystemResolver resolver = state->systemResolver;
                found = co_await resolver(host);
            } else {
                const std::chrono::milliseconds limit = state->systemLookupTimeout;
                found = co_await systemLookup(host, limit);
            }
            // Whatever the source returned, only dotted-quad IPv4 texts go on; the rest is dropped
            // without failing the lookup.
            for (const QString &a : found)
                if (isIPv4Text(a))
                    appendUnique(result, a);
        } catch (const std::exception &e) {
            vlog("DNS", QString::fromUtf8("system lookup of %1 failed: %2").arg(host, errorMessage(e)));
        }
    }

    if (result.isEmpty() || force) {
        // A copy: the deployment values may be replaced while a lookup waits.
        const std::vector<std::string> resolvers = deployment().dohResolvers;
        const std::chrono::milliseconds dohTimeout = state->dohTimeout;
        // Resolvers are asked one after another in configured order. One that fails is logged, one
        // that knows nothing is passed over, and the first with an address ends the loop.
        for (const std::string &resolver : resolvers) {
            try {
                const QStringList found = co_await askResolver(QString::fromStdString(resolver), host, dohTimeout);
                for (const QString &a : found)
                    appendUnique(result, a);
            } catch (const std::exception &e) {
                vlog("DNS", QString::fromUtf8("DNS-over-HTTPS lookup of %1 failed: %2")
                                .arg(host, errorMessage(e)));
            }
            if (!result.isEmpty())
                break;
        }
    }

    // A forced result replaces the cached one, so later requests start from the fresh addresses.
    if (!result.isEmpty())
        state->dnsCache.insert(host, DnsCacheEntry{Clock::nowMs(), result});
    co_return result;
}

QCoro::Task<ControlPlaneReply> ControlPlaneTransport::singleRequest(QByteArray method, QString url,
                                                                    std::chrono::milliseconds timeout,
                                                                    QMap<QString, QString> headers,
                                                                    std::optional<QByteArray> bodyBytes,
                                                                    QString pinnedAddress,
                                                                    std::shared_ptr<CancelToken> cancel)
{
    HttpRequest request;
    request.method = method;
    request.url = QUrl(url);
    request.timeout = timeout;
    // Caps the attempt as a whole at a multiple of the given timeout, so a request can last longer
    // than the timeout itself.
    request.totalTimeout = timeout * kAttemptTotalInTimeouts;
    // Empty means no address is pinned.
    request.pinnedAddress = pinnedAddress;
    request.reuseConnection = false;
    request.headers.emplace_back(QByteArray("User-Agent"), QByteArray(kUserAgent));
    for (auto it = headers.cbegin(); it != headers.cend(); ++it) {
        // The connection is ours alone; the caller does not manage it.
        if (it.key().toLower() == QLatin1String("connection"))
            continue;
        request.headers.emplace_back(it.key().toUtf8(), it.value().toUtf8());
    }
    request.body = bodyBytes;
    request.cancel = std::move(cancel);

    const HttpResponse response = co_await HttpClient::send(std::move(request));
    // The status is copied without being judged; a 404 or a 503 is a reply like any other here.
    ControlPlaneReply reply;
    reply.status = response.status;
    reply.bodyBytes = response.body;
    reply.headers = response.headers;
    co_return reply;
}

QCoro::Task<ControlPlaneReply> ControlPlaneTransport::resilientRequest(QByteArray method, QString url,
                                                                       QMap<QString, QString> headers,
                                                                       std::chrono::milliseconds timeout,
                                                                       std::optional<QString> body,
                                                                       std::shared_ptr<CancelToken> cancel) const
{
    // A copy sharing the cache, held to the end of the request.
    const ControlPlaneTransport self = *this;
    // Encoded once and reused: each attempt sends the same method and body, so the server may see
    // a request more than once.
    std::optional<QByteArray> bodyBytes;
    if (body)
        bodyBytes = body->toUtf8();
    const QString host = QUrl(url).host();
    std::optional<VeltoError> lastFailure;

    // Keeps only the latest failure. A VeltoError is stored as it is; another exception is reduced
    // to its message and wrapped in one.
    auto remember = [&lastFailure](const std::exception &e) {
        if (auto *v = dynamic_cast<const VeltoError *>(&e))
            lastFailure = *v;
        else
            lastFailure = VeltoError(errorMessage(e));
    };
    // A cancelled request is over: no other address is tried for it.
    auto stopIfCancelled = [&cancel, &host] {
        if (cancel && cancel->isCancelled())
            throw VeltoError(QString::fromUtf8("Request to %1 was cancelled").arg(host));
    };

    const QStringList first = co_await self.resolveIPv4(host, false);
    stopIfCancelled();
    if (!first.isEmpty()) {
        // At most kFirstAddressesTried addresses are tried here, so a long list cannot hold up the
        // forced lookup for long.
        for (int i = 0; i < first.size() && i < kFirstAddressesTried; ++i) {
            try {
                co_return co_await singleRequest(method, url, timeout, headers, bodyBytes, first.at(i), cancel);
            } catch (const std::exception &e) {
                remember(e);
            }
            stopIfCancelled();
        }
    } else {
        // With no address of our own, one attempt goes out unpinned and leaves finding the host to
        // the HTTP client.
        try {
            co_return co_await singleRequest(method, url, timeout, headers, bodyBytes, QString(), cancel);
        } catch (const std::exception &e) {
            remember(e);
        }
        stopIfCancelled();
    }

    // Reached only when the first round has failed without being cancelled.
    const QStringList forced = co_await self.resolveIPv4(host, true);
    stopIfCancelled();
    int tried = 0;
    for (const QString &address : forced) {
        if (tried >= kForcedAddressesTried)
            break;
        // Counted before the check for known addresses, so a skipped one uses up a place. With a
        // limit of 2, known [a] and forced [a, b, c], only b is tried.
        ++tried;
        if (first.contains(address))
            continue;
        try {
            co_return co_await singleRequest(method, url, timeout, headers, bodyBytes, address, cancel);
        } catch (const std::exception &e) {
            remember(e);
        }
        stopIfCancelled();
    }

    if (lastFailure)
        throw *lastFailure;
    // The first round returns or remembers a failure once it makes an attempt, so this line is
    // reached only if the limits allow none.
    throw VeltoError(QString::fromUtf8("Network request failed for ") + url);
}

// Acts on the shared state and so on every copy of this transport. An empty function brings the
// system lookup back.
void ControlPlaneTransport::setSystemResolverForTesting(SystemResolver resolver)
{
    m_state->systemResolver = std::move(resolver);
}

// Lookups already waiting keep the limits they copied; new ones use these.
void ControlPlaneTransport::setLookupTimeoutsForTesting(std::chrono::milliseconds system,
                                                        std::chrono::milliseconds doh)
{
    m_state->systemLookupTimeout = system;
    m_state->dohTimeout = doh;
}

} // namespace velto
