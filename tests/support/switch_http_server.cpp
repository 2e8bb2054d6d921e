/*
 * Answers HTTP requests on loopback with whatever the test's handler returns. An accepted socket
 * goes to serve(), which gathers bytes up to the blank line, records the parsed head and asks the
 * handler, and answer() then writes the reply. All of it runs from signals and timers, so the test
 * has to keep an event loop turning. The request body is not parsed.
 */
#include "support/switch_http_server.h"

#include <QPointer>
#include <QTcpSocket>
#include <QTimer>

namespace velto::testing {

QByteArray SwitchHttpServer::Request::header(const QByteArray &name) const
{
    // The first match wins. An absent header and an empty one both give an empty value, and
    // headerCount() tells them apart.
    for (const auto &[key, value] : headers) {
        if (key.compare(name, Qt::CaseInsensitive) == 0)
            return value;
    }
    return {};
}

int SwitchHttpServer::Request::headerCount(const QByteArray &name) const
{
    int count = 0;
    for (const auto &header : headers)
        count += header.first.compare(name, Qt::CaseInsensitive) == 0 ? 1 : 0;
    return count;
}

SwitchHttpServer::SwitchHttpServer() = default;
SwitchHttpServer::~SwitchHttpServer() = default;

bool SwitchHttpServer::start()
{
    m_server = std::make_unique<QTcpServer>();
    // Connected before listen() so that no client is missed, and drained in a loop because several
    // connections may be waiting by the time the slot runs.
    connect(m_server.get(), &QTcpServer::pendingConnectionAvailable, this, [this] {
        while (QTcpSocket *socket = m_server->nextPendingConnection())
            serve(socket);
    });
    return m_server->listen(QHostAddress::LocalHost, 0);
}

quint16 SwitchHttpServer::port() const
{
    return m_server ? m_server->serverPort() : 0;
}

QString SwitchHttpServer::url(const QString &path) const
{
    // The port is filled in first and the path last, so percent escapes in the path, as in
    // "/a%20b", are not taken for place markers.
    return QStringLiteral("http://127.0.0.1:%1%2").arg(port()).arg(path);
}

SwitchHttpServer::Reply SwitchHttpServer::status(int status, const QByteArray &body)
{
    Reply reply;
    reply.status = status;
    reply.body = body;
    return reply;
}

SwitchHttpServer::Reply SwitchHttpServer::redirect(const QByteArray &location, int status)
{
    Reply reply;
    reply.status = status;
    reply.headers.append({"Location", location});
    return reply;
}

void SwitchHttpServer::serve(QTcpSocket *socket)
{
    // Counts clients that never send a complete head too, so it can exceed the number of recorded
    // requests.
    ++m_connections;
    // The socket starts as a child of the QTcpServer, and the new parent keeps it alive if start()
    // replaces that server.
    socket->setParent(this);
    // A head may arrive in several pieces, so the buffer and the flag have to outlast one
    // readyRead call.
    auto buffer = std::make_shared<QByteArray>();
    auto answered = std::make_shared<bool>(false);
    connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    connect(socket, &QTcpSocket::readyRead, socket, [this, socket, buffer, answered] {
        *buffer += socket->readAll();
        const qsizetype end = buffer->indexOf("\r\n\r\n");
        // Bytes after the first head, such as a body or a second request, get no further answer.
        if (end < 0 || *answered)
            return;
        *answered = true;
        // Splitting at '\n' leaves a '\r' on the lines, which trimmed() removes. value() gives an
        // empty string for a missing part, so a malformed request line is recorded with empty
        // fields.
        const QList<QByteArray> lines = buffer->left(end).split('\n');
        Request request;
        const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
        request.method = requestLine.value(0);
        request.target = requestLine.value(1);
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const QByteArray line = lines.at(i).trimmed();
            const qsizetype colon = line.indexOf(':');
            if (colon > 0)
                request.headers.append({line.left(colon).trimmed(), line.mid(colon + 1).trimmed()});
        }
        // Taken before the append, so the first request is 0. The request is recorded before the
        // handler runs, so stalled requests are listed too.
        const int index = int(m_requests.size());
        m_requests.append(request);
        const Reply reply = m_handler ? m_handler(request, index) : status(404, "not found\n");
        if (reply.stall)
            return;
        if (reply.delayMs > 0) {
            // The client may leave during the delay and its socket be deleted, which turns the
            // guard null. The timer is bound to this server and is dropped with it.
            QPointer<QTcpSocket> guard(socket);
            QTimer::singleShot(reply.delayMs, this, [this, guard, reply] {
                if (guard)
                    answer(guard, reply);
            });
            return;
        }
        answer(socket, reply);
    });
}

void SwitchHttpServer::answer(QTcpSocket *socket, const Reply &reply)
{
    QByteArray head = "HTTP/1.1 " + QByteArray::number(reply.status) + " Status\r\n";
    bool chunked = false;
    for (const auto &[name, value] : reply.headers) {
        head += name + ": " + value + "\r\n";
        chunked = chunked || name.compare("Transfer-Encoding", Qt::CaseInsensitive) == 0;
    }
    // A reply framed both ways is refused by clients; a chunked one has no length.
    if (!chunked)
        head += "Content-Length: " + QByteArray::number(reply.declaredLength.value_or(reply.body.size())) + "\r\n";
    if (!reply.stallAfterBody)
        head += "Connection: close\r\n";
    head += "\r\n";
    socket->write(head + reply.body);
    // disconnectFromHost() closes only after the pending bytes are written, so the reply is not
    // cut short.
    if (!reply.stallAfterBody)
        socket->disconnectFromHost();
}

} // namespace velto::testing
