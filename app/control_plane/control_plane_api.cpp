/*
 * Reaches the control plane through a list of interchangeable bases and keeps that list current.
 * withEndpointFailover walks the list from the current index until a base answers below 500,
 * remembers the one that worked, reports those that failed and, if none answers, may have
 * discoverEndpoints extend the list from an encrypted manifest. The list, index, throttle times
 * and transport sit in one State shared by copies of the client, so another call may change them
 * during an await. The plain request methods pass a full URL to the transport without walking the
 * list.
 */
#include "app/control_plane/control_plane_api.h"

#include "app/control_plane/control_plane_transport.h"
#include "app/control_plane/encrypted_payload.h"
#include "app/control_plane/endpoint_filter.h"
#include "app/core/json_text_q.h"
#include "app/platform/async_helpers.h"
#include "app/platform/clock.h"
#include "app/platform/deployment.h"
#include "app/platform/detached.h"
#include "app/platform/log.h"
#include "app/platform/preference_store.h"
#include "app/platform/velto_error.h"

#include <algorithm>
#include <exception>
#include <vector>

namespace velto {

// Held through a shared_ptr: coroutines take their own reference before the first await, so the
// state outlives the client object that started them. Go through list() rather than endpointList,
// which is empty until the first use.
struct ControlPlaneApi::State {
    // The built-in list is read at first use, not when the client is built:
    // the deployment's values may be installed after the services.
    QStringList &list()
    {
        if (!initialised) {
            initialised = true;
            endpointList = ControlPlaneApi::builtInEndpoints();
        }
        return endpointList;
    }

