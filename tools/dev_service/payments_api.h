#pragma once

#include "app/core/json.h"
#include "tools/dev_service/dev_types.h"

#include <QString>
#include <map>
#include <optional>
#include <set>
#include <vector>

namespace velto::dev {

class DevService;
struct IdentityApiState;

// The purchase side of the local control-plane service: the payment
// configuration, on-chain orders with real state, transaction-hash checks and
// redeem codes with grants. Every route wants a valid session ticket
// (X-Velto-Ticket) and answers 401 for a missing, unknown or expired one.
// Tests reach the state through service.extension<PaymentsApiState>().
//
// Demo switches (environment of the service program):
//   VELTO_DEV_AUTOPAY_SECONDS=N  a pending order counts as paid once N seconds old
//   VELTO_DEV_ACCEPT_ANY_TX=1    any well-formed transaction hash pays its order
// and POST /dev/payments/mark {"order_id": ..., "status": "paid"|"expired"|"cancelled"}.
struct PaymentsApiState {
    PaymentsApiState();

    struct Grant {
        double credits = 0;
        int vipDays = 0;
        QString vipTier = QStringLiteral("standard");
    };
    struct Order {
        QString orderId;
        QString ownerPublicKeyHex;
        QString packageId;
        QString packageName;
        QString chain;
        QString token;
        QString expectedAmount;
        QString receiveAddress;
        QString status = QStringLiteral("pending");  // pending, paid, expired, cancelled
        qint64 createdAt = 0;                        // whole seconds since the epoch
        qint64 expiresAt = 0;
        QString txHash;
    };
    struct RedeemCode {
        QString packageName;
        Grant grant;
        // The reply carries `granted` only when set, and `message` only when
        // not empty.
        bool sendGranted = true;
        QString message;
        QString redeemedBy;  // public key; empty while unused
        qint64 redeemedAt = 0;
    };
    struct RedeemRecord {
        QString code;
        QString ownerPublicKeyHex;
        QString packageName;
        QString summary;  // what the code gave, as the history shows it
        qint64 redeemedAt = 0;
    };

    // The configuration reply as sent (enabled, channels, packages).
    Json config;
    // What a paid package adds to its account, by package id.
    std::map<QString, Grant> packageGrants;
    // Receive address per chain.
    std::map<QString, QString> receiveAddresses;
    qint64 orderLifetimeSeconds = 1800;

    std::map<QString, Order> orders;
    std::vector<QString> orderSequence;  // ids in creation order
    std::map<QString, RedeemCode> codes;  // by upper-case code
    std::vector<RedeemRecord> redemptions;
    // Hashes the "chain" has seen; a check with one of them pays its order.
    std::set<QString> knownTransactions;
    bool acceptAnyWellFormedTx = false;
    std::optional<qint64> autoPayAfterSeconds;

    // Tests: the id of the next order created (used once).
    std::optional<QString> nextOrderId;
    // Tests: every payments and redeem call that passes the ticket check
    // answers this instead.
    std::optional<DevResponse> forcedReply;
    // Tests: that many calls with a valid ticket answer 401 (-1: all).
    int forceUnauthorized = 0;

    // Status changes a test or the demo makes; false for an unknown order.
    // Paying applies the package's grant to the owner's account once.
    bool markPaid(const QString &orderId);
    bool markExpired(const QString &orderId);
    bool markCancelled(const QString &orderId);
    // Adds (or replaces) a code; stored in upper case.
    void addRedeemCode(const QString &code, const RedeemCode &entry);

    // Set at registration: where the accounts live.
    IdentityApiState *accounts = nullptr;

    // Expiry and the demo's automatic payment, as of now.
    void refresh(Order &order);
    Json accountJson(const QString &publicKeyHex) const;
    void applyGrant(const QString &publicKeyHex, const Grant &grant);
};

void registerPaymentsApi(DevService &service);

} // namespace velto::dev
