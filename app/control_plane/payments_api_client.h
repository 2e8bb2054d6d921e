#pragma once

#include "app/control_plane/control_plane_api.h"
#include "app/control_plane/control_plane_reply.h"
#include "app/core/json.h"

#include <QCoroTask>
#include <QString>
#include <chrono>
#include <optional>
#include <vector>

namespace velto {

class AccountIdentity;

// The control-plane calls of the user's purchases: payment configuration,
// order history, one order, a new order, a transaction hash for an order, and
// redeem codes. Every call carries the session ticket, runs over the endpoint
// list with failover, is repeated once with a fresh ticket after a 401, and
// turns any reply other than 200 into a VeltoError with a readable message
// (the service's "detail" when it sent one). A call whose account key is
// switched while it runs fails with AccountIdentity::kKeySwitchedError.
//
// Calls only: it holds no state of its own (the ticket lives in the identity
// and the endpoints in the control-plane client every call is handed), so
// there is no instance to build, share or hand down.
// region is only handed to the ticket refresh and the verification, which
// send it as the verification's country code.
class PaymentsApiClient {
public:
    static constexpr auto kGetTimeout = std::chrono::seconds(10);
    static constexpr auto kPostTimeout = std::chrono::seconds(12);

    // method "POST" sends body (an empty object when none); anything else is
    // sent as a GET. Returns the reply object of a 200; throws VeltoError for
    // every other outcome (no endpoint reachable, malformed UTF-8 or JSON
    // whatever the status, a 200 that is not an object, a non-200 status).
    static QCoro::Task<Json> paymentsRequest(AccountIdentity &identity, ControlPlaneApi api, QString region,
                                             QString method, QString path, std::optional<Json> body = std::nullopt);

    static QCoro::Task<Json> fetchPaymentConfig(AccountIdentity &identity, ControlPlaneApi api, QString region);
    // The reply's `orders` when it is a list, else an empty list; an entry
    // that is not an object fails the call.
    static QCoro::Task<std::vector<Json>> fetchOrders(AccountIdentity &identity, ControlPlaneApi api, QString region);
    // The whole reply (`order`, and `account` once paid). orderId goes into
    // the path as it is: it comes from the service's own replies.
    static QCoro::Task<Json> fetchOrder(AccountIdentity &identity, ControlPlaneApi api, QString orderId, QString region);
    static QCoro::Task<Json> createOrder(AccountIdentity &identity, ControlPlaneApi api, QString chain, QString region,
                                         QString packageId, QString token);
    static QCoro::Task<Json> verifyOrderTx(AccountIdentity &identity, ControlPlaneApi api, QString orderId,
                                           QString txHash, QString region);
    static QCoro::Task<Json> redeemCode(AccountIdentity &identity, ControlPlaneApi api, QString code, QString region);

    // Paths and bodies as sent (tests and logs).
    static QString orderPath(const QString &orderId);
    static QString verifyTxPath(const QString &orderId);
    static Json createOrderBody(const QString &packageId, const QString &chain, const QString &token);

    // The reply judged as paymentsRequest judges it (the decoding comes before
    // the status). Throws VeltoError.
    static Json judgeReply(const ControlPlaneReply &reply);

    PaymentsApiClient() = delete;
};

} // namespace velto
