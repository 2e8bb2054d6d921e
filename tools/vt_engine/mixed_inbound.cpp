/*
 * Listens on one configured address and hands each accepted socket to a new InboundSession, which
 * gets the inbound as its parent.
 */
#include "tools/vt_engine/mixed_inbound.h"

#include "tools/vt_engine/engine_core.h"
#include "tools/vt_engine/engine_log.h"
#include "tools/vt_engine/inbound_session.h"

namespace velto {

MixedInbound::MixedInbound(const InboundSpec &def, EngineCore *core, QObject *parent)
    : QObject(parent)
    , m_spec(def)
    , m_core(core)
{
    connect(&m_server, &QTcpServer::newConnection, this, [this] {
        // One signal can stand for several queued connections, so the loop drains the queue until
        // it returns null.
        while (QTcpSocket *socket = m_server.nextPendingConnection())
            new InboundSession(socket, m_core, m_spec.tag, this);
    });
}

void MixedInbound::listen()
{
    if (!m_server.listen(QHostAddress(m_spec.listen), m_spec.port))
        throw DocumentError(QString("inbound \"%1\": cannot listen on %2:%3: %4")
                                .arg(m_spec.tag, m_spec.listen)
                                .arg(m_spec.port)
                                .arg(m_server.errorString()));
    logInfo("inbound",
        QString("%1 \"%2\" listening on %3:%4").arg(m_spec.type, m_spec.tag, m_spec.listen).arg(m_spec.port));
}

void MixedInbound::close()
{
    // Only stops accepting; sessions already created are not touched here.
    m_server.close();
}

} // namespace velto
