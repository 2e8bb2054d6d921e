/*
 * Turns each purchase call into one ticketed exchange with the control plane and one judged JSON
 * reply. The public coroutines only choose the method, path and body; paymentsRequest then obtains
 * the ticket, builds the request, sends it through the failover and passes the last reply to
 * judgeReply. Nothing is stored between calls, so the ticket is read from the identity each time.
 * Failures leave as exceptions, and callers need not inspect a status.
 */
#include "app/control_plane/payments_api_client.h"

#include "app/control_plane/account_identity.h"
#include "app/control_plane/control_plane_api.h"
#include "app/core/node_record.h"
#include "app/platform/log.h"
#include "app/platform/velto_error.h"

namespace velto {

namespace {

const QString kTicketHeader = QStringLiteral("X-Velto-Ticket");

QString apiPath(const QString &rest)
{
    // The leading slash matters: the request joins the base address and this path as plain text.
    return QStringLiteral("/api/v1/") + rest;
}

QMap<QString, QString> ticketHeaders(const QString &ticket)
{
    // The header goes out even when empty: the service then answers 401 and
    // the caller verifies once more.
    return {{QStringLiteral("Content-Type"), QStringLiteral("application/json")}, {kTicketHeader, ticket}};
}

// Built outside the coroutine: GCC 12 mis-handles by-copy lambda captures
// written inside a co_await expression.
ControlPlaneApi::EndpointRequest paymentsEndpointRequest(ControlPlaneApi api, bool post, QString path, QString bodyText,
                                                         QString ticket)
{
    // The closure owns copies of its inputs, so it can run for one base address after another
    // while the calling coroutine is suspended.
    return [api, post, path, bodyText, ticket](QString base) {
        if (post)
            return api.postJson(base + path, bodyText, ticketHeaders(ticket), PaymentsApiClient::kPostTimeout);
        // The two client calls order their arguments differently: postJson takes the headers
        // before the timeout, getJson the timeout before the headers.
        return api.getJson(base + path, PaymentsApiClient::kGetTimeout, ticketHeaders(ticket));
    };
}

// Strict UTF-8, then JSON; the parser's own complaint names what is wrong.
Json decodeStrict(const ControlPlaneReply &reply)
{
    // Read outside the try, so an error from decoding the bytes keeps its own wording; only parse
    // errors are reworded below.
    const QString text = reply.text();
    try {
        return Json::parse(text.toStdString());
    } catch (const Json::parse_error &e) {
        QString reason = QString::fromUtf8(e.what());
        // "[json.exception.parse_error.101] parse error at ..." -> "parse error at ..."
        if (const qsizetype close = reason.indexOf(QLatin1String("] ")); reason.startsWith(QLatin1Char('[')) && close > 0)
            reason = reason.mid(close + 2);
        throw VeltoError(QStringLiteral("FormatException: ") + reason);
    }
}

QString trimmedText(const QString &text)
{
    // Strips whitespace at both ends only; inner spaces and letter case stay as typed.
    return text.trimmed();
}

} // namespace

QString PaymentsApiClient::orderPath(const QString &orderId)
{
    // For order "A1" this gives "/api/v1/payments/orders/A1", and verifyTxPath appends
    // "/verify-tx" to that.
    return apiPath(QStringLiteral("payments/orders/")) + orderId;
}

QString PaymentsApiClient::verifyTxPath(const QString &orderId)
{
    return orderPath(orderId) + QStringLiteral("/verify-tx");
}

Json PaymentsApiClient::createOrderBody(const QString &packageId, const QString &chain, const QString &token)
{
    // Members are written in the order they are inserted here, because Json keeps member order.
    Json body = Json::object();
    body["package_id"] = sstr(packageId);
    body["chain"] = sstr(chain);
    body["token"] = sstr(token);
    return body;
}

Json PaymentsApiClient::judgeReply(const ControlPlaneReply &reply)
{
    // Decoding first means that a 502 with an HTML page fails with the parser's message; the HTTP
    // fallback text at the end is reached only by a reply that is valid JSON.
    const Json decoded = decodeStrict(reply);
    if (reply.status == 200) {
        if (!decoded.is_object())
            throw VeltoError(QStringLiteral("Unexpected reply: not a JSON object"));
        return decoded;
    }
    if (decoded.is_object()) {
        // A "detail" of any type but null becomes the message. A 404 with {"detail":null}, or with
        // a list as its body, falls through to the text with the number 404.
        auto detail = decoded.find("detail");
        if (detail != decoded.end() && !detail->is_null())
            throw VeltoError(QString::fromStdString(jsonTextForm(*detail)));
    }
    throw VeltoError(QStringLiteral("请求失败 (HTTP ") + QString::number(reply.status) + QStringLiteral(")"));
}

// identity is held by reference across every wait, so it must outlive the returned task. The other
// parameters are taken by value and live in the coroutine frame.
QCoro::Task<Json> PaymentsApiClient::paymentsRequest(AccountIdentity &identity, ControlPlaneApi api, QString region,
                                                     QString method, QString path, std::optional<Json> body)
{
    // A call acts for the account it was made for: when the key is switched
    // while it is under way, it fails rather than order, redeem or report
    // for the other account (or bring the old account's figures to it).
    const RunGuard key = identity.keyGuard();
    // Called after each co_await below, since the key can change whenever the coroutine is
    // suspended. A new wait added here needs the same check before its result is used.
    auto ensureSameKey = [&key] {
        if (key.isStale())
            throw VeltoError(AccountIdentity::kKeySwitchedError);
    };
    const QString ticket = co_await identity.ensureTicket(api, region);
    ensureSameKey();
    // The match is exact and case-sensitive: "post" would go out as a GET and its body would be
    // dropped.
    const bool post = method == QLatin1String("POST");
    // A POST without a body sends "{}", so the service still receives valid JSON.
    const QString bodyText = post ? QString::fromStdString(dumpJson(body.value_or(Json::object()))) : QString();

    ControlPlaneReply reply =
        co_await api.withEndpointFailover(paymentsEndpointRequest(api, post, path, bodyText, ticket));
    ensureSameKey();
    // Only one repeat is made: a second 401 goes to judgeReply like any other status and ends as
    // an error.
    if (reply.status == 401) {
        vlog("PAYMENTS", QStringLiteral("ticket refused; verifying again"));
        co_await identity.verifyWithServer(api, region);
        ensureSameKey();
        // Read only after the key check, so the ticket comes from the identity while it still has
        // the key this call began with.
        const QString fresh = identity.sessionTicket();
        // The request has to be built anew, because the first closure carries its own copy of the
        // refused ticket.
        reply = co_await api.withEndpointFailover(paymentsEndpointRequest(api, post, path, bodyText, fresh));
        ensureSameKey();
    }
    co_return judgeReply(reply);
}

QCoro::Task<Json> PaymentsApiClient::fetchPaymentConfig(AccountIdentity &identity, ControlPlaneApi api, QString region)
{
    co_return co_await paymentsRequest(identity, api, region, QStringLiteral("GET"), apiPath(QStringLiteral("payments/config")));
}

QCoro::Task<std::vector<Json>> PaymentsApiClient::fetchOrders(AccountIdentity &identity, ControlPlaneApi api, QString region)
{
    const Json reply = co_await paymentsRequest(identity, api, region, QStringLiteral("GET"), apiPath(QStringLiteral("payments/orders")));
    std::vector<Json> orders;
    // judgeReply lets only an object through, so this looks among its members.
    auto list = reply.find("orders");
    if (list == reply.end() || !list->is_array())
        co_return orders;
    orders.reserve(list->size());
    for (const auto &entry : *list) {
        if (!entry.is_object())
            throw VeltoError(QStringLiteral("Unexpected reply: an order is not a JSON object"));
        orders.push_back(entry);
    }
    co_return orders;
}

QCoro::Task<Json> PaymentsApiClient::fetchOrder(AccountIdentity &identity, ControlPlaneApi api, QString orderId, QString region)
{
    co_return co_await paymentsRequest(identity, api, region, QStringLiteral("GET"), orderPath(orderId));
}

QCoro::Task<Json> PaymentsApiClient::createOrder(AccountIdentity &identity, ControlPlaneApi api, QString chain,
                                                 QString region, QString packageId, QString token)
{
    // createOrder takes chain before packageId, createOrderBody the reverse. All are QString, so
    // the compiler would not notice a swap.
    co_return co_await paymentsRequest(identity, api, region, QStringLiteral("POST"), apiPath(QStringLiteral("payments/orders")),
                                       createOrderBody(packageId, chain, token));
}

QCoro::Task<Json> PaymentsApiClient::verifyOrderTx(AccountIdentity &identity, ControlPlaneApi api, QString orderId,
                                                   QString txHash, QString region)
{
    Json body = Json::object();
    // A pasted hash often brings spaces or a line break along; " 0xab\n" is sent as "0xab".
    body["tx_hash"] = sstr(trimmedText(txHash));
    co_return co_await paymentsRequest(identity, api, region, QStringLiteral("POST"), verifyTxPath(orderId), body);
}

QCoro::Task<Json> PaymentsApiClient::redeemCode(AccountIdentity &identity, ControlPlaneApi api, QString code, QString region)
{
    Json body = Json::object();
    body["code"] = sstr(trimmedText(code));
    co_return co_await paymentsRequest(identity, api, region, QStringLiteral("POST"), apiPath(QStringLiteral("redeem")), body);
}

} // namespace velto
