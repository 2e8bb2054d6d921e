#include "app/platform/http_client.h"

#include "app/platform/async_helpers.h"

#include "app/platform/deployment.h"
#include "app/platform/log.h"
#include "app/platform/velto_error.h"

#include <QCoroSignal>
#include <QCoroTimer>
#include <QCoreApplication>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QTimer>
#include <exception>
#include <memory>
#include <optional>

namespace velto {

namespace {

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

QNetworkAccessManager &sharedManager()
{
    static auto *manager = [] {
        // Owned by the application, so its network thread is joined on exit.
        auto *m = new QNetworkAccessManager(QCoreApplication::instance());
        m->setProxy(QNetworkProxy(QNetworkProxy::NoProxy));
        return m;
    }();
    return *manager;
}

bool isTransportError(QNetworkReply::NetworkError error)
{
    const int code = int(error);
    if (code == 0)
        return false;
    // 1..199: connection, TLS, time-out and proxy errors. 399: the server
    // broke HTTP. Everything else is Qt naming an HTTP status it received.
    return code < 200 || error == QNetworkReply::ProtocolFailure
        || error == QNetworkReply::ProtocolUnknownError;
}

QString endpointText(const QUrl &url)
{
    const int port = url.port();
    return port > 0 ? QString::fromUtf8("%1:%2").arg(url.host()).arg(port) : url.host();
}

struct Transfer {
    QString failure;
    QByteArray body;
    qint64 maxBodyBytes = 0;
    bool requestSent = false;
    bool headReceived = false;
};

} // namespace

namespace {

QCoro::Task<HttpResponse> exchange(HttpRequest request, QNetworkAccessManager *manager, bool ownManager)
{
    const QUrl originalUrl = request.url;
    if (!originalUrl.isValid() || originalUrl.host().isEmpty())
        throw VeltoError(QString::fromUtf8("Invalid URL: %1").arg(originalUrl.toString()));
    const bool https = originalUrl.scheme() == QLatin1String("https");

    QUrl wireUrl = originalUrl;
    QNetworkRequest qreq;
    if (!request.pinnedAddress.isEmpty()) {
        wireUrl.setHost(request.pinnedAddress);
        QByteArray host = originalUrl.host(QUrl::FullyEncoded).toUtf8();
        if (originalUrl.port() > 0)
            host += ':' + QByteArray::number(originalUrl.port());
        qreq.setRawHeader("Host", host);
        if (https)
            qreq.setPeerVerifyName(originalUrl.host());
    }
    qreq.setUrl(wireUrl);
    qreq.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
    qreq.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                      request.followRedirects ? QNetworkRequest::NoLessSafeRedirectPolicy
                                              : QNetworkRequest::ManualRedirectPolicy);
    qreq.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
    qreq.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
    qreq.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    qreq.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
    for (const auto &[name, value] : request.headers)
        qreq.setRawHeader(name, value);
    if (https) {
        QSslConfiguration ssl = QSslConfiguration::defaultConfiguration();
        ssl.setCaCertificates(trustedCertificates());
        ssl.setPeerVerifyMode(QSslSocket::VerifyPeer);
        ssl.setAllowedNextProtocols(QList<QByteArray>{QByteArray("http/1.1")});
        qreq.setSslConfiguration(ssl);
    }

    if (ownManager || request.proxy) {
        if (request.proxy)
            manager->setProxy(QNetworkProxy(QNetworkProxy::HttpProxy, request.proxy->host, request.proxy->port));
        else
            manager->setProxy(QNetworkProxy(QNetworkProxy::NoProxy));
    }

    QPointer<QNetworkReply> reply =
        manager->sendCustomRequest(qreq, request.method, request.body.value_or(QByteArray()));
    if (!ownManager && request.proxy)
        manager->setProxy(QNetworkProxy(QNetworkProxy::NoProxy));

    // However this call ends, the reply stops talking to us; a manager of our
    // own takes the reply with it when the caller deletes it.
    struct Cleanup {
        QPointer<QNetworkReply> reply;
        bool deleteReply;
        ~Cleanup()
        {
            if (reply) {
                reply->disconnect();
                reply->abort();
                if (deleteReply)
                    reply->deleteLater();
            }
        }
    } cleanup{reply, !ownManager};

    auto state = std::make_shared<Transfer>();
    state->maxBodyBytes = request.maxBodyBytes;
    const QString where = endpointText(originalUrl);
    const auto idle = request.bodyIdleTimeout.value_or(request.timeout);

