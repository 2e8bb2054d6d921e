#pragma once

#include "tools/vt_engine/engine_core.h"

#include <QPointer>
#include <QTcpSocket>

namespace velto {

class OutboundStream;

// One client of the mixed inbound: reads an HTTP proxy request (CONNECT or
// an absolute URI) or a SOCKS5 CONNECT, routes it, dials the outbound and
// relays both ways while the connection table counts the bytes.
class InboundSession : public QObject {
    Q_OBJECT
public:
    InboundSession(QTcpSocket *client, EngineCore *core, const QString &inboundTag, QObject *parent = nullptr);
    ~InboundSession() override;

private:
    enum class Stage { Greeting, SocksRequest, Dialing, Relaying, Closing };

    void onClientData();
    void onClientGone();
    void handleHttpRequest();
    void handleSocksGreeting();
    void handleSocksRequest();
    void dial(const QString &host, quint16 port);
    void onOpened();
    void onFailed(const QString &reason);
    void fail(const QByteArray &reply);
    void toClient(const QByteArray &data);
    void toRemote(const QByteArray &data);
    void closeBoth();

    QTcpSocket *m_client;
    EngineCore *m_core;
    QString m_inbound;
    OutboundStream *m_remote = nullptr;
    Stage m_stage = Stage::Greeting;
    QByteArray m_buffer;
    QByteArray m_firstPayload; // request bytes sent once the outbound is open
    QString m_kind; // "HTTP", "HTTPConnect", "Socks5"
    TrackedConnection m_tracked;
    bool m_tracking = false;
    bool m_remotePaused = false;
    bool m_clientPaused = false;
};

} // namespace velto
