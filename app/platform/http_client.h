#pragma once

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QPair>
#include <QString>
#include <QUrl>
#include <QCoroTask>
#include <chrono>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace velto {

class CancelToken;

// An HTTP proxy of the form host:port (the engine's local mixed inbound, for
// instance).
struct HttpProxy {
    QString host;
    quint16 port = 0;
};

struct HttpRequest {
    // Largest body read by default; a reply beyond it fails instead of
    // growing memory without bound.
    static constexpr qint64 kDefaultMaxBodyBytes = 32 * 1024 * 1024;

    QByteArray method = "GET";
    QUrl url;
    // Sent in this order; a later header of the same name replaces an earlier one.
    std::vector<std::pair<QByteArray, QByteArray>> headers;
    std::optional<QByteArray> body;

    // Limits the connect, and then again the wait for the response head.
    std::chrono::milliseconds timeout{std::chrono::seconds(10)};
    // Longest silence while the body arrives; by default the same as timeout.
    // A server that sends a head and then stalls must not hold the caller forever.
    std::optional<std::chrono::milliseconds> bodyIdleTimeout;
    qint64 maxBodyBytes = kDefaultMaxBodyBytes;

    std::optional<HttpProxy> proxy;
    // When set (an IPv4 literal), the TCP connection goes to this address while
    // the Host header, TLS server name and certificate check keep the URL's host.
    QString pinnedAddress;
    // False: a connection of its own that is closed after the reply.
    bool reuseConnection = false;
    bool followRedirects = false;
    // Cancelling aborts the request; send() then fails with "Request to … was cancelled".
    std::shared_ptr<CancelToken> cancel;
};

struct HttpResponse {
    int status = 0;
    // As received, in order.
    std::vector<std::pair<QByteArray, QByteArray>> rawHeaders;
    // Lower-case name -> its values joined with ", ".
    QMap<QString, QString> headers;
    QByteArray body;
};

// The one small HTTP client of the program. It writes HTTP/1.1 itself over
// a TCP or TLS socket, so a request carries exactly the caller's headers plus
// Host, Content-Length and Connection: the platform's HTTP stack would add its
// own (the system locale as Accept-Language, for one). Certificates are
// verified with no exception, with the deployment's extra CA (if any) trusted
// besides the system's.
// Transport failures (refused, time-out, TLS, truncated or oversized body)
// throw VeltoError; every HTTP status is a response.
class HttpClient {
public:
    HttpClient() = delete;

    static QCoro::Task<HttpResponse> send(HttpRequest request);
    // Closes the kept-alive connections waiting for reuse.
    static void closeIdleConnections();
};

} // namespace velto
