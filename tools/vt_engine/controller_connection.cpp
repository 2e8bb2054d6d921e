/*
 * Turns the byte stream of one socket into requests and writes the replies back in order. Incoming
 * bytes gather in a buffer; once a request is complete it is cut out and given to the handler, and
 * m_busy holds back further parsing until the responder is called. Sending a reply clears that
 * flag and parses whatever has arrived meanwhile, so requests sent back to back are served in
 * turn.
 */
#include "tools/vt_engine/controller_connection.h"

#include <QPointer>

namespace velto {

namespace {
// Applied separately to a header block that has not ended yet and to the announced body length.
constexpr int kMaxRequestBytes = 1024 * 1024;

QByteArray reason(int status)
{
    switch (status) {
        case 200:
            return "OK";
        case 204:
            return "No Content";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 408:
            return "Request Timeout";
        case 413:
            return "Payload Too Large";
        case 500:
            return "Internal Server Error";
        case 503:
            return "Service Unavailable";
        case 504:
            return "Gateway Timeout";
        default:
            // Keeps the status line complete for codes not listed; the number is what counts.
            return "Status";
    }
}
} // namespace

ControllerConnection::ControllerConnection(QTcpSocket *socket, Handler handler, QObject *parent)
    : QObject(parent)
    , m_socket(socket)
    , m_handler(std::move(handler))
{
    // The socket becomes a child, so it goes when the connection object does. That object deletes
    // itself once the socket disconnects.
    m_socket->setParent(this);
    connect(m_socket, &QTcpSocket::readyRead, this, &ControllerConnection::onData);
    connect(m_socket, &QTcpSocket::disconnected, this, &QObject::deleteLater);
}

void ControllerConnection::onData()
{
    // Read even while a request is being handled; respond() comes back for these bytes.
    m_buffer += m_socket->readAll();
    if (m_busy)
        return;
    const int end = int(m_buffer.indexOf("\r\n\r\n"));
    if (end < 0) {
        if (m_buffer.size() > kMaxRequestBytes) {
            m_closeAfter = true;
            respond(413, R"({"message":"Request too large"})");
        }
        return;
    }
    ControllerRequest request;
    QList<QByteArray> lines = m_buffer.left(end).split('\n');
    for (QByteArray &line : lines)
        if (line.endsWith('\r'))
            line.chop(1);
    const QList<QByteArray> first = lines.value(0).split(' ');
    if (first.size() < 3) {
        m_closeAfter = true;
        m_buffer.clear();
        respond(400, R"({"message":"Bad request"})");
        return;
    }
    request.method = first[0];
    request.target = first[1];
    for (int i = 1; i < lines.size(); ++i) {
        const int colon = int(lines[i].indexOf(':'));
        // Skips lines without a colon or without a name before it. Names are lower-cased for
        // lookup, and a repeated header keeps its last value.
        if (colon <= 0)
            continue;
        request.headers.insert(lines[i].left(colon).trimmed().toLower(), lines[i].mid(colon + 1).trimmed());
    }
    bool ok = true;
    const qint64 length = request.headers.value("content-length", "0").toLongLong(&ok);
    if (!ok || length < 0 || length > kMaxRequestBytes) {
        m_closeAfter = true;
        m_buffer.clear();
        respond(400, R"({"message":"Bad request"})");
        return;
    }
    // The body starts 4 bytes after the header end. With end at 60 and a length of 10, 74 bytes
    // are needed; until then nothing is consumed, and the headers are parsed again when more
    // arrives.
    if (m_buffer.size() < end + 4 + length)
        return;
    request.body = m_buffer.mid(end + 4, length);
    m_buffer.remove(0, end + 4 + length);
    m_closeAfter = request.headers.value("connection").toLower() == "close" || first[2] == "HTTP/1.0";
    // The handler may answer before it returns, and respond() then clears m_busy and may re-enter
    // onData. So the request must already be cut from the buffer and both flags set before the
    // call.
    m_busy = true;
    // A late reply can find the client gone and this object deleted; it is then dropped.
    QPointer<ControllerConnection> self(this);
    m_handler(request, [self](int status, const QByteArray &body) {
        if (self)
            self->respond(status, body);
    });
}

void ControllerConnection::respond(int status, const QByteArray &body)
{
    QByteArray out = "HTTP/1.1 " + QByteArray::number(status) + ' ' + reason(status) + "\r\n";
    // A 204 has no body, so it gets no length or type header either.
    if (status != 204)
        out += "Content-Type: application/json\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n";
    if (m_closeAfter)
        out += "Connection: close\r\n";
    out += "\r\n";
    if (status != 204)
        out += body;
    m_socket->write(out);
    m_busy = false;
    if (m_closeAfter) {
        // Qt sends what is still queued for writing before it closes the socket.
        m_socket->disconnectFromHost();
        return;
    }
    // No new readyRead may come for bytes already taken into the buffer, so the next request has
    // to be started from here.
    if (!m_buffer.isEmpty())
        onData();
}

} // namespace velto
