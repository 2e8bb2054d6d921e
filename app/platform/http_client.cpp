#include "app/platform/http_client.h"

#include "app/platform/cancel_token.h"
#include "app/platform/curl_multi_driver.h"
#include "app/platform/deployment.h"
#include "app/platform/http_redirect.h"
#include "app/platform/log.h"

#include <QCoroTimer>
#include <QFile>
#include <QHostAddress>
#include <QHostInfo>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <algorithm>
#include <coroutine>
#include <curl/curl.h>
#include <memory>
#include <optional>
#include <utility>

namespace velto {

namespace {

using Clock = std::chrono::steady_clock;
using Kind = HttpError::Kind;
using Headers = std::vector<std::pair<QByteArray, QByteArray>>;

// Longest reply head accepted, status line and headers together; the
// trailer after a chunked body counts against the same budget.
constexpr qint64 kMaxHeadBytes = 64 * 1024;
// An idle kept-alive connection is not used again after this long.
constexpr long kIdleConnectionLifetimeSeconds = 30;

// The system's trusted roots plus the deployment's extra CA, in PEM, for
// curl's CA blob. Computed once per extra CA path: reading the system store
// on every request is wasteful.
const QByteArray &trustedRootsPem()
{
    static QString loadedFor;
    static QByteArray pem;
    static bool loaded = false;
    const QString extra = QString::fromStdString(deployment().extraCaFile);
    if (loaded && loadedFor == extra)
        return pem;
    pem.clear();
    for (const QSslCertificate &certificate : QSslConfiguration::systemCaCertificates())
        pem += certificate.toPem();
    if (!extra.isEmpty()) {
        const QList<QSslCertificate> added = QSslCertificate::fromPath(extra, QSsl::Pem);
        if (added.isEmpty())
            vlog("HTTP", QStringLiteral("extra CA file %1 holds no certificate").arg(extra));
        for (const QSslCertificate &certificate : added)
            pem += certificate.toPem();
    }
    loadedFor = extra;
    loaded = true;
    return pem;
}

// The CA directory curl was built with (hashed links to the system's
// roots), read once; empty when it has none.
const QByteArray &systemCaDirectory()
{
    static const QByteArray directory = [] {
        QByteArray found;
        if (CURL *probe = curlApi().easy_init()) {
            char *path = nullptr;
            if (curlApi().easy_getinfo(probe, CURLINFO_CAPATH, &path) == CURLE_OK && path)
                found = QByteArray(path);
            curlApi().easy_cleanup(probe);
        }
        return found;
    }();
    return directory;
}

QString endpointText(const QUrl &url)
{
    const int port = url.port();
    return port > 0 ? QStringLiteral("%1:%2").arg(url.host()).arg(port) : url.host();
}

bool isHttps(const QUrl &url)
{
    return url.scheme() == QLatin1String("https");
}

HttpError transport(const QString &text, int status = 0)
{
    return HttpError(Kind::Transport, text, status);
}

HttpError cancelled(const QString &where)
{
    return HttpError(Kind::Cancelled, QStringLiteral("Request to %1 was cancelled").arg(where));
}

// RFC 9110 token characters: what a method and a header name may hold.
bool isToken(QByteArrayView text)
{
    if (text.isEmpty())
        return false;
    for (const char c : text) {
        const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!alnum && !QByteArrayView("!#$%&'*+-.^_`|~").contains(c))
            return false;
    }
    return true;
}

bool isSafeValue(const QByteArray &value)
{
    return !value.contains('\r') && !value.contains('\n') && !value.contains('\0');
}

// Why `request` must not go out; empty when it may. A header split by a
// line break would reach the server as headers of the caller's choosing.
QString invalidRequestText(const HttpRequest &request)
{
    const auto where = [&request] { return endpointText(request.url); };
    if (!isToken(request.method))
        return QStringLiteral("Request to %1 not sent: the method is not a token").arg(where());
    for (const auto &[name, value] : request.headers) {
        if (!isToken(name))
            return QStringLiteral("Request to %1 not sent: a header name is not a token").arg(where());
        if (!isSafeValue(value))
            return QStringLiteral("Request to %1 not sent: header %2 holds a line break or NUL")
                .arg(where(), QString::fromLatin1(name));
    }
    // curl would turn them into an Authorization header of its own.
    if (!request.url.userName().isEmpty() || !request.url.password().isEmpty())
        return QStringLiteral("Request to %1 not sent: the URL holds a user name or password").arg(where());
    if (!request.pinnedAddress.isEmpty()
        && QHostAddress(request.pinnedAddress).protocol() != QAbstractSocket::IPv4Protocol)
        return QStringLiteral("Request to %1 not sent: pinned address %2 is not IPv4").arg(where(), request.pinnedAddress);
    return {};
}

// Header names that describe the connection or the framing: ours to write.
// Header names compare without regard to case (compared in place: a
// request's headers are looked at several times).
bool sameName(QByteArrayView a, QByteArrayView b)
{
    return a.compare(b, Qt::CaseInsensitive) == 0;
}

bool isConnectionHeader(QByteArrayView name)
{
    return sameName(name, "host") || sameName(name, "content-length") || sameName(name, "connection")
        || sameName(name, "transfer-encoding");
}

bool asksToClose(const HttpRequest &request)
{
    for (const auto &[name, value] : request.headers) {
        if (sameName(name, "connection") && sameName(QByteArrayView(value).trimmed(), "close"))
            return true;
    }
    return false;
}

// The caller's headers as curl's list: a later header of the same name
// replaces an earlier one in its place; the headers curl would add of its
// own are removed (an empty "Name:" entry), and a header with an empty
// value is written "Name;" as curl wants it.
curl_slist *headerList(const HttpRequest &request, bool keepAlive)
{
    Headers headers;
    headers.reserve(request.headers.size());
    for (const auto &[name, value] : request.headers) {
        if (isConnectionHeader(name))
            continue;
        auto same = std::find_if(headers.begin(), headers.end(),
                                 [&name](const auto &h) { return sameName(h.first, name); });
        if (same != headers.end())
            same->second = value;
        else
            headers.emplace_back(name, value);
    }
    curl_slist *list = nullptr;
    QByteArray line;
    auto append = [&list](const QByteArray &text) { list = curlApi().slist_append(list, text.constData()); };
    for (const auto &[name, value] : headers) {
        line.clear();
        line.append(name);
        if (value.isEmpty())
            line.append(';');
        else
            line.append(": ").append(value);
        append(line);
    }
    for (const char *own : {"Accept", "Expect", "Content-Type", "Proxy-Connection"}) {
        if (std::none_of(headers.begin(), headers.end(), [own](const auto &h) { return sameName(h.first, own); })) {
            line.clear();
            line.append(own).append(':');
            append(line);
        }
    }
    if (!keepAlive)
        append(QByteArrayLiteral("Connection: close"));
    return list;
}

class Exchange;

// Exchanges of this thread inside start(), handing their transfer to curl.
thread_local int t_startingExchanges = 0;
// Whether names are looked up before curl gets the request even where
// curl could leave a lookup behind.
thread_local bool t_ownLookups = false;

// One request and its reply on one curl easy handle (one hop of a
// redirect chain). curl's callbacks only record what arrived; the coroutine
// in exchange() judges it, and owns the handle from start to end.
class Exchange {
public:
    Exchange(const HttpRequest &request, Clock::time_point totalDeadline, bool wantsRedirect)
        : m_request(request), m_totalDeadline(totalDeadline), m_wantsRedirect(wantsRedirect)
    {
        m_easy = CurlMultiDriver::instance().takeEasy();
    }

