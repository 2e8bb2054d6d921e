#pragma once

#include "tools/vt_engine/controller_connection.h"

#include <QTcpServer>
#include <nlohmann/json.hpp>

namespace velto {

class EngineCore;

// The Clash-compatible controller API: /version, /proxies, /group,
// /connections and /configs, behind the bearer secret of the document.
class ControllerServer : public QObject {
    Q_OBJECT
public:
    ControllerServer(EngineCore *core, QObject *parent = nullptr);
    // Throws DocumentError when the address cannot be bound.
    void listen();
    void close();

private:
    using Json = nlohmann::ordered_json;
    using Responder = ControllerConnection::Responder;

    void handle(const ControllerRequest &request, Responder respond);
    void handleProxies(const ControllerRequest &request, const QStringList &segments,
        const QHash<QString, QString> &query, Responder respond);
    void handleGroups(const ControllerRequest &request, const QStringList &segments,
        const QHash<QString, QString> &query, Responder respond);
    void handleConnections(const ControllerRequest &request, const QStringList &segments, Responder respond);
    void delayTest(const QString &tag, const QHash<QString, QString> &query, bool group, Responder respond);
    bool authorized(const ControllerRequest &request) const;
    Json proxyInfo(const QString &tag) const;
    Json connectionsInfo() const;

    EngineCore *m_core;
    QTcpServer m_server;
};

} // namespace velto
