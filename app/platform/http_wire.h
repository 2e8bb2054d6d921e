#pragma once

#include "app/platform/http_client.h"

#include <QByteArray>
#include <QUrl>

namespace velto {

// The bytes of an HTTP/1.1 request as this program sends them: the caller's
// headers and nothing the platform would add of its own, plus the few that
// belong to the connection (Host, Content-Length, Connection).
class HttpWire {
public:
    HttpWire() = delete;

    // host[:port] as the Host header and a CONNECT target carry it; the port
    // only when the URL names one (always for a CONNECT target).
    static QByteArray hostHeader(const QUrl &url);
    static QByteArray authority(const QUrl &url);

    // keepAlive false adds "Connection: close". absoluteForm puts the whole
    // URL on the request line, as an HTTP proxy expects it.
    static QByteArray requestBytes(const HttpRequest &request, bool keepAlive, bool absoluteForm);
    static QByteArray connectBytes(const QUrl &url);

    // Whether the caller's own headers ask for the connection to be closed.
    static bool asksToClose(const HttpRequest &request);
};

} // namespace velto