    ~Exchange()
    {
        disarm();
        // A lookup still running is left to end on its own, unheard.
        if (m_lookupId >= 0)
            QHostInfo::abortHostLookup(m_lookupId);
        m_lookupContext.reset();
        // Only a handle whose transfer ran to its end untroubled is used
        // again; one stopped or failed midway is closed.
        const bool endedWell = m_finished && m_result == CURLE_OK && m_fault.isEmpty() && !m_tooLarge && !m_headOnly;
        CurlMultiDriver::instance().giveBackEasy(m_easy, endedWell);
        curlApi().slist_free_all(m_headers);
        curlApi().slist_free_all(m_connectTo);
        curlApi().slist_free_all(m_resolved);
        curlApi().slist_free_all(m_proxyHeaders);
    }

    Exchange(const Exchange &) = delete;
    Exchange &operator=(const Exchange &) = delete;

    // Only for messages: worded on demand, most requests never need it.
    QString where() const { return endpointText(m_request.url); }
    bool finished() const { return m_finished; }
    bool cancelled() const { return m_cancelled; }

    // From the caller's cancel token, wherever that runs: the coroutine
    // resumes on the next turn of the event loop, never inside cancel().
    void cancel()
    {
        m_cancelled = true;
        wakeSoon();
    }

    // Where curl would wait for its resolver when the transfer is taken off
    // (a libcurl without CURLOPT_QUICK_EXIT), the name is looked up here
    // first with Qt's host lookup, which is simply left behind on a cancel
    // or limit, and curl is handed the addresses. Not for a proxy (the
    // proxy resolves the name), a pinned address or an address literal.
    bool needsOwnLookup() const
    {
        const bool ownLookups = t_ownLookups || !CurlMultiDriver::canAbandonLookups();
        return ownLookups && !m_request.proxy && m_request.pinnedAddress.isEmpty()
            && QHostAddress(m_request.url.host()).isNull();
    }

