#pragma once

#include "tools/vt_engine/outbound_stream.h"
#include "tools/vt_engine/shadowsocks_cipher.h"

#include <memory>

namespace velto {

class DirectStream;

// A shadowsocks AEAD client connection: the target address travels sealed
// in front of the first data, and every byte after it is sealed in chunks.
class ShadowsocksStream : public OutboundStream {
    Q_OBJECT
public:
    ShadowsocksStream(const QString &server, quint16 serverPort, const QString &method, const QString &password,
        QObject *parent = nullptr);
    void open(const QString &host, quint16 port) override;
    void send(const QByteArray &data) override;
    void shutdown() override;
    void abort() override;
    void setPaused(bool paused) override;
    qint64 pendingBytes() const override;

    // The SOCKS-style address the server expects first.
    static QByteArray targetAddress(const QString &host, quint16 port);

private:
    QString m_server;
    quint16 m_serverPort;
    DirectStream *m_transport;
    std::unique_ptr<ShadowsocksCipher> m_sender;
    std::unique_ptr<ShadowsocksCipher> m_receiver;
    QByteArray m_queued;
    bool m_open = false;
    bool m_done = false;
    bool m_shutdownPending = false;
};

} // namespace velto
