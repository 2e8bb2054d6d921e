#include "app/subscriptions/subscription_download.h"

#include "app/platform/deployment.h"
#include "app/platform/log.h"

#include <QCoroSignal>
#include <QCoroTimer>
#include <QCoreApplication>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QTimer>
#include <memory>

namespace velto {

namespace {

using Headers = SubscriptionDownload::Headers;

// The same trust as the program's HTTP client: the system roots plus the
// deployment's extra CA. Subscription hosts get no exception.
QList<QSslCertificate> trustedCertificates()
{
    static QString loadedFor;
    static QList<QSslCertificate> trusted;
    static bool loaded = false;
    const QString extra = QString::fromStdString(deployment().extraCaFile);
    if (loaded && loadedFor == extra)
        return trusted;
    trusted = QSslConfiguration::systemCaCertificates();
    if (!extra.isEmpty())
        trusted += QSslCertificate::fromPath(extra, QSsl::Pem);
    loadedFor = extra;
    loaded = true;
    return trusted;
}

bool isRedirectStatus(int status)
{
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

QString endpointText(const QUrl &url)
{
    const int port = url.port();
    return port > 0 ? QStringLiteral("%1:%2").arg(url.host()).arg(port) : url.host();
}

QString originOf(const QUrl &url)
{
    const QString scheme = url.scheme().toLower();
    const int port = url.port(scheme == QLatin1String("https") ? 443 : 80);
    return QStringLiteral("%1://%2:%3").arg(scheme, url.host().toLower()).arg(port);
}

// A redirect must obey the rules the first URL obeyed: a web scheme, and
// plain HTTP only when the group allows it. Empty when the target is fine.
QString redirectRefusal(const QUrl &target, bool allowInsecureHttp)
{
    const QString scheme = target.scheme().toLower();
    if (!target.isValid() || target.host().isEmpty()
        || (scheme != QLatin1String("http") && scheme != QLatin1String("https")))
        return QStringLiteral("Redirect to an unusable location refused");
    if (scheme == QLatin1String("http") && !allowInsecureHttp)
        return QStringLiteral("Redirect to plain HTTP refused");
    return {};
}

// Credentials the user gave for the subscription host stay with that host
// when it redirects elsewhere.
Headers withoutCredentials(const Headers &headers)
{
    Headers kept;
    for (const auto &[name, value] : headers) {
        const QByteArray lower = name.toLower();
        if (lower == "authorization" || lower == "proxy-authorization" || lower == "cookie")
            continue;
        kept.emplace_back(name, value);
    }
    return kept;
}

QNetworkRequest buildRequest(const QUrl &url, const Headers &headers)
{
    QNetworkRequest request(url);
    request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
    // Redirects are followed here, so each hop is counted and checked.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    request.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
    request.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
    for (const auto &[name, value] : headers)
        request.setRawHeader(name, value);
    if (url.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0) {
        QSslConfiguration ssl = QSslConfiguration::defaultConfiguration();
        ssl.setCaCertificates(trustedCertificates());
        ssl.setPeerVerifyMode(QSslSocket::VerifyPeer);
        ssl.setAllowedNextProtocols(QList<QByteArray>{QByteArray("http/1.1")});
        request.setSslConfiguration(ssl);
    }
    return request;
}

// What one request/response exchange (one redirect hop) ended with.
struct Hop {
    QString failure;
    QByteArray body;
    int status = 0;
    bool requestSent = false;
    bool headSeen = false;
    QByteArray location;   // set for a redirect
};

QString tooLargeText(qint64 limit)
{
    return QStringLiteral("Subscription body is larger than %1 bytes").arg(limit);
}

// Reads what has arrived, never more than one byte past the limit. False
// when the body is beyond the limit.
bool takeAvailable(QNetworkReply &reply, Hop &hop, qint64 limit)
{
    const qint64 room = limit + 1 - hop.body.size();
    if (room > 0)
        hop.body += reply.read(qMin(reply.bytesAvailable(), room));
    return hop.body.size() <= limit;
}

// The response head has arrived. Returns whether the body is wanted; when
// not, the caller aborts the reply (a failure is set where it is one).
bool acceptHead(QNetworkReply &reply, Hop &hop, const SubscriptionDownloadLimits &limits)
{
    hop.headSeen = true;
    hop.requestSent = true;
    hop.status = reply.attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (isRedirectStatus(hop.status) && reply.hasRawHeader("Location")) {
        hop.location = reply.rawHeader("Location");
        return false;
    }
    if (hop.status != 200)
        return false;
    const QVariant declared = reply.header(QNetworkRequest::ContentLengthHeader);
    if (declared.isValid() && declared.toLongLong() > limits.maxBodyBytes) {
        hop.failure = QStringLiteral("Subscription declares %1 bytes, more than %2")
                          .arg(declared.toLongLong())
                          .arg(limits.maxBodyBytes);
        return false;
    }
    return true;
}

// Aborting inside one of the reply's own signals trips the network layer
// (it reports the error twice); the abort runs right after the signal.
void abortSoon(const QPointer<QNetworkReply> &reply)
{
    if (!reply)
        return;
    QMetaObject::invokeMethod(
        reply.data(),
        [reply] {
            // It may have finished on its own meanwhile.
            if (reply && !reply->isFinished())
                reply->abort();
        },
        Qt::QueuedConnection);
}

// Connects the reply's progress to the limits. A plain function, so the
// lambdas are not built inside a co_await expression.
void watchReply(QNetworkReply *reply, QTimer *timer, const std::shared_ptr<Hop> &hop,
                const SubscriptionDownloadLimits &limits)
{
    const QPointer<QNetworkReply> guarded(reply);
    const QString where = endpointText(reply->url());
    auto fail = [hop, guarded](const QString &message) {
        if (hop->failure.isEmpty())
            hop->failure = message;
        abortSoon(guarded);
    };
    QObject::connect(timer, &QTimer::timeout, reply, [hop, fail, where] {
        if (!hop->requestSent)
            fail(QStringLiteral("Connecting to %1 timed out").arg(where));
        else if (!hop->headSeen)
            fail(QStringLiteral("Waiting for the response from %1 timed out").arg(where));
        else
            fail(QStringLiteral("The body from %1 stalled").arg(where));
    });
    QObject::connect(reply, &QNetworkReply::requestSent, timer, [hop, timer, limits] {
        if (hop->requestSent)
            return;
        hop->requestSent = true;
        timer->start(limits.head);
    });
    QObject::connect(reply, &QNetworkReply::metaDataChanged, timer, [hop, timer, limits, guarded] {
        if (!guarded || hop->headSeen)
            return;
        if (!acceptHead(*guarded, *hop, limits)) {
            abortSoon(guarded);
            return;
        }
        timer->start(limits.chunk);
    });
    QObject::connect(reply, &QNetworkReply::readyRead, timer, [hop, timer, limits, guarded, fail] {
        if (!guarded || hop->status != 200 || !hop->failure.isEmpty() || !hop->location.isEmpty())
            return;
        if (!takeAvailable(*guarded, *hop, limits.maxBodyBytes)) {
            fail(tooLargeText(limits.maxBodyBytes));
            return;
        }
        timer->start(limits.chunk);
    });
}

QCoro::Task<std::shared_ptr<Hop>> exchangeOnce(QNetworkAccessManager *manager, QNetworkRequest request,
                                               SubscriptionDownloadLimits limits)
{
    auto hop = std::make_shared<Hop>();
    QPointer<QNetworkReply> reply = manager->get(request);
    reply->setReadBufferSize(kSubscriptionReadBufferBytes);
    // However this ends, the reply stops talking to us and goes.
    struct Cleanup {
        QPointer<QNetworkReply> reply;
        ~Cleanup()
        {
            if (reply) {
                reply->disconnect();
                if (!reply->isFinished())
                    reply->abort();
                reply->deleteLater();
            }
        }
    } cleanup{reply};

    auto *timer = new QTimer(reply);
    timer->setSingleShot(true);
    timer->setTimerType(Qt::PreciseTimer);
    watchReply(reply.data(), timer, hop, limits);
    timer->start(limits.connect);

    if (!reply->isFinished())
        co_await qCoro(reply.data(), &QNetworkReply::finished);
    if (reply)
        timer->stop();
    // We may be resuming inside one of the reply's signals (abort() finishes
    // at once); leave it before going on.
    co_await QCoro::sleepFor(std::chrono::milliseconds(0));

    if (!hop->failure.isEmpty() || !reply)
        co_return hop;
    if (!hop->headSeen) {
        // A reply that finished without its head having been reported.
        if (!reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid()) {
            const QString text = reply->errorString();
            hop->failure = text.isEmpty() ? QStringLiteral("Request failed") : text;
            co_return hop;
        }
        if (!acceptHead(*reply, *hop, limits))
            co_return hop;
    }
    if (hop->status != 200 || !hop->location.isEmpty())
        co_return hop;
    if (!takeAvailable(*reply, *hop, limits.maxBodyBytes))
        hop->failure = tooLargeText(limits.maxBodyBytes);
    else if (reply->error() != QNetworkReply::NoError)
        hop->failure = reply->errorString();
    co_return hop;
}

} // namespace

QCoro::Task<SubscriptionDownloadResult> SubscriptionDownload::run(QUrl url, Headers headers,
                                                                  std::optional<HttpProxy> proxy,
                                                                  bool allowInsecureHttp,
                                                                  SubscriptionDownloadLimits limits)
{
    // A client of its own: its connections end with it, and the application
    // owns it too, so a download still running at exit leaves no thread.
    struct ManagerGuard {
        QPointer<QNetworkAccessManager> manager;
        ~ManagerGuard() { delete manager.data(); }
    } guard{new QNetworkAccessManager(QCoreApplication::instance())};
    QNetworkAccessManager *manager = guard.manager.data();
    if (proxy)
        manager->setProxy(QNetworkProxy(QNetworkProxy::HttpProxy, proxy->host, proxy->port));

    SubscriptionDownloadResult result;
    QUrl current = url;
    Headers sent = std::move(headers);
    for (int redirects = 0;; ++redirects) {
        const QNetworkRequest request = buildRequest(current, sent);
        const std::shared_ptr<Hop> hop = co_await exchangeOnce(manager, request, limits);
        if (!hop->location.isEmpty() && hop->failure.isEmpty()) {
            if (redirects >= limits.maxRedirects) {
                result.failure = QStringLiteral("More than %1 redirects").arg(limits.maxRedirects);
                break;
            }
            const QUrl next = current.resolved(QUrl::fromEncoded(hop->location));
            const QString refusal = redirectRefusal(next, allowInsecureHttp);
            if (!refusal.isEmpty()) {
                result.failure = refusal;
                break;
            }
            if (originOf(next) != originOf(current))
                sent = withoutCredentials(sent);
            current = next;
            continue;
        }
        if (hop->headSeen && hop->location.isEmpty())
            result.status = hop->status;
        result.failure = hop->failure;
        if (hop->failure.isEmpty() && hop->status == 200)
            result.body = std::move(hop->body);
        break;
    }
    co_return result;
}

} // namespace velto