    void startLookup()
    {
        m_lookupContext = std::make_unique<QObject>();
        m_lookupId = QHostInfo::lookupHost(m_request.url.host(), m_lookupContext.get(), [this](const QHostInfo &info) {
            m_lookupContext.release()->deleteLater();
            m_lookupId = -1;
            for (const QHostAddress &address : info.addresses()) {
                if (address.protocol() == QAbstractSocket::IPv4Protocol || address.protocol() == QAbstractSocket::IPv6Protocol)
                    m_addresses.append(address);
            }
            m_lookupDone = true;
            disarm();
            resumeWaiting();
        });
    }

    bool lookupDone() const { return m_lookupDone; }
    bool lookupFound() const { return !m_addresses.isEmpty(); }

    // Sets the handle up and hands it to the driver; a failure when curl
    // refused.
    std::optional<HttpError> start()
    {
        if (!m_easy || !configure())
            return transport(QStringLiteral("Request to %1 could not be set up").arg(where()));
        // The connect limit also counts any lookup of our own before.
        if (!m_lookupDone)
            m_started = Clock::now();
        // The driver reports the end outside curl: the waiting coroutine
        // resumes at once, without another turn of the event loop. Nothing
        // here touches the exchange after the resume, which may end it.
        // Another exchange starting (curl runs every due transfer then) is
        // in the middle of its own coroutine: the resume waits for the
        // event loop.
        ++t_startingExchanges;
        const bool added = CurlMultiDriver::instance().add(m_easy, [this](CURLcode result) {
            m_result = result;
            m_finished = true;
            if (t_startingExchanges > 0) {
                wakeSoon();
                return;
            }
            disarm();
            resumeWaiting();
        });
        --t_startingExchanges;
        if (!added)
            return transport(QStringLiteral("Request to %1 could not be started").arg(where()));
        return std::nullopt;
    }

    // Stops the transfer now: off the multi handle, its connection closed.
    void stop() { CurlMultiDriver::instance().remove(m_easy); }

    // The limit passed by now, if any, else when the next one falls due.
    std::optional<HttpError> limitPassed(Clock::time_point now, Clock::time_point *next) const
    {
        Clock::time_point due;
        std::optional<HttpError> failure;
        if (!m_sent) {
            due = m_started + m_request.connectTimeout.value_or(m_request.timeout);
            if (now >= due)
                failure = HttpError(Kind::ConnectTimedOut, QStringLiteral("Connection to %1 timed out").arg(where()));
        } else if (!m_headDone) {
            due = m_sentAt + m_request.timeout;
            if (now >= due)
                failure = HttpError(Kind::HeadTimedOut,
                                    QStringLiteral("Waiting for the reply from %1 timed out").arg(where()));
        } else {
            due = m_lastByteAt + m_request.bodyIdleTimeout.value_or(m_request.timeout);
            if (now >= due)
                failure = HttpError(Kind::BodyTimedOut,
                                    QStringLiteral("Reading the reply from %1 timed out").arg(where()), m_status);
        }
        if (!failure && now >= m_totalDeadline)
            failure = HttpError(Kind::TotalTimedOut,
                                QStringLiteral("Request to %1 took longer than its total limit").arg(where()),
                                m_headDone ? m_status : 0);
        *next = std::min(due, m_totalDeadline);
        return failure;
    }

    // Suspends the exchange's coroutine until curl (or our own lookup)
    // finishes, the caller cancels or its limit timer fires (set for
    // `until` at the latest).
    struct Wait {
        Exchange *exchange;
        bool await_ready() const noexcept { return exchange->m_finished || exchange->m_cancelled; }
        void await_suspend(std::coroutine_handle<> waiting) noexcept { exchange->m_waiting = waiting; }
        void await_resume() const noexcept {}
    };
    Wait nextEvent(Clock::time_point until)
    {
        armFor(until);
        return Wait{this};
    }

    // From the driver's clock, the wake-up already gone.
    void onLimitTimer()
    {
        m_wakeId = 0;
        resumeWaiting();
    }

    // The reply, or why there is none, once finished.
    HttpResponse takeResponse()
    {
        HttpResponse response;
        response.status = m_status;
        response.rawHeaders = std::move(m_rawHeaders);
        for (const auto &[name, value] : response.rawHeaders) {
            const QString key = QString::fromLatin1(name).toLower();
            const QString text = QString::fromUtf8(value);
            auto it = response.headers.find(key);
            if (it == response.headers.end())
                response.headers.insert(key, text);
            else
                it.value() += QStringLiteral(", ") + text;
        }
        if (!m_headOnly)
            response.body = std::move(m_body);
        return response;
    }

