#include "app/subscriptions/subscription_download.h"

#include "app/platform/velto_error.h"

namespace velto {

namespace {

using Headers = SubscriptionDownload::Headers;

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

bool isFinalOk(int status)
{
    return status == 200;
}

// One hop: exactly the caller's headers (no language or encoding of the
// platform's), redirects left to us, a connection that ends with the hop,
// and the body read only from a 200 reply.
HttpRequest hopRequest(const QUrl &url, const Headers &headers, const std::optional<HttpProxy> &proxy,
                       const SubscriptionDownloadLimits &limits)
{
    HttpRequest request;
    request.url = url;
    request.headers = headers;
    request.connectTimeout = limits.connect;
    request.timeout = limits.head;
    request.bodyIdleTimeout = limits.chunk;
    request.maxBodyBytes = limits.maxBodyBytes;
    request.proxy = proxy;
    request.reuseConnection = false;
    request.followRedirects = false;
    request.wantsBody = isFinalOk;
    return request;
}

// What one request/response exchange (one redirect hop) ended with.
struct Hop {
    QString failure;
    QByteArray body;
    int status = 0;
    bool headSeen = false;
    QByteArray location;   // set for a redirect
};

QString failureText(const HttpError &error, const QString &where, qint64 maxBodyBytes)
{
    switch (error.kind()) {
    case HttpError::Kind::ConnectTimedOut:
        return QStringLiteral("Connecting to %1 timed out").arg(where);
    case HttpError::Kind::HeadTimedOut:
        return QStringLiteral("Waiting for the response from %1 timed out").arg(where);
    case HttpError::Kind::BodyTimedOut:
        return QStringLiteral("The body from %1 stalled").arg(where);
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

QByteArray locationOf(const HttpResponse &response)
{
    for (const auto &[name, value] : response.rawHeaders) {
        if (name.compare("Location", Qt::CaseInsensitive) == 0)
            return value;
    }
    return {};
}

QCoro::Task<Hop> exchangeOnce(HttpRequest request, qint64 maxBodyBytes)
{
    const QString where = endpointText(request.url);
    Hop hop;
    try {
        HttpResponse response = co_await HttpClient::send(std::move(request));
        hop.headSeen = true;
        hop.status = response.status;
        if (isRedirectStatus(hop.status))
            hop.location = locationOf(response);
        else if (isFinalOk(hop.status))
            hop.body = std::move(response.body);
    } catch (const HttpError &e) {
        // A failure after the head still tells the attempt's status.
        hop.headSeen = e.status() != 0;
        hop.status = e.status();
        hop.failure = failureText(e, where, maxBodyBytes);
    } catch (const VeltoError &e) {
        hop.failure = e.message();
    }
    co_return hop;
}

} // namespace

QCoro::Task<SubscriptionDownloadResult> SubscriptionDownload::run(QUrl url, Headers headers,
                                                                  std::optional<HttpProxy> proxy,
                                                                  bool allowInsecureHttp,
                                                                  SubscriptionDownloadLimits limits)
{
    SubscriptionDownloadResult result;
    QUrl current = url;
    Headers sent = std::move(headers);
    for (int redirects = 0;; ++redirects) {
        HttpRequest request = hopRequest(current, sent, proxy, limits);
        Hop hop = co_await exchangeOnce(std::move(request), limits.maxBodyBytes);
        if (!hop.location.isEmpty() && hop.failure.isEmpty()) {
            if (redirects >= limits.maxRedirects) {
                result.failure = QStringLiteral("More than %1 redirects").arg(limits.maxRedirects);
                break;
            }
            const QUrl next = current.resolved(QUrl::fromEncoded(hop.location));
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
        if (hop.headSeen && hop.location.isEmpty())
            result.status = hop.status;
        result.failure = hop.failure;
        if (hop.failure.isEmpty() && isFinalOk(hop.status))
            result.body = std::move(hop.body);
        break;
    }
    co_return result;
}

} // namespace velto
