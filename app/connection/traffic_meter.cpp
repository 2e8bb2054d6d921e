#include "app/connection/traffic_meter.h"

#include "app/connection/usage_format.h"
#include "app/control_plane/account_identity.h"
#include "app/control_plane/control_plane_api.h"
#include "app/core/json.h"
#include "app/core/node_record.h"
#include "app/engine/engine_controller_client.h"
#include "app/engine/engine_constants.h"
#include "app/platform/async_helpers.h"
#include "app/platform/clock.h"
#include "app/platform/detached.h"
#include "app/platform/http_client.h"
#include "app/platform/log.h"
#include "app/platform/velto_error.h"

#include <algorithm>
#include <limits>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

namespace velto {

namespace {

constexpr const char *kLogTag = "TRAFFIC";

// One proxied connection as a poll reads it.
struct ConnectionSample {
    TrafficMeter::Bucket bucket;
    QString id;
    qint64 upload;
    qint64 download;
};

bool startsWith(const std::string &text, std::string_view prefix)
{
    return text.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), text.begin());
}

bool isDirectTag(const std::string &tag)
{
    std::string lower(tag);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return lower == engine::kTagDirect || lower == engine::kTagBlock || lower == engine::kTagDnsOut;
}

TrafficMeter::Bucket bucketOfTags(const std::vector<std::string> &tags)
{
    bool shared = false;
    for (const std::string &tag : tags) {
        if (startsWith(tag, TrafficMeter::kResidentialTagPrefix))
            return TrafficMeter::Bucket::Residential;
        if (startsWith(tag, TrafficMeter::kSharedTagPrefix))
            shared = true;
    }
    return shared ? TrafficMeter::Bucket::Shared : TrafficMeter::Bucket::Free;
}

// Reads the proxied connections straight off the JSON token stream: every
// two seconds, possibly with thousands of connections whose metadata the
// meter never looks at, so no document tree is built.
class ConnectionListReader {
public:
    using Text = Json::string_t;

    std::vector<ConnectionSample> samples;
    QString failure;

    bool null() { return scalar(Scalar::Null, {}); }
    bool boolean(bool value) { return scalar(Scalar::Other, value ? "true" : "false"); }
    // Byte counters are outside input: each is range-checked before any
    // conversion, so no figure (1e300, 2^64 - 1, a negative) wraps or is
    // undefined. A counter out of range makes the list unusable.
    bool number_integer(Json::number_integer_t value)
    {
        const bool usable = value >= 0 && value <= TrafficMeter::kMaxCounterBytes;
        return number(std::to_string(value), usable ? std::optional<qint64>(qint64(value)) : std::nullopt);
    }
    bool number_unsigned(Json::number_unsigned_t value)
    {
        const bool usable = value <= Json::number_unsigned_t(TrafficMeter::kMaxCounterBytes);
        return number(std::to_string(value), usable ? std::optional<qint64>(qint64(value)) : std::nullopt);
    }
    bool number_float(Json::number_float_t value, const Text &raw)
    {
        // Whole bytes: a fraction is cut off. NaN fails both comparisons.
        const bool usable = value >= 0.0 && value <= double(TrafficMeter::kMaxCounterBytes);
        return number(raw, usable ? std::optional<qint64>(qint64(value)) : std::nullopt);
    }
    bool string(Text &value) { return scalar(Scalar::String, value); }
    bool binary(Json::binary_t &) { return fail("unexpected binary value"); }
    bool key(Text &name)
    {
        if (m_skip == 0)
            m_key = std::move(name);
        return true;
    }
    bool start_object(std::size_t) { return open(true); }
    bool end_object() { return close(); }
    bool start_array(std::size_t) { return open(false); }
    bool end_array() { return close(); }
    bool parse_error(std::size_t, const std::string &, const nlohmann::detail::exception &)
    {
        return fail("connection list is not valid JSON");
    }

    bool sawRoot() const { return m_sawRoot; }

private:
    enum class Scalar { Null, String, Number, Other };
    // Nesting: 1 the document, 2 the connection list, 3 one connection,
    // 4 its chain.
    enum Level { kTop = 0, kDocument = 1, kList = 2, kConnection = 3, kChain = 4 };

    bool fail(const char *why)
    {
        failure = QString::fromLatin1(why);
        return false;
    }

    bool number(const Text &text, std::optional<qint64> whole)
    {
        if (m_skip == 0 && m_depth == kConnection && (m_key == "upload" || m_key == "download")) {
            if (!whole)
                return fail("byte counter out of range");
            (m_key == "upload" ? m_upload : m_download) = *whole;
            return true;
        }
        return scalar(Scalar::Number, text);
    }

