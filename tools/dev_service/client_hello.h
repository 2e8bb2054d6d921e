#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <optional>

namespace velto::dev {

// Reads the server name and ALPN list out of a TLS ClientHello, so tests can
// check what a client asked for before the handshake decides anything.
class ClientHello {
public:
    enum class Status { NeedMore, NotTls, Parsed };

    struct Result {
        Status status = Status::NeedMore;
        QString serverName;
        QList<QByteArray> alpn;
    };

    // bytes: what has arrived so far on the connection.
    static Result parse(const QByteArray &bytes);
};

} // namespace velto::dev