    bool initialised = false;
    QStringList endpointList;
    int currentEndpointIndex = 0;
    std::optional<qint64> lastDiscoveryAtMs;
    QMap<QString, qint64> endpointReportTimes;
    std::function<QString()> uidHashProvider;
    ControlPlaneTransport transport;
};

namespace {

constexpr qint64 msOf(std::chrono::milliseconds d) { return d.count(); }

// A null manifest member counts as absent (a null text), unlike the shared
// text form, which writes "null".
QString textOrNull(const Json &v)
{
    if (v.is_null())
        return QString();
    return jsonTextFormQ(v);
}

// Storing is best effort: an exception is logged and swallowed, so the list already set in memory
// stays in use for this run.
void persistEndpointList(const QStringList &list)
{
    try {
        PreferenceStore::instance().setStringList(QString::fromLatin1(ControlPlaneApi::kEndpointsKey), list);
    } catch (const std::exception &e) {
        vlog("ENDPOINT", QString::fromUtf8("storing the endpoint list failed: %1").arg(errorMessage(e)));
    }
}

// The parameters are taken by value because the task runs detached and outlives the caller's
// variables. It posts straight through the transport rather than through withEndpointFailover, so
// a report that fails cannot trigger further reports.
QCoro::Task<> sendEndpointReport(ControlPlaneTransport transport, QString activeBase, QString body)
{
    try {
        QMap<QString, QString> headers;
        headers.insert(QString::fromUtf8("Content-Type"), QString::fromUtf8("application/json"));
        const QString url = activeBase + QString::fromUtf8("/api/v1/endpoints/report");
        co_await transport.resilientRequest(QByteArray("POST"), url, headers, ControlPlaneApi::kEndpointReportTimeout,
                                            body);
    } catch (const std::exception &e) {
        // Nobody reads the outcome of a report; a failed one is only noted.
        vlog("ENDPOINT", QString::fromUtf8("endpoint report to %1 failed: %2")
                             .arg(activeBase, errorMessage(e).left(ControlPlaneApi::kReasonLength)));
    }
}

} // namespace

ControlPlaneApi::ControlPlaneApi()
    : m_state(std::make_shared<State>())
{
}

QStringList ControlPlaneApi::builtInEndpoints()
{
    QStringList out;
    for (const auto &b : deployment().controlPlaneBases)
        out << QString::fromStdString(b);
    return out;
}

// Returns a copy, so the caller's list does not follow later replacements or discoveries.
QStringList ControlPlaneApi::baseEndpoints() const
{
    return m_state->list();
}

int ControlPlaneApi::currentEndpointIndex() const
{
    return m_state->currentEndpointIndex;
}

std::optional<qint64> ControlPlaneApi::lastDiscoveryAtMs() const
{
    return m_state->lastDiscoveryAtMs;
}

ControlPlaneTransport ControlPlaneApi::transport() const
{
    return m_state->transport;
}

// Restores the stored list at start. With nothing stored the current list is kept. Stored entries
// pass the filter again and keep their order, then built-in bases not yet present go to the end:
// stored A and C with built-in A and B give A, C, B.
QCoro::Task<> ControlPlaneApi::loadEndpointList() const
{
    const std::shared_ptr<State> state = m_state;
    try {
        const auto stored = PreferenceStore::instance().getStringList(QString::fromLatin1(kEndpointsKey));
        if (!stored || stored->isEmpty())
            co_return;
        QStringList fresh;
        for (const QString &entry : *stored)
            EndpointFilter::appendTo(fresh, entry);
        for (const QString &builtIn : builtInEndpoints())
            if (!fresh.contains(builtIn))
                fresh.append(builtIn);
        if (!fresh.isEmpty())
            state->list() = fresh;
    } catch (const std::exception &e) {
        vlog("ENDPOINT", QString::fromUtf8("loading the endpoint list failed: %1").arg(errorMessage(e)));
    }
    co_return;
}

// Puts a new candidate list in force. If the filter leaves nothing, the old list, index and stored
// value all stay as they are.
QCoro::Task<> ControlPlaneApi::replaceEndpointList(QStringList candidates) const
{
    const std::shared_ptr<State> state = m_state;
    try {
        QStringList fresh;
        for (const QString &candidate : candidates)
            EndpointFilter::appendTo(fresh, candidate);
        if (fresh.isEmpty())
            co_return;
        // The built-in bases are kept as a fallback behind the candidates, so a bad list cannot
        // remove them.
        for (const QString &builtIn : builtInEndpoints())
            if (!fresh.contains(builtIn))
                fresh.append(builtIn);
        state->list() = fresh;
        // The old index referred to positions in the old list, so the walk starts again at the
        // first candidate. There is no await between the two assignments, so no other coroutine on
        // this thread sees the new list with the old index.
        state->currentEndpointIndex = 0;
        persistEndpointList(fresh);
    } catch (const std::exception &e) {
        vlog("ENDPOINT", QString::fromUtf8("replacing the endpoint list failed: %1").arg(errorMessage(e)));
    }
    co_return;
}

// The request callback is called with one base at a time and may run several times, so it must be
// repeatable. A status below 500, 4xx included, counts as an answer and is returned; 5xx replies
// and exceptions move on to the next base.
QCoro::Task<ControlPlaneReply> ControlPlaneApi::withEndpointFailover(EndpointRequest request, bool discover,
                                                                     std::shared_ptr<CancelToken> cancel) const
{
    // A copy sharing the state, held to the end of the call.
    const ControlPlaneApi self = *this;
    const std::shared_ptr<State> state = m_state;
    QList<FailedAttempt> failures;
    std::optional<ControlPlaneReply> last5xx;
    std::exception_ptr lastError;
    // Fixed for the whole walk: it sizes the tried table and marks where the entries added by
    // discovery begin.
    const int n = int(state->list().size());

    // The index is read again at every step so this call follows a move made
    // by another call meanwhile; that move can point this walk back at a base
    // it already tried, so such a base is passed over for the next one not yet
    // tried. Every base is tried once, and none twice.
    std::vector<bool> tried(size_t(std::max(n, 0)), false);
    for (int k = 0; k < n; ++k) {
        const int size = int(state->list().size());
        if (size == 0)
            break;
        // Starts at the current base and wraps round: with three bases and index 1 the order is 1,
        // 2, 0.
        int i = (state->currentEndpointIndex + k) % n;
        // The C++ remainder keeps the sign, so -1 % 3 is -1 and becomes 2 here.
        if (i < 0)
            i += n;
        // Example with three bases: index 0 was tried and failed, and another call then set the
        // current index to 2. At k = 1 this gives (2 + 1) % 3 = 0, already tried, so the step
        // moves on to 1.
        for (int step = 0; step < n && tried[size_t(i)]; ++step)
            i = (i + 1) % n;
        if (tried[size_t(i)])
            break;
        tried[size_t(i)] = true;
        // The list may have been replaced by a shorter one meanwhile.
        if (i >= size)
            continue;
        // A copy, since the list may be replaced or extended while the request is awaited.
        const QString base = state->list().at(i);
        try {
            ControlPlaneReply reply = co_await request(base);
            if (reply.status < 500) {
                // Later calls then start at the base that worked. A success on the first attempt
                // leaves the index alone, so it does not undo a move made by another call during
                // the await.
                if (k > 0 && i != state->currentEndpointIndex)
                    state->currentEndpointIndex = i;
                // Reports go to the base that has just answered, and only when earlier ones
                // failed. They run detached and do not delay the reply.
                if (!failures.isEmpty())
                    self.reportFailedEndpoints(base, failures);
                co_return reply;
            }
            // Kept both as a failure to report and as the reply to return if no base does better.
            failures.append({base, QString::fromUtf8("HTTP %1").arg(reply.status)});
            last5xx = std::move(reply);
        } catch (const std::exception &e) {
            // The caller gave up: this endpoint did not fail.
            if (cancel && cancel->isCancelled())
                throw;
            failures.append({base, errorMessage(e).left(kReasonLength)});
            lastError = std::current_exception();
        }
    }

    // Reached only when no known base gave a usable answer. The result is false when discovery was
    // throttled, failed or added nothing.
    if (discover && co_await self.discoverEndpoints()) {
        // Discovery appends to the end of the list, so the untried bases start at n. With three
        // bases and two added, 3 and 4 are tried.
        for (int i = n; i < int(state->list().size()); ++i) {
            const QString base = state->list().at(i);
            try {
                ControlPlaneReply reply = co_await request(base);
                if (reply.status < 500) {
                    state->currentEndpointIndex = i;
                    co_return reply;
                }
                last5xx = std::move(reply);
            } catch (const std::exception &) {
                lastError = std::current_exception();
            }
        }
    }

    // A 5xx reply is preferred to an exception, even a later one, because it carries the server's
    // own answer to the caller.
    if (last5xx)
        co_return *last5xx;
    if (lastError)
        std::rethrow_exception(lastError);
    // Left for the case where no request was made at all, such as an empty list with nothing
    // discovered.
    throw VeltoError(QString::fromUtf8("所有控制面域名均不可达"));
}

// Fetches the manifest, decrypts its payload and appends the accepted endpoints to the shared
// list. Returns true only if at least one was added; exceptions inside the try block are logged
// and become false, so the caller can carry on with the error it already has.
QCoro::Task<bool> ControlPlaneApi::discoverEndpoints() const
{
    const std::shared_ptr<State> state = m_state;
    const qint64 now = Clock::nowMs();
    if (state->lastDiscoveryAtMs && now - *state->lastDiscoveryAtMs < msOf(kDiscoveryThrottle))
        co_return false;
    // Set before the first await, so a second call arriving during the fetch is throttled too. A
    // failed attempt also uses up the interval.
    state->lastDiscoveryAtMs = now;

    try {
        const ControlPlaneReply reply = co_await state->transport.resilientRequest(
            QByteArray("GET"), QString::fromStdString(deployment().manifestUrl), QMap<QString, QString>(),
            kManifestTimeout);
        if (reply.status != 200)
            co_return false;
        const Json manifest = reply.json();
        if (!manifest.is_object())
            throw VeltoError(QString::fromUtf8("manifest is not an object"));
        const QString payload = manifest.contains("payload") ? textOrNull(manifest["payload"]) : QString();
        QString enc = manifest.contains("enc") ? textOrNull(manifest["enc"]) : QString();
        // A missing or null "enc" member falls back to this scheme name.
        if (enc.isNull())
            enc = QString::fromUtf8("aes-256-gcm");
        if (payload.isEmpty())
            co_return false;

        const QString plain = EncryptedPayload::decrypt(payload, enc);
        const Json doc = parseJsonLenientNoThrow(plain.toStdString());
        if (doc.is_discarded() || !doc.is_object())
            throw VeltoError(QString::fromUtf8("manifest payload is not a JSON object"));
        // A missing or null "endpoints" member leaves this array empty, which ends in false
        // without an error; a value of another type is thrown as one.
        Json endpoints = Json::array();
        if (auto it = doc.find("endpoints"); it != doc.end() && !it->is_null()) {
            if (!it->is_array())
                throw VeltoError(QString::fromUtf8("manifest endpoints is not a list"));
            endpoints = *it;
        }

        int added = 0;
        for (const Json &entry : endpoints) {
            if (EndpointFilter::appendTo(state->list(), textOrNull(entry)))
                ++added;
        }
        // Entries that were not added do not count, so a manifest with nothing new writes nothing
        // to storage and spares the caller a second walk.
        if (added == 0)
            co_return false;
        persistEndpointList(state->list());
        vlog("ENDPOINT", QString::fromUtf8("discovery added %1 endpoint(s)").arg(added));
        co_return true;
    } catch (const std::exception &e) {
        vlog("ENDPOINT", QString::fromUtf8("endpoint discovery failed: %1").arg(errorMessage(e)));
    }
    co_return false;
}

// Sends one report per failed base to the base that answered, throttled separately for each failed
// base. The throttle times are in the shared state, so copies of the client do not repeat each
// other's reports.
void ControlPlaneApi::reportFailedEndpoints(const QString &activeBase, const QList<FailedAttempt> &failures) const
{
    const qint64 now = Clock::nowMs();
    QString uid;
    if (m_state->uidHashProvider) {
        try {
            uid = m_state->uidHashProvider();
        } catch (const std::exception &) {
            // The uid is optional: if the provider throws, the report goes out with an empty one.
            uid.clear();
        }
    }
    for (const FailedAttempt &failure : failures) {
        const QString endpoint = failure.endpoint;
        if (endpoint.isEmpty() || endpoint == activeBase)
            continue;
        auto it = m_state->endpointReportTimes.constFind(endpoint);
        if (it != m_state->endpointReportTimes.constEnd() && now - *it < msOf(kReportThrottle))
            continue;
        // Noted before sending, so a report that fails is not repeated within the interval either.
        m_state->endpointReportTimes.insert(endpoint, now);
        Json body = Json::object();
        body["failed_endpoint"] = endpoint.toStdString();
        body["active_endpoint"] = activeBase.toStdString();
        body["uid_hash"] = uid.toStdString();
        body["reason"] = failure.reason.toStdString();
        runDetached(sendEndpointReport(m_state->transport, activeBase, QString::fromStdString(dumpJson(body))), "ENDPOINT");
    }
}

QCoro::Task<QStringList> ControlPlaneApi::resolveIPv4(QString host, bool force) const
{
    return m_state->transport.resolveIPv4(std::move(host), force);
}

QCoro::Task<ControlPlaneReply> ControlPlaneApi::resilientRequest(QByteArray method, QString url,
                                                                 QMap<QString, QString> headers,
                                                                 std::chrono::milliseconds timeout,
                                                                 std::optional<QString> body) const
{
    return m_state->transport.resilientRequest(std::move(method), std::move(url), std::move(headers), timeout,
                                               std::move(body));
}

// Goes to the transport's static function, so it uses nothing from the shared state.
QCoro::Task<ControlPlaneReply> ControlPlaneApi::singleRequest(QByteArray method, QString url,
                                                              std::chrono::milliseconds timeout,
                                                              QMap<QString, QString> headers,
                                                              std::optional<QByteArray> bodyBytes,
                                                              QString pinnedAddress)
{
    return ControlPlaneTransport::singleRequest(std::move(method), std::move(url), timeout, std::move(headers),
                                                std::move(bodyBytes), std::move(pinnedAddress));
}

QCoro::Task<ControlPlaneReply> ControlPlaneApi::postJson(QString url, QString bodyText,
                                                         QMap<QString, QString> headers,
                                                         std::chrono::milliseconds timeout) const
{
    return m_state->transport.resilientRequest("POST", std::move(url), std::move(headers), timeout,
                                               std::move(bodyText));
}

QCoro::Task<ControlPlaneReply> ControlPlaneApi::getJson(QString url, std::chrono::milliseconds timeout,
                                                        QMap<QString, QString> headers) const
{
    return m_state->transport.resilientRequest("GET", std::move(url), std::move(headers), timeout);
}

// The cancel token goes down to the transport; the caller can pass the same token to
// withEndpointFailover, which then rethrows instead of trying the next base.
QCoro::Task<ControlPlaneReply> ControlPlaneApi::timedGet(QString url, QMap<QString, QString> headers,
                                                        std::shared_ptr<CancelToken> cancel) const
{
    return m_state->transport.resilientRequest("GET", std::move(url), std::move(headers), kTimedGetTimeout,
                                               std::nullopt, std::move(cancel));
}

// The decryption runs synchronously; being in a coroutine, its exceptions reach the caller at the
// await.
QCoro::Task<QString> ControlPlaneApi::decryptPayload(QString payloadText, QString enc, QString ticket)
{
    co_return EncryptedPayload::decrypt(payloadText, enc, ticket);
}

// Const because only the shared state changes; copies of this client use the new provider as well.
// It is called for each batch of reports, not once here.
void ControlPlaneApi::setUidHashProvider(std::function<QString()> provider) const
{
    m_state->uidHashProvider = std::move(provider);
}

} // namespace velto
