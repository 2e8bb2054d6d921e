#pragma once

#include "app/platform/velto_error.h"

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QPair>
#include <QString>
#include <QUrl>
#include <QCoroTask>
#include <chrono>
#include <functional>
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
    // Longest a request may take in all (connect, head, body and any
    // redirects) unless the caller names its own total.
    static constexpr std::chrono::milliseconds kDefaultTotalLimit{120'000};
    static constexpr int kDefaultMaxRedirects = 10;

    QByteArray method = "GET";
    QUrl url;
    // Sent in this order; a later header of the same name replaces an earlier one.
    // Nothing else goes out but Host, the framing (Content-Length) and
    // "Connection: close" on a connection of its own. Names must be tokens
    // and values free of CR, LF and NUL, else the request fails unsent.
    std::vector<std::pair<QByteArray, QByteArray>> headers;
    std::optional<QByteArray> body;

    // Limits the connect (with any proxy tunnel and the TLS handshake), and
    // then again the wait for the response head; only the latter when
    // connectTimeout is set.
    std::chrono::milliseconds timeout{std::chrono::seconds(10)};
    // A limit of its own for the connect, for callers whose peers are slow
    // to reach but must then answer promptly.
    std::optional<std::chrono::milliseconds> connectTimeout;
    // Longest silence while the body arrives; by default the same as timeout.
    // A server that sends a head and then stalls must not hold the caller forever.
    std::optional<std::chrono::milliseconds> bodyIdleTimeout;
    // The whole request, from the start of the connect to the last byte of
    // the body (across redirects): a server trickling a byte at a time, or
    // a trailer without end, ends here.
    std::chrono::milliseconds totalTimeout = kDefaultTotalLimit;
    qint64 maxBodyBytes = kDefaultMaxBodyBytes;
    // When set and false for the reply's status, the body is left unread:
    // the response carries the head only and the connection is closed. A
    // caller that only looks at the status of some replies (a redirect, a
    // refusal) then never waits for, or caps, a body it would throw away.
    std::function<bool(int status)> wantsBody;

    std::optional<HttpProxy> proxy;
    // When set (an IPv4 literal), the TCP connection goes to this address while
    // the Host header, TLS server name and certificate check keep the URL's host.
    QString pinnedAddress;
    // False: a connection of its own that is closed after the reply.
    bool reuseConnection = false;
    bool followRedirects = false;
    // Redirects followed in a row before the request fails.
    int maxRedirects = kDefaultMaxRedirects;
    // Whether a followed redirect may lead to a plain-HTTP URL; by default
    // only from a plain-HTTP URL (https never falls back to http).
    std::optional<bool> allowPlainHttpRedirect;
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

// A transport failure of HttpClient::send. The kind tells apart the cases a
// caller may want to word or handle differently, without reading the message.
class HttpError : public VeltoError {
public:
    enum class Kind {
        Transport,       // refused, reset, TLS, a broken reply, a refused tunnel or
                         // redirect, a request refused unsent...
        ConnectTimedOut, // the connect (or tunnel, or TLS handshake) took too long
        HeadTimedOut,    // the request went out; the response head did not come in time
        BodyTimedOut,    // the body went quiet for longer than allowed
        TotalTimedOut,   // the request as a whole took longer than its total limit
        TooLarge,        // the body (declared or read) is beyond maxBodyBytes
        Cancelled,
    };

    HttpError(Kind kind, QString message, int status = 0, qint64 declaredBytes = -1)
        : VeltoError(std::move(message)), m_kind(kind), m_status(status), m_declaredBytes(declaredBytes)
    {
    }

    Kind kind() const { return m_kind; }
    // The status of the response head when it had arrived; 0 otherwise.
    int status() const { return m_status; }
    // For a reply refused on its declared Content-Length, that length; -1 otherwise.
    qint64 declaredBytes() const { return m_declaredBytes; }

private:
    Kind m_kind;
    int m_status;
    qint64 m_declaredBytes;
};

// The one HTTP client of the program, on libcurl's multi interface driven
// by Qt's event loop. A request carries exactly the caller's headers (curl's
// own Accept, Expect and the like are removed; the platform's HTTP stack
// would add the system locale as Accept-Language, for one). Certificates are
// verified with no exception, with the deployment's extra CA (if any)
// trusted besides the system's.
// Transport failures (refused, time-out, TLS, truncated, malformed or
// oversized reply) throw HttpError (a VeltoError); every HTTP status is a
// response, but for an unasked 101 (no request here ever asks to switch
// protocols). A URL never carries a user name or password: a request's
// is refused unsent, a redirect target's dropped, so nothing but the
// caller's headers can authenticate.
class HttpClient {
public:
    HttpClient() = delete;

    enum class Build { Debug, Release };
#ifdef NDEBUG
    static constexpr Build kThisBuild = Build::Release;
#else
    static constexpr Build kThisBuild = Build::Debug;
#endif
    // Whether the TLS secrets of requests may go to the file SSLKEYLOGFILE
    // names (to read a capture of the program's own traffic): only in a
    // debug build. Any other ignores the variable, so a value planted in
    // the environment never exposes the service's tickets.
    static constexpr bool writesTlsKeyLog(Build build) { return build == Build::Debug; }
    // Starts the HTTP stack as a build of this kind does. The first call,
    // or else the first request, decides; later calls change nothing. A
    // release build never acts as a debug one.
    static void start(Build build = kThisBuild);

    static QCoro::Task<HttpResponse> send(HttpRequest request);
    // Whether the requests of this thread have their host name looked up
    // with Qt's host lookup before curl gets them, also where curl could
    // leave its own lookup behind on a cancel. Always so with a libcurl that
    // cannot (older than 7.87): a cancel or limit never waits on a lookup.
    static void lookUpNamesFirst(bool always);
    // Closes the kept-alive connections waiting for reuse.
    static void closeIdleConnections();
};

} // namespace velto
