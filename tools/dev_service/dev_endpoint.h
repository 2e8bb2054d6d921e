#pragma once

#include "tools/dev_service/dev_types.h"

#include <QTcpServer>

namespace velto::dev {

class DevService;

// One listening endpoint of the service (one base URL).
class DevEndpoint : public QTcpServer {
public:
    DevEndpoint(DevService *service, int index, const DevEndpointOptions &options, QObject *parent);

    bool start();  // listens on 127.0.0.1 (the same port again after a stop)
    void stop();

    const DevEndpointOptions &options() const { return m_options; }
    quint16 boundPort() const { return m_port; }

protected:
    void incomingConnection(qintptr socketDescriptor) override;

private:
    DevService *m_service;
    int m_index;
    DevEndpointOptions m_options;
    quint16 m_port = 0;
};

} // namespace velto::dev
