/*
 * Cuts a client's bytes into HTTP requests and sends back whatever the script returns, unchecked.
 * serve() collects bytes per connection, hands each complete request to the script and writes the
 * reply's head; pump() then asks the reply's stream for slice after slice, paced by timers, so the
 * event loop must keep running. Sockets become children of the server object, which is how
 * openSockets() and the destructor find them.
 */
#include "support/hostile_http_server.h"

#include <QPointer>
#include <QTcpSocket>
#include <QTimer>
#include <memory>

namespace velto::testing {

namespace {

// What the server lets queue towards a client before it waits.
constexpr qint64 kServerQueueBytes = 64 * 1024;

} // namespace

HostileHttpServer::HostileHttpServer(Script script) : m_script(std::move(script))
{
    connect(&m_server, &QTcpServer::newConnection, this, [this] {
        while (QTcpSocket *socket = m_server.nextPendingConnection())
            serve(socket, m_connections++);
    });
    m_server.listen(QHostAddress::LocalHost);
}

HostileHttpServer::~HostileHttpServer()
{
    // Signals are cut first so that abort() runs no handler while this object is being destroyed.
    for (QTcpSocket *socket : findChildren<QTcpSocket *>()) {
        socket->disconnect();
        socket->abort();
    }
}

QString HostileHttpServer::url(const QString &path) const
{
    return QStringLiteral("http://127.0.0.1:%1%2").arg(port()).arg(path);
}

int HostileHttpServer::openSockets() const
{
    int open = 0;
    for (QTcpSocket *socket : findChildren<QTcpSocket *>())
        open += socket->state() == QAbstractSocket::ConnectedState ? 1 : 0;
    return open;
}

QList<QByteArray> HostileHttpServer::headerNames(const QByteArray &request)
{
    QList<QByteArray> names;
    const QList<QByteArray> lines = request.left(request.indexOf("\r\n\r\n")).split('\n');
    for (qsizetype i = 1; i < lines.size(); ++i)
        names.append(lines[i].left(lines[i].indexOf(':')).trimmed().toLower());
    return names;
}

void HostileHttpServer::serve(QTcpSocket *socket, int connection)
{
    socket->setParent(this);
    auto buffer = std::make_shared<QByteArray>();
    auto served = std::make_shared<int>(0);
    connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    connect(socket, &QTcpSocket::readyRead, this, [this, socket, buffer, served, connection] {
        *buffer += socket->readAll();
        // One read may bring part of a request or several at once, so the loop takes complete ones
        // until the rest is too short.
        while (true) {
            const qsizetype end = buffer->indexOf("\r\n\r\n");
            if (end < 0)
                return;
            qsizetype length = 0;
            for (const QByteArray &line : buffer->left(end).split('\n'))
                if (line.toLower().startsWith("content-length:"))
                    length = line.mid(15).trimmed().toLongLong();
            // With the blank line at 60 and a length of 5, the request is complete at 60 + 4 + 5 =
            // 69 bytes; without the header the length is 0.
            if (buffer->size() < end + 4 + length)
                return;
            const QByteArray request = buffer->left(end + 4 + length);
            buffer->remove(0, end + 4 + length);
            m_requests.append(request);
            auto reply = std::make_shared<Reply>(m_script(connection, (*served)++, request));
            socket->write(reply->head);
            pump(socket, reply, 0);
        }
    });
}

void HostileHttpServer::pump(QTcpSocket *socket, std::shared_ptr<Reply> reply, int index)
{
    QPointer<QTcpSocket> guarded(socket);
    const auto next = [this, guarded, reply, index] {
        if (!guarded || guarded->state() != QAbstractSocket::ConnectedState)
            return;
        if (guarded->bytesToWrite() > kServerQueueBytes) {
            // Still waiting to leave: look again shortly.
            QTimer::singleShot(5, this, [this, guarded, reply, index] {
                if (guarded)
                    pump(guarded, reply, index);
            });
            return;
        }
        std::optional<QByteArray> slice = reply->stream ? reply->stream(index) : std::nullopt;
        // An empty slice is not the end; only nullopt is, and without close the socket then stays
        // open for another request.
        if (!slice) {
            if (reply->close)
                guarded->disconnectFromHost();
            return;
        }
        guarded->write(*slice);
        pump(guarded, reply, index + 1);
    };
    // Only slice 0 may be sent from inside the call. Later slices go through a timer even at
    // interval 0, so an endless stream neither recurses nor starves the event loop.
    if (index == 0 && (!reply->stream || reply->interval.count() == 0))
        next();
    else
        QTimer::singleShot(index == 0 ? std::chrono::milliseconds(0) : reply->interval, this, next);
}

} // namespace velto::testing
