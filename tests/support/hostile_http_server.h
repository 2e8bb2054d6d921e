#pragma once

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>
#include <QTcpServer>
#include <chrono>
#include <functional>
#include <optional>

class QTcpSocket;

namespace velto::testing {

// A raw HTTP server on 127.0.0.1 that answers each request from a script,
// byte for byte, however malformed, slow or endless the answer: what a
// hostile or broken server (or a middlebox) may send. A connection stays
// open for the next request unless the reply closes it.
class HostileHttpServer : public QObject {
public:
    struct Reply {
        // Written at once.
        QByteArray head;
        // Then slice after slice, `interval` apart, until it returns nothing
        // or the client goes away. A slice is written only once the one
        // before has left, so an endless stream costs the server no memory.
        std::function<std::optional<QByteArray>(int index)> stream;
        std::chrono::milliseconds interval{0};
        // Closes the connection once the stream has ended.
        bool close = false;
    };
    // connection counts from 0; request counts on that connection from 0.
    using Script = std::function<Reply(int connection, int request, const QByteArray &requestBytes)>;

    explicit HostileHttpServer(Script script);
    ~HostileHttpServer() override;

    quint16 port() const { return m_server.serverPort(); }
    QString url(const QString &path) const;
    int connections() const { return m_connections; }
    // Every complete request, in arrival order.
    const QList<QByteArray> &requests() const { return m_requests; }
    // Sockets still open on the server's side.
    int openSockets() const;

    // Header names of a request, lower case, in order.
    static QList<QByteArray> headerNames(const QByteArray &request);

private:
    void serve(QTcpSocket *socket, int connection);
    void pump(QTcpSocket *socket, std::shared_ptr<Reply> reply, int index);

    QTcpServer m_server;
    Script m_script;
    QList<QByteArray> m_requests;
    int m_connections = 0;
};

} // namespace velto::testing
