/*
 * Keeps a make-believe shop in memory: clients open orders, prove payment with a transaction hash
 * and cash in redeem codes. Routes acting for an account go through authenticate, which maps the
 * session ticket to a public key; the mark route sets a status without one. Orders start as
 * pending, and no timer runs: autopay and expiry take effect when ownedOrder looks an order up.
 * Payments and redemptions both end in applyGrant, which changes the accounts held by
 * IdentityApiState, so registerPaymentsApi must link the two states first.
 */
#include "tools/dev_service/payments_api.h"

#include "app/core/node_record.h"
#include "app/platform/clock.h"
#include "tools/dev_service/dev_service.h"
#include "tools/dev_service/identity_api.h"

#include <QDateTime>
#include <QRegularExpression>
#include <algorithm>

namespace velto::dev {

namespace {

const QString kOrdersPath = QStringLiteral("/api/v1/payments/orders");
// The trailing slash sets single orders apart from the list path; whatever follows it is read as
// the order id.
const QString kOrderPrefix = QStringLiteral("/api/v1/payments/orders/");
const QString kVerifySuffix = QStringLiteral("/verify-tx");
// Shared traffic added per credit: a grant of 100 credits adds 102400 MB.
constexpr double kMbPerCredit = 1024.0;

qint64 nowSeconds()
{
    return Clock::nowMs() / 1000;
}

// Formats in UTC whatever the machine's zone, and the text carries no zone mark: 0 gives
// 1970-01-01 00:00:00.
QString timeText(qint64 seconds)
{
    return QDateTime::fromSecsSinceEpoch(seconds, Qt::UTC).toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
}

DevResponse reply(int status, const Json &body)
{
    return DevResponse::json(status, QByteArray::fromStdString(dumpJson(body)));
}

DevResponse refusal(int status, const QString &detail)
{
    Json body = Json::object();
    body["detail"] = sstr(detail);
    return reply(status, body);
}

// Gives nothing both for broken JSON and for valid JSON of another kind, such as an array, so
// callers can look up members without further type checks.
std::optional<Json> objectBody(const DevRequest &request)
{
    Json body = Json::parse(request.body.toStdString(), nullptr, false);
    if (body.is_discarded() || !body.is_object())
        return std::nullopt;
    return body;
}

QString textAt(const Json &body, const char *key)
{
    auto it = body.find(key);
    if (it == body.end() || !it->is_string())
        return {};
    return QString::fromStdString(it->get<std::string>());
}

// The result points into the list passed in, so that list must outlive it. Entries that are not
// objects are skipped, and the first of several equal ids wins.
const Json *findById(const Json &list, const char *key, const QString &id)
{
    if (!list.is_array())
        return nullptr;
    for (const auto &item : list)
        if (item.is_object() && nodeText(item, key) == sstr(id))
            return &item;
    return nullptr;
}

// Words a grant for the history list: 30 days and 100 credits give "30 Days VIP + 100 Credits", a
// single part stands alone, and an empty grant gives an empty text.
QString grantSummary(const PaymentsApiState::Grant &grant)
{
    QStringList parts;
    if (grant.vipDays > 0)
        parts << QStringLiteral("%1 Days VIP").arg(grant.vipDays);
    if (grant.credits > 0)
        parts << QStringLiteral("%1 Credits").arg(grant.credits);
    return parts.join(QStringLiteral(" + "));
}

// Checks the shape only, not whether the transaction exists. Every chain other than solana is held
// to the 0x form with 64 hex digits, so a chain newly added to the config gets that rule until it
// has its own branch.
bool wellFormedTx(const QString &chain, const QString &hash)
{
    static const QRegularExpression evm(QStringLiteral("^0x[0-9a-fA-F]{64}$"));
    static const QRegularExpression solana(QStringLiteral("^[1-9A-HJ-NP-Za-km-z]{64,90}$"));
    if (chain == QLatin1String("solana"))
        return solana.match(hash).hasMatch();
    return evm.match(hash).hasMatch();
}

Json orderJson(const PaymentsApiState::Order &order)
{
    Json out = Json::object();
    out["order_id"] = sstr(order.orderId);
    out["status"] = sstr(order.status);
    out["expected_amount"] = sstr(order.expectedAmount);
    out["token"] = sstr(order.token);
    out["chain"] = sstr(order.chain);
    out["receive_address"] = sstr(order.receiveAddress);
    out["package_id"] = sstr(order.packageId);
    out["package_name"] = sstr(order.packageName);
    // The clock is read again here, possibly a second after the refresh, so the floor of 0 keeps a
    // just-expired order from showing a negative time. With expiry at 1000, a pending order shows
    // 10 at 990.
    out["remaining_seconds"] =
        order.status == QLatin1String("pending") ? std::max<qint64>(0, order.expiresAt - nowSeconds()) : 0;
    out["created_at"] = sstr(timeText(order.createdAt));
    // Orders paid by the autopay delay or by the mark route have no hash, so clients can meet a
    // paid order without this member.
    if (!order.txHash.isEmpty())
        out["tx_hash"] = sstr(order.txHash);
    return out;
}

// The account a valid ticket belongs to, or the refusal to send.
struct Caller {
    // Stays empty when refusal is set, so callers must look at refusal first.
    QString publicKeyHex;
    std::optional<DevResponse> refusal;
};

Caller authenticate(DevService &service, const DevRequest &request)
{
    auto &state = service.extension<PaymentsApiState>();
    const auto &identity = service.extension<IdentityApiState>();
    const QString ticket = QString::fromUtf8(request.header("x-velto-ticket"));
    // The ticket is judged before the test switches, so a request with a bad ticket does not use
    // up a forced refusal.
    if (ticket.isEmpty() || !identity.ticketValid(ticket))
        return {{}, refusal(401, QStringLiteral("session ticket expired or unknown"))};
    // A positive count wears off: 2 refuses two requests and lets the third through. A negative
    // count is not reduced and refuses until it is changed.
    if (state.forceUnauthorized != 0) {
        if (state.forceUnauthorized > 0)
            --state.forceUnauthorized;
        return {{}, refusal(401, QStringLiteral("session ticket refused by test switch"))};
    }
    // Replaces the route's own answer. Since callers return it at once, the request creates no
    // order and redeems no code.
    if (state.forcedReply)
        return {{}, *state.forcedReply};
    // The lookup cannot miss, as ticketValid has just found this ticket.
    return {identity.tickets.at(ticket).publicKeyHex, std::nullopt};
}

// Finds an order for its owner and brings its status up to date first. Someone else's order gives
// null just like an unknown id, so both end in the same 404.
PaymentsApiState::Order *ownedOrder(PaymentsApiState &state, const QString &orderId, const QString &owner)
{
    auto it = state.orders.find(orderId);
    if (it == state.orders.end() || it->second.ownerPublicKeyHex != owner)
        return nullptr;
    state.refresh(it->second);
    return &it->second;
}

DevResponse paymentConfig(DevService &service, const DevRequest &request)
{
    const Caller caller = authenticate(service, request);
    if (caller.refusal)
        return *caller.refusal;
    return reply(200, service.extension<PaymentsApiState>().config);
}

DevResponse orderHistory(DevService &service, const DevRequest &request)
{
    const Caller caller = authenticate(service, request);
    if (caller.refusal)
        return *caller.refusal;
    auto &state = service.extension<PaymentsApiState>();

    struct Entry {
        qint64 at;
        Json json;
    };
    std::vector<Entry> entries;
    // Walking the sequence gives creation order, which the reversal below relies on. The lookup
    // also refreshes each order, so merely listing them can pay or expire some.
    for (const QString &id : state.orderSequence) {
        if (PaymentsApiState::Order *order = ownedOrder(state, id, caller.publicKeyHex)) {
            Json entry = Json::object();
            entry["order_id"] = sstr(order->orderId);
            entry["status"] = sstr(order->status);
            entry["chain"] = sstr(order->chain);
            entry["token"] = sstr(order->token);
            entry["package_name"] = sstr(order->packageName);
            entry["expected_amount"] = sstr(order->expectedAmount);
            entry["created_at"] = sstr(timeText(order->createdAt));
            entries.push_back({order->createdAt, entry});
        }
    }
    // Redemptions borrow the shape of an order: the code serves as the id, and the summary of the
    // grant fills the amount.
    for (const auto &r : state.redemptions) {
        if (r.ownerPublicKeyHex != caller.publicKeyHex)
            continue;
        Json entry = Json::object();
        entry["order_id"] = sstr(r.code);
        entry["status"] = "redeemed";
        entry["chain"] = "redeem";
        entry["token"] = "";
        entry["package_name"] = sstr(r.packageName);
        entry["expected_amount"] = sstr(r.summary);
        entry["created_at"] = sstr(timeText(r.redeemedAt));
        entries.push_back({r.redeemedAt, entry});
    }
    // Newest first; equal times keep their order of creation reversed.
    std::reverse(entries.begin(), entries.end());
    // The sort must be stable to keep that reversal. Orders A at 10 and B at 20 and a redemption R
    // at 20 are collected as A, B, R, reversed to R, B, A, and stay so.
    std::stable_sort(entries.begin(), entries.end(), [](const Entry &a, const Entry &b) { return a.at > b.at; });
    Json list = Json::array();
    for (auto &e : entries)
        list.push_back(std::move(e.json));
    return reply(200, Json{{"orders", list}});
}

DevResponse createOrder(DevService &service, const DevRequest &request)
{
    const Caller caller = authenticate(service, request);
    if (caller.refusal)
        return *caller.refusal;
    auto &state = service.extension<PaymentsApiState>();
    const auto body = objectBody(request);
    if (!body)
        return refusal(400, QStringLiteral("a JSON object is required"));
    // Only a JSON true opens the shop; a missing member or a value of another type counts as
    // closed. This also refuses a config that is not an object, on which the value() calls below
    // would throw.
    if (auto enabled = state.config.find("enabled"); enabled == state.config.end() || *enabled != true)
        return refusal(403, QStringLiteral("On-chain payments are closed"));

    const QString packageId = textAt(*body, "package_id");
    const QString chain = textAt(*body, "chain");
    const QString token = textAt(*body, "token");
    // These are copies, and package and channel point into them, so both must stay alive until the
    // price has been read.
    const Json packages = state.config.value("packages", Json::array());
    const Json channels = state.config.value("channels", Json::array());
    const Json *package = findById(packages, "id", packageId);
    if (!package)
        return refusal(400, QStringLiteral("Unknown package: %1").arg(packageId));
    const Json *channel = findById(channels, "chain", chain);
    if (!channel)
        return refusal(400, QStringLiteral("Unsupported chain: %1").arg(chain));
    // findById returns only objects, so value() can be used here. Token names must match exactly:
    // "usdc" is not found in a list holding "USDC".
    const Json tokens = channel->value("tokens", Json::array());
    if (!tokens.is_array() || std::find(tokens.begin(), tokens.end(), Json(sstr(token))) == tokens.end())
        return refusal(400, QStringLiteral("Unsupported token %1 on %2").arg(token, chain));

    PaymentsApiState::Order order;
    // Counts from 1 and keeps generated ids apart within one second: the third order at 1700000000
    // becomes VTO-1700000000-0003.
    const int sequence = int(state.orderSequence.size()) + 1;
    order.orderId = state.nextOrderId.value_or(QStringLiteral("VTO-%1-%2").arg(nowSeconds()).arg(sequence, 4, 10, QLatin1Char('0')));
    // The preset id serves one attempt and is spent even when the check below finds it taken.
    state.nextOrderId.reset();
    if (state.orders.count(order.orderId))
        return refusal(409, QStringLiteral("Order id already in use"));
    order.ownerPublicKeyHex = caller.publicKeyHex;
    order.packageId = packageId;
    order.packageName = QString::fromStdString(nodeText(*package, "name"));
    order.chain = chain;
    order.token = token;
    // A few millionths on top of the price tell concurrent orders apart on chain.
    auto priceValue = package->find("price_usd");
    // A package whose price is missing or not a number is priced at 0 instead of making
    // get<double> throw.
    const double price = priceValue != package->end() && priceValue->is_number() ? priceValue->get<double>() : 0.0;
    // The surcharge runs from 1 to 9000 millionths, so it stays under one cent and starts over
    // after 9000 orders. The first order at 4.99 gets 1 % 9000 + 1 = 2 millionths and expects
    // 4.990002; fewer than six decimals would lose the difference.
    order.expectedAmount = QString::number(price + double(sequence % 9000 + 1) / 1e6, 'f', 6);
    order.receiveAddress = state.receiveAddresses.count(chain) ? state.receiveAddresses.at(chain) : QString();
    order.createdAt = nowSeconds();
    order.expiresAt = order.createdAt + state.orderLifetimeSeconds;
    // Both containers need the order: lookups use the map, while the history and the next sequence
    // number come from the list.
    state.orders[order.orderId] = order;
    state.orderSequence.push_back(order.orderId);
    return reply(200, Json{{"order", orderJson(order)}});
}

DevResponse orderStatus(DevService &service, const DevRequest &request)
{
    const Caller caller = authenticate(service, request);
    if (caller.refusal)
        return *caller.refusal;
    auto &state = service.extension<PaymentsApiState>();
    const QString orderId = request.path.mid(kOrderPrefix.size());
    PaymentsApiState::Order *order = ownedOrder(state, orderId, caller.publicKeyHex);
    if (!order)
        return refusal(404, QStringLiteral("Order not found"));
    Json out = Json::object();
    out["order"] = orderJson(*order);
    // Sent with the paid status so that a polling client gets the new balance in the same reply.
    if (order->status == QLatin1String("paid"))
        out["account"] = state.accountJson(caller.publicKeyHex);
    return reply(200, out);
}

DevResponse verifyTx(DevService &service, const DevRequest &request)
{
    // The prefix route receives every POST below the orders path, so other paths are turned away
    // here, before the ticket is looked at.
    if (!request.path.endsWith(kVerifySuffix))
        return refusal(404, QStringLiteral("Not Found"));
    const Caller caller = authenticate(service, request);
    if (caller.refusal)
        return *caller.refusal;
    auto &state = service.extension<PaymentsApiState>();
    const QString orderId = request.path.mid(kOrderPrefix.size()).chopped(kVerifySuffix.size());
    PaymentsApiState::Order *order = ownedOrder(state, orderId, caller.publicKeyHex);
    if (!order)
        return refusal(404, QStringLiteral("Order not found"));
    const auto body = objectBody(request);
    // A broken body, a missing member and a blank text all end up as an empty hash and share one
    // refusal.
    const QString hash = body ? textAt(*body, "tx_hash").trimmed() : QString();
    if (hash.isEmpty())
        return refusal(400, QStringLiteral("tx_hash is required"));
    // Lets a client repeat the call after a lost reply: a paid order answers success again without
    // another grant, whatever hash is sent.
    if (order->status == QLatin1String("paid"))
        return reply(200, Json{{"ok", true}, {"status", "paid"}});
    // The lookup above has already applied expiry, so a hash that comes too late is told that the
    // order is expired.
    if (order->status != QLatin1String("pending"))
        return refusal(400, QStringLiteral("Order is %1").arg(order->status));
    if (!wellFormedTx(order->chain, hash))
        return refusal(400, QStringLiteral("Malformed transaction hash for %1").arg(order->chain));
    // Looks through the orders of all accounts, not just the caller's, and passes over the order
    // being verified.
    for (const auto &[id, other] : state.orders)
        if (id != order->orderId && other.txHash == hash)
            return refusal(409, QStringLiteral("Transaction already used by another order"));
    // The order stays pending after this refusal, so the client can send the same hash again once
    // a test has added it to the known ones.
    if (!state.acceptAnyWellFormedTx && !state.knownTransactions.count(hash))
        return refusal(400, QStringLiteral("Transaction not found on chain yet"));
    // markPaid changes the status and the account but not the hash, so it has to be stored here.
    order->txHash = hash;
    state.markPaid(order->orderId);
    return reply(200, Json{{"ok", true}, {"status", "paid"}});
}

DevResponse redeem(DevService &service, const DevRequest &request)
{
    const Caller caller = authenticate(service, request);
    if (caller.refusal)
        return *caller.refusal;
    auto &state = service.extension<PaymentsApiState>();
    const auto body = objectBody(request);
    if (!body)
        return refusal(400, QStringLiteral("a JSON object is required"));
    // Normalises as addRedeemCode does, so " vt-demo-cred-0000-0100 " finds its entry; the two
    // must change together.
    const QString code = textAt(*body, "code").trimmed().toUpper();
    if (code.isEmpty())
        return refusal(400, QStringLiteral("code is required"));
    auto it = state.codes.find(code);
    if (it == state.codes.end())
        return refusal(404, QStringLiteral("Invalid redeem code"));
    PaymentsApiState::RedeemCode &entry = it->second;
    // The redeemer's key doubles as the used mark, so a second attempt gets 409 even from the same
    // account.
    if (!entry.redeemedBy.isEmpty())
        return refusal(409, QStringLiteral("This code has already been redeemed"));
    entry.redeemedBy = caller.publicKeyHex;
    entry.redeemedAt = nowSeconds();
    state.applyGrant(caller.publicKeyHex, entry.grant);
    // The history keeps its own texts, so later edits to the code's entry do not alter past
    // redemptions.
    state.redemptions.push_back({code, caller.publicKeyHex, entry.packageName, grantSummary(entry.grant), entry.redeemedAt});

    Json out = Json::object();
    if (!entry.message.isEmpty())
        out["message"] = sstr(entry.message);
    // A code can be set up to answer without this breakdown; the account added below already
    // includes the grant.
    if (entry.sendGranted) {
        Json granted = Json::object();
        granted["package_name"] = sstr(entry.packageName);
        granted["vip_days"] = entry.grant.vipDays;
        granted["vip_tier"] = sstr(entry.grant.vipTier);
        granted["credits_grant"] = entry.grant.credits;
        out["granted"] = granted;
    }
    out["account"] = state.accountJson(caller.publicKeyHex);
    return reply(200, out);
}

// Demo switch: sets an order's status by hand.
DevResponse markOrder(DevService &service, const DevRequest &request)
{
    auto &state = service.extension<PaymentsApiState>();
    const auto body = objectBody(request);
    if (!body)
        return refusal(400, QStringLiteral("a JSON object is required"));
    const QString orderId = textAt(*body, "order_id");
    const QString status = textAt(*body, "status");
    // Stays false when the id is unknown. Marking a paid order as paid again still counts as
    // known, so it answers 200 and not 404.
    bool known = false;
    if (status == QLatin1String("paid"))
        known = state.markPaid(orderId);
    else if (status == QLatin1String("expired"))
        known = state.markExpired(orderId);
    else if (status == QLatin1String("cancelled"))
        known = state.markCancelled(orderId);
    else
        return refusal(400, QStringLiteral("status must be paid, expired or cancelled"));
    if (!known)
        return refusal(404, QStringLiteral("Order not found"));
    // at() cannot throw here, because the mark call has just found the order.
    return reply(200, Json{{"order", orderJson(state.orders.at(orderId))}});
}

// The package ids must match the keys of packageGrants and the chain names those of
// receiveAddresses, both filled in the constructor. A package without a grant can still be bought
// and paid but changes nothing on the account.
Json demoConfig()
{
    auto package = [](const char *id, const char *name, const char *desc, const char *badge, double price) {
        Json p = Json::object();
        p["id"] = id;
        p["name"] = name;
        p["desc"] = desc;
        p["badge"] = badge;
        p["price_usd"] = price;
        return p;
    };
    auto channel = [](const char *chain, const char *label, Json tokens) {
        Json c = Json::object();
        c["chain"] = chain;
        c["label"] = label;
        c["tokens"] = std::move(tokens);
        return c;
    };
    Json config = Json::object();
    config["enabled"] = true;
    config["channels"] = Json::array({channel("base", "Base", Json::array({"USDC", "USDT"})),
                                      channel("solana", "Solana", Json::array({"USDC", "USDT"}))});
    config["packages"] = Json::array({
        package("pack_100g", "100GB Shared Data Pack", "100 Credits · Never expires", "Starter", 4.99),
        package("pack_300g", "300GB Value Data Pack", "300 Credits · Never expires", "Best Value", 9.99),
        package("vip_30d", "30-Day VIP Pass", "30 days unlimited shared nodes", "Popular", 5.99),
        package("vip_90d", "90-Day VIP Pass", "90 days unlimited shared nodes", "", 14.99),
    });
    return config;
}

} // namespace

PaymentsApiState::PaymentsApiState()
{
    config = demoConfig();
    // Credits come first and VIP days second: this pack grants 100 credits and no days.
    packageGrants[QStringLiteral("pack_100g")] = Grant{100, 0};
    packageGrants[QStringLiteral("pack_300g")] = Grant{300, 0};
    packageGrants[QStringLiteral("vip_30d")] = Grant{0, 30};
    packageGrants[QStringLiteral("vip_90d")] = Grant{0, 90};
    // Well-formed but made-up addresses: nothing is ever sent to them.
    receiveAddresses[QStringLiteral("base")] = QStringLiteral("0x") + QString(40, QLatin1Char('d'));
    // Eight characters plus 36 make 44, all from the base58 alphabet, which has the digit 1 but no
    // lower-case l.
    receiveAddresses[QStringLiteral("solana")] = QStringLiteral("DevVe1to") + QString(36, QLatin1Char('1'));

    RedeemCode credits;
    credits.packageName = QStringLiteral("100 Credits Gift");
    credits.grant = Grant{100, 0};
    addRedeemCode(QStringLiteral("VT-DEMO-CRED-0000-0100"), credits);
    RedeemCode vip;
    vip.packageName = QStringLiteral("30-Day VIP Gift");
    vip.grant = Grant{0, 30};
    addRedeemCode(QStringLiteral("VT-DEMO-VIPS-0000-0030"), vip);

    bool ok = false;
    const qint64 autopay = qEnvironmentVariable("VELTO_DEV_AUTOPAY_SECONDS").toLongLong(&ok);
    // An unset or unreadable variable leaves ok false and the member as it was. 0 is a valid
    // delay: the order is paid the first time it is looked up.
    if (ok && autopay >= 0)
        autoPayAfterSeconds = autopay;
    // Only the exact text 1 turns this on; "true" or "yes" leaves it off.
    acceptAnyWellFormedTx = qEnvironmentVariable("VELTO_DEV_ACCEPT_ANY_TX") == QLatin1String("1");
}

// Adding a code that exists replaces its whole entry, including the mark of who redeemed it.
void PaymentsApiState::addRedeemCode(const QString &code, const RedeemCode &entry)
{
    codes[code.trimmed().toUpper()] = entry;
}

// Moves a pending order on according to the clock and leaves settled ones alone, so it can run on
// every lookup.
void PaymentsApiState::refresh(Order &order)
{
    if (order.status != QLatin1String("pending"))
        return;
    const qint64 now = nowSeconds();
    // Autopay needs a lookup before expiry. With a delay of 5, creation at 1000 and expiry at
    // 1900, a lookup at 1005 pays the order, but if the first one comes at 1900 the order expires
    // instead.
    if (autoPayAfterSeconds && now - order.createdAt >= *autoPayAfterSeconds && now < order.expiresAt) {
        markPaid(order.orderId);
        return;
    }
    if (now >= order.expiresAt)
        order.status = QStringLiteral("expired");
}

// Every way of paying an order leads here, so the grant is tied to the change of status. Expired
// and cancelled orders can be paid too, which lets the mark route revive them.
bool PaymentsApiState::markPaid(const QString &orderId)
{
    auto it = orders.find(orderId);
    if (it == orders.end())
        return false;
    Order &order = it->second;
    // Returning early keeps a repeated call from granting the package twice.
    if (order.status == QLatin1String("paid"))
        return true;
    order.status = QStringLiteral("paid");
    // The grant is looked up at payment time, so changes to packageGrants also reach orders that
    // are still open.
    auto grant = packageGrants.find(order.packageId);
    if (grant != packageGrants.end())
        applyGrant(order.ownerPublicKeyHex, grant->second);
    return true;
}

bool PaymentsApiState::markExpired(const QString &orderId)
{
    auto it = orders.find(orderId);
    if (it == orders.end())
        return false;
    // Overwrites whatever status was there; a grant already given stays on the account.
    it->second.status = QStringLiteral("expired");
    return true;
}

bool PaymentsApiState::markCancelled(const QString &orderId)
{
    auto it = orders.find(orderId);
    if (it == orders.end())
        return false;
    it->second.status = QStringLiteral("cancelled");
    return true;
}

void PaymentsApiState::applyGrant(const QString &publicKeyHex, const Grant &grant)
{
    // Without the link to the accounts, orders and codes still change state but nothing is
    // credited.
    if (!accounts)
        return;
    auto &account = accounts->account(publicKeyHex);
    if (grant.credits > 0) {
        account.creditBalance += grant.credits;
        // A new account with its default 500 MB that receives 100 credits ends at 102900 MB.
        account.remainingSharedMb += grant.credits * kMbPerCredit;
    }
    if (grant.vipDays > 0) {
        const QDateTime now = QDateTime::fromMSecsSinceEpoch(Clock::nowMs(), Qt::UTC);
        QDateTime from = QDateTime::fromString(account.vipExpiresAt, Qt::ISODate);
        // Time still left is extended, while an empty, unreadable or past date starts from now:
        // with 10 days left, a 30-day grant gives 40.
        if (!from.isValid() || from < now)
            from = now;
        account.tier = QStringLiteral("vip");
        // Written in the same ISO form that is read above, with the UTC mark, so the next grant
        // can build on it.
        account.vipExpiresAt = from.addDays(grant.vipDays).toString(Qt::ISODate);
    }
}

// Reads the live account, so callers that have just granted something send the new totals. The
// lookup creates an account that does not exist yet; without the link the result is an empty
// object.
Json PaymentsApiState::accountJson(const QString &publicKeyHex) const
{
    Json out = Json::object();
    if (!accounts)
        return out;
    const auto &account = accounts->account(publicKeyHex);
    out["tier"] = sstr(account.tier);
    out["vip_expires_at"] = sstr(account.vipExpiresAt);
    out["credit_balance"] = account.creditBalance;
    out["remaining_shared_mb"] = account.remainingSharedMb;
    return out;
}

void registerPaymentsApi(DevService &service)
{
    auto *svc = &service;
    // Must come before requests are served, as applyGrant and accountJson do nothing useful
    // without it. The pointer relies on the service keeping the identity state in place.
    service.extension<PaymentsApiState>().accounts = &service.extension<IdentityApiState>();
    service.route("GET", QStringLiteral("/api/v1/payments/config"),
                  [svc](const DevRequest &r) { return paymentConfig(*svc, r); });
    service.route("GET", kOrdersPath, [svc](const DevRequest &r) { return orderHistory(*svc, r); });
    service.route("POST", kOrdersPath, [svc](const DevRequest &r) { return createOrder(*svc, r); });
    // These two take the order id from the path, so they match by prefix, while the list and
    // create routes above match the exact path.
    service.routePrefix("GET", kOrderPrefix, [svc](const DevRequest &r) { return orderStatus(*svc, r); });
    service.routePrefix("POST", kOrderPrefix, [svc](const DevRequest &r) { return verifyTx(*svc, r); });
    service.route("POST", QStringLiteral("/api/v1/redeem"), [svc](const DevRequest &r) { return redeem(*svc, r); });
    service.route("POST", QStringLiteral("/dev/payments/mark"), [svc](const DevRequest &r) { return markOrder(*svc, r); });
}

} // namespace velto::dev
