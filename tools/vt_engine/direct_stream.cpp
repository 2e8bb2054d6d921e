/*
 * Carries an OutboundStream over one QTcpSocket and turns the socket's signals into those of the
 * stream. The end is reported as finished if the connection had opened and as failed if it had
 * not, and m_done keeps a second report from following. shutdown and abort set m_done themselves,
 * so a caller that ends the stream gets no closing signal.
 */
#include "tools/vt_engine/direct_stream.h"

#include <chrono>

namespace velto {

namespace {
constexpr auto kDialTimeout = std::chrono::seconds(10);
constexpr qint64 kReadBufferBytes = 256 * 1024;
} // namespace

DirectStream::DirectStream(QObject *parent)
    : OutboundStream(parent)
    , m_socket(new QTcpSocket(this))
{
    m_dialTimer.setSingleShot(true);
    connect(&m_dialTimer, &QTimer::timeout, this, [this] {
        if (m_open || m_done)
            return;
        m_done = true;
        m_socket->abort();
        emit failed("connect timed out");
    });
    connect(m_socket, &QTcpSocket::connected, this, [this] {
        m_dialTimer.stop();
        if (m_done)
            return;
        m_open = true;
        m_socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        emit opened();
    });
    connect(m_socket, &QTcpSocket::readyRead, this, [this] {
        if (!m_done && !m_paused)
            emit received(m_socket->readAll());
    });
    // With this cap, data left unread during a pause fills the buffer, Qt stops reading, and TCP
    // flow control slows the peer down.
    m_socket->setReadBufferSize(kReadBufferBytes);
    connect(m_socket, &QTcpSocket::disconnected, this, [this] {
        if (m_done)
            return;
        // Bytes still buffered, even those held back by a pause, are delivered before the closing
        // signal.
        if (m_socket->bytesAvailable() > 0)
            emit received(m_socket->readAll());
        m_done = true;
        if (m_open)
            emit finished();
        else
            emit failed("connection closed");
    });
    connect(m_socket, &QTcpSocket::errorOccurred, this, [this] { onError(); });
    connect(m_socket, &QTcpSocket::bytesWritten, this, [this] {
        if (!m_done)
            emit written();
    });
}

void DirectStream::onError()
{
    if (m_done)
        return;
    // Leaving m_done unset here lets the disconnected handler deliver the last bytes before
    // finished.
    if (m_socket->error() == QAbstractSocket::RemoteHostClosedError && m_open)
        return; // disconnected() follows
    m_dialTimer.stop();
    m_done = true;
    if (m_open)
        emit finished();
    else
        emit failed(m_socket->errorString());
}

void DirectStream::open(const QString &host, quint16 port)
{
    m_dialTimer.start(kDialTimeout);
    m_socket->connectToHost(host, port);
}

void DirectStream::send(const QByteArray &data)
{
    if (!m_done)
        m_socket->write(data);
}

void DirectStream::shutdown()
{
    if (m_done)
        return;
    // Stops further sends and signals, while disconnectFromHost still writes out what is already
    // queued.
    m_done = true;
    m_socket->disconnectFromHost();
}

void DirectStream::setPaused(bool paused)
{
    if (m_paused == paused)
        return;
    m_paused = paused;
    // readyRead is not repeated for bytes already buffered, so resuming must drain them. The zero
    // timer keeps received from firing inside the caller's setPaused, and the state is checked
    // again because it may change before the timer runs.
    if (!paused)
        QTimer::singleShot(0, this, [this] {
            if (!m_done && !m_paused && m_socket->bytesAvailable() > 0)
                emit received(m_socket->readAll());
        });
}

void DirectStream::abort()
{
    // Set first, because aborting the socket can emit disconnected at once.
    m_done = true;
    m_dialTimer.stop();
    m_socket->abort();
}

} // namespace velto
