#pragma once

#include "app/platform/http_client.h"

#include <QString>
#include <QUrl>
#include <optional>

namespace velto {

// The program's one set of rules for following a redirect, used by every
// request that follows them (HttpClient::send with followRedirects).
class HttpRedirect {
public:
    HttpRedirect() = delete;

    static bool isRedirect(int status);
    // Same scheme, host and port (default ports filled in).
    static bool sameOrigin(const QUrl &a, const QUrl &b);

    // The request for the next hop after `response` (a redirect) to
    // `request`, or nothing with the reason in *refusal. 307 and 308 repeat
    // the method and body; the others ask again with GET (HEAD stays HEAD)
    // and no body. Plain HTTP only where the request allows it. Across
    // origins (scheme, host or port), credentials (Authorization,
    // Proxy-Authorization), cookies and the service's own headers
    // (X-Velto-*: its ticket, its signature) stay with the origin they were
    // meant for, and so does a pinned address. A user name or password in
    // the target is dropped.
    static std::optional<HttpRequest> next(const HttpRequest &request, const HttpResponse &response,
                                           QString *refusal);

    // The texts of refused redirects.
    static QString unusableLocationText();
    static QString plainHttpText();
    static QString tooManyText(int maxRedirects);
};

} // namespace velto
