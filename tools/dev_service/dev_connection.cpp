/*
 * Serves one HTTP request per accepted socket, plain or over TLS. On a TLS endpoint the client's
 * hello is peeked at and reported to the service before encryption starts; after that, bytes
 * collect in m_buffer until a whole request is there. The service's outcome then decides whether
 * the connection stays silent, is dropped, or replies now or later. m_helloSeen and m_handled keep
 * these steps in order, and neither is ever reset.
 */
#include "tools/dev_service/dev_connection.h"

#include "app/platform/clock.h"
#include "tools/dev_service/client_hello.h"
#include "tools/dev_service/dev_service.h"

#include <QPointer>
#include <QSslConfiguration>
#include <QTimer>
#include <QUrl>

namespace velto::dev {

namespace {

QByteArray reasonPhrase(int status)
{
    switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 413: return "Payload Too Large";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "Status";
    }
}

} // namespace

DevConnection::DevConnection(DevService *service, int endpoint, const DevEndpointOptions &options, quint16 port,
                             qintptr socketDescriptor, QObject *parent)
    : QObject(parent), m_service(service), m_endpoint(endpoint), m_options(options), m_port(port),
      m_socket(new QSslSocket(this))
{
    // No signal is connected yet, so nothing else would delete the object. Deletion is deferred
    // because the constructor is still running.
    if (!m_socket->setSocketDescriptor(socketDescriptor)) {
        deleteLater();
        return;
    }
    if (options.tls) {
        QSslConfiguration config = QSslConfiguration::defaultConfiguration();
        config.setLocalCertificate(service->certificate(options.certificate));
        config.setPrivateKey(service->key(options.certificate));
        config.setLocalCertificateChain({service->certificate(options.certificate)});
        config.setPeerVerifyMode(QSslSocket::VerifyNone);
        config.setProtocol(QSsl::TlsV1_2OrLater);
        // The request parser reads HTTP/1.1 text only, so no other protocol is offered.
        config.setAllowedNextProtocols({QByteArray("http/1.1")});
        m_socket->setSslConfiguration(config);
    } else {
        // A plain connection has no hello to wait for; its first bytes go straight to the request
        // parser.
        m_helloSeen = true;
    }
    connect(m_socket, &QSslSocket::readyRead, this, &DevConnection::onReadyRead);
    connect(m_socket, &QSslSocket::disconnected, this, &QObject::deleteLater);
    connect(m_socket, &QSslSocket::errorOccurred, this, [this](QAbstractSocket::SocketError) { finish(); });
    connect(m_socket, &QSslSocket::sslErrors, this, [this](const QList<QSslError> &) { finish(); });
    // Bytes that came in before readyRead was connected might not be signalled again.
    if (m_socket->bytesAvailable() > 0)
        onReadyRead();
}

// abort() discards unsent data and may schedule deletion through the disconnected signal as well;
// repeated deleteLater() calls still delete once.
void DevConnection::finish()
{
    if (m_socket->state() != QAbstractSocket::UnconnectedState)
        m_socket->abort();
    deleteLater();
}

bool DevConnection::sniffHello()
{
    // Before the handshake, peek at the plain bytes: the server name and
    // ALPN list the client offers are what the tests check.
    const QByteArray bytes = m_socket->peek(kMaxHeadBytes);
    const auto hello = ClientHello::parse(bytes);
    // An incomplete hello waits for the next readyRead, unless the peek limit is reached, when
    // waiting would show nothing more. Bytes that aren't TLS also go on to the handshake, with an
    // empty name and list.
    if (hello.status == ClientHello::Status::NeedMore && bytes.size() < kMaxHeadBytes)
        return false;
    m_helloSeen = true;
    m_serverName = hello.serverName;
    m_alpn = hello.alpn;
    m_service->recordHello({m_endpoint, m_serverName, m_alpn});
    m_socket->startServerEncryption();
    return true;
}

void DevConnection::onReadyRead()
{
    if (!m_helloSeen) {
        sniffHello();
        return;
    }
    if (m_handled) {
        m_socket->readAll();  // anything after the one request is ignored
        return;
    }
    m_buffer += m_socket->readAll();
    readRequest();
}

