#include "app/platform/http_client.h"

#include "app/platform/async_helpers.h"
#include "app/platform/deployment.h"
#include "app/platform/http_reply_reader.h"
#include "app/platform/http_wire.h"
#include "app/platform/log.h"
#include "app/platform/velto_error.h"

#include <QCoroTimer>
#include <QNetworkProxy>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QTimer>
#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace velto {

namespace {

using Clock = std::chrono::steady_clock;

// Redirects followed for one request before giving up.
constexpr int kMaxRedirects = 50;
// What the socket takes in ahead of the reader: a body past its limit is
// never pulled in much further than this.
constexpr qint64 kSocketReadBufferBytes = 64 * 1024;
// An idle kept-alive connection is closed after this long unused.
constexpr auto kIdleConnectionLifetime = std::chrono::seconds(30);
constexpr std::size_t kIdleConnectionsPerPeer = 4;

// The system's trusted roots plus the deployment's extra CA. Computed once
// per extra CA path: reading the system store on every request is wasteful.
QList<QSslCertificate> trustedCertificates()
{
    static QString loadedFor;
    static QList<QSslCertificate> trusted;
    static bool loaded = false;
    const QString extra = QString::fromStdString(deployment().extraCaFile);
    if (loaded && loadedFor == extra)
        return trusted;
    trusted = QSslConfiguration::systemCaCertificates();
    if (!extra.isEmpty()) {
        const auto added = QSslCertificate::fromPath(extra, QSsl::Pem);
        if (added.isEmpty())
            vlog("HTTP", QString::fromUtf8("extra CA file %1 holds no certificate").arg(extra));
        trusted += added;
    }
    loadedFor = extra;
    loaded = true;
    return trusted;
}

QString endpointText(const QUrl &url)
{
    const int port = url.port();
    return port > 0 ? QString::fromUtf8("%1:%2").arg(url.host()).arg(port) : url.host();
}

bool isHttps(const QUrl &url)
{
    return url.scheme() == QLatin1String("https");
}

QString connectionKey(const HttpRequest &request)
{
    const QUrl &url = request.url;
    QString key = url.scheme() + QLatin1Char('|') + url.host() + QLatin1Char('|')
        + QString::number(url.port(isHttps(url) ? 443 : 80)) + QLatin1Char('|') + request.pinnedAddress;
    if (request.proxy)
        key += QStringLiteral("|%1:%2").arg(request.proxy->host).arg(request.proxy->port);
    return key;
}

void deleteLaterDeleter(QObject *object)
{
    if (object) {
        object->disconnect();
        if (auto *socket = qobject_cast<QAbstractSocket *>(object))
            socket->abort();
        object->deleteLater();
    }
}

// One TCP (and perhaps TLS) connection and what has happened on it. Every
// socket event wakes the exchange waiting on it; the exchange then looks at
// the state itself.
class Link {
public:
    explicit Link(QString key) : m_key(std::move(key))
    {
        m_socket.reset(new QSslSocket);
        m_wake.reset(new QTimer);
        QSslSocket *socket = this->socket();
        socket->setProxy(QNetworkProxy(QNetworkProxy::NoProxy));
        socket->setReadBufferSize(kSocketReadBufferBytes);
        wakeTimer()->setSingleShot(true);
        wakeTimer()->setTimerType(Qt::PreciseTimer);
        QObject::connect(socket, &QAbstractSocket::connected, socket, [this] { wake(); });
        QObject::connect(socket, &QSslSocket::encrypted, socket, [this] {
            m_encrypted = true;
            wake();
        });
        QObject::connect(socket, &QIODevice::readyRead, socket, [this] { wake(); });
        QObject::connect(socket, &QAbstractSocket::disconnected, socket, [this] {
            m_closed = true;
            wake();
        });
        QObject::connect(socket, &QAbstractSocket::errorOccurred, socket, [this](QAbstractSocket::SocketError error) {
            if (error == QAbstractSocket::RemoteHostClosedError)
                m_closed = true;
            else if (m_error.isEmpty())
                m_error = errorText(error);
            wake();
        });
    }