    bool scalar(Scalar kind, const Text &text)
    {
        if (m_skip > 0)
            return true;
        switch (m_depth) {
        case kTop:
            return fail("connection list is not a JSON object");
        case kDocument:
            if (m_key == "connections" && kind != Scalar::Null)
                return fail("connections is not a list");
            return true;
        case kConnection:
            if (m_key == "id") {
                m_id = kind == Scalar::Null ? Text() : text;
                m_idUsable = true;
            } else if (m_key == "chains") {
                if (kind != Scalar::Null)
                    return fail("chains is not a list");
                m_tags.clear();
            } else if (m_key == "upload" || m_key == "download") {
                if (kind != Scalar::Null)
                    return fail("byte counter is not a number");
                (m_key == "upload" ? m_upload : m_download) = 0;
            }
            return true;
        case kChain:
            m_tags.push_back(kind == Scalar::Null ? Text("null") : text);
            return true;
        default:
            return true;
        }
    }

    bool open(bool object)
    {
        if (m_skip > 0) {
            ++m_skip;
            return true;
        }
        switch (m_depth) {
        case kTop:
            if (!object)
                return fail("connection list is not a JSON object");
            m_sawRoot = true;
            break;
        case kDocument:
            if (m_key == "connections") {
                if (object)
                    return fail("connections is not a list");
                break;
            }
            ++m_skip;
            return true;
        case kList:
            // Elements that are not objects are passed over.
            if (!object) {
                ++m_skip;
                return true;
            }
            m_tags.clear();
            m_id.clear();
            m_idUsable = false;
            m_upload = m_download = 0;
            break;
        case kConnection:
            if (m_key == "chains") {
                if (object)
                    return fail("chains is not a list");
                m_tags.clear();
                break;
            }
            if (m_key == "upload" || m_key == "download")
                return fail("byte counter is not a number");
            // An id that is a whole structure is no connection id.
            if (m_key == "id") {
                m_id.clear();
                m_idUsable = false;
            }
            ++m_skip;
            return true;
        case kChain:
            // A structure among the tags matches no tag prefix.
            m_tags.push_back(object ? "{}" : "[]");
            ++m_skip;
            return true;
        default:
            ++m_skip;
            return true;
        }
        ++m_depth;
        m_key.clear();
        return true;
    }

    bool close()
    {
        if (m_skip > 0) {
            --m_skip;
            return true;
        }
        if (m_depth == kConnection)
            finishConnection();
        --m_depth;
        // Back in a connection after its chain, or in the document after the
        // list: the key that opened it is spent.
        m_key.clear();
        return true;
    }

    void finishConnection()
    {
        if (m_tags.empty() || std::any_of(m_tags.begin(), m_tags.end(), isDirectTag))
            return;
        if (!m_idUsable || m_id.empty())
            return;
        samples.push_back({bucketOfTags(m_tags), QString::fromStdString(m_id), m_upload, m_download});
    }

    int m_depth = kTop;
    int m_skip = 0;
    bool m_sawRoot = false;
    Text m_key;
    std::vector<std::string> m_tags;
    Text m_id;
    bool m_idUsable = false;
    qint64 m_upload = 0;
    qint64 m_download = 0;
};

// The proxied connections of one connection list; throws VeltoError for a
// body of another shape.
std::vector<ConnectionSample> readSamples(const QByteArray &body)
{
    ConnectionListReader reader;
    const bool parsed = Json::sax_parse(body.constBegin(), body.constEnd(), &reader);
    if (!parsed || !reader.sawRoot())
        throw VeltoError(reader.failure.isEmpty() ? QStringLiteral("connection list is not a JSON object") : reader.failure);
    return std::move(reader.samples);
}

// a + b for two byte counts that are not negative, held at the largest
// figure instead of wrapping.
qint64 addCapped(qint64 a, qint64 b)
{
    return a > std::numeric_limits<qint64>::max() - b ? std::numeric_limits<qint64>::max() : a + b;
}

// Bytes of the connections that were open at the last poll and are gone now.
qint64 closedBytes(const QHash<QString, qint64> &before, const QHash<QString, qint64> &now)
{
    qint64 closed = 0;
    for (auto it = before.cbegin(); it != before.cend(); ++it) {
        if (!now.contains(it.key()))
            closed = addCapped(closed, it.value());
    }
    return closed;
}

