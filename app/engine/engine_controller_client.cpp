/*
 * Turns a controller request into one HTTP exchange with the engine and folds each handled outcome
 * into a ControllerReply. The address and bearer header come from the client's session copy,
 * unless a base override replaces the address. The send method builds the HTTP request and ties
 * its cancellation to the caller's; a helper then awaits it under the time limit.
 */
#include "app/engine/engine_controller_client.h"

#include "app/engine/engine_constants.h"
#include "app/platform/cancel_token.h"
#include "app/platform/http_client.h"
#include "app/platform/with_timeout.h"

#include <QUrl>

namespace velto {

namespace {

// One process-wide value, created on first use and read on every baseUrl() call, so a change also
// reaches clients that already exist.
QString &baseOverride()
{
    static QString base;
    return base;
}

QCoro::Task<ControllerReply> sendLimited(HttpRequest request, std::chrono::milliseconds limit,
                                         std::shared_ptr<CancelToken> cancel)
{
    ControllerReply reply;
    try {
        // An empty optional means the limit ran out; other errors arrive as exceptions and are
        // turned into failure text below.
        std::optional<HttpResponse> response = co_await withTimeout(HttpClient::send(std::move(request)), limit, cancel);
        if (!response) {
            reply.failure = QStringLiteral("the controller did not answer within %1 ms").arg(limit.count());
            co_return reply;
        }
        // Any HTTP status counts as a reply: a 404 leaves failure empty, and only ok() tells it
        // from success.
        reply.status = response->status;
        reply.body = std::move(response->body);
    } catch (const std::exception &e) {
        reply.failure = errorMessage(e);
    }
    co_return reply;
}

} // namespace

Json ControllerReply::json() const
{
    return parseJsonLenientNoThrow(body.toStdString());
}

EngineControllerClient::EngineControllerClient(EngineSession session, QString base)
    : m_session(std::move(session)), m_base(std::move(base))
{
}

QString EngineControllerClient::baseUrl() const
{
    if (!m_base.isEmpty())
        return m_base;
    if (!baseOverride().isEmpty())
        return baseOverride();
    return QStringLiteral("http://%1:%2")
        .arg(QString::fromLatin1(engine::kClashApiHost.data(), qsizetype(engine::kClashApiHost.size())))
        .arg(m_session.controllerPort);
}

std::vector<std::pair<QByteArray, QByteArray>> EngineControllerClient::authHeaders() const
{
    if (m_session.controllerSecret.isEmpty())
        return {};
    return {{QByteArray("Authorization"), QByteArray("Bearer ") + m_session.controllerSecret.toUtf8()}};
}

QCoro::Task<ControllerReply> EngineControllerClient::send(ControllerRequest request) const
{
    HttpRequest http;
    http.method = request.method;
    // The path is already percent-encoded, so it is parsed as encoded bytes; strict mode makes
    // malformed input an invalid URL, which is answered below without sending.
    http.url = QUrl::fromEncoded(baseUrl().toUtf8() + request.pathAndQuery, QUrl::StrictMode);
    http.headers = authHeaders();
    if (request.jsonBody) {
        http.headers.emplace_back(QByteArray("Content-Type"), QByteArray("application/json"));
        http.body = std::move(request.jsonBody);
    }
    http.timeout = request.limit;
    http.reuseConnection = request.reuseConnection;
    // The request listens to a token of its own, so the time limit aborts it
    // without cancelling the caller's token; the caller's cancel reaches it too.
    auto abort = CancelToken::create();
    http.cancel = abort;
    // A named local, so the registration lasts in the coroutine frame until the awaited reply is
    // in.
    CancelRegistration withCaller(request.cancel, [abort] { abort->cancel(); });
    if (!http.url.isValid()) {
        ControllerReply invalid;
        invalid.failure = QStringLiteral("not a controller address: %1").arg(QString::fromUtf8(request.pathAndQuery));
        co_return invalid;
    }
    ControllerReply reply = co_await sendLimited(std::move(http), request.limit, abort);
    co_return reply;
}

void EngineControllerClient::setBaseForTesting(const QString &base)
{
    baseOverride() = base;
}

} // namespace velto
