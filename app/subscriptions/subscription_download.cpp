#include "app/subscriptions/subscription_download.h"

#include "app/platform/velto_error.h"

namespace velto {

namespace {

bool isFinalOk(int status)
{
    return status == 200;
}

QString endpointText(const QUrl &url)
{
    const int port = url.port();
    return port > 0 ? QStringLiteral("%1:%2").arg(url.host()).arg(port) : url.host();
}

// The whole download: exactly the caller's headers (no language or
// encoding of the platform's), a connection of its own per hop, redirects
// followed by the client's one set of rules with plain HTTP only when the
// group allows it, and the body read only from a final 200 reply.
HttpRequest downloadRequest(const QUrl &url, const SubscriptionDownload::Headers &headers,
                            const std::optional<HttpProxy> &proxy, bool allowInsecureHttp,
                            const SubscriptionDownloadLimits &limits)
{
    HttpRequest request;
    request.url = url;
    request.headers = headers;
    request.connectTimeout = limits.connect;
    request.timeout = limits.head;
    request.bodyIdleTimeout = limits.chunk;
    request.totalTimeout = limits.total;
    request.maxBodyBytes = limits.maxBodyBytes;
    request.proxy = proxy;
    request.reuseConnection = false;
    request.followRedirects = true;
    request.maxRedirects = limits.maxRedirects;
    request.allowPlainHttpRedirect = allowInsecureHttp;
    request.wantsBody = isFinalOk;
    return request;
}

QString failureText(const HttpError &error, const QString &where, qint64 maxBodyBytes)
{
    switch (error.kind()) {
    case HttpError::Kind::ConnectTimedOut:
        return QStringLiteral("Connecting to %1 timed out").arg(where);
    case HttpError::Kind::HeadTimedOut:
        return QStringLiteral("Waiting for the response from %1 timed out").arg(where);
    case HttpError::Kind::BodyTimedOut:
        return QStringLiteral("The body from %1 stalled").arg(where);
    case HttpError::Kind::TotalTimedOut:
        return QStringLiteral("The download from %1 took too long").arg(where);
    case HttpError::Kind::TooLarge:
        if (error.declaredBytes() >= 0)
            return QStringLiteral("Subscription declares %1 bytes, more than %2")
                .arg(error.declaredBytes())
                .arg(maxBodyBytes);
        return QStringLiteral("Subscription body is larger than %1 bytes").arg(maxBodyBytes);
    case HttpError::Kind::Transport:
    case HttpError::Kind::Cancelled:
        break;
    }
    const QString text = error.message();
    return text.isEmpty() ? QStringLiteral("Request failed") : text;
}

} // namespace

QCoro::Task<SubscriptionDownloadResult> SubscriptionDownload::run(QUrl url, Headers headers,
                                                                  std::optional<HttpProxy> proxy,
                                                                  bool allowInsecureHttp,
                                                                  SubscriptionDownloadLimits limits,
                                                                  std::shared_ptr<CancelToken> cancel)
{
    SubscriptionDownloadResult result;
    // Time-outs name the host first asked; a redirect's target stays in the log text of the client.
    const QString where = endpointText(url);
    HttpRequest request = downloadRequest(url, headers, proxy, allowInsecureHttp, limits);
    request.cancel = std::move(cancel);
    try {
        QCoro::Task<HttpResponse> send = HttpClient::send(std::move(request));
        HttpResponse response = co_await std::move(send);
        result.status = response.status;
        if (isFinalOk(response.status))
            result.body = std::move(response.body);
    } catch (const HttpError &e) {
        // A failure after the head still tells the status (0 before it, and
        // for a refused redirect).
        result.status = e.status();
        result.failure = failureText(e, where, limits.maxBodyBytes);
    } catch (const VeltoError &e) {
        result.failure = e.message();
    }
    co_return result;
}

} // namespace velto
