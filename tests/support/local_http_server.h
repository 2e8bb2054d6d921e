#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QObject>
#include <QString>
#include <QTcpServer>
#include <functional>
#include <memory>

class QTcpSocket;

namespace velto::testing {

// A tiny HTTP/1.1 server on 127.0.0.1 at a free port, on the test's event
// loop. One request per connection; every reply closes the connection.
// "/generate_204" answers 204; other paths answer 404 until set.
class LocalHttpServer : public QObject {
    Q_OBJECT
public:
    LocalHttpServer();
    ~LocalHttpServer() override;

    bool start();
    // The same over TLS, with a fresh self-signed certificate for
    // "localhost" and 127.0.0.1 (clients must not verify it).
    bool startTls();
    void stop();
    quint16 port() const;
    // "http://127.0.0.1:<port>" + path ("https://localhost:<port>" over TLS)
    QString url(const QString &path) const;

    void setResponse(const QString &path, int status, const QByteArray &body,
                     const QByteArray &contentType = "text/plain");
    // A 200 reply sent in `chunks` pieces of `chunkBytes`, one every
    // `intervalMs`, so byte counters along the way can be watched growing.
    void setTrickle(const QString &path, int chunkBytes, int chunks, int intervalMs);

    int hits(const QString &path) const { return m_hits.value(path); }
    // The request heads as received (request line and headers).
    const QList<QByteArray> &requestHeads() const { return m_heads; }

    // Runs the event loop until done() holds or the time is up.
    static bool spinUntil(const std::function<bool()> &done, int timeoutMs);

private:
    struct Route {
        int status = 200;
        QByteArray body;
        QByteArray contentType;
        int trickleChunk = 0;
        int trickleCount = 0;
        int trickleIntervalMs = 0;
    };
    void serve(QTcpSocket *socket);

    bool listen(std::unique_ptr<QTcpServer> server);

    std::unique_ptr<QTcpServer> m_server;
    bool m_tls = false;
    QHash<QString, Route> m_routes;
    QHash<QString, int> m_hits;
    QList<QByteArray> m_heads;
};

} // namespace velto::testing
