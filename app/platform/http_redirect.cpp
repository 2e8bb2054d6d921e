#include "app/platform/http_redirect.h"

#include <algorithm>

namespace velto {

namespace {

bool isWebScheme(const QString &scheme)
{
    return scheme == QLatin1String("http") || scheme == QLatin1String("https");
}

int effectivePort(const QUrl &url)
{
    return url.port(url.scheme().toLower() == QLatin1String("https") ? 443 : 80);
}

// What stays with the origin it was meant for: credentials, cookies and
// the service's own headers (its ticket, its signature).
bool staysWithItsOrigin(const QByteArray &lowerName)
{
    return lowerName == "authorization" || lowerName == "proxy-authorization" || lowerName == "cookie"
        || lowerName.startsWith("x-velto-");
}

QByteArray locationOf(const HttpResponse &response)
{
    for (const auto &[name, value] : response.rawHeaders) {
        if (name.compare("Location", Qt::CaseInsensitive) == 0)
            return value.trimmed();
    }
    return {};
}

} // namespace

bool HttpRedirect::isRedirect(int status)
{
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool HttpRedirect::sameOrigin(const QUrl &a, const QUrl &b)
{
    return a.scheme().toLower() == b.scheme().toLower() && a.host().toLower() == b.host().toLower()
        && effectivePort(a) == effectivePort(b);
}

QString HttpRedirect::unusableLocationText()
{
    return QStringLiteral("Redirect to an unusable location refused");
}

QString HttpRedirect::plainHttpText()
{
    return QStringLiteral("Redirect to plain HTTP refused");
}

QString HttpRedirect::tooManyText(int maxRedirects)
{
    return QStringLiteral("More than %1 redirects").arg(maxRedirects);
}

std::optional<HttpRequest> HttpRedirect::next(const HttpRequest &request, const HttpResponse &response,
                                              QString *refusal)
{
    const QByteArray location = locationOf(response);
    QUrl target = request.url.resolved(QUrl::fromEncoded(location));
    // A user name or password in the target would become credentials curl
    // sends of its own: dropped.
    target.setUserInfo(QString());
    const QString scheme = target.scheme().toLower();
    if (location.isEmpty() || !target.isValid() || target.host().isEmpty() || !isWebScheme(scheme)) {
        *refusal = unusableLocationText();
        return std::nullopt;
    }
    const bool fromPlainHttp = request.url.scheme().toLower() == QLatin1String("http");
    if (scheme == QLatin1String("http") && !request.allowPlainHttpRedirect.value_or(fromPlainHttp)) {
        *refusal = plainHttpText();
        return std::nullopt;
    }

    HttpRequest next = request;
    next.url = target;
    const bool sameOriginHop = sameOrigin(target, request.url);
    // The pinned address was found for this origin: another port or
    // scheme on the same name may be another service entirely.
    if (!sameOriginHop)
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
        return !sameOriginHop && staysWithItsOrigin(name);
    });
    return next;
}

} // namespace velto
