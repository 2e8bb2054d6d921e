#pragma once

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QPair>
#include <QString>
#include <QTcpServer>
#include <functional>
#include <memory>
#include <optional>

class QTcpSocket;

namespace velto::testing {

// A plain HTTP/1.1 server on 127.0.0.1 whose every answer a test decides
// (status, headers, body, a declared length that differs from the body, no
// answer at all), recording each request it receives in order. One request
// per connection; a reply closes the connection unless it stalls.
class SwitchHttpServer : public QObject {
    Q_OBJECT
public:
    struct Request {
        QByteArray method;
        QByteArray target;   // as on the request line
        QList<QPair<QByteArray, QByteArray>> headers;
        // The value of a header, names compared without regard to case.
        QByteArray header(const QByteArray &name) const;
        // How many headers of this name arrived.
        int headerCount(const QByteArray &name) const;
    };
    struct Reply {
        int status = 200;
        QByteArray body;
        QList<QPair<QByteArray, QByteArray>> headers;
        // Sent as Content-Length instead of the body's size.
        std::optional<qint64> declaredLength;
        // Never answer; the connection stays open until the client leaves.
        bool stall = false;
        // Send the head and the body, then keep the connection open.
        bool stallAfterBody = false;
        // Wait this long before answering.
        int delayMs = 0;
    };
    using Handler = std::function<Reply(const Request &request, int index)>;

    SwitchHttpServer();
    ~SwitchHttpServer() override;

    bool start();
    quint16 port() const;
    // "http://127.0.0.1:<port>" + path
    QString url(const QString &path) const;

    // Decides each reply; `index` counts requests from 0. Without a handler
    // every request gets 404.
    void setHandler(Handler handler) { m_handler = std::move(handler); }

    const QList<Request> &requests() const { return m_requests; }
    int connections() const { return m_connections; }

    // Convenience replies.
    static Reply status(int status, const QByteArray &body = {});
    static Reply redirect(const QByteArray &location, int status = 302);

private:
    void serve(QTcpSocket *socket);
    void answer(QTcpSocket *socket, const Reply &reply);

    std::unique_ptr<QTcpServer> m_server;
    Handler m_handler;
    QList<Request> m_requests;
    int m_connections = 0;
};

} // namespace velto::testing