void DevConnection::readRequest()
{
    // The head may arrive in pieces, so the collected buffer is searched again on each read. An
    // unfinished head is refused once it exceeds the limit.
    const qsizetype headEnd = m_buffer.indexOf("\r\n\r\n");
    if (headEnd < 0) {
        if (m_buffer.size() > kMaxHeadBytes) {
            m_handled = true;
            writeResponse(DevResponse::text(431, "request head too large\n"));
        }
        return;
    }
    // Splitting at the line feed leaves a carriage return on each line, which the trimming below
    // removes.
    const QList<QByteArray> lines = m_buffer.left(headEnd).split('\n');
    DevRequest request;
    const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
    if (requestLine.size() < 3) {
        m_handled = true;
        writeResponse(DevResponse::text(400, "bad request line\n"));
        return;
    }
    request.method = requestLine.at(0);
    request.target = QString::fromUtf8(requestLine.at(1));
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray line = lines.at(i).trimmed();
        const qsizetype colon = line.indexOf(':');
        if (colon <= 0)
            continue;
        const QByteArray name = line.left(colon).trimmed().toLower();
        const QByteArray value = line.mid(colon + 1).trimmed();
        // Repeated headers are joined in order of arrival: values "a" and "b" become "a, b". Names
        // are lower-cased first, so differing case still matches.
        if (request.headers.contains(name))
            request.headers[name] += ", " + value;
        else
            request.headers.insert(name, value);
    }
    // A missing or non-numeric length counts as 0, so the request is taken to have no body.
    const qsizetype contentLength = request.headers.value("content-length", "0").toLongLong();
    if (contentLength < 0 || contentLength > kMaxBodyBytes) {
        m_handled = true;
        writeResponse(DevResponse::text(413, "body too large\n"));
        return;
    }
    // With the blank line at offset 100 and a length of 20, 124 bytes are needed. m_handled is
    // still false, so the next read parses the request again from the start.
    if (m_buffer.size() < headEnd + 4 + contentLength)
        return;
    request.body = m_buffer.mid(headEnd + 4, contentLength);
    m_handled = true;

    // Absolute form when the client talks to us as its HTTP proxy.
    const QUrl url = request.target.startsWith(QLatin1String("http://"))
                         ? QUrl(request.target)
                         : QUrl(QStringLiteral("http://h") + request.target);
    // The placeholder host only makes a bare target parse as a URL: "/a?b=1" gives path "/a" and
    // query "b=1".
    request.path = url.path();
    request.query = QUrlQuery(url.query());
    request.endpoint = m_endpoint;
    request.endpointName = m_options.name;
    request.port = m_port;
    request.tls = m_options.tls;
    request.serverName = m_serverName;
    request.alpn = m_alpn;
    request.receivedAtMs = Clock::nowMs();
    dispatch(std::move(request));
}

void DevConnection::dispatch(DevRequest request)
{
    const DevService::Outcome outcome = m_service->handle(request);
    switch (outcome.action) {
    case DevService::Outcome::Action::Hang:
        return;  // until the client gives up
    case DevService::Outcome::Action::Drop:
        finish();
        return;
    case DevService::Outcome::Action::Respond:
        break;
    }
    if (outcome.holdId < 0) {
        writeResponse(outcome.response);
        return;
    }
    // Held in transit: made now, sent later. The client may give up and
    // close meanwhile; then the reply goes nowhere.
    QPointer<DevConnection> self(this);
    const DevResponse response = outcome.response;
    auto send = [self, response] {
        if (self && self->m_socket->state() == QAbstractSocket::ConnectedState)
            self->writeResponse(response);
    };
    // The timer is bound to this object and dies with it. A parked reply is kept by the service
    // and may run after the connection is gone, which is what the guarded pointer in the closure
    // is for.
    if (outcome.holdDelay)
        QTimer::singleShot(*outcome.holdDelay, Qt::PreciseTimer, this, send);
    else
        m_service->park(outcome.holdId, send);
}

void DevConnection::writeResponse(const DevResponse &response)
{
    // Raw bytes go out exactly as given, without a status line or added headers.
    if (response.raw) {
        m_socket->write(*response.raw);
        m_socket->disconnectFromHost();
        return;
    }
    QByteArray head = "HTTP/1.1 " + QByteArray::number(response.status) + ' ' + reasonPhrase(response.status) + "\r\n";
    bool hasLength = false;
    for (const auto &[name, value] : response.headers) {
        // A length set by the handler is kept, even if it differs from the body's size.
        if (name.toLower() == "content-length")
            hasLength = true;
        head += name + ": " + value + "\r\n";
    }
    if (!hasLength)
        head += "Content-Length: " + QByteArray::number(response.body.size()) + "\r\n";
    head += "Connection: close\r\n\r\n";
    // The head still announces the full length, and the socket stays open, so the client goes on
    // waiting for the rest. The flush pushes the partial reply out.
    if (response.stallAfterBodyBytes) {
        m_socket->write(head + response.body.left(*response.stallAfterBodyBytes));
        m_socket->flush();
        return;  // silent from here on
    }
    m_socket->write(head + response.body);
    // Closes only after the pending bytes are written, unlike the abort() in finish(); the
    // disconnected signal then deletes this object.
    m_socket->disconnectFromHost();
}

} // namespace velto::dev