QString randomSessionId()
{
    unsigned char bytes[TrafficMeter::kSessionIdDigits];
    if (RAND_bytes(bytes, sizeof bytes) != 1)
        throw VeltoError(QStringLiteral("secure random generator unavailable"));
    QString id;
    id.reserve(TrafficMeter::kSessionIdDigits);
    // One byte per digit, its low four bits: uniform over 0..15.
    for (unsigned char b : bytes)
        id.append(QLatin1Char("0123456789abcdef"[b & 0x0f]));
    return id;
}

// One report POST to one control-plane base, within the report's time limit.
QCoro::Task<ControlPlaneReply> postUsage(QString base, QString ticket, QString signature, QByteArray body,
                                         std::shared_ptr<CancelToken> meterGone)
{
    HttpRequest request;
    request.method = "POST";
    request.url = QUrl(base + QString::fromLatin1(TrafficMeter::kTrafficPath));
    request.timeout = TrafficMeter::kReportTimeout;
    request.reuseConnection = false;
    request.headers = {
        {QByteArrayLiteral("Content-Type"), QByteArrayLiteral("application/json")},
        {QByteArrayLiteral("Connection"), QByteArrayLiteral("close")},
        {QByteArrayLiteral("X-Velto-Ticket"), ticket.toUtf8()},
        {QByteArrayLiteral("X-Velto-Traffic-Sig"), signature.toLatin1()},
    };
    request.body = body;
    auto cancel = CancelToken::create();
    request.cancel = cancel;
    CancelRegistration abortWithMeter(meterGone, [cancel] { cancel->cancel(); });
    QCoro::Task<HttpResponse> send = HttpClient::send(std::move(request));
    std::optional<HttpResponse> response = co_await withTimeout(std::move(send), TrafficMeter::kReportTimeout, cancel);
    if (!response)
        throw VeltoError(QStringLiteral("usage report to %1 timed out").arg(base));
    ControlPlaneReply reply;
    reply.status = response->status;
    reply.bodyBytes = response->body;
    reply.headers = response->headers;
    co_return reply;
}

ControlPlaneApi::EndpointRequest usageRequest(QString ticket, QString signature, QByteArray body,
                                              std::shared_ptr<CancelToken> meterGone)
{
    return [ticket, signature, body, meterGone](QString base) {
        return postUsage(base, ticket, signature, body, meterGone);
    };
}

std::optional<double> numberAt(const Json &object, const char *key)
{
    const auto it = object.find(key);
    if (it == object.end() || it->is_null())
        return std::nullopt;
    if (!it->is_number())
        throw VeltoError(QStringLiteral("%1 is not a number").arg(QString::fromLatin1(key)));
    return it->get<double>();
}

} // namespace

// ---- the meter ------------------------------------------------------------

TrafficMeter::TrafficMeter(AccountIdentity &identity, ControlPlaneApi controlPlane,
                           std::function<EngineSession()> sessionSource, QObject *parent)
    : QObject(parent),
      m_sessionSource(sessionSource ? std::move(sessionSource) : [] { return EngineSession(); }),
      m_tally(std::make_shared<Tally>()),
      m_workCancel(CancelToken::create()),
      m_identity(identity),
      m_controlPlane(std::move(controlPlane))
{
    qRegisterMetaType<TrafficSnapshot>();
    m_tally->lastPollAtMs = Clock::nowMs();
    m_pollTimer.setInterval(kPollInterval);
    m_reportTimer.setInterval(kReportInterval);
    connect(&m_pollTimer, &QTimer::timeout, this, [this] { runDetached(pollConnections(), kLogTag); });
    connect(&m_reportTimer, &QTimer::timeout, this, [this] { runDetached(onTrafficReportTick(), kLogTag); });
}

TrafficMeter::~TrafficMeter()
{
    *m_alive = false;
    // Reads and reports in flight end on a later turn (never inside this
    // destructor), and reports waiting for the gate are turned away there;
    // each sees the meter gone and touches nothing of it.
    QTimer::singleShot(0, [work = m_workCancel] { work->cancel(); });
}

void TrafficMeter::startTrafficSession()
{
    if (m_running)
        return;
    m_running = true;
    // The counters of a new session are new objects: a report of the
    // session before still reads (and acknowledges into) its own.
    auto tally = std::make_shared<Tally>();
    tally->sessionId = randomSessionId();
    tally->lastPollAtMs = Clock::nowMs();
    m_tally = std::move(tally);
    m_pollTimer.start();
    m_reportTimer.start();
    vlog(kLogTag, QStringLiteral("session %1 started").arg(m_tally->sessionId));
}

