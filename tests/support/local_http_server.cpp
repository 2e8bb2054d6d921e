/*
 * Answers one request per connection from a table of routes keyed by path. start() and startTls()
 * differ in the QTcpServer they pass to listen(); serve() then reads a request head, counts the
 * hit, looks up the route and sends either a whole reply or a trickle paced by a timer. Everything
 * runs on the test's own event loop, so a test that waits for a reply must let events run, for
 * instance through spinUntil().
 */
#include "support/local_http_server.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QPointer>
#include <QTcpSocket>
#include <QTimer>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslServer>
#include <QUrl>
#include <memory>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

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
// The BIO owns the bytes that data points to, so they are copied into the QByteArray before it is
// freed.
QByteArray pem(const std::function<int(BIO *)> &write)
{
    BIO *bio = BIO_new(BIO_s_mem());
    write(bio);
    char *data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    QByteArray out(data, int(size));
    BIO_free(bio);
    return out;
}

// A self-signed P-256 certificate for localhost and 127.0.0.1, valid a day.
bool selfSignedCertificate(QByteArray *certificatePem, QByteArray *keyPem)
{
    EVP_PKEY *key = EVP_EC_gen("P-256");
    X509 *cert = X509_new();
    if (!key || !cert)
        return false;
    // The field counts from zero: 2 means version 3, which extensions such as the one below
    // require.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
    X509_set_pubkey(cert, key);
    X509_NAME *name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char *>("localhost"), -1,
                               -1, 0);
    X509_set_issuer_name(cert, name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    // Clients match the host against this extension, so it names both forms of it; X509_add_ext()
    // stores a copy, hence the free.
    if (X509_EXTENSION *san = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1")) {
        X509_add_ext(cert, san, -1);
        X509_EXTENSION_free(san);
    }
    // Signing comes last because the signature covers every field set above; it returns 0 on
    // failure, and the PEM texts are then of no use.
    const bool signedOk = X509_sign(cert, key, EVP_sha256()) > 0;
    *certificatePem = pem([cert](BIO *bio) { return PEM_write_bio_X509(bio, cert); });
    *keyPem = pem([key](BIO *bio) {
        return PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    });
    X509_free(cert);
    EVP_PKEY_free(key);
    return signedOk;
}

} // namespace

LocalHttpServer::LocalHttpServer()
{
    m_routes.insert(QStringLiteral("/generate_204"), Route{204, {}, "text/plain", 0, 0, 0});
}

LocalHttpServer::~LocalHttpServer() = default;

bool LocalHttpServer::listen(std::unique_ptr<QTcpServer> server)
{
    m_server = std::move(server);
    // For a QSslServer, pendingConnectionAvailable comes only once the socket is queued after its
    // handshake, while newConnection comes earlier, when nextPendingConnection() may still give
    // null.
    connect(m_server.get(), &QTcpServer::pendingConnectionAvailable, this, [this] {
        while (QTcpSocket *socket = m_server->nextPendingConnection())
            serve(socket);
    });
    return m_server->listen(QHostAddress::LocalHost, 0);
}

bool LocalHttpServer::start()
{
    m_tls = false;
    return listen(std::make_unique<QTcpServer>());
}

bool LocalHttpServer::startTls()
{
    QByteArray certificate;
    QByteArray key;
    if (!selfSignedCertificate(&certificate, &key))
        return false;
    QSslConfiguration config = QSslConfiguration::defaultConfiguration();
    config.setLocalCertificate(QSslCertificate(certificate, QSsl::Pem));
    config.setPrivateKey(QSslKey(key, QSsl::Ec, QSsl::Pem));
    config.setPeerVerifyMode(QSslSocket::VerifyNone);
    auto server = std::make_unique<QSslServer>();
    server->setSslConfiguration(config);
    m_tls = true;
    return listen(std::move(server));
}

void LocalHttpServer::stop()
{
    if (m_server)
        m_server->close();
}

quint16 LocalHttpServer::port() const
{
    return m_server ? m_server->serverPort() : 0;
}

QString LocalHttpServer::url(const QString &path) const
{
    // The path goes in last, so percent escapes in it, such as %20, are not taken for arg()
    // markers.
    return QStringLiteral("%1://%2:%3%4")
        .arg(m_tls ? QStringLiteral("https") : QStringLiteral("http"),
             m_tls ? QStringLiteral("localhost") : QStringLiteral("127.0.0.1"))
        .arg(port())
        .arg(path);
}

void LocalHttpServer::setResponse(const QString &path, int status, const QByteArray &body,
                                  const QByteArray &contentType)
{
    m_routes.insert(path, Route{status, body, contentType, 0, 0, 0});
}

void LocalHttpServer::setTrickle(const QString &path, int chunkBytes, int chunks, int intervalMs)
{
    // 1000 bytes, 5 chunks and 20 ms announce a length of 5000, with the first chunk after 20 ms
    // and the last after about 100. A chunk size of 0 selects the ordinary reply with an empty
    // body.
    m_routes.insert(path, Route{200, {}, "application/octet-stream", chunkBytes, chunks, intervalMs});
}

bool LocalHttpServer::spinUntil(const std::function<bool()> &done, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    // done() is asked before the deadline is checked, so a condition that holds already succeeds
    // even with a timeout of 0, and one met by the last events still counts.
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
        // A head may arrive in pieces, and bytes may follow it; the property keeps a second reply
        // from being sent. A request body is neither awaited nor recorded.
        if (end < 0 || socket->property("answered").toBool())
            return;
        socket->setProperty("answered", true);
        const QByteArray head = buffer->left(end);
        m_heads.append(head);
        const QList<QByteArray> requestLine = head.left(head.indexOf("\r\n")).split(' ');
        // "GET /a?x=1 HTTP/1.1" gives "/a": routes and hits ignore the query, and a path without a
        // route is counted too.
        const QString path = QUrl(QString::fromUtf8(requestLine.value(1))).path();
        m_hits[path] += 1;
        // A copy, since the trickle's timer goes on using it after the test may have changed the
        // routes.
        const Route route = m_routes.value(path, Route{404, "not found\n", "text/plain", 0, 0, 0});

        if (route.trickleChunk > 0) {
            const qint64 total = qint64(route.trickleChunk) * route.trickleCount;
            socket->write("HTTP/1.1 200 OK\r\nContent-Type: " + route.contentType +
                          "\r\nContent-Length: " + QByteArray::number(total) + "\r\nConnection: close\r\n\r\n");
            // As the socket's child, the timer goes with it when the client leaves early.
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
        // Closes only after the queued reply has been written.
        socket->disconnectFromHost();
    });
}

} // namespace velto::testing
