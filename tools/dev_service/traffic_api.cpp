/*
 * Accepts signed usage reports over HTTP and books them against the account behind the session
 * ticket. One request runs through a fixed chain: parse the JSON, check the ticket, match the
 * ticket to the reported account, check the signature, and only then change any state. A refusal
 * at any step bumps a counter and leaves the reports, the totals and the account untouched. The
 * ticket and account data belong to the identity extension of the same service, while reports and
 * totals live in this module's own extension.
 */
#include "tools/dev_service/traffic_api.h"

#include "app/core/json.h"
#include "tools/dev_service/dev_service.h"
#include "tools/dev_service/identity_api.h"

#include <QCryptographicHash>
#include <QMessageAuthenticationCode>
#include <openssl/crypto.h>
#include <algorithm>
#include <optional>

namespace velto::dev {

namespace {

// Binary megabytes: the account's quota figures count 1,048,576 bytes as one.
constexpr double kBytesPerMb = 1024.0 * 1024.0;

DevResponse reply(int status, const Json &body)
{
    return DevResponse::json(status, QByteArray::fromStdString(dumpJson(body)));
}

// Every answer of the route other than 200 must leave through here, or the refused count that
// tests read goes wrong. The status is repeated in the body as "code", as the success reply does.
DevResponse refusal(TrafficApiState &state, int status, const char *message)
{
    ++state.refused;
    Json body = Json::object();
    body["code"] = status;
    body["detail"] = message;
    return reply(status, body);
}

// The uid hash the control plane knows an account by: SHA-256 of its raw
// public key, lower-case hex.
QString uidHashOf(const QString &publicKeyHex)
{
    // The hex is decoded before hashing, so upper and lower case keys give the same result. The
    // output is lower case, and the caller compares it by exact text, so a client sending
    // upper-case digits does not match.
    return QString::fromLatin1(
        QCryptographicHash::hash(QByteArray::fromHex(publicKeyHex.toLatin1()), QCryptographicHash::Sha256).toHex());
}

// Takes the same time wherever the first difference lies, so a reply's timing does not tell how
// much of a signature was right. The size test must come first, because CRYPTO_memcmp reads the
// given number of bytes from both buffers.
bool sameText(const QByteArray &a, const QByteArray &b)
{
    return a.size() == b.size() && CRYPTO_memcmp(a.constData(), b.constData(), size_t(a.size())) == 0;
}

// Reads one byte count; nullopt covers a missing key, a negative value and any number written as a
// float, so 5.0 is refused while 5 and 0 pass. The caller tells "absent" from "zero" by the
// optional, which is why it tests !shared and not the value.
std::optional<qint64> delta(const Json &body, const char *key)
{
    const auto it = body.find(key);
    if (it == body.end() || !it->is_number_integer() || it->get<qint64>() < 0)
        return std::nullopt;
    return it->get<qint64>();
}

DevResponse traffic(DevService &service, const DevRequest &request)
{
    auto &state = service.extension<TrafficApiState>();
    auto &identity = service.extension<IdentityApiState>();

    // With exceptions switched off, a syntax error yields a discarded value, which the next line
    // turns into a 400.
    const Json body = Json::parse(request.body.toStdString(), nullptr, false);
    if (body.is_discarded() || !body.is_object())
        return refusal(state, 400, "a JSON object is required");
    const auto uid = body.find("uid_hash");
    const auto session = body.find("session_id");
    const auto shared = delta(body, "delta_shared_bytes");
    const auto residential = delta(body, "delta_residential_bytes");
    const auto freeBytes = delta(body, "delta_free_bytes");
    if (uid == body.end() || !uid->is_string() || session == body.end() || !session->is_string() || !shared
        || !residential || !freeBytes)
        return refusal(state, 400, "uid_hash, session_id and three non-negative integer deltas are required");

    // The ticket is checked before anything looks it up: tickets.at() below throws for an unknown
    // key.
    const QString ticket = QString::fromUtf8(request.header("X-Velto-Ticket"));
    if (ticket.isEmpty() || !identity.ticketValid(ticket))
        return refusal(state, 401, "unknown or expired ticket");
    const QString uidHash = QString::fromStdString(uid->get<std::string>());
    // A ticket speaks for one account only.
    if (uidHashOf(identity.tickets.at(ticket).publicKeyHex) != uidHash)
        return refusal(state, 403, "the ticket belongs to another account");

    const QString sessionId = QString::fromStdString(session->get<std::string>());
    // The signed text is uid hash, shared, residential, free and session id, joined by colons in
    // this order, for example "<uid>:1048576:0:2048:s1". The client must build the same bytes,
    // with plain decimal numbers, or the check fails.
    const QString message = uidHash + QLatin1Char(':') + QString::number(*shared) + QLatin1Char(':')
                            + QString::number(*residential) + QLatin1Char(':') + QString::number(*freeBytes)
                            + QLatin1Char(':') + sessionId;
    // HMAC-SHA256 keyed with the ticket's own text, in lower-case hex. A report is therefore tied
    // to the session that sent it.
    const QByteArray expected =
        QMessageAuthenticationCode::hash(message.toUtf8(), ticket.toUtf8(), QCryptographicHash::Sha256).toHex();
    if (!sameText(request.header("X-Velto-Traffic-Sig"), expected))
        return refusal(state, 401, "signature check failed");

    // All checks have passed; from here on the report counts.
    state.reports.append({uidHash, sessionId, *shared, *residential, *freeBytes});
    // The first report of an account creates its entry, with all three sums at zero.
    auto &totals = state.totals[uidHash];
    totals.sharedBytes += *shared;
    totals.residentialBytes += *residential;
    totals.freeBytes += *freeBytes;

    // Paid traffic draws on the shared quota; free traffic costs nothing.
    auto &account = identity.account(identity.tickets.at(ticket).publicKeyHex);
    // Shared and residential bytes both draw on the one quota. With 1,048,576 shared and 524,288
    // residential bytes paidMb is 1.5: usage grows by 1.5, and a remaining 1.0 stops at 0 instead
    // of going negative.
    const double paidMb = double(*shared + *residential) / kBytesPerMb;
    account.usedProxyMb += paidMb;
    account.remainingSharedMb = std::max(0.0, account.remainingSharedMb - paidMb);

    Json out = Json::object();
    out["code"] = 200;
    out["used_proxy_mb"] = account.usedProxyMb;
    out["remaining_shared_mb"] = account.remainingSharedMb;
    out["credit_balance"] = account.creditBalance;
    out["tier"] = account.tier.toStdString();
    return reply(200, out);
}

} // namespace

// Adds up the stored reports on each call, matching by session id alone and not by account. An id
// that no report carries gives zeros.
TrafficApiState::Totals TrafficApiState::sessionTotals(const QString &sessionId) const
{
    Totals sum;
    for (const Report &r : reports) {
        if (r.sessionId != sessionId)
            continue;
        sum.sharedBytes += r.sharedBytes;
        sum.residentialBytes += r.residentialBytes;
        sum.freeBytes += r.freeBytes;
    }
    return sum;
}

void registerTrafficApi(DevService &service)
{
    // The handler keeps a pointer to the service, so it must not run once the service is gone.
    auto *svc = &service;
    service.route("POST", QStringLiteral("/api/v1/client/traffic"),
                  [svc](const DevRequest &r) { return traffic(*svc, r); });
}

} // namespace velto::dev
