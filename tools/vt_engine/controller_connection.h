#pragma once

#include <QByteArray>
#include <QHash>
#include <QObject>
#include <QTcpSocket>
#include <functional>

namespace velto {

struct ControllerRequest {
    QByteArray method;
    QByteArray target; // path and query as sent
    QHash<QByteArray, QByteArray> headers; // names lower-cased
    QByteArray body;
};

// One HTTP/1.1 client of the controller API. Requests on a kept-alive
// connection are answered one at a time, in order; the reply may come later
// (delay tests), through the responder the handler receives.
class ControllerConnection : public QObject {
    Q_OBJECT
public:
    using Responder = std::function<void(int status, const QByteArray &body)>;
    using Handler = std::function<void(const ControllerRequest &request, Responder respond)>;

    ControllerConnection(QTcpSocket *socket, Handler handler, QObject *parent = nullptr);

private:
    void onData();
    void respond(int status, const QByteArray &body);

    QTcpSocket *m_socket;
    Handler m_handler;
    QByteArray m_buffer;
    bool m_busy = false;
    bool m_closeAfter = false;
};

} // namespace velto
