/*
 * Times one HTTP GET through an OutboundStream, from the dial until the status line can be read.
 * Control is driven by signals: start arms the timer and dials, opened leads to the request (at
 * once for http, after a handshake for https), and received bytes end in onPlain, which judges the
 * status line. Time-out, stream failure, early close and a parsed reply all meet in finish, where
 * m_done lets the first outcome alone through. For https, OpenSSL works on two memory BIOs instead
 * of a socket: onReceived fills one and flushTls empties the other.
 */
#include "tools/vt_engine/delay_probe.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

namespace velto {

void DelayProbe::run(OutboundStream *stream, const QUrl &url, int timeoutMs, Callback callback, QObject *parent)
{
    auto *probe = new DelayProbe(stream, url, timeoutMs, std::move(callback), parent);
    probe->start();
}

DelayProbe::DelayProbe(OutboundStream *stream, const QUrl &url, int timeoutMs, Callback callback, QObject *parent)
    : QObject(parent)
    , m_stream(stream)
    , m_url(url)
    , m_timeoutMs(timeoutMs)
    , m_callback(std::move(callback))
{
    m_stream->setParent(this);
    m_tls = url.scheme().compare("https", Qt::CaseInsensitive) == 0;
}

DelayProbe::~DelayProbe()
{
    if (m_ssl)
        SSL_free(m_ssl);
    if (m_sslCtx)
        SSL_CTX_free(m_sslCtx);
}

void DelayProbe::start()
{
    // The clock starts before the dial, so the delay covers connecting, the TLS handshake if there
    // is one, and the wait for the reply.
    m_clock.start();
    m_timer.setSingleShot(true);
    connect(&m_timer, &QTimer::timeout, this, [this] {
        Result r;
        r.timedOut = true;
        r.error = "Timeout";
        finish(r);
    });
    m_timer.start(m_timeoutMs);
    // The signals are connected before open(), so a stream that reports its outcome from inside
    // open() is still heard.
    connect(m_stream, &OutboundStream::opened, this, &DelayProbe::onOpened);
    connect(m_stream, &OutboundStream::received, this, &DelayProbe::onReceived);
    connect(m_stream, &OutboundStream::failed, this, [this](const QString &reason) {
        Result r;
        r.error = reason;
        finish(r);
    });
    connect(m_stream, &OutboundStream::finished, this, [this] {
        Result r;
        r.error = "connection closed before a reply";
        finish(r);
    });
    const int port = m_url.port(m_tls ? 443 : 80);
    m_stream->open(m_url.host(), quint16(port));
}

void DelayProbe::onOpened()
{
    if (m_done)
        return;
    if (!m_tls) {
        QByteArray path = m_url.path(QUrl::FullyEncoded).toUtf8();
        if (path.isEmpty())
            path = "/";
        if (m_url.hasQuery())
            path += '?' + m_url.query(QUrl::FullyEncoded).toUtf8();
        const QByteArray request = "GET " + path + " HTTP/1.1\r\nHost: " + m_url.authority().toUtf8() +
            "\r\nUser-Agent: vt_engine\r\nAccept: */*\r\nConnection: close\r\n\r\n";
        m_stream->send(request);
        return;
    }
    m_sslCtx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_verify(m_sslCtx, SSL_VERIFY_NONE, nullptr);
    m_ssl = SSL_new(m_sslCtx);
    // The SSL object takes ownership of both BIOs, read side first, so SSL_free in the destructor
    // releases them too.
    SSL_set_bio(m_ssl, BIO_new(BIO_s_mem()), BIO_new(BIO_s_mem()));
    const QByteArray host = m_url.host().toUtf8();
    SSL_set_tlsext_host_name(m_ssl, host.constData());
    // ALPN wants a length byte before each name, here 8 for "http/1.1". Offering that alone keeps
    // the server from choosing HTTP/2, whose binary frames onPlain could not read.
    static const unsigned char alpn[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
    SSL_set_alpn_protos(m_ssl, alpn, sizeof(alpn));
    SSL_set_connect_state(m_ssl);
    pumpTls();
}

void DelayProbe::flushTls()
{
    BIO *out = SSL_get_wbio(m_ssl);
    char buffer[16384];
    int n;
    while ((n = BIO_read(out, buffer, sizeof(buffer))) > 0)
        m_stream->send(QByteArray(buffer, n));
}

// Runs once after the dial to produce the first handshake message, then again for each received
// chunk. When the handshake completes it sends the GET once and goes on to read, because the same
// chunk may already carry application data.
void DelayProbe::pumpTls()
{
    if (!m_handshakeDone) {
        const int r = SSL_do_handshake(m_ssl);
        // Flushed before the result is examined: OpenSSL asks for more input right after writing
        // its own message, and the peer would not answer a message left in the BIO.
        flushTls();
        if (r != 1) {
            const int err = SSL_get_error(m_ssl, r);
            if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) {
                char text[256];
                ERR_error_string_n(ERR_get_error(), text, sizeof(text));
                Result res;
                res.error = QString("TLS handshake failed: %1").arg(QString::fromLatin1(text));
                finish(res);
            }
            return;
        }
        m_handshakeDone = true;
        QByteArray path = m_url.path(QUrl::FullyEncoded).toUtf8();
        if (path.isEmpty())
            path = "/";
        if (m_url.hasQuery())
            path += '?' + m_url.query(QUrl::FullyEncoded).toUtf8();
        const QByteArray request = "GET " + path + " HTTP/1.1\r\nHost: " + m_url.authority().toUtf8() +
            "\r\nUser-Agent: vt_engine\r\nAccept: */*\r\nConnection: close\r\n\r\n";
        SSL_write(m_ssl, request.constData(), int(request.size()));
        flushTls();
    }
    char buffer[16384];
    int n;
    // m_done is tested before each read because onPlain may finish the probe inside the loop.
    while (!m_done && (n = SSL_read(m_ssl, buffer, sizeof(buffer))) > 0)
        onPlain(QByteArray(buffer, n));
    if (!m_done)
        flushTls();
}

void DelayProbe::onReceived(const QByteArray &data)
{
    if (m_done)
        return;
    if (!m_tls) {
        onPlain(data);
        return;
    }
    if (!m_ssl)
        return;
    BIO_write(SSL_get_rbio(m_ssl), data.constData(), int(data.size()));
    pumpTls();
}

void DelayProbe::onPlain(const QByteArray &data)
{
    m_response += data;
    // The status line may be split over several chunks, so bytes are gathered until the first
    // CRLF, with 8192 as the limit for a peer that sends none.
    const int eol = int(m_response.indexOf("\r\n"));
    if (eol < 0) {
        if (m_response.size() > 8192)
            finish({0, false, "reply is not HTTP"});
        return;
    }
    const QList<QByteArray> parts = m_response.left(eol).split(' ');
    Result r;
    // "HTTP/1.1 204 No Content" gives 204 from the second part; a missing or non-numeric part
    // gives 0, which counts as not HTTP.
    const int status = parts.size() >= 2 ? parts[1].toInt() : 0;
    if (!parts.value(0).startsWith("HTTP/") || status == 0) {
        r.error = "reply is not HTTP";
    } else if (status == 200 || status == 204) {
        // A reply within the first millisecond would give 0, which callers read as failure, so 1
        // is the least.
        r.delayMs = qMax<int>(1, int(m_clock.elapsed()));
    } else {
        r.error = QString("unexpected status %1").arg(status);
    }
    finish(r);
}

void DelayProbe::finish(Result result)
{
    if (m_done)
        return;
    // Set before the abort, so a signal raised by it cannot enter finish again.
    m_done = true;
    m_timer.stop();
    m_stream->abort();
    // The callback is moved out and deletion is scheduled before the call, so no member is needed
    // once the caller's code runs.
    Callback callback = std::move(m_callback);
    deleteLater();
    if (callback)
        callback(result);
}

} // namespace velto
