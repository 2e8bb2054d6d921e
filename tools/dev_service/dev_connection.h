#pragma once

#include "tools/dev_service/dev_types.h"

#include <QObject>
#include <QSslSocket>

namespace velto::dev {

class DevService;

// One accepted connection: an optional TLS handshake (with the ClientHello
// noted first), one HTTP/1.1 request, one reply, then close.
class DevConnection : public QObject {
public:
    static constexpr qsizetype kMaxHeadBytes = 64 * 1024;
    static constexpr qsizetype kMaxBodyBytes = 16 * 1024 * 1024;

    DevConnection(DevService *service, int endpoint, const DevEndpointOptions &options, quint16 port,
                  qintptr socketDescriptor, QObject *parent);

private:
    void onReadyRead();
    bool sniffHello();
    void readRequest();
    void dispatch(DevRequest request);
    void writeResponse(const DevResponse &response);
    void finish();

    DevService *m_service;
    int m_endpoint;
    DevEndpointOptions m_options;
    quint16 m_port;
    QSslSocket *m_socket;
    bool m_helloSeen = false;
    bool m_handled = false;
    QString m_serverName;
    QList<QByteArray> m_alpn;
    QByteArray m_buffer;
};

} // namespace velto::dev