    std::optional<HttpError> failure() const
    {
        if (m_headOnly)
            return std::nullopt;
        if (m_tooLarge)
            return HttpError(Kind::TooLarge,
                             QStringLiteral("Reply from %1 is larger than %2 bytes").arg(where()).arg(m_request.maxBodyBytes),
                             m_status, m_declaredBytes);
        if (!m_fault.isEmpty())
            return transport(m_fault, m_headDone ? m_status : 0);
        if (m_result == CURLE_OK)
            return std::nullopt;
        if (m_result == CURLE_OPERATION_TIMEDOUT && !m_sent)
            return HttpError(Kind::ConnectTimedOut, QStringLiteral("Connection to %1 timed out").arg(where()));
        // A header line longer than curl's own limit (100 KB) never reaches
        // headerLine: curl fails the transfer as out of memory (newer curl
        // says too large).
        if (m_sent && !m_headDone && isOverlongLine(m_result))
            return transport(headTooLargeText());
        return transport(curlFailureText(), m_headDone ? m_status : 0);
    }

private:
    // The limit timer fires at `due` or earlier: one set for a later time
    // is moved; one set earlier stays, and the coroutine, finding no limit
    // passed, simply waits again. So the usual request sets one timer.
    void armFor(Clock::time_point due)
    {
        if (m_wakeId != 0 && m_armedFor <= due)
            return;
        disarm();
        // The driver's clock wakes no earlier than asked: the limit has
        // surely passed when it does.
        m_wakeId = CurlMultiDriver::instance().wakeAt(due, [this] { onLimitTimer(); });
        m_armedFor = due;
    }

    // The coroutine resumes on the next turn of the event loop.
    void wakeSoon()
    {
        disarm();
        m_wakeId = CurlMultiDriver::instance().wakeAt(Clock::now(), [this] { onLimitTimer(); });
        m_armedFor = Clock::time_point::min();
    }

    void disarm()
    {
        if (m_wakeId != 0)
            CurlMultiDriver::instance().cancelWake(m_wakeId);
        m_wakeId = 0;
    }

    // A limit may now fall earlier (the head limit after the connect, the
    // idle limit after the head): the timer follows. Called inside curl, so
    // the coroutine is not resumed here.
    void limitsMoved()
    {
        Clock::time_point next;
        (void)limitPassed(Clock::now(), &next);
        armFor(next);
    }

    void resumeWaiting()
    {
        if (m_waiting)
            std::exchange(m_waiting, {}).resume();
    }

    bool configure()
    {
        const HttpRequest &request = m_request;
        const QUrl &url = request.url;
        const bool keepAlive = request.reuseConnection && !asksToClose(request);
        CURL *e = m_easy;
        bool ok = true;
        auto set = [&ok](CURLcode code) { ok = ok && code == CURLE_OK; };
        // An option newer than the oldest libcurl taken: one the library
        // does not know leaves the request as it would be there.
        auto setOptional = [&ok](CURLcode code) {
            ok = ok && (code == CURLE_OK || code == CURLE_UNKNOWN_OPTION || code == CURLE_NOT_BUILT_IN);
        };

        set(curlApi().easy_setopt(e, CURLOPT_URL, url.toEncoded(QUrl::RemoveUserInfo).constData()));
        set(curlApi().easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https"));
        set(curlApi().easy_setopt(e, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_1_1)));
        set(curlApi().easy_setopt(e, CURLOPT_NOSIGNAL, 1L));
        set(curlApi().easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L));
        set(curlApi().easy_setopt(e, CURLOPT_ERRORBUFFER, m_errorText));
        m_errorText[0] = 0;
        // Taking the transfer off curl (a cancel, a limit) must not wait for
        // a name lookup still running in curl's resolver thread: the lookup
        // is left to finish on its own. Newer than the oldest libcurl taken.
#if LIBCURL_VERSION_NUM >= 0x075700
        if (CurlMultiDriver::canAbandonLookups())
            setOptional(curlApi().easy_setopt(e, CURLOPT_QUICK_EXIT, 1L));
#endif

