#pragma once

#include "tools/vt_engine/outbound_stream.h"

#include <QTcpSocket>
#include <QTimer>

namespace velto {

// A plain TCP connection from this host; also the transport under the
// shadowsocks stream.
class DirectStream : public OutboundStream {
    Q_OBJECT
public:
    explicit DirectStream(QObject *parent = nullptr);
    void open(const QString &host, quint16 port) override;
    void send(const QByteArray &data) override;
    void shutdown() override;
    void abort() override;
    void setPaused(bool paused) override;
    qint64 pendingBytes() const override { return m_socket->bytesToWrite(); }

private:
    void onError();
    QTcpSocket *m_socket;
    QTimer m_dialTimer;
    bool m_open = false;
    bool m_done = false;
    bool m_paused = false;
};

} // namespace velto