    auto *timer = new QTimer(reply);
    timer->setSingleShot(true);
    auto failWith = [state, reply](const QString &message) {
        if (state->failure.isEmpty())
            state->failure = message;
        if (reply)
            reply->abort();
    };
    QObject::connect(timer, &QTimer::timeout, reply, [state, where, failWith] {
        if (!state->requestSent)
            failWith(QString::fromUtf8("Connection to %1 timed out").arg(where));
        else if (!state->headReceived)
            failWith(QString::fromUtf8("Waiting for the reply from %1 timed out").arg(where));
        else
            failWith(QString::fromUtf8("Reading the reply from %1 timed out").arg(where));
    });
    // The connect is limited once; the wait for the head starts afresh once
    // the request has gone out.
    const auto headTimeout = request.timeout;
    QObject::connect(reply, &QNetworkReply::requestSent, timer, [timer, headTimeout, state] {
        state->requestSent = true;
        timer->start(headTimeout);
    });
    QObject::connect(reply, &QNetworkReply::metaDataChanged, timer, [timer, state, idle] {
        state->headReceived = true;
        timer->start(idle);
    });
    QObject::connect(reply, &QNetworkReply::readyRead, timer, [timer, state, idle, reply, where, failWith] {
        if (!reply)
            return;
        state->headReceived = true;
        state->body += reply->readAll();
        if (state->body.size() > state->maxBodyBytes) {
            failWith(QString::fromUtf8("Reply from %1 is larger than %2 bytes").arg(where).arg(state->maxBodyBytes));
            return;
        }
        timer->start(idle);
    });
    timer->start(request.timeout);
    CancelRegistration onCancel(request.cancel, [failWith, where] {
        failWith(QString::fromUtf8("Request to %1 was cancelled").arg(where));
    });

    if (!reply->isFinished())
        co_await qCoro(reply.data(), &QNetworkReply::finished);
    timer->stop();

    if (!state->failure.isEmpty())
        throw VeltoError(state->failure);
    if (!reply)
        throw VeltoError(QString::fromUtf8("Request to %1 was cancelled").arg(where));
    state->body += reply->readAll();
    if (state->body.size() > state->maxBodyBytes)
        throw VeltoError(QString::fromUtf8("Reply from %1 is larger than %2 bytes").arg(where).arg(state->maxBodyBytes));

    const QVariant statusAttr = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    const auto error = reply->error();
    if (!statusAttr.isValid() || isTransportError(error)) {
        const QString text = reply->errorString();
        throw VeltoError(text.isEmpty() ? QString::fromUtf8("Request to %1 failed").arg(where) : text);
    }

    HttpResponse response;
    response.status = statusAttr.toInt();
    response.body = std::move(state->body);
    for (const auto &[name, value] : reply->rawHeaderPairs()) {
        response.rawHeaders.emplace_back(name, value);
        const QString key = QString::fromLatin1(name).toLower();
        const QString text = QString::fromUtf8(value);
        if (text.isEmpty())
            continue;
        auto it = response.headers.find(key);
        if (it == response.headers.end())
            response.headers.insert(key, text);
        else
            it.value() += QString::fromUtf8(", ") + text;
    }
    co_return response;
}

} // namespace

QCoro::Task<HttpResponse> HttpClient::send(HttpRequest request)
{
    if (request.reuseConnection)
        co_return co_await exchange(std::move(request), &sharedManager(), false);

    // A manager per request: its connection is never reused, and deleting the
    // manager closes the connection and joins its network thread. The
    // application owns it too, so a request still running when the program
    // ends cannot leave that thread behind.
    struct ManagerGuard {
        QPointer<QNetworkAccessManager> manager;
        ~ManagerGuard() { reset(); }
        void reset() { delete manager.data(); }
    } guard{new QNetworkAccessManager(QCoreApplication::instance())};
    QNetworkAccessManager *manager = guard.manager.data();
    std::optional<HttpResponse> response;
    std::exception_ptr failure;
    try {
        response = co_await exchange(std::move(request), manager, true);
    } catch (...) {
        failure = std::current_exception();
    }
    // We may be resuming inside the reply's finished signal; leave it before
    // the manager (which owns the reply) goes.
    co_await QCoro::sleepFor(std::chrono::milliseconds(0));
    guard.reset();
    if (failure)
        std::rethrow_exception(failure);
    co_return std::move(*response);
}

} // namespace velto
