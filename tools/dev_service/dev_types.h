#pragma once

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QPair>
#include <QString>
#include <QUrlQuery>
#include <chrono>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

namespace velto::dev {

// One HTTP request as the service received it.
struct DevRequest {
    int endpoint = -1;        // index of the endpoint that received it
    QString endpointName;
    quint16 port = 0;
    bool tls = false;
    QString serverName;       // TLS server name the client sent (SNI), if any
    QList<QByteArray> alpn;   // ALPN protocols the client offered
    QByteArray method;
    QString target;           // path and query as sent
    QString path;             // without the query
    QUrlQuery query;
    QMap<QByteArray, QByteArray> headers;  // lower-case names
    QByteArray body;
    QString fault;            // the fault switch that answered, if any
    qint64 receivedAtMs = 0;

    QByteArray header(const QByteArray &name) const { return headers.value(name.toLower()); }
};

// What a route answers. raw, when set, is written verbatim instead of a
// well-formed reply (broken replies for client tests).
struct DevResponse {
    int status = 200;
    std::vector<std::pair<QByteArray, QByteArray>> headers;
    QByteArray body;
    std::optional<QByteArray> raw;
    // When set: send the head and this many body bytes, then go silent.
    std::optional<int> stallAfterBodyBytes;

    static DevResponse json(int status, const QByteArray &jsonText);
    static DevResponse text(int status, const QByteArray &text);
    static DevResponse empty(int status);
};

using DevHandler = std::function<DevResponse(const DevRequest &)>;

// A per-endpoint fault switch, for driving clients through every failure.
struct DevFault {
    enum class Kind {
        None,
        ServerError,  // answer status (503 unless given)
        ClientError,  // answer status (404 unless given)
        Hang,         // read the request, never answer
        Drop,         // read the request, then reset the connection
    };
    Kind kind = Kind::None;
    int status = 0;
    // Only requests whose path starts with this are affected (all when empty).
    QString pathPrefix;

    static DevFault serverError(int status = 503, QString pathPrefix = {}) { return {Kind::ServerError, status, pathPrefix}; }
    static DevFault clientError(int status = 404, QString pathPrefix = {}) { return {Kind::ClientError, status, pathPrefix}; }
    static DevFault hang(QString pathPrefix = {}) { return {Kind::Hang, 0, pathPrefix}; }
    static DevFault drop(QString pathPrefix = {}) { return {Kind::Drop, 0, pathPrefix}; }
};

// A switch that holds replies in transit: the reply is made when the request
// arrives (so it shows the service's state of that moment) and sent later,
// after `delay` or, without one, when the test releases it. Late replies,
// replies overtaken by newer ones and slow answers are made with it.
struct DevHold {
    QString pathPrefix;   // requests whose path starts with this (all when empty)
    QByteArray method;    // only requests of this method (any when empty)
    int count = 1;        // how many requests it catches (-1: every one)
    std::optional<std::chrono::milliseconds> delay;  // none: until released
};

// A TLS ClientHello the service saw, also when the handshake then failed.
struct DevTlsHello {
    int endpoint = -1;
    QString serverName;
    QList<QByteArray> alpn;
};

enum class DevCertificate {
    Main,       // localhost, 127.0.0.1, cp.velto-api.test, *.velto-api.test
    WrongName,  // wrong.velto.test only
};

struct DevEndpointOptions {
    QString name;
    quint16 port = 0;  // 0: any free port
    bool tls = true;
    DevCertificate certificate = DevCertificate::Main;
};

} // namespace velto::dev
