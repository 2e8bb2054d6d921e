#pragma once

#include "tools/vt_engine/engine_document.h"

#include <QTcpServer>

namespace velto {

class EngineCore;

// The mixed inbound: one listening port that takes HTTP proxy and SOCKS5
// clients alike.
class MixedInbound : public QObject {
    Q_OBJECT
public:
    MixedInbound(const InboundSpec &def, EngineCore *core, QObject *parent = nullptr);
    // Throws DocumentError when the address cannot be bound (e.g. in use).
    void listen();
    void close();

private:
    InboundSpec m_spec;
    EngineCore *m_core;
    QTcpServer m_server;
};

} // namespace velto