    QSslSocket *socket() const { return static_cast<QSslSocket *>(m_socket.get()); }
    QTimer *wakeTimer() const { return static_cast<QTimer *>(m_wake.get()); }
    const QString &key() const { return m_key; }
    bool encrypted() const { return m_encrypted; }
    bool closed() const { return m_closed; }
    const QString &error() const { return m_error; }
    bool cancelled() const { return m_cancelled; }
    bool deadlinePassed() const { return Clock::now() >= m_deadline; }

    void setDeadline(std::chrono::milliseconds fromNow) { m_deadline = Clock::now() + fromNow; }
    void setHostName(QString host) { m_hostName = std::move(host); }
    void cancel()
    {
        m_cancelled = true;
        wake();
    }
    void wake()
    {
        if (m_waiting)
            wakeTimer()->start(0);
    }
    // Ready again for a next exchange: what the last one saw is forgotten.
    void resetForExchange() { m_cancelled = false; }

    // Resumes on the next socket event, on cancel, or at the deadline.
    QCoro::Task<> nextEvent()
    {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(m_deadline - Clock::now());
        QTimer *timer = wakeTimer();
        timer->start(std::max(left, std::chrono::milliseconds(0)));
        m_waiting = true;
        co_await *timer;
        m_waiting = false;
    }

    // Usable for another request: still open and with nothing unasked waiting.
    bool stillIdle() const
    {
        return !m_closed && m_error.isEmpty() && socket()->state() == QAbstractSocket::ConnectedState
            && socket()->bytesAvailable() == 0;
    }

private:
    QString errorText(QAbstractSocket::SocketError error) const
    {
        switch (error) {
        case QAbstractSocket::ConnectionRefusedError:
            return QStringLiteral("Connection refused");
        case QAbstractSocket::HostNotFoundError:
            return QStringLiteral("Host %1 not found").arg(m_hostName);
        case QAbstractSocket::SslHandshakeFailedError:
            return QStringLiteral("SSL handshake failed: %1").arg(socket()->errorString());
        default:
            return socket()->errorString();
        }
    }

    QString m_key;
    QString m_hostName;
    std::unique_ptr<QObject, void (*)(QObject *)> m_socket{nullptr, deleteLaterDeleter};
    std::unique_ptr<QObject, void (*)(QObject *)> m_wake{nullptr, deleteLaterDeleter};
    Clock::time_point m_deadline = Clock::now();
    bool m_waiting = false;
    bool m_encrypted = false;
    bool m_closed = false;
    bool m_cancelled = false;
    QString m_error;
};

// Kept-alive connections waiting for their next request, per peer. Never
// destroyed: sockets must not outlive the application object in a static
// destructor.
class IdlePool {
public:
    static IdlePool &instance()
    {
        static auto *pool = new IdlePool;
        return *pool;
    }

    std::unique_ptr<Link> take(const QString &key)
    {
        auto found = m_links.find(key);
        while (found != m_links.end() && !found->second.empty()) {
            std::unique_ptr<Link> link = std::move(found->second.back());
            found->second.pop_back();
            link->wakeTimer()->stop();
            link->wakeTimer()->disconnect();
            QObject::disconnect(link->socket(), &QAbstractSocket::disconnected, link->wakeTimer(), nullptr);
            if (link->stillIdle())
                return link;
        }
        return nullptr;
    }

    void park(std::unique_ptr<Link> link)
    {
        Link *raw = link.get();
        auto &links = m_links[link->key()];
        if (links.size() >= kIdleConnectionsPerPeer)
            links.erase(links.begin());
        // Closed by the peer or unused for too long: gone from the pool.
        QObject::connect(raw->wakeTimer(), &QTimer::timeout, raw->wakeTimer(), [this, raw] { drop(raw); });
        QObject::connect(raw->socket(), &QAbstractSocket::disconnected, raw->wakeTimer(), [this, raw] { drop(raw); });
        raw->wakeTimer()->start(std::chrono::duration_cast<std::chrono::milliseconds>(kIdleConnectionLifetime));
        links.push_back(std::move(link));
    }