QCoro::Task<> TrafficMeter::stopTrafficSession()
{
    m_running = false;
    m_pollTimer.stop();
    m_reportTimer.stop();
    // A read still under way belongs to the ended session.
    if (m_pollCancel)
        m_pollCancel->cancel();
    auto alive = m_alive;
    co_await onTrafficReportTick();
    if (!*alive)
        co_return;
    // A session may have started again while the final report was out; its
    // snapshots are the ones that count then.
    if (m_running)
        co_return;
    publish(TrafficSnapshot::zero());
}

void TrafficMeter::publish(const TrafficSnapshot &made)
{
    m_lastSnapshot = made;
    QTimer::singleShot(0, this, [this, made] { emit snapshot(made); });
}

int TrafficMeter::openConnectionCount() const
{
    return int(m_tally->sharedByConnection.size() + m_tally->residentialByConnection.size()
               + m_tally->freeByConnection.size());
}

// ---- polling --------------------------------------------------------------

QCoro::Task<QByteArray> TrafficMeter::readConnectionList(std::shared_ptr<CancelToken> cancel)
{
    ControllerRequest request;
    request.pathAndQuery = "/connections";
    request.limit = kConnectionsTimeout;
    // Every two seconds for as long as a session runs: keep the connection
    // to the controller instead of opening one per poll.
    request.reuseConnection = true;
    request.cancel = cancel;
    const EngineControllerClient controller(m_sessionSource(), m_controllerBase);
    CancelRegistration abortWithMeter(m_workCancel, [cancel] { cancel->cancel(); });
    const ControllerReply reply = co_await controller.send(std::move(request));
    if (reply.status == 0)
        throw VeltoError(QStringLiteral("connection list not read: %1").arg(reply.failure));
    if (reply.status != 200)
        throw VeltoError(QStringLiteral("connection list answered HTTP %1").arg(reply.status));
    co_return QByteArray(reply.body);
}

QCoro::Task<> TrafficMeter::pollConnections()
{
    // Polls never overlap: the timer is coarse and a read may take its whole
    // limit, so a tick can come while the last read still waits. Two lists
    // applied out of order would count a closed connection again.
    if (!m_running || m_pollInFlight)
        co_return;
    m_pollInFlight = true;
    const std::shared_ptr<Tally> tally = m_tally;
    auto cancel = CancelToken::create();
    m_pollCancel = cancel;
    auto alive = m_alive;
    QByteArray body;
    QString failure;
    try {
        body = co_await readConnectionList(cancel);
    } catch (const std::exception &e) {
        failure = errorMessage(e);
    }
    if (!*alive)
        co_return;
    m_pollInFlight = false;
    if (m_pollCancel == cancel)
        m_pollCancel.reset();
    if (!failure.isEmpty()) {
        vlog(kLogTag, QStringLiteral("poll skipped: %1").arg(failure.left(120)));
        co_return;
    }
    // A list read for a session that has ended since must not move the
    // figures of the next one (or show speeds after the zero snapshot).
    if (!m_running || tally != m_tally)
        co_return;
    applyConnectionList(body);
}