        // Method and body.
        if (request.body || request.method == "POST" || request.method == "PUT" || request.method == "PATCH") {
            if (request.body)
                m_bodyOut = *request.body;
            set(curlApi().easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(m_bodyOut.size())));
            set(curlApi().easy_setopt(e, CURLOPT_POSTFIELDS, m_bodyOut.constData()));
            if (request.method != "POST")
                set(curlApi().easy_setopt(e, CURLOPT_CUSTOMREQUEST, request.method.constData()));
        } else if (request.method == "HEAD") {
            set(curlApi().easy_setopt(e, CURLOPT_NOBODY, 1L));
        } else if (request.method == "GET") {
            set(curlApi().easy_setopt(e, CURLOPT_HTTPGET, 1L));
        } else {
            set(curlApi().easy_setopt(e, CURLOPT_CUSTOMREQUEST, request.method.constData()));
        }
        m_headers = headerList(request, keepAlive);
        set(curlApi().easy_setopt(e, CURLOPT_HTTPHEADER, m_headers));

        // The connection: a proxy (never one from the environment), or the
        // pinned address with the URL's name kept for SNI and certificate.
        if (request.proxy) {
            const QByteArray proxy = QStringLiteral("http://%1:%2").arg(request.proxy->host).arg(request.proxy->port).toUtf8();
            set(curlApi().easy_setopt(e, CURLOPT_PROXY, proxy.constData()));
            set(curlApi().easy_setopt(e, CURLOPT_PROXYTYPE, long(CURLPROXY_HTTP)));
            set(curlApi().easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L));
            set(curlApi().easy_setopt(e, CURLOPT_HEADEROPT, long(CURLHEADER_SEPARATE)));
            m_proxyHeaders = curlApi().slist_append(nullptr, "Proxy-Connection:");
            set(curlApi().easy_setopt(e, CURLOPT_PROXYHEADER, m_proxyHeaders));
        } else {
            set(curlApi().easy_setopt(e, CURLOPT_PROXY, ""));
            if (m_lookupDone) {
                QStringList addresses;
                for (const QHostAddress &address : std::as_const(m_addresses)) {
                    addresses.append(address.protocol() == QAbstractSocket::IPv6Protocol
                                         ? QLatin1Char('[') + address.toString() + QLatin1Char(']')
                                         : address.toString());
                }
                const QByteArray entry = QStringLiteral("%1:%2:%3")
                                             .arg(url.host(QUrl::FullyEncoded))
                                             .arg(url.port(isHttps(url) ? 443 : 80))
                                             .arg(addresses.join(QLatin1Char(',')))
                                             .toUtf8();
                m_resolved = curlApi().slist_append(nullptr, entry.constData());
                set(curlApi().easy_setopt(e, CURLOPT_RESOLVE, m_resolved));
            }
            if (!request.pinnedAddress.isEmpty()) {
                const int port = url.port(isHttps(url) ? 443 : 80);
                QString host = url.host(QUrl::FullyEncoded);
                if (host.contains(QLatin1Char(':')))
                    host = QLatin1Char('[') + host + QLatin1Char(']');
                const QByteArray entry = QStringLiteral("%1:%2:%3:%2")
                                             .arg(host)
                                             .arg(port)
                                             .arg(request.pinnedAddress)
                                             .toUtf8();
                m_connectTo = curlApi().slist_append(nullptr, entry.constData());
                set(curlApi().easy_setopt(e, CURLOPT_CONNECT_TO, m_connectTo));
            }
        }
        set(curlApi().easy_setopt(e, CURLOPT_NOPROXY, ""));

        // TLS: always verified, against the system's roots and the extra CA.
        set(curlApi().easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L));
        set(curlApi().easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L));
        // The system's roots as curl was built to find them, plus the
        // deployment's extra CA. Without an extra CA, curl's bundle alone:
        // without a CA directory curl keeps the parsed store across
        // handshakes. With one, the extra CA file and the system directory,
        // whose roots OpenSSL looks up by hash only as a chain needs them.
        // Parsing the whole bundle on every handshake (a CA blob) costs
        // enough to push a loopback handshake past a short limit under load.
        if (isHttps(url)) {
            const QByteArray extra = QByteArray::fromStdString(deployment().extraCaFile);
            const QByteArray &systemDirectory = systemCaDirectory();
            if (extra.isEmpty()) {
                set(curlApi().easy_setopt(e, CURLOPT_CAPATH, nullptr));
            } else if (!systemDirectory.isEmpty()) {
                set(curlApi().easy_setopt(e, CURLOPT_CAINFO, extra.constData()));
                set(curlApi().easy_setopt(e, CURLOPT_CAPATH, systemDirectory.constData()));
            } else {
                const QByteArray &roots = trustedRootsPem();
                curl_blob blob{const_cast<char *>(roots.constData()), size_t(roots.size()), CURL_BLOB_COPY};
                set(curlApi().easy_setopt(e, CURLOPT_CAINFO, nullptr));
                set(curlApi().easy_setopt(e, CURLOPT_CAPATH, nullptr));
                set(curlApi().easy_setopt(e, CURLOPT_CAINFO_BLOB, &blob));
            }
        }

        // Reuse only where asked.
        if (keepAlive) {
            set(curlApi().easy_setopt(e, CURLOPT_MAXAGE_CONN, kIdleConnectionLifetimeSeconds));
        } else {
            set(curlApi().easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L));
            set(curlApi().easy_setopt(e, CURLOPT_FORBID_REUSE, 1L));
        }

        // Limits. The connect limit is curl's too (it covers the TLS
        // handshake and any tunnel); the others are ours, see limitPassed.
        set(curlApi().easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS,
                             long(request.connectTimeout.value_or(request.timeout).count())));
        // The body cap is ours, not CURLOPT_MAXFILESIZE_LARGE: curl checks
        // that only against a declared length, while it parses the head
        // (before the caller could say it wants no body) and without telling
        // the length. endOfHead refuses a declared length over the cap with
        // the length; onBody caps the bytes of every framing.
        set(curlApi().easy_setopt(e, CURLOPT_PREREQFUNCTION, &Exchange::onPrereq));
        set(curlApi().easy_setopt(e, CURLOPT_PREREQDATA, this));
        set(curlApi().easy_setopt(e, CURLOPT_HEADERFUNCTION, &Exchange::onHeader));
        set(curlApi().easy_setopt(e, CURLOPT_HEADERDATA, this));
        set(curlApi().easy_setopt(e, CURLOPT_WRITEFUNCTION, &Exchange::onBody));
        set(curlApi().easy_setopt(e, CURLOPT_WRITEDATA, this));
        return ok;
    }

    // The connection stands (with any tunnel and TLS): the request goes out.
    static int onPrereq(void *self, char *, char *, int, int)
    {
        auto *exchange = static_cast<Exchange *>(self);
        exchange->m_sent = true;
        exchange->m_sentAt = Clock::now();
        // The head limit may fall before the connect limit the coroutine
        // sleeps towards.
        exchange->limitsMoved();
        return CURL_PREREQFUNC_OK;
    }

    static size_t onHeader(char *data, size_t size, size_t count, void *self)
    {
        const size_t bytes = size * count;
        auto *exchange = static_cast<Exchange *>(self);
        return exchange->headerLine(QByteArray::fromRawData(data, qsizetype(bytes))) ? bytes : 0;
    }

    static size_t onBody(char *data, size_t size, size_t count, void *self)
    {
        const size_t bytes = size * count;
        auto *exchange = static_cast<Exchange *>(self);
        return exchange->bodyBytes(data, qint64(bytes)) ? bytes : 0;
    }

    // Returning false aborts the transfer.
    bool fault(QString text)
    {
        m_fault = std::move(text);
        return false;
    }

    bool headerLine(const QByteArray &line)
    {
        m_headBytes += line.size();
        if (m_headBytes > kMaxHeadBytes)
            return fault(m_headDone ? QStringLiteral("Reply trailer from %1 is too large").arg(where()) : headTooLargeText());
        // A trailer after a chunked body: counted, never kept.
        if (m_headDone)
            return true;
        if (line.startsWith("HTTP/")) {
            // A new head: the one before was an interim 1xx answer. The
            // status is the word after the version: three digits.
            const QByteArrayView statusLine = QByteArrayView(line).trimmed();
            const qsizetype space = statusLine.indexOf(' ');
            QByteArrayView code = space < 0 ? QByteArrayView() : statusLine.sliced(space + 1);
            if (const qsizetype end = code.indexOf(' '); end >= 0)
                code = code.first(end);
            bool ok = false;
            m_status = space < 0 ? 0 : code.toInt(&ok);
            if (!ok || code.size() != 3)
                return fault(QStringLiteral("Reply from %1 is not HTTP").arg(where()));
            // Nothing here asks to switch protocols: what follows a 101 is
            // not an HTTP reply to this request.
            if (m_status == 101)
                return fault(QStringLiteral("Reply from %1 switches protocols unasked (101)").arg(where()));
            m_rawHeaders.clear();
            m_declaredBytes = -1;
            m_sawTransferEncoding = false;
            return true;
        }
        if (line == "\r\n" || line == "\n")
            return endOfHead();
        if (line.startsWith(' ') || line.startsWith('\t'))
            return fault(QStringLiteral("Reply from %1 has a folded header line").arg(where()));
        const qsizetype colon = line.indexOf(':');
        if (colon <= 0 || !isToken(QByteArrayView(line).first(colon)))
            return fault(QStringLiteral("Reply from %1 has a malformed header line").arg(where()));
        const QByteArray name = line.left(colon);
        const QByteArray value = QByteArrayView(line).sliced(colon + 1).trimmed().toByteArray();
        if (sameName(name, "content-length")) {
            bool ok = false;
            const qint64 length = value.toLongLong(&ok);
            const bool digits = !value.isEmpty()
                && std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; });
            if (!ok || !digits || (m_declaredBytes >= 0 && m_declaredBytes != length))
                return fault(QStringLiteral("Reply from %1 has a bad Content-Length").arg(where()));
            m_declaredBytes = length;
        } else if (sameName(name, "transfer-encoding")) {
            m_sawTransferEncoding = true;
        }
        m_rawHeaders.emplace_back(name, value);
        return true;
    }

    bool endOfHead()
    {
        if (m_status >= 100 && m_status < 200)
            return true;
        m_headDone = true;
        m_lastByteAt = Clock::now();
        // Likewise the idle limit, before the head limit.
        limitsMoved();
        // A reply framed two ways is read differently by different
        // readers: refused, and its connection with it.
        if (m_declaredBytes >= 0 && m_sawTransferEncoding)
            return fault(QStringLiteral("Reply from %1 has both Content-Length and Transfer-Encoding").arg(where()));
        // Before any failure of the body: a body not wanted cannot fail.
        const bool redirectToFollow = m_wantsRedirect && HttpRedirect::isRedirect(m_status);
        if (redirectToFollow || (m_request.wantsBody && !m_request.wantsBody(m_status))) {
            m_headOnly = true;
            return false;
        }
        const bool bodiless = m_request.method == "HEAD" || m_status == 204 || m_status == 304;
        if (!bodiless && m_declaredBytes > m_request.maxBodyBytes) {
            m_tooLarge = true;
            return false;
        }
        if (m_declaredBytes > 0)
            m_body.reserve(qsizetype(m_declaredBytes));
        return true;
    }

    bool bodyBytes(const char *data, qint64 bytes)
    {
        m_lastByteAt = Clock::now();
        if (qint64(m_body.size()) + bytes > m_request.maxBodyBytes) {
            m_tooLarge = true;
            return false;
        }
        m_body.append(data, qsizetype(bytes));
        return true;
    }

    QString curlFailureText() const
    {
        const QString detail = m_errorText[0] ? QString::fromUtf8(m_errorText) : QString::fromUtf8(curlApi().easy_strerror(m_result));
        switch (m_result) {
        case CURLE_COULDNT_CONNECT:
            return QStringLiteral("Connection to %1 refused or failed").arg(m_request.proxy ? proxyText() : where());
        case CURLE_COULDNT_RESOLVE_HOST:
            return QStringLiteral("Host %1 not found").arg(m_request.url.host());
        case CURLE_COULDNT_RESOLVE_PROXY:
            return QStringLiteral("Proxy %1 not found").arg(proxyText());
        case CURLE_GOT_NOTHING:
            return QStringLiteral("Connection closed by %1 before a reply").arg(where());
        case CURLE_PARTIAL_FILE:
            return QStringLiteral("Reply from %1 ended early").arg(where());
        case CURLE_OPERATION_TIMEDOUT:
            return QStringLiteral("Connection to %1 timed out").arg(where());
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CACERT_BADFILE:
            return QStringLiteral("SSL handshake failed: %1").arg(detail);
        default:
            break;
        }
        long connectCode = 0;
        curlApi().easy_getinfo(m_easy, CURLINFO_HTTP_CONNECTCODE, &connectCode);
        if (m_request.proxy && connectCode != 0 && (connectCode < 200 || connectCode >= 300))
            return QStringLiteral("Proxy %1 refused CONNECT %2 with HTTP %3").arg(proxyText(), tunnelTarget()).arg(connectCode);
        return QStringLiteral("Request to %1 failed: %2").arg(where(), detail);
    }

    QString headTooLargeText() const { return QStringLiteral("Reply head from %1 is too large").arg(where()); }

    static bool isOverlongLine(CURLcode result)
    {
#if LIBCURL_VERSION_NUM >= 0x080600
        if (result == CURLE_TOO_LARGE)
            return true;
#endif
        return result == CURLE_OUT_OF_MEMORY;
    }

    QString proxyText() const
    {
        return m_request.proxy ? QStringLiteral("%1:%2").arg(m_request.proxy->host).arg(m_request.proxy->port) : QString();
    }

    QString tunnelTarget() const
    {
        return QStringLiteral("%1:%2").arg(m_request.url.host()).arg(m_request.url.port(isHttps(m_request.url) ? 443 : 80));
    }

    const HttpRequest &m_request;
    Clock::time_point m_totalDeadline;
    bool m_wantsRedirect;
    CURL *m_easy = nullptr;
    curl_slist *m_headers = nullptr;
    curl_slist *m_connectTo = nullptr;
    curl_slist *m_resolved = nullptr;
    curl_slist *m_proxyHeaders = nullptr;
    QByteArray m_bodyOut;
    char m_errorText[CURL_ERROR_SIZE] = {};
    std::coroutine_handle<> m_waiting;
    CurlMultiDriver::WakeId m_wakeId = 0;
    Clock::time_point m_armedFor;

    Clock::time_point m_started = Clock::now();
    Clock::time_point m_sentAt;
    Clock::time_point m_lastByteAt;
    bool m_sent = false;
    bool m_headDone = false;
    bool m_finished = false;
    bool m_cancelled = false;
    CURLcode m_result = CURLE_OK;
    // Our own lookup of the URL's name, when curl is not to make it.
    std::unique_ptr<QObject> m_lookupContext;
    int m_lookupId = -1;
    bool m_lookupDone = false;
    QList<QHostAddress> m_addresses;

    int m_status = 0;
    Headers m_rawHeaders;
    qint64 m_headBytes = 0;
    qint64 m_declaredBytes = -1;
    bool m_sawTransferEncoding = false;
    QByteArray m_body;
    bool m_headOnly = false;
    bool m_tooLarge = false;
    QString m_fault;
};

