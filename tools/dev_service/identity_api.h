#pragma once

#include "app/core/json.h"

#include <QByteArray>
#include <QString>
#include <map>
#include <optional>

namespace velto::dev {

class DevService;

// The account side of the local control-plane service: challenges, signature
// checks and session tickets. Tests reach it through
// service.extension<IdentityApiState>().
struct IdentityApiState {
    struct Challenge {
        QString nonce;
        qint64 timestamp = 0;
    };
    struct Ticket {
        QString publicKeyHex;
        qint64 expiresAt = 0;  // whole seconds since the epoch
    };
    struct Account {
        QString tier = QStringLiteral("free");
        QString vipExpiresAt;
        double creditBalance = 0;
        double usedProxyMb = 0;
        double remainingSharedMb = 500;
    };

    // Challenges older than this are refused at verify.
    qint64 challengeLifetimeSeconds = 120;
    qint64 ticketLifetimeSeconds = 24 * 3600;

    // Outstanding challenge per public key (one at a time; used once).
    std::map<QString, Challenge> challenges;
    std::map<QString, Ticket> tickets;
    std::map<QString, Account> accounts;

    // Tests: the protocol tag this service expects at the head of a signed
    // challenge, in place of the deployment's (a client with the wrong tag
    // signs a message the service does not accept).
    std::optional<QString> protocolTagOverride;
    // Tests: a verify that passes the signature check answers HTTP 200 with
    // this `code` instead of 200 (no ticket is issued).
    std::optional<int> verifyCodeOverride;
    // Tests: a verify that passes answers this `session_ticket` (any JSON
    // value) instead of a fresh ticket; it is still recorded as issued when
    // it is a text, so the service accepts it afterwards.
    std::optional<Json> issuedTicketOverride;

    // The account of a public key, created with the defaults on first use.
    Account &account(const QString &publicKeyHex) { return accounts[publicKeyHex]; }
    // A ticket that exists and has not expired.
    bool ticketValid(const QString &ticket) const;
    // Forgets every issued ticket, so clients holding one get 401 until they
    // verify again.
    void revokeAllTickets() { tickets.clear(); }

    // Checks an Ed25519 signature (hex) over message with a raw public key (hex).
    static bool signatureValid(const QString &publicKeyHex, const QByteArray &message, const QString &signatureHex);
};

// Registers the account, nodes, regions, presets, heartbeat and telemetry
// routes of the local control-plane service. Owned by the identity module.
void registerIdentityApi(DevService &service);

} // namespace velto::dev