bool TrafficMeter::applyConnectionList(const QByteArray &body)
{
    std::vector<ConnectionSample> samples;
    try {
        samples = readSamples(body);
    } catch (const std::exception &e) {
        vlog(kLogTag, QStringLiteral("poll skipped: %1").arg(QString::fromUtf8(e.what()).left(120)));
        return false;
    }
    Tally &t = *m_tally;

    QHash<QString, qint64> shared, residential, freeBucket;
    qint64 sharedOpen = 0, residentialOpen = 0, freeOpen = 0;
    qint64 uploadSum = 0, downloadSum = 0;
    for (const ConnectionSample &s : samples) {
        const qint64 bytes = s.upload + s.download;  // each at most kMaxCounterBytes
        uploadSum = addCapped(uploadSum, s.upload);
        downloadSum = addCapped(downloadSum, s.download);
        switch (s.bucket) {
        case Bucket::Shared:
            shared.insert(s.id, bytes);
            sharedOpen = addCapped(sharedOpen, bytes);
            break;
        case Bucket::Residential:
            residential.insert(s.id, bytes);
            residentialOpen = addCapped(residentialOpen, bytes);
            break;
        case Bucket::Free:
            freeBucket.insert(s.id, bytes);
            freeOpen = addCapped(freeOpen, bytes);
            break;
        }
    }

    t.closedShared = addCapped(t.closedShared, closedBytes(t.sharedByConnection, shared));
    t.closedResidential = addCapped(t.closedResidential, closedBytes(t.residentialByConnection, residential));
    t.closedFree = addCapped(t.closedFree, closedBytes(t.freeByConnection, freeBucket));
    t.sharedByConnection = std::move(shared);
    t.residentialByConnection = std::move(residential);
    t.freeByConnection = std::move(freeBucket);

    t.sharedTotal = addCapped(t.closedShared, sharedOpen);
    t.residentialTotal = addCapped(t.closedResidential, residentialOpen);
    t.freeTotal = addCapped(t.closedFree, freeOpen);
    const qint64 grandTotal = addCapped(addCapped(t.sharedTotal, t.residentialTotal), t.freeTotal);

    const qint64 now = Clock::nowMs();
    const double seconds = double(std::max(now - t.lastPollAtMs, kMinRateWindowMs)) / 1000.0;
    const qint64 uploadGrowth = uploadSum - t.lastUploadSum;
    const qint64 downloadGrowth = downloadSum - t.lastDownloadSum;
    const qint64 totalGrowth = grandTotal - t.lastGrandTotal;
    const double uploadRate = uploadGrowth > 0 ? double(uploadGrowth) / seconds : 0.0;
    double downloadRate = 0.0;
    // Bytes of a connection that opened and closed between two polls show
    // only in the totals.
    if (downloadGrowth > 0)
        downloadRate = double(downloadGrowth) / seconds;
    else if (totalGrowth > 0)
        downloadRate = double(totalGrowth) / seconds;

    t.lastUploadSum = uploadSum;
    t.lastDownloadSum = downloadSum;
    t.lastGrandTotal = grandTotal;
    t.lastPollAtMs = now;

    publish(TrafficSnapshot{formatSpeed(uploadRate), formatSpeed(downloadRate),
                            addCapped(t.sharedTotal, t.residentialTotal), t.freeTotal});
    return true;
}

TrafficMeter::Bucket TrafficMeter::bucketForChains(const QStringList &chains)
{
    std::vector<std::string> tags;
    tags.reserve(size_t(chains.size()));
    for (const QString &tag : chains)
        tags.push_back(tag.toStdString());
    return bucketOfTags(tags);
}

// ---- reporting --------------------------------------------------------------

QCoro::Task<> TrafficMeter::onTrafficReportTick()
{
    // The session this report is for, fixed now: a new session may start
    // while the report waits for its turn, and the bytes of the one that
    // ended must still go out.
    const std::shared_ptr<Tally> tally = m_tally;
    auto alive = m_alive;
    // Two reports in flight would both send the bytes not yet acknowledged.
    QCoro::Task<SerialGate::Pass> turn = m_reportGate.enter();
    const SerialGate::Pass pass = co_await std::move(turn);
    if (!pass || !*alive)
        co_return;
    try {
        co_await reportOnce(tally);
    } catch (const std::exception &e) {
        if (*alive)
            vlog(kLogTag, QStringLiteral("usage report failed: %1").arg(QString::fromUtf8(e.what()).left(120)));
    } catch (...) {
    }
}

