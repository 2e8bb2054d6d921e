/*
 * Carries a byte stream through a shadowsocks server, using a DirectStream as the transport. The
 * target address is the first thing inside the encrypted stream, followed by the payload. Until
 * the transport opens, data waits unencrypted in m_queued; from then on send() seals it directly.
 * Once m_done is set, further sends are dropped and the transport's data, failure and finish
 * signals are ignored.
 */
#include "tools/vt_engine/shadowsocks_stream.h"

#include "tools/vt_engine/direct_stream.h"

#include <QHostAddress>

namespace velto {

ShadowsocksStream::ShadowsocksStream(
    const QString &server, quint16 serverPort, const QString &method, const QString &password, QObject *parent)
    : OutboundStream(parent)
    , m_server(server)
    , m_serverPort(serverPort)
    , m_transport(new DirectStream(this))
{
    const QByteArray key = ShadowsocksCipher::passwordKey(password, ShadowsocksCipher::keySize(method));
    m_sender = std::make_unique<ShadowsocksCipher>(method, key);
    m_receiver = std::make_unique<ShadowsocksCipher>(method, key);

    connect(m_transport, &OutboundStream::opened, this, [this] {
        if (m_done)
            return;
        m_open = true;
        // The queue holds at least the target address put there by open(), so the server gets it
        // in the first sealed chunk.
        m_transport->send(m_sender->seal(m_queued));
        m_queued.clear();
        // shutdown() was called while connecting: the queued bytes are handed over first, then the
        // transport closes, and opened() is not emitted.
        if (m_shutdownPending) {
            m_done = true;
            m_transport->shutdown();
            return;
        }
        emit opened();
    });
    connect(m_transport, &OutboundStream::received, this, [this](const QByteArray &data) {
        if (m_done)
            return;
        QByteArray plain;
        if (!m_receiver->open(data, plain)) {
            // Set before the abort and the signal, so nothing the transport reports afterwards is
            // passed on as data or a second failure.
            m_done = true;
            m_transport->abort();
            emit failed(QString("shadowsocks server %1:%2: reply failed authentication (wrong password or method?)")
                            .arg(m_server)
                            .arg(m_serverPort));
            return;
        }
        // A partial chunk authenticates nothing yet and leaves plain empty.
        if (!plain.isEmpty())
            emit received(plain);
    });
    connect(m_transport, &OutboundStream::failed, this, [this](const QString &reason) {
        if (m_done)
            return;
        m_done = true;
        emit failed(QString("shadowsocks server %1:%2: %3").arg(m_server).arg(m_serverPort).arg(reason));
    });
    connect(m_transport, &OutboundStream::written, this, &OutboundStream::written);
    connect(m_transport, &OutboundStream::finished, this, [this] {
        if (m_done)
            return;
        m_done = true;
        emit finished();
    });
}

// Builds a type byte, the address and a big-endian port. Host localhost with port 443 gives 03 09,
// the nine letters, then 01 BB; IP literals use type 01 or 04 and need no length byte.
QByteArray ShadowsocksStream::targetAddress(const QString &host, quint16 port)
{
    QByteArray out;
    QHostAddress ip;
    if (ip.setAddress(host) && ip.protocol() == QAbstractSocket::IPv4Protocol) {
        const quint32 v4 = ip.toIPv4Address();
        out += char(0x01);
        out += char(v4 >> 24);
        out += char(v4 >> 16);
        out += char(v4 >> 8);
        out += char(v4);
    } else if (ip.setAddress(host) && ip.protocol() == QAbstractSocket::IPv6Protocol) {
        const Q_IPV6ADDR v6 = ip.toIPv6Address();
        out += char(0x04);
        out += QByteArray(reinterpret_cast<const char *>(v6.c), 16);
    } else {
        // The length field is a single byte, which limits the name to 255 bytes.
        const QByteArray name = host.toUtf8().left(255);
        out += char(0x03);
        out += char(name.size());
        out += name;
    }
    out += char(port >> 8);
    out += char(port & 0xFF);
    return out;
}

void ShadowsocksStream::open(const QString &host, quint16 port)
{
    // Prepending keeps the address first even if send() queued data before open().
    m_queued = targetAddress(host, port) + m_queued;
    m_transport->open(m_server, m_serverPort);
}

void ShadowsocksStream::send(const QByteArray &data)
{
    if (m_done || data.isEmpty())
        return;
    if (!m_open)
        m_queued += data;
    else
        m_transport->send(m_sender->seal(data));
}

void ShadowsocksStream::shutdown()
{
    if (m_done)
        return;
    // Closing now would lose the queue, so the opened handler finishes the job.
    if (!m_open) {
        m_shutdownPending = true;
        return;
    }
    m_done = true;
    m_transport->shutdown();
}

void ShadowsocksStream::setPaused(bool paused)
{
    m_transport->setPaused(paused);
}

qint64 ShadowsocksStream::pendingBytes() const
{
    // Before opening, this counts plain bytes including the address; afterwards the queue is empty
    // and the transport counts sealed bytes.
    return m_queued.size() + m_transport->pendingBytes();
}

void ShadowsocksStream::abort()
{
    m_done = true;
    m_transport->abort();
}

} // namespace velto
