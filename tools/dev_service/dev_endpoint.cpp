/*
 * Listens on the loopback address and gives each accepted socket descriptor to a new
 * DevConnection, which is parented to the endpoint.
 */
#include "tools/dev_service/dev_endpoint.h"

#include "tools/dev_service/dev_connection.h"

#include <QHostAddress>

namespace velto::dev {

DevEndpoint::DevEndpoint(DevService *service, int index, const DevEndpointOptions &options, QObject *parent)
    : QTcpServer(parent), m_service(service), m_index(index), m_options(options), m_port(options.port)
{
}

bool DevEndpoint::start()
{
    if (isListening())
        return true;
    if (!listen(QHostAddress::LocalHost, m_port))
        return false;
    // With port 0 the system picks a free port; storing it makes a later start() bind the same
    // one.
    m_port = serverPort();
    return true;
}

void DevEndpoint::stop()
{
    close();
}

void DevEndpoint::incomingConnection(qintptr socketDescriptor)
{
    new DevConnection(m_service, m_index, m_options, m_port, socketDescriptor, this);
}

} // namespace velto::dev
