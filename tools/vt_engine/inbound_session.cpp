/*
 * Serves one client connection to the proxy from its first byte to its end. That byte selects
 * SOCKS5 or HTTP; once the request is parsed, dial asks the core for a route, opens an outbound
 * stream and registers the connection, after which bytes are relayed both ways. m_stage decides
 * how arriving data is treated, and m_buffer carries unconsumed client bytes from one stage to the
 * next. Two pause flags hold back whichever side outruns the other. The session parents both ends
 * and deletes itself after the client has gone, waiting a limited time for the outbound to flush.
 */
#include "tools/vt_engine/inbound_session.h"

#include "tools/vt_engine/engine_log.h"
#include "tools/vt_engine/outbound_stream.h"

#include <QHostAddress>
#include <QTimer>
#include <QUrl>
#include <QUuid>
#include <chrono>

namespace velto {

namespace {
constexpr int kMaxHeaderBytes = 64 * 1024;
// Reading from the outbound pauses while this much waits for the client.
constexpr qint64 kClientHighWater = 512 * 1024;
// The gap between the marks stops the flow from switching on and off with every small write: it
// pauses above 512 KiB and resumes below 128 KiB.
constexpr qint64 kClientLowWater = 128 * 1024;
// Likewise reading from the client while the outbound has this much queued.
constexpr qint64 kRemoteHighWater = 512 * 1024;
constexpr qint64 kRemoteLowWater = 128 * 1024;
constexpr qint64 kClientReadBufferBytes = 256 * 1024;
constexpr auto kDrainTimeout = std::chrono::seconds(10);
// A client that has not finished its proxy request by then is dropped.
constexpr auto kHandshakeTimeout = std::chrono::seconds(30);

// An IPv6 literal needs brackets, or its last group would run into the port: ::1 and 443 become
// [::1]:443.
QString hostPort(const QString &host, quint16 port)
{
    return host.contains(':') ? QString("[%1]:%2").arg(host).arg(port) : QString("%1:%2").arg(host).arg(port);
}
} // namespace

InboundSession::InboundSession(QTcpSocket *client, EngineCore *core, const QString &inboundTag, QObject *parent)
    : QObject(parent)
    , m_client(client)
    , m_core(core)
    , m_inbound(inboundTag)
{
    m_client->setParent(this);
    m_client->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    // A bounded read buffer makes pausing work: while the session leaves data unread, Qt stops at
    // 256 KiB and TCP then slows the client down.
    m_client->setReadBufferSize(kClientReadBufferBytes);
    connect(m_client, &QTcpSocket::readyRead, this, &InboundSession::onClientData);
    connect(m_client, &QTcpSocket::disconnected, this, &InboundSession::onClientGone);
    connect(m_client, &QTcpSocket::bytesWritten, this, [this] {
        if (m_remotePaused && m_remote && m_client->bytesToWrite() < kClientLowWater) {
            m_remotePaused = false;
            m_remote->setPaused(false);
        }
    });
    m_tracked.sourceIp = m_client->peerAddress().toString();
    m_tracked.sourcePort = m_client->peerPort();
    m_tracked.inbound = inboundTag;
    // The timer covers the time until a complete request has arrived; later stages ignore it. With
    // the session as context object, it does not fire after the session is destroyed.
    QTimer::singleShot(kHandshakeTimeout, this, [this] {
        if (m_stage == Stage::Greeting || m_stage == Stage::SocksRequest)
            fail({});
    });
}

InboundSession::~InboundSession()
{
    // The core holds a pointer to m_tracked, a member of this object, so it must be taken out of
    // the table before the memory goes. A rejected request was never added.
    if (m_tracking)
        m_core->untrack(&m_tracked);
}

void InboundSession::onClientData()
{
    // Returning without reading leaves the bytes in the socket, which is what slows the client.
    // Whoever clears the flag must call this again, since readyRead is not repeated for data that
    // is already waiting.
    if (m_clientPaused)
        return;
    m_buffer += m_client->readAll();
    switch (m_stage) {
        case Stage::Greeting:
            if (m_buffer.isEmpty())
                return;
            if (m_buffer.at(0) == 0x05)
                handleSocksGreeting();
            else
                handleHttpRequest();
            break;
        case Stage::SocksRequest:
            handleSocksRequest();
            break;
        case Stage::Dialing:
            break; // kept in m_buffer until the outbound is open
        case Stage::Relaying:
            toRemote(m_buffer);
            m_buffer.clear();
            break;
        case Stage::Closing:
            m_buffer.clear();
            break;
    }
}

void InboundSession::onClientGone()
{
    if (m_stage == Stage::Relaying) {
        // What the client sent before it went still belongs to the outbound.
        m_clientPaused = false;
        m_buffer += m_client->readAll();
        if (!m_buffer.isEmpty())
            toRemote(m_buffer);
        m_buffer.clear();
    }
    m_stage = Stage::Closing;
    // With nothing left to flush, the session can end at once. This also covers a client that left
    // before an outbound was created.
    if (!m_remote || m_remote->pendingBytes() == 0) {
        if (m_remote)
            m_remote->shutdown();
        deleteLater();
        return;
    }
    // Let the outbound flush first; its socket goes with this session.
    QTimer::singleShot(kDrainTimeout, this, [this] { deleteLater(); });
    connect(m_remote, &OutboundStream::written, this, [this] {
        if (m_remote->pendingBytes() == 0) {
            m_remote->shutdown();
            deleteLater();
        }
    });
    connect(m_remote, &OutboundStream::finished, this, &QObject::deleteLater);
    connect(m_remote, &OutboundStream::failed, this, &QObject::deleteLater);
}

void InboundSession::handleHttpRequest()
{
    const int end = int(m_buffer.indexOf("\r\n\r\n"));
    if (end < 0) {
        if (m_buffer.size() > kMaxHeaderBytes)
            fail("HTTP/1.1 431 Request Header Fields Too Large\r\nConnection: close\r\n\r\n");
        return;
    }
    // Bytes after the blank line may be a request body or early tunnel data. They go back into
    // m_buffer and are sent once the outbound is open.
    const QByteArray head = m_buffer.left(end);
    const QByteArray rest = m_buffer.mid(end + 4);
    m_buffer.clear();
    QList<QByteArray> lines = head.split('\n');
    for (QByteArray &line : lines)
        if (line.endsWith('\r'))
            line.chop(1);
    const QList<QByteArray> requestLine = lines.value(0).split(' ');
    if (requestLine.size() != 3) {
        fail("HTTP/1.1 400 Bad Request\r\nConnection: close\r\n\r\n");
        return;
    }
    const QByteArray method = requestLine[0];
    const QByteArray target = requestLine[1];
    const QByteArray version = requestLine[2];

    if (method == "CONNECT") {
        // QUrl extracts the host and removes IPv6 brackets, while the port is read separately
        // because CONNECT must state it: "example.com:443" gives port 443, and "example.com" alone
        // gets a 400.
        const QUrl authority = QUrl::fromUserInput("http://" + QString::fromUtf8(target));
        const int colon = int(target.lastIndexOf(':'));
        bool ok = false;
        const int port = colon > 0 ? target.mid(colon + 1).toInt(&ok) : 0;
        if (!authority.isValid() || authority.host().isEmpty() || !ok || port < 1 || port > 65535) {
            fail("HTTP/1.1 400 Bad Request\r\nConnection: close\r\n\r\n");
            return;
        }
        m_kind = "HTTPConnect";
        m_buffer = rest;
        dial(authority.host(), quint16(port));
        return;
    }

    const QUrl url(QString::fromUtf8(target));
    if (!url.isValid() || url.scheme().toLower() != "http" || url.host().isEmpty()) {
        fail("HTTP/1.1 400 Bad Request\r\nConnection: close\r\n\r\n");
        return;
    }
    // Forward in origin form, one request per connection: the upstream closes
    // after its reply, which ends this session too.
    QByteArray path = url.path(QUrl::FullyEncoded).toUtf8();
    if (path.isEmpty())
        path = "/";
    if (url.hasQuery())
        path += '?' + url.query(QUrl::FullyEncoded).toUtf8();
    QByteArray forwarded = method + ' ' + path + ' ' + version + "\r\n";
    bool hasHost = false;
    for (int i = 1; i < lines.size(); ++i) {
        const QByteArray name = lines[i].left(lines[i].indexOf(':')).trimmed().toLower();
        // These headers concern the hop between client and proxy; proxy credentials in particular
        // must not reach the destination. A "Connection: close" of our own is added below.
        if (name == "proxy-connection" || name == "proxy-authorization" || name == "connection" || name == "keep-alive")
            continue;
        if (name == "host")
            hasHost = true;
        forwarded += lines[i] + "\r\n";
    }
    if (!hasHost)
        forwarded += "Host: " + url.authority(QUrl::FullyEncoded).toUtf8() + "\r\n";
    forwarded += "Connection: close\r\n\r\n";
    m_kind = "HTTP";
    m_firstPayload = forwarded;
    m_buffer = rest;
    dial(url.host(), quint16(url.port(80)));
}

void InboundSession::handleSocksGreeting()
{
    if (m_buffer.size() < 2)
        return;
    // The cast matters where char is signed, as a count of 128 or more would turn negative. The
    // bytes 05 02 00 02 announce two methods, so four bytes are needed.
    const int count = static_cast<unsigned char>(m_buffer[1]);
    if (m_buffer.size() < 2 + count)
        return;
    const bool noAuth = m_buffer.mid(2, count).contains(char(0x00));
    m_buffer.remove(0, 2 + count);
    if (!noAuth) {
        fail(QByteArray("\x05\xFF", 2));
        return;
    }
    // The explicit length keeps the zero byte; without it the QByteArray would end at the first
    // NUL.
    m_client->write(QByteArray("\x05\x00", 2));
    m_stage = Stage::SocksRequest;
    // The client may have sent its request along with the greeting, and no further readyRead would
    // announce those bytes.
    if (!m_buffer.isEmpty())
        handleSocksRequest();
}

void InboundSession::handleSocksRequest()
{
    // Five bytes reach as far as b[4], which holds the name length when the address type is 0x03.
    if (m_buffer.size() < 5)
        return;
    const auto *b = reinterpret_cast<const unsigned char *>(m_buffer.constData());
    if (b[0] != 0x05) {
        fail({});
        return;
    }
    int need = 0;
    QString host;
    switch (b[3]) {
        case 0x01:
            need = 4 + 4 + 2;
            break;
        case 0x03:
            // Header, length byte, name and port: "example.com" has 11 characters, so 4 + 1 + 11 +
            // 2 = 18 bytes, with the port in the last two.
            need = 4 + 1 + b[4] + 2;
            break;
        case 0x04:
            need = 4 + 16 + 2;
            break;
        default:
            fail(QByteArray("\x05\x08\x00\x01\0\0\0\0\0\0", 10));
            return;
    }
    if (m_buffer.size() < need)
        return;
    if (b[3] == 0x01)
        host = QHostAddress(quint32((b[4] << 24) | (b[5] << 16) | (b[6] << 8) | b[7])).toString();
    else if (b[3] == 0x03)
        host = QString::fromUtf8(reinterpret_cast<const char *>(b + 5), b[4]);
    else
        host = QHostAddress(b + 4).toString();
    // The port is in network byte order, so 01 BB gives 443. Port and command are read before
    // remove(), because b points into m_buffer and must not be used after it changes.
    const quint16 port = quint16((b[need - 2] << 8) | b[need - 1]);
    const int command = b[1];
    m_buffer.remove(0, need);
    if (command != 0x01) {
        fail(QByteArray("\x05\x07\x00\x01\0\0\0\0\0\0", 10)); // only CONNECT
        return;
    }
    m_kind = "Socks5";
    dial(host, port);
}

void InboundSession::dial(const QString &host, quint16 port)
{
    m_stage = Stage::Dialing;
    // Early data waits in the socket (bounded) until the outbound is open.
    m_clientPaused = true;
    Destination destination{host, port, m_inbound, "tcp"};
    const RouteDecision decision = m_core->route(destination);
    m_tracked.id = QUuid::createUuid().toString(QUuid::WithoutBraces);
    m_tracked.host = host;
    m_tracked.port = port;
    m_tracked.type = m_kind;
    m_tracked.rule = decision.rule;
    m_tracked.start = QDateTime::currentDateTimeUtc();
    // A rejection happens before the connection is tracked, and onFailed answers in the client's
    // protocol because the stage is already Dialing.
    if (decision.reject) {
        logInfo("inbound", QString("%1 rejected by rule %2").arg(hostPort(host, port), decision.rule));
        onFailed("rejected by rule");
        return;
    }
    QStringList chain = m_core->resolve(decision.tag);
    logInfo(
        "inbound", QString("%1 %2 via %3 [%4]").arg(m_kind, hostPort(host, port), chain.join(" -> "), decision.rule));
    // After the reversal the node that dials comes first, as /connections expects, and
    // chain.first() below depends on it.
    std::reverse(chain.begin(), chain.end());
    m_tracked.chains = chain;
    // The callback may be copied and outlive the session; the QPointer turns null by then and the
    // call does nothing.
    m_tracked.close = [self = QPointer<InboundSession>(this)] {
        if (self)
            self->closeBoth();
    };
    m_core->track(&m_tracked);
    m_tracking = true;

    m_remote = m_core->createStream(chain.first());
    m_remote->setParent(this);
    connect(m_remote, &OutboundStream::opened, this, &InboundSession::onOpened);
    connect(m_remote, &OutboundStream::failed, this, &InboundSession::onFailed);
    connect(m_remote, &OutboundStream::received, this, &InboundSession::toClient);
    connect(m_remote, &OutboundStream::written, this, [this] {
        if (m_clientPaused && m_remote->pendingBytes() < kRemoteLowWater) {
            m_clientPaused = false;
            onClientData();
        }
    });
    connect(m_remote, &OutboundStream::finished, this, [this] {
        m_stage = Stage::Closing;
        // disconnectFromHost sends what is still queued before closing, so the end of the reply is
        // not lost. The disconnected signal then leads to onClientGone.
        m_client->disconnectFromHost();
    });
    m_remote->open(host, port);
}

void InboundSession::onOpened()
{
    if (m_stage != Stage::Dialing)
        return;
    // The success reply must precede any relayed byte. Plain HTTP gets none, since the answer
    // comes from the destination itself.
    if (m_kind == "HTTPConnect")
        m_client->write("HTTP/1.1 200 Connection established\r\n\r\n");
    else if (m_kind == "Socks5")
        m_client->write(QByteArray("\x05\x00\x00\x01\0\0\0\0\0\0", 10));
    m_stage = Stage::Relaying;
    if (!m_firstPayload.isEmpty())
        toRemote(m_firstPayload);
    m_firstPayload.clear();
    if (!m_buffer.isEmpty())
        toRemote(m_buffer);
    m_buffer.clear();
    // If the early data already overfilled the outbound, the client stays paused until the written
    // handler sees the queue fall below the low mark. Otherwise the data held in the socket during
    // dialing is read now.
    if (m_remote->pendingBytes() <= kRemoteHighWater) {
        m_clientPaused = false;
        onClientData();
    }
}

void InboundSession::onFailed(const QString &reason)
{
    if (m_stage == Stage::Closing)
        return;
    if (m_stage == Stage::Dialing) {
        logWarn("inbound", QString("%1 %2 failed: %3").arg(m_kind, hostPort(m_tracked.host, m_tracked.port), reason));
        if (m_kind == "Socks5")
            fail(QByteArray("\x05\x05\x00\x01\0\0\0\0\0\0", 10));
        else {
            const QByteArray body = reason.toUtf8() + '\n';
            fail("HTTP/1.1 502 Bad Gateway\r\nContent-Type: text/plain\r\nContent-Length: " +
                QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
        }
        return;
    }
    // Once relaying has begun, an error reply would be mixed into the destination's data, so the
    // connection is simply closed.
    logInfo("inbound", QString("%1 closed: %2").arg(hostPort(m_tracked.host, m_tracked.port), reason));
    m_stage = Stage::Closing;
    m_client->disconnectFromHost();
}

void InboundSession::fail(const QByteArray &reply)
{
    // Setting the stage first makes onClientData discard whatever the client still sends while the
    // reply is flushed.
    m_stage = Stage::Closing;
    if (!reply.isEmpty())
        m_client->write(reply);
    m_client->disconnectFromHost();
}

void InboundSession::toClient(const QByteArray &data)
{
    if (!m_client->isOpen())
        return;
    m_tracked.download += data.size();
    m_client->write(data);
    if (!m_remotePaused && m_client->bytesToWrite() > kClientHighWater) {
        m_remotePaused = true;
        m_remote->setPaused(true);
    }
}

void InboundSession::toRemote(const QByteArray &data)
{
    m_tracked.upload += data.size();
    m_remote->send(data);
    if (m_remote->pendingBytes() > kRemoteHighWater)
        m_clientPaused = true;
}

void InboundSession::closeBoth()
{
    // The stage changes before the aborts so that a failure signalled during them is ignored by
    // onFailed. Unlike the other endings, this one drops queued data on both sides.
    m_stage = Stage::Closing;
    if (m_remote)
        m_remote->abort();
    m_client->abort();
    deleteLater();
}

} // namespace velto