// One hop: the request on curl, watched until it ends, a limit passes or
// the caller cancels. A cancelled or timed-out transfer is taken off curl
// at once and its connection closed; it is never tried again.
QCoro::Task<HttpResponse> exchange(HttpRequest request, Clock::time_point totalDeadline, bool followRedirects)
{
    Exchange hop(request, totalDeadline, followRedirects);
    Exchange *raw = &hop;
    CancelRegistration onCancel(request.cancel, [raw] { raw->cancel(); });
    if (request.cancel && request.cancel->isCancelled())
        throw cancelled(hop.where());
    if (hop.needsOwnLookup()) {
        hop.startLookup();
        while (!hop.lookupDone()) {
            if (hop.cancelled())
                throw cancelled(hop.where());
            Clock::time_point next;
            if (std::optional<HttpError> failure = hop.limitPassed(Clock::now(), &next))
                throw *failure;
            co_await hop.nextEvent(next);
        }
        if (!hop.lookupFound())
            throw transport(QStringLiteral("Host %1 not found").arg(request.url.host()));
    }
    if (std::optional<HttpError> failure = hop.start())
        throw *failure;
    while (!hop.finished()) {
        if (hop.cancelled()) {
            hop.stop();
            throw cancelled(hop.where());
        }
        Clock::time_point next;
        if (std::optional<HttpError> failure = hop.limitPassed(Clock::now(), &next)) {
            hop.stop();
            throw *failure;
        }
        co_await hop.nextEvent(next);
    }
    if (std::optional<HttpError> failure = hop.failure())
        throw *failure;
    co_return hop.takeResponse();
}

} // namespace

