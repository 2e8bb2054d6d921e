#include "support/local_http_server.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QPointer>
#include <QTcpSocket>
#include <QTimer>
#include <QUrl>
#include <memory>

namespace velto::testing {

namespace {
QByteArray reasonPhrase(int status)
{
    switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    default: return "Status";
    }
}
} // namespace

LocalHttpServer::LocalHttpServer()
{
    m_routes.insert(QStringLiteral("/generate_204"), Route{204, {}, "text/plain", 0, 0, 0});
    connect(&m_server, &QTcpServer::newConnection, this, [this] {
        while (QTcpSocket *socket = m_server.nextPendingConnection())
            serve(socket);
    });
}

LocalHttpServer::~LocalHttpServer() = default;

bool LocalHttpServer::start()
{
    return m_server.listen(QHostAddress::LocalHost, 0);
}

void LocalHttpServer::stop()
{
    m_server.close();
}

QString LocalHttpServer::url(const QString &path) const
{
    return QStringLiteral("http://127.0.0.1:%1%2").arg(port()).arg(path);
}

void LocalHttpServer::setResponse(const QString &path, int status, const QByteArray &body,
                                  const QByteArray &contentType)
{
    m_routes.insert(path, Route{status, body, contentType, 0, 0, 0});
}

void LocalHttpServer::setTrickle(const QString &path, int chunkBytes, int chunks, int intervalMs)
{
    m_routes.insert(path, Route{200, {}, "application/octet-stream", chunkBytes, chunks, intervalMs});
}

bool LocalHttpServer::spinUntil(const std::function<bool()> &done, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    while (!done()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

void LocalHttpServer::serve(QTcpSocket *socket)
{
    socket->setParent(this);
    auto buffer = std::make_shared<QByteArray>();
    connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    connect(socket, &QTcpSocket::readyRead, socket, [this, socket, buffer] {
        *buffer += socket->readAll();
        const int end = int(buffer->indexOf("\r\n\r\n"));
        if (end < 0 || socket->property("answered").toBool())
            return;
        socket->setProperty("answered", true);
        const QByteArray head = buffer->left(end);
        m_heads.append(head);
        const QList<QByteArray> requestLine = head.left(head.indexOf("\r\n")).split(' ');
        const QString path = QUrl(QString::fromUtf8(requestLine.value(1))).path();
        m_hits[path] += 1;
        const Route route = m_routes.value(path, Route{404, "not found\n", "text/plain", 0, 0, 0});

        if (route.trickleChunk > 0) {
            const qint64 total = qint64(route.trickleChunk) * route.trickleCount;
            socket->write("HTTP/1.1 200 OK\r\nContent-Type: " + route.contentType +
                          "\r\nContent-Length: " + QByteArray::number(total) + "\r\nConnection: close\r\n\r\n");
            auto *timer = new QTimer(socket);
            auto sent = std::make_shared<int>(0);
            QPointer<QTcpSocket> guard(socket);
            connect(timer, &QTimer::timeout, socket, [guard, timer, sent, route] {
                if (!guard)
                    return;
                guard->write(QByteArray(route.trickleChunk, 'x'));
                if (++*sent >= route.trickleCount) {
                    timer->stop();
                    guard->disconnectFromHost();
                }
            });
            timer->start(route.trickleIntervalMs);
            return;
        }
        QByteArray reply = "HTTP/1.1 " + QByteArray::number(route.status) + ' ' + reasonPhrase(route.status) + "\r\n";
        if (route.status != 204)
            reply += "Content-Type: " + route.contentType + "\r\nContent-Length: " +
                     QByteArray::number(route.body.size()) + "\r\n";
        reply += "Connection: close\r\n\r\n";
        if (route.status != 204)
            reply += route.body;
        socket->write(reply);
        socket->disconnectFromHost();
    });
}

} // namespace velto::testing
