#pragma once

// Requests to the running core engine's controller API: the loopback base URL
// of the session's controller port, the session's bearer secret, one request
// with a total limit, and the reply as status and JSON. Failures never throw:
// a request that could not be sent, timed out or was cancelled comes back
// with status 0, so every caller handles one kind of outcome.

#include "app/core/json.h"
#include "app/engine/engine_session.h"

#include <QByteArray>
#include <QString>
#include <QCoroTask>

#include <chrono>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace velto {

class CancelToken;

struct ControllerReply {
    // 0 when no reply came (refused, timed out, cancelled).
    int status = 0;
    QByteArray body;
    // Why no reply came; empty when one did.
    QString failure;

    bool ok() const { return status == 200 || status == 204; }
    // The body as JSON; a discarded value when it is not JSON.
    Json json() const;
};

struct ControllerRequest {
    QByteArray method = "GET";
    // Path and query, already percent-encoded ("/proxies/a%20b/delay?timeout=1").
    QByteArray pathAndQuery;
    // Sent as application/json when set.
    std::optional<QByteArray> jsonBody;
    // The whole request, reply included.
    std::chrono::milliseconds limit{std::chrono::seconds(5)};
    // Cancelling aborts the request; the reply then has status 0.
    std::shared_ptr<CancelToken> cancel;
    // Keep the connection for the next request (a poll every few seconds).
    bool reuseConnection = false;
};

class EngineControllerClient {
public:
    // A client for the engine the session describes; `base` replaces the
    // session's controller address when set (a test's own server).
    explicit EngineControllerClient(EngineSession session, QString base = {});

    // "http://127.0.0.1:<controller port>" (or the test override).
    QString baseUrl() const;
    // {"Authorization", "Bearer <secret>"} when the session has a secret.
    std::vector<std::pair<QByteArray, QByteArray>> authHeaders() const;
    const EngineSession &session() const { return m_session; }

    QCoro::Task<ControllerReply> send(ControllerRequest request) const;

    // Tests point every client at a server of their own; empty returns to
    // the session's controller port.
    static void setBaseForTesting(const QString &base);

private:
    EngineSession m_session;
    QString m_base;
};

} // namespace velto
