/*
 * Runs the account login in two steps. The challenge route stores a nonce and a time under the
 * client's public key; the verify route consumes that entry, checks an Ed25519 signature over a
 * message rebuilt from it, and records a session ticket with its expiry. Other route modules then
 * accept a ticket through ticketValid, which reads the same map. Times are whole seconds taken
 * from Clock, so issuing and expiry follow one time source.
 */
#include "tools/dev_service/identity_api.h"

#include "app/platform/clock.h"
#include "app/platform/deployment.h"
#include "tools/dev_service/catalogue_api.h"
#include "tools/dev_service/dev_service.h"

#include <QRegularExpression>
#include <memory>
#include <openssl/evp.h>
#include <openssl/rand.h>

namespace velto::dev {

namespace {

// Ties the OpenSSL free function to unique_ptr, so each early return in signatureValid releases
// what it has created so far.
struct PkeyDeleter {
    void operator()(EVP_PKEY *p) const { EVP_PKEY_free(p); }
};
struct MdCtxDeleter {
    void operator()(EVP_MD_CTX *c) const { EVP_MD_CTX_free(c); }
};

qint64 nowSeconds()
{
    return Clock::nowMs() / 1000;
}

QByteArray randomBytes(int n)
{
    QByteArray out(n, '\0');
    RAND_bytes(reinterpret_cast<unsigned char *>(out.data()), n);
    return out;
}

// Upper-case digits fail, so one key cannot be filed under two spellings in the maps, which
// compare text exactly.
bool isHex(const QString &text, int length)
{
    static const QRegularExpression hex(QStringLiteral("^[0-9a-f]+$"));
    return text.size() == length && hex.match(text).hasMatch();
}

DevResponse reply(int status, const Json &body)
{
    return DevResponse::json(status, QByteArray::fromStdString(dumpJson(body)));
}

DevResponse refusal(int status, const char *message)
{
    Json body = Json::object();
    body["code"] = status;
    body["message"] = message;
    body["detail"] = message;
    return reply(status, body);
}

// The body as a JSON object, or nothing.
std::optional<Json> objectBody(const DevRequest &request)
{
    Json body = Json::parse(request.body.toStdString(), nullptr, false);
    if (body.is_discarded() || !body.is_object())
        return std::nullopt;
    return body;
}

// A missing member and one that is not a text both read as an empty string, so callers need a
// single check for either.
QString textAt(const Json &body, const char *key)
{
    auto it = body.find(key);
    if (it == body.end() || !it->is_string())
        return {};
    return QString::fromStdString(it->get<std::string>());
}

DevResponse challenge(IdentityApiState &state, const DevRequest &request)
{
    const auto body = objectBody(request);
    if (!body)
        return refusal(400, "a JSON object is required");
    const QString pub = textAt(*body, "pubkey_hex");
    if (!isHex(pub, 64))
        return refusal(400, "pubkey_hex must be 64 lower-case hex digits");
    IdentityApiState::Challenge c;
    c.nonce = QString::fromLatin1(randomBytes(16).toHex());
    c.timestamp = nowSeconds();
    // A second challenge for the same key replaces the first, whose nonce then gets 401 at verify.
    state.challenges[pub] = c;
    Json out = Json::object();
    out["code"] = 200;
    out["nonce"] = c.nonce.toStdString();
    out["timestamp"] = c.timestamp;
    return reply(200, out);
}

DevResponse verify(IdentityApiState &state, const DevRequest &request)
{
    const auto body = objectBody(request);
    if (!body)
        return refusal(400, "a JSON object is required");
    const QString pub = textAt(*body, "pubkey_hex");
    const QString nonce = textAt(*body, "nonce");
    const QString signature = textAt(*body, "signature_hex");
    auto ts = body->find("timestamp");
    // The timestamp must be a JSON integer: 1000 passes, while 1000.0 and "1000" are refused here,
    // before get<qint64> is reached.
    if (!isHex(pub, 64) || nonce.isEmpty() || ts == body->end() || !ts->is_number_integer())
        return refusal(400, "pubkey_hex, nonce and an integer timestamp are required");
    if (!isHex(signature, 128))
        return refusal(400, "signature_hex must be 128 lower-case hex digits");
    // Only presence and type are checked; the values play no part in the signature or the ticket.
    for (const char *key : {"platform", "app_version", "country_code", "device_hash"})
        if (!body->contains(key) || !(*body)[key].is_string())
            return refusal(400, "platform, app_version, country_code and device_hash are required");

    auto pending = state.challenges.find(pub);
    // A wrong nonce returns before the erase below, so the outstanding challenge stays usable.
    // From the erase on, a bad time or signature costs the client its challenge.
    if (pending == state.challenges.end() || pending->second.nonce != nonce)
        return refusal(401, "unknown or used challenge");
    // Taken as a copy because the erase invalidates the iterator and the issue time is still
    // needed.
    const IdentityApiState::Challenge issued = pending->second;
    // A challenge answers one verify, right or wrong.
    state.challenges.erase(pending);
    const qint64 timestamp = ts->get<qint64>();
    // The age limit is inclusive: with the default 120 seconds, a challenge issued at 1000 is
    // accepted at 1120 and refused at 1121.
    if (timestamp != issued.timestamp || nowSeconds() - issued.timestamp > state.challengeLifetimeSeconds)
        return refusal(401, "challenge expired");

    const QString tag = state.protocolTagOverride.value_or(QString::fromStdString(deployment().authProtocolTag));
    // The client must sign exactly these bytes. The tag runs straight into the key with no
    // separator of its own: tag T, key K, nonce N and time 1000 give TK:N:1000.
    const QByteArray message = (tag + pub + QLatin1Char(':') + nonce
                                + QLatin1Char(':') + QString::number(timestamp))
                                   .toUtf8();
    if (!IdentityApiState::signatureValid(pub, message, signature))
        return refusal(401, "signature check failed");

    if (state.verifyCodeOverride) {
        Json out = Json::object();
        out["code"] = *state.verifyCodeOverride;
        out["message"] = "verification refused by test switch";
        return reply(200, out);
    }

    // 24 random bytes become 32 URL-safe characters without padding, so a fresh ticket is 36
    // characters long with its prefix.
    QString ticket = QStringLiteral("vt1.") + QString::fromLatin1(randomBytes(24).toBase64(
                                                   QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
    // An override that is not a text cannot be a map key, so the fresh ticket is recorded instead,
    // while the reply below still carries the override.
    if (state.issuedTicketOverride && state.issuedTicketOverride->is_string())
        ticket = QString::fromStdString(state.issuedTicketOverride->get<std::string>());
    IdentityApiState::Ticket t;
    t.publicKeyHex = pub;
    t.expiresAt = nowSeconds() + state.ticketLifetimeSeconds;
    state.tickets[ticket] = t;

    // The first successful verify of a key creates its account here, so the reply shows the
    // defaults.
    const auto &account = state.account(pub);
    Json out = Json::object();
    out["code"] = 200;
    out["tier"] = account.tier.toStdString();
    out["vip_expires_at"] = account.vipExpiresAt.toStdString();
    out["credit_balance"] = account.creditBalance;
    out["used_proxy_mb"] = account.usedProxyMb;
    out["remaining_shared_mb"] = account.remainingSharedMb;
    out["session_ticket"] = state.issuedTicketOverride ? *state.issuedTicketOverride : Json(ticket.toStdString());
    out["expires_at"] = t.expiresAt;
    return reply(200, out);
}

} // namespace

bool IdentityApiState::ticketValid(const QString &ticket) const
{
    auto it = tickets.find(ticket);
    // A ticket is already invalid in the second named by expiresAt. Expired entries stay in the
    // map and simply fail this test.
    return it != tickets.end() && it->second.expiresAt > nowSeconds();
}

bool IdentityApiState::signatureValid(const QString &publicKeyHex, const QByteArray &message,
                                      const QString &signatureHex)
{
    const QByteArray pub = QByteArray::fromHex(publicKeyHex.toLatin1());
    const QByteArray sig = QByteArray::fromHex(signatureHex.toLatin1());
    // fromHex skips characters that are not hex digits, so the sizes are checked after decoding:
    // 32 bytes for an Ed25519 key and 64 for a signature.
    if (pub.size() != 32 || sig.size() != 64)
        return false;
    std::unique_ptr<EVP_PKEY, PkeyDeleter> key(EVP_PKEY_new_raw_public_key(
        EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char *>(pub.constData()), size_t(pub.size())));
    if (!key)
        return false;
    std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx(EVP_MD_CTX_new());
    // The digest argument is null because Ed25519 does its own hashing; naming a digest makes the
    // call fail.
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1)
        return false;
    // Ed25519 has no incremental form in OpenSSL, so the whole message goes in at once. Only 1
    // means a match; 0 and negative error results both count as refused.
    return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char *>(sig.constData()), size_t(sig.size()),
                            reinterpret_cast<const unsigned char *>(message.constData()), size_t(message.size()))
           == 1;
}

void registerIdentityApi(DevService &service)
{
    auto *svc = &service;
    service.route("POST", QStringLiteral("/api/v1/account/challenge"), [svc](const DevRequest &r) {
        return challenge(svc->extension<IdentityApiState>(), r);
    });
    service.route("POST", QStringLiteral("/api/v1/account/verify"), [svc](const DevRequest &r) {
        return verify(svc->extension<IdentityApiState>(), r);
    });
    // One call to this function therefore also brings in the catalogue routes.
    registerCatalogueApi(service);
}

} // namespace velto::dev