    void clear() { m_links.clear(); }

private:
    void drop(Link *link)
    {
        auto &links = m_links[link->key()];
        auto it = std::find_if(links.begin(), links.end(), [link](const auto &l) { return l.get() == link; });
        if (it != links.end())
            links.erase(it);
    }

    std::map<QString, std::vector<std::unique_ptr<Link>>> m_links;
};

using Kind = HttpError::Kind;

// How one exchange on one connection ended.
struct Outcome {
    std::optional<HttpResponse> response;
    std::optional<HttpError> failure;
    // Nothing came back before the connection closed: a kept-alive
    // connection the server had already given up.
    bool closedBeforeReply = false;
    bool reusable = false;
};

QString cancelledText(const QString &where)
{
    return QStringLiteral("Request to %1 was cancelled").arg(where);
}

HttpError cancelled(const QString &where)
{
    return HttpError(Kind::Cancelled, cancelledText(where));
}

HttpError transport(const QString &text)
{
    return HttpError(Kind::Transport, text);
}

HttpError connectTimedOut(const QString &where)
{
    return HttpError(Kind::ConnectTimedOut, QStringLiteral("Connection to %1 timed out").arg(where));
}

// Opens a connection for `request`: TCP to the pinned address, the proxy or
// the host; through a proxy to an https URL, a CONNECT tunnel; then TLS
// with the URL's name. Nothing on success, else the failure.
QCoro::Task<std::optional<HttpError>> openLink(Link &link, const HttpRequest &request)
{
    const QUrl url = request.url;
    const QString where = endpointText(url);
    const bool https = isHttps(url);
    const quint16 port = quint16(url.port(https ? 443 : 80));
    QSslSocket *socket = link.socket();
    // Before the clock starts: the first call reads the system's roots.
    QSslConfiguration ssl = QSslConfiguration::defaultConfiguration();
    if (https) {
        ssl.setCaCertificates(trustedCertificates());
        ssl.setPeerVerifyMode(QSslSocket::VerifyPeer);
        ssl.setAllowedNextProtocols(QList<QByteArray>{QByteArray("http/1.1")});
    }
    link.setDeadline(request.connectTimeout.value_or(request.timeout));

    QString connectHost = request.pinnedAddress.isEmpty() ? url.host() : request.pinnedAddress;
    quint16 connectPort = port;
    QString proxyText;
    if (request.proxy) {
        connectHost = request.proxy->host;
        connectPort = request.proxy->port;
        proxyText = QStringLiteral("%1:%2").arg(request.proxy->host).arg(request.proxy->port);
    }
    link.setHostName(connectHost);
    socket->connectToHost(connectHost, connectPort);
    while (socket->state() != QAbstractSocket::ConnectedState) {
        if (link.cancelled())
            co_return cancelled(where);
        if (!link.error().isEmpty())
            co_return transport(link.error());
        if (link.closed() || socket->state() == QAbstractSocket::UnconnectedState)
            co_return transport(QStringLiteral("Connection to %1 failed").arg(proxyText.isEmpty() ? where : proxyText));
        if (link.deadlinePassed())
            co_return connectTimedOut(where);
        co_await link.nextEvent();
    }
    if (!https)
        co_return std::nullopt;

    if (request.proxy) {
        socket->write(HttpWire::connectBytes(url));
        HttpReplyReader tunnel("CONNECT", 0, proxyText);
        while (!tunnel.headReceived() && tunnel.step() == HttpReplyReader::Step::NeedMore) {
            tunnel.feed(socket->readAll());
            if (tunnel.headReceived() || tunnel.step() != HttpReplyReader::Step::NeedMore)
                break;
            if (link.cancelled())
                co_return cancelled(where);
            if (!link.error().isEmpty())
                co_return transport(link.error());
            if (link.closed()) {
                tunnel.closed();
                break;
            }
            if (link.deadlinePassed())
                co_return connectTimedOut(where);
            co_await link.nextEvent();
        }
        if (!tunnel.headReceived())
            co_return transport(QStringLiteral("Proxy %1 gave no answer to CONNECT %2").arg(proxyText, where));
        const int status = tunnel.response().status;
        if (status < 200 || status >= 300)
            co_return transport(
                QStringLiteral("Proxy %1 refused CONNECT %2 with HTTP %3").arg(proxyText, where).arg(status));
    }

    socket->setSslConfiguration(ssl);
    // The URL's name for SNI and the certificate, whatever address or
    // tunnel the bytes take.
    socket->setPeerVerifyName(url.host());
    socket->startClientEncryption();
    while (!link.encrypted()) {
        if (link.cancelled())
            co_return cancelled(where);
        if (!link.error().isEmpty())
            co_return transport(link.error());
        if (link.closed())
            co_return transport(QStringLiteral("SSL handshake failed: connection closed by %1").arg(where));
        if (link.deadlinePassed())
            co_return connectTimedOut(where);
        co_await link.nextEvent();
    }
    co_return std::nullopt;
}

int statusSeen(const HttpReplyReader &reader)
{
    return reader.headReceived() ? reader.response().status : 0;
}

// Writes the request and reads its reply on an open connection.
QCoro::Task<Outcome> exchangeOn(Link &link, const HttpRequest &request, bool keepAlive)
{
    const QUrl url = request.url;
    const QString where = endpointText(url);
    QSslSocket *socket = link.socket();
    const bool absoluteForm = request.proxy && !isHttps(url);
    socket->write(HttpWire::requestBytes(request, keepAlive, absoluteForm));
    link.setDeadline(request.timeout);
    const auto idle = request.bodyIdleTimeout.value_or(request.timeout);

    HttpReplyReader reader(request.method, request.maxBodyBytes, where);
    Outcome outcome;
    bool headLookedAt = false;
    while (true) {
        const QByteArray bytes = socket->readAll();
        reader.feed(bytes);
        // Before any failure of the body: a body not wanted cannot fail.
        if (!headLookedAt && reader.headReceived()) {
            headLookedAt = true;
            if (request.wantsBody && !request.wantsBody(reader.response().status)) {
                HttpResponse head = reader.response();
                head.body.clear();
                outcome.response = std::move(head);
                co_return outcome;
            }
        }
        // Once the head is in, the body may go quiet this long at a time.
        if (!bytes.isEmpty() && reader.headReceived())
            link.setDeadline(idle);
        if (reader.step() != HttpReplyReader::Step::NeedMore)
            break;
        if (link.cancelled()) {
            outcome.failure = cancelled(where);
            co_return outcome;
        }
        if (link.closed() || !link.error().isEmpty()) {
            if (socket->bytesAvailable() > 0)
                continue;
            outcome.closedBeforeReply = !reader.receivedAny();
            // A reset is no end of the body, even of one read until the end.
            if (!link.error().isEmpty()) {
                outcome.failure = HttpError(Kind::Transport, link.error(), statusSeen(reader));
                co_return outcome;
            }
            reader.closed();
            break;
        }
        if (link.deadlinePassed()) {
            if (reader.headReceived())
                outcome.failure = HttpError(Kind::BodyTimedOut,
                                            QStringLiteral("Reading the reply from %1 timed out").arg(where),
                                            statusSeen(reader));
            else
                outcome.failure = HttpError(Kind::HeadTimedOut,
                                            QStringLiteral("Waiting for the reply from %1 timed out").arg(where));
            co_return outcome;
        }
        co_await link.nextEvent();
    }
    if (reader.step() == HttpReplyReader::Step::Failed) {
        outcome.failure = HttpError(reader.tooLarge() ? Kind::TooLarge : Kind::Transport, reader.failure(),
                                    statusSeen(reader), reader.refusedLength());
        co_return outcome;
    }
    outcome.reusable = keepAlive && reader.connectionReusable() && !link.closed();
    outcome.response = reader.takeResponse();
    co_return outcome;
}

// One request and its reply, on a kept-alive connection when asked and one
// is idle, else on a new one.
QCoro::Task<HttpResponse> sendOnce(HttpRequest request)
{
    const QString where = endpointText(request.url);
    const bool keepAlive = request.reuseConnection && !HttpWire::asksToClose(request);
    const QString key = connectionKey(request);
    const std::shared_ptr<CancelToken> cancel = request.cancel;
    if (cancel && cancel->isCancelled())
        throw cancelled(where);

    std::unique_ptr<Link> link;
    if (keepAlive)
        link = IdlePool::instance().take(key);
    for (int attempt = 0; attempt < 2; ++attempt) {
        const bool reused = link != nullptr;
        if (!link)
            link = std::make_unique<Link>(key);
        link->resetForExchange();
        Link *raw = link.get();
        CancelRegistration onCancel(cancel, [raw] { raw->cancel(); });
        if (!reused) {
            const std::optional<HttpError> failure = co_await openLink(*link, request);
            if (failure)
                throw *failure;
        }
        Outcome outcome = co_await exchangeOn(*link, request, keepAlive);
        // A kept-alive connection the server closed while idle: once more
        // on a fresh one.
        if (reused && outcome.closedBeforeReply) {
            link.reset();
            continue;
        }
        if (outcome.failure)
            throw *outcome.failure;
        if (outcome.reusable)
            IdlePool::instance().park(std::move(link));
        co_return std::move(*outcome.response);
    }
    throw transport(QStringLiteral("Request to %1 failed").arg(where));
}

bool isRedirect(int status)
{
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The request that follows a redirect: 307 and 308 repeat the method and
// body; the others ask again with GET (HEAD stays HEAD) and no body. A
// move to another origin leaves the credentials behind, and https never
// falls back to http.
std::optional<HttpRequest> redirected(const HttpRequest &request, const HttpResponse &response, QString *failure)
{
    const QByteArray location = response.headers.value(QStringLiteral("location")).toUtf8();
    const QUrl target = request.url.resolved(QUrl::fromEncoded(location));
    if (location.isEmpty() || !target.isValid()
        || (target.scheme() != QLatin1String("http") && target.scheme() != QLatin1String("https"))) {
        *failure = QStringLiteral("Unknown protocol specified");
        return std::nullopt;
    }
    if (isHttps(request.url) && !isHttps(target)) {
        *failure = QStringLiteral("Insecure redirect");
        return std::nullopt;
    }
    HttpRequest next = request;
    next.url = target;
    const bool sameOrigin = target.scheme() == request.url.scheme() && target.host() == request.url.host()
        && target.port() == request.url.port();
    if (target.host() != request.url.host())
        next.pinnedAddress.clear();
    if (response.status != 307 && response.status != 308) {
        if (next.method != "HEAD")
            next.method = "GET";
        next.body.reset();
    }
    std::erase_if(next.headers, [&](const auto &header) {
        const QByteArray name = header.first.toLower();
        if (!next.body && (name == "content-type" || name == "content-length"))
            return true;
        return !sameOrigin && (name == "authorization" || name == "cookie");
    });
    return next;
}

} // namespace

QCoro::Task<HttpResponse> HttpClient::send(HttpRequest request)
{
    const QUrl url = request.url;
    if (!url.isValid() || url.host().isEmpty()
        || (url.scheme() != QLatin1String("http") && url.scheme() != QLatin1String("https")))
        throw transport(QString::fromUtf8("Invalid URL: %1").arg(url.toString()));

    for (int redirects = 0;; ++redirects) {
        HttpResponse response = co_await sendOnce(request);
        if (!request.followRedirects || !isRedirect(response.status))
            co_return response;
        if (redirects == kMaxRedirects)
            throw transport(QStringLiteral("Too many redirects"));
        QString failure;
        std::optional<HttpRequest> next = redirected(request, response, &failure);
        if (!next)
            throw transport(failure);
        request = std::move(*next);
    }
}

void HttpClient::closeIdleConnections()
{
    IdlePool::instance().clear();
}

} // namespace velto