QCoro::Task<> TrafficMeter::reportOnce(std::shared_ptr<Tally> tally)
{
    UsageReport report;
    report.sharedBytes = tally->sharedTotal - tally->reportedShared;
    report.residentialBytes = tally->residentialTotal - tally->reportedResidential;
    report.freeBytes = tally->freeTotal - tally->reportedFree;
    report.sessionId = tally->sessionId;
    if (report.sharedBytes <= 0 && report.residentialBytes <= 0 && report.freeBytes <= 0)
        co_return;

    auto alive = m_alive;
    const ControlPlaneApi controlPlane = m_controlPlane;
    AccountIdentity &identity = m_identity;
    co_await identity.loadIdentity();
    if (!*alive)
        co_return;
    // The report is for the key in use now: its uid hash, and only a ticket
    // of that key signs it. When the key is switched (an import) before the
    // report is acknowledged, the rest is dropped: the old key's reply never
    // lands on the new account, and bytes not yet acknowledged go out with
    // the next report under the new key.
    const RunGuard key = identity.keyGuard();
    auto keySwitched = [&key] {
        if (key.isCurrent())
            return false;
        vlog(kLogTag, QStringLiteral("account key switched during the usage report; its reply is dropped"));
        return true;
    };
    report.uidHash = QString(identity.uidHash());
    if (report.uidHash.isEmpty())
        co_return;

    QString ticket(identity.sessionTicket());
    if (ticket.isEmpty() || identity.ticketHoursLeft() < kMinTicketHours)
        ticket = co_await identity.ensureTicket(controlPlane, QString::fromLatin1(kReportRegion));
    if (ticket.isEmpty() || !*alive || keySwitched())
        co_return;

    ControlPlaneReply reply = co_await reportTraffic(ticket, report);
    if (!*alive)
        co_return;
    const bool sentForThisKey = !keySwitched();
    if (sentForThisKey && reply.status == 401) {
        // Signed again only with a fresh ticket of the same key, so the uid
        // hash and the ticket still name one account.
        co_await identity.verifyWithServer(controlPlane, QString::fromLatin1(kReportRegion));
        if (!*alive || keySwitched())
            co_return;
        const QString fresh(identity.sessionTicket());
        if (fresh.isEmpty())
            co_return;
        reply = co_await reportTraffic(fresh, report);
        if (!*alive)
            co_return;
    }
    if (reply.status != 200) {
        vlog(kLogTag, QStringLiteral("usage report answered HTTP %1; kept for the next one").arg(reply.status));
        co_return;
    }

    // Acknowledged into the counters of the session the bytes were counted in
    // (also when the key has been switched since: the service has them).
    tally->reportedShared += std::max<qint64>(report.sharedBytes, 0);
    tally->reportedResidential += std::max<qint64>(report.residentialBytes, 0);
    tally->reportedFree += std::max<qint64>(report.freeBytes, 0);
    // The figures are the old account's: never applied to the new one.
    if (keySwitched())
        co_return;

    const Json body = reply.json();
    if (!body.is_object() || !body.contains("used_proxy_mb"))
        co_return;
    const std::optional<double> usedMb = numberAt(body, "used_proxy_mb");
    if (!usedMb)
        co_return;
    const std::optional<double> credit = numberAt(body, "credit_balance");
    const std::optional<double> remaining = numberAt(body, "remaining_shared_mb");
    std::optional<QString> tier;
    const auto tierField = body.find("tier");
    if (tierField != body.end() && !tierField->is_null())
        tier = QString::fromStdString(jsonTextForm(*tierField));
    identity.applyTrafficReconciliation(*usedMb, credit, remaining, tier);
}

QCoro::Task<ControlPlaneReply> TrafficMeter::reportTraffic(QString ticket, UsageReport report)
{
    report.sharedBytes = std::max<qint64>(report.sharedBytes, 0);
    report.residentialBytes = std::max<qint64>(report.residentialBytes, 0);
    report.freeBytes = std::max<qint64>(report.freeBytes, 0);
    const QString signature = usageSignature(ticket, usageMessage(report));
    std::shared_ptr<CancelToken> meterGone = m_workCancel;
    ControlPlaneApi::EndpointRequest request = usageRequest(ticket, signature, usageBody(report), meterGone);
    const ControlPlaneApi controlPlane = m_controlPlane;
    co_return co_await controlPlane.withEndpointFailover(std::move(request), false, meterGone);
}

QString TrafficMeter::usageMessage(const UsageReport &report)
{
    return report.uidHash + QLatin1Char(':') + QString::number(report.sharedBytes) + QLatin1Char(':')
           + QString::number(report.residentialBytes) + QLatin1Char(':') + QString::number(report.freeBytes)
           + QLatin1Char(':') + report.sessionId;
}

QString TrafficMeter::usageSignature(const QString &ticket, const QString &message)
{
    const QByteArray key = ticket.toUtf8();
    const QByteArray data = message.toUtf8();
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!HMAC(EVP_sha256(), key.constData(), int(key.size()), reinterpret_cast<const unsigned char *>(data.constData()),
              size_t(data.size()), digest, &length))
        throw VeltoError(QStringLiteral("HMAC-SHA256 unavailable"));
    return QString::fromLatin1(QByteArray(reinterpret_cast<const char *>(digest), int(length)).toHex());
}

QByteArray TrafficMeter::usageBody(const UsageReport &report)
{
    Json body = Json::object();
    body["uid_hash"] = sstr(report.uidHash);
    body["delta_shared_bytes"] = report.sharedBytes;
    body["delta_residential_bytes"] = report.residentialBytes;
    body["delta_free_bytes"] = report.freeBytes;
    body["session_id"] = sstr(report.sessionId);
    return QByteArray::fromStdString(dumpJson(body));
}

} // namespace velto