QCoro::Task<HttpResponse> HttpClient::send(HttpRequest request)
{
    const QUrl url = request.url;
    if (!url.isValid() || url.host().isEmpty()
        || (url.scheme() != QLatin1String("http") && url.scheme() != QLatin1String("https")))
        throw transport(QStringLiteral("Invalid URL: %1").arg(url.toString(QUrl::RemoveUserInfo)));
    const QString invalid = invalidRequestText(request);
    if (!invalid.isEmpty())
        throw transport(invalid);

    const Clock::time_point totalDeadline = Clock::now() + request.totalTimeout;
    for (int redirects = 0;; ++redirects) {
        // Built apart from the co_await: GCC 12 may destroy a request copied
        // inside a co_await expression twice.
        QCoro::Task<HttpResponse> hop = exchange(request, totalDeadline, request.followRedirects);
        HttpResponse response = co_await std::move(hop);
        if (!request.followRedirects || !HttpRedirect::isRedirect(response.status))
            co_return response;
        if (redirects == request.maxRedirects)
            throw transport(HttpRedirect::tooManyText(request.maxRedirects));
        QString refusal;
        std::optional<HttpRequest> next = HttpRedirect::next(request, response, &refusal);
        if (!next)
            throw transport(refusal);
        request = std::move(*next);
    }
}

void HttpClient::start(Build build)
{
    CurlMultiDriver::initialiseCurl(kThisBuild == Build::Debug && writesTlsKeyLog(build));
}

void HttpClient::lookUpNamesFirst(bool always)
{
    t_ownLookups = always;
}

void HttpClient::closeIdleConnections()
{
    CurlMultiDriver::instance().closeIdleConnections();
}

} // namespace velto
