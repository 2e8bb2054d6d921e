/*
 * Builds the requests for node lists, heartbeats, node reports, routing presets and regions, and
 * turns the replies into application data. A call makes its path or JSON body, wraps it in a
 * request that takes a base endpoint, and leaves the choice of bases to withEndpointFailover.
 * Fetching nodes is the longest path: settle the ticket, query, verify again on a 401, decrypt,
 * parse. The account identity is shared and its key can change during a wait, so a guard is taken
 * before the first wait and checked afterwards. Node and region fetches throw; heartbeats, reports
 * and presets swallow their failures.
 */
#include "app/control_plane/control_plane_calls.h"

#include "app/control_plane/account_identity.h"
#include "app/control_plane/control_plane_api.h"
#include "app/control_plane/control_plane_reply.h"
#include "app/core/json_text_q.h"
#include "app/core/locale_controller.h"
#include "app/platform/async_helpers.h"
#include "app/platform/detached.h"
#include "app/platform/log.h"
#include "app/platform/preference_store.h"
#include "app/platform/velto_error.h"

#include <QUrl>
#include <memory>
#include <optional>

namespace velto {

namespace {

QMap<QString, QString> jsonHeaders()
{
    return {{QStringLiteral("Content-Type"), QStringLiteral("application/json")}};
}

// The result starts with a slash and is appended straight to a base: "regions" becomes
// "/api/v1/regions".
QString apiPath(const char *path)
{
    return QStringLiteral("/api/v1/") + QString::fromUtf8(path);
}

// A missing key, a null value and a body that is not an object all yield the fallback, so callers
// can read optional fields without checking the shape first.
QString textOr(const Json &obj, const char *key, const QString &fallback)
{
    if (!obj.is_object())
        return fallback;
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null())
        return fallback;
    return jsonTextFormQ(*it);
}

// The refreshed ticket when it arrives within the limit, else nothing. The
// refresh itself runs on when the wait gives up (counted as background work),
// so the next fetch finds the ticket in place.
QCoro::Task<std::optional<QString>> ensureTicketWithin(AccountIdentity &identity, ControlPlaneApi api, QString region,
                                                       std::chrono::milliseconds limit)
{
    try {
        // An empty optional means the limit passed first, while a refresh that fails throws into
        // the handlers below. Both end as nullopt, and the caller then goes on with the ticket it
        // already had.
        auto refresh = withTimeout(trackedInBackground(identity.ensureTicket(api, region)), limit);
        std::optional<QString> ticket = co_await std::move(refresh);
        if (!ticket)
            vlog("NODES", QStringLiteral("ticket refresh still running after %1 ms; fetching without waiting")
                              .arg(qint64(limit.count())));
        co_return ticket;
    } catch (const std::exception &e) {
        vlog("NODES", QStringLiteral("ticket refresh failed: %1").arg(errorMessage(e).left(120)));
    } catch (...) {
    }
    co_return std::nullopt;
}

// Requests for one base are built here, outside the coroutines: GCC 12
// mis-handles by-copy lambda captures written inside a co_await expression.
ControlPlaneApi::EndpointRequest postRequest(ControlPlaneApi api, QString path, QString body,
                                             std::chrono::milliseconds timeout)
{
    // Everything is captured by value because failover may call the request several times, once
    // per base, after this function has returned.
    return [api, path, body, timeout](QString base) {
        return api.postJson(base + path, body, jsonHeaders(), timeout);
    };
}

ControlPlaneApi::EndpointRequest getJsonRequest(ControlPlaneApi api, QString path, std::chrono::milliseconds timeout)
{
    return [api, path, timeout](QString base) { return api.getJson(base + path, timeout); };
}

ControlPlaneApi::EndpointRequest timedGetRequest(ControlPlaneApi api, QString path)
{
    return [api, path](QString base) { return api.timedGet(base + path); };
}

ControlPlaneApi::EndpointRequest nodesRequest(ControlPlaneApi api, QString path, QString ticket,
                                              std::shared_ptr<CancelToken> cancel)
{
    // The lambda is a plain function that returns timedGet's task, not a coroutine. Its local
    // headers may end with it because timedGet takes its arguments by value. The language is read
    // anew for each base tried.
    return [api, path, ticket, cancel](QString base) -> QCoro::Task<ControlPlaneReply> {
        QMap<QString, QString> headers;
        headers.insert(QStringLiteral("Accept-Language"), currentLanguage());
        // Without a ticket the header is left out altogether rather than sent empty.
        if (!ticket.isEmpty())
            headers.insert(QStringLiteral("X-Velto-Ticket"), ticket);
        return api.timedGet(base + path, headers, cancel);
    };
}

// Between the steps of a fetch: a cancelled one goes no further.
void throwIfCancelled(const std::shared_ptr<CancelToken> &cancel, const QString &region)
{
    // A null token means the caller gave no way to cancel, so the fetch simply goes on.
    if (cancel && cancel->isCancelled())
        throw VeltoError(QStringLiteral("Fetch nodes for %1 was cancelled").arg(region));
}

NodeList nodeListFromPlaintext(const QString &plaintext)
{
    Json list;
    try {
        list = Json::parse(plaintext.toStdString());
    } catch (const std::exception &e) {
        throw VeltoError(QStringLiteral("Node list is not valid JSON: %1").arg(errorMessage(e)));
    }
    // An empty array passes and gives an empty list; any other JSON type fails the fetch.
    if (!list.is_array())
        throw VeltoError(QStringLiteral("Node list is not a JSON list"));
    NodeList nodes;
    nodes.reserve(list.size());
    // One bad entry rejects the whole list, unlike the presets below, where it is skipped.
    // Accepted items are moved out of the parsed document, which is not used again.
    for (auto &item : list) {
        if (!item.is_object())
            throw VeltoError(QStringLiteral("Node list holds an entry that is not an object"));
        nodes.push_back(std::move(item));
    }
    return nodes;
}

QString regionsFailure(int status)
{
    return QStringLiteral("拉取地区列表失败: HTTP ") + QString::number(status);
}

// A body that is not an object has no message either, so it also ends in the general text.
QString regionsCodeFailure(const Json &body)
{
    const QString message = textOr(body, "message", QString());
    return message.isEmpty() ? QStringLiteral("接口异常") : message;
}

} // namespace

// Region AUTO, limit 5, freeOnly, no ticket and the exclusions a:1 and b:2 give
// "/api/v1/nodes?region=AUTO&limit=5&enc=aes&free_only=true&exclude=a%3A1%2Cb%3A2". With a ticket,
// enc is aes-dyn instead.
QString ControlPlaneCalls::nodesQueryPath(const QString &region, const QStringList &exclude, bool freeOnly, int limit,
                                          bool withTicket)
{
    QString path = QStringLiteral("/api/v1/nodes?region=") + region + QStringLiteral("&limit=")
        + QString::number(limit) + QStringLiteral("&enc=") + (withTicket ? QStringLiteral("aes-dyn") : QStringLiteral("aes"));
    if (freeOnly)
        path += QStringLiteral("&free_only=true");
    if (!exclude.isEmpty()) {
        // Only the first kMaxExcluded keys are sent, so the caller's order decides which ones
        // count; a shorter list is taken whole. Joining comes before encoding, which is why the
        // separating commas are escaped too.
        const QString joined = exclude.mid(0, kMaxExcluded).join(QLatin1Char(','));
        path += QStringLiteral("&exclude=") + QString::fromLatin1(QUrl::toPercentEncoding(joined));
    }
    return path;
}

QCoro::Task<NodeList> ControlPlaneCalls::fetchNodes(AccountIdentity &identity, ControlPlaneApi api, QString region,
                                                    QStringList exclude, bool freeOnly, int limit,
                                                    std::shared_ptr<CancelToken> cancel)
{
    throwIfCancelled(cancel, region);
    // The nodes a ticket unlocks are its account's: a reply for a key that
    // has been switched meanwhile (an import) is dropped, never handed to the
    // new account.
    const RunGuard key = identity.keyGuard();
    // The guard was taken before the first wait, so it compares against the key this fetch began
    // with. It has to be asked again after each wait that can bring in account data.
    auto throwIfKeySwitched = [&key, &region] {
        if (key.isStale()) {
            vlog("NODES", QStringLiteral("account key switched during the fetch for %1; reply dropped").arg(region));
            throw VeltoError(AccountIdentity::kKeySwitchedError);
        }
    };
    // The identity is shared state: read it afresh after every wait.
    QString ticket(identity.sessionTicket());
    const int hoursLeft = identity.ticketHoursLeft();
    // Two cases go on at once: the free pool, whatever its ticket, and a ticket with at least one
    // hour left. Any other fetch waits, but no longer than kTicketWaitLimit.
    if (freeOnly || (!ticket.isEmpty() && hoursLeft > 0)) {
        // The free pool never waits for a ticket; a stale one is refreshed
        // beside this request for the next.
        if (ticket.isEmpty() || hoursLeft < 1)
            runDetached(identity.ensureTicket(api, region), "NODES");
    } else {
        // When nothing arrives in time the earlier ticket stays in use, even if it is empty or has
        // run out. The server then decides, and a 401 leads to the second round below.
        if (auto fresh = co_await ensureTicketWithin(identity, api, region, kTicketWaitLimit))
            ticket = *fresh;
        throwIfCancelled(cancel, region);
        throwIfKeySwitched();
    }

    // The path depends on whether a ticket is held, so it can only be built once the wait above is
    // over.
    const QString path = nodesQueryPath(region, exclude, freeOnly, limit, !ticket.isEmpty());
    ControlPlaneApi::EndpointRequest request = nodesRequest(api, path, ticket, cancel);
    ControlPlaneReply reply = co_await api.withEndpointFailover(std::move(request), true, cancel);
    // Failover hands back any status below 500, so a refused ticket arrives here as a reply and
    // not as an exception.
    if (reply.status == 401) {
        vlog("NODES", QStringLiteral("ticket refused for %1; verifying again").arg(region));
        co_await identity.verifyWithServer(api, region);
        throwIfCancelled(cancel, region);
        throwIfKeySwitched();
        // Verification may have replaced the ticket, so the local copy is read again before it
        // goes into the new request.
        ticket = QString(identity.sessionTicket());
        ControlPlaneApi::EndpointRequest again = nodesRequest(api, path, ticket, cancel);
        // This round runs without endpoint discovery and is the last one: a second 401 falls
        // through to the status check and fails the fetch.
        reply = co_await api.withEndpointFailover(std::move(again), false, cancel);
    }
    // A reply obtained without a ticket belongs to no account, so it stays usable after a key
    // switch. One obtained with a ticket does not.
    if (!ticket.isEmpty())
        throwIfKeySwitched();
    // This also catches a 5xx, which failover returns as a reply when no endpoint did better.
    if (reply.status != 200)
        throw VeltoError(QStringLiteral("Fetch nodes failed: HTTP ") + QString::number(reply.status));

    const Json body = reply.json();
    // A missing, null or empty payload counts as "no nodes" and not as an error, and decryption is
    // skipped.
    const QString payload = textOr(body, "payload", QString());
    const QString enc = textOr(body, "enc", QStringLiteral("aes-256-gcm"));
    if (payload.isEmpty())
        co_return NodeList{};
    // The ticket passed here is the one the answered request carried, including the one read again
    // after a 401.
    const QString plaintext = co_await ControlPlaneApi::decryptPayload(payload, enc, ticket);
    NodeList nodes = nodeListFromPlaintext(plaintext);
    vlog("NODES", QStringLiteral("%1 nodes for %2").arg(nodes.size()).arg(region));
    co_return nodes;
}

QCoro::Task<> ControlPlaneCalls::sendHeartbeat(const AccountIdentity &identity, ControlPlaneApi api, QString regionCode,
                                               QString uidHash)
{
    // A heartbeat names the account in use now. The caller's uid hash may
    // have been read before a key was imported; once the identity is loaded
    // its own uid hash is the one that counts, from the moment of the switch.
    const RunGuard key = identity.keyGuard();
    // An empty hash from the identity means it has none to offer yet, so the caller's value is
    // kept.
    if (!identity.uidHash().isEmpty() && identity.uidHash() != uidHash) {
        vlog("HEARTBEAT", QStringLiteral("account key switched since the heartbeat was asked for; sent for the key in use"));
        uidHash = identity.uidHash();
    }
    try {
        Json body = Json::object();
        body["uid_hash"] = sstr(uidHash);
        body["platform"] = sstr(AccountIdentity::kPlatform);
        body["app_version"] = sstr(AccountIdentity::kAppVersion);
        body["country_code"] = sstr(regionCode);
        // The final false keeps a heartbeat from starting endpoint discovery. The reply's status
        // is not looked at, so a 4xx passes quietly.
        co_await api.withEndpointFailover(
            postRequest(api, apiPath("client/heartbeat"), QString::fromStdString(dumpJson(body)), kHeartbeatTimeout), false);
        // Nothing of the reply is used; one for a key switched meanwhile
        // could not be anyway.
        if (key.isStale())
            vlog("HEARTBEAT", QStringLiteral("account key switched during the heartbeat; reply dropped"));
    } catch (const std::exception &e) {
        vlog("HEARTBEAT", QStringLiteral("heartbeat not sent: %1").arg(errorMessage(e).left(120)));
    } catch (...) {
    }
}

QCoro::Task<> ControlPlaneCalls::reportNodeUnreachable(ControlPlaneApi api, QString server, int serverPort)
{
    // The body is built inside the try as well, so a failure there is swallowed like one of the
    // network.
    try {
        Json body = Json::object();
        body["server"] = sstr(server);
        body["server_port"] = serverPort;
        body["reachable"] = false;
        co_await api.withEndpointFailover(
            postRequest(api, apiPath("nodes/report"), QString::fromStdString(dumpJson(body)), kNodeReportTimeout), false);
    } catch (const std::exception &e) {
        vlog("NODES", QStringLiteral("node report not sent: %1").arg(errorMessage(e).left(120)));
    } catch (...) {
    }
}

QCoro::Task<RoutingRuleList> ControlPlaneCalls::fetchRoutingPresets(ControlPlaneApi api)
{
    RoutingRuleList rules;
    try {
        // Unlike the heartbeat, this call may trigger discovery of further endpoints when the
        // known ones fail.
        const ControlPlaneReply reply = co_await api.withEndpointFailover(
            getJsonRequest(api, apiPath("routing/presets"), kPresetsTimeout), true);
        if (reply.status != 200)
            co_return rules;
        const Json body = reply.json();
        if (!body.is_object())
            co_return rules;
        auto presets = body.find("presets");
        if (presets == body.end() || presets->is_null())
            co_return rules;
        if (!presets->is_array())
            co_return rules;
        // Unusable entries are skipped one by one, so a single bad preset does not cost the
        // others.
        for (const auto &item : *presets) {
            if (!item.is_object())
                continue;
            RoutingRule rule = routingRuleFromJson(item);
            // The flags are set after parsing, so they override whatever the reply says about
            // them.
            rule.isPreset = true;
            rule.userModified = false;
            if (rule.id.isEmpty())
                continue;
            rules.push_back(std::move(rule));
        }
    } catch (const std::exception &e) {
        vlog("PRESETS", QStringLiteral("presets unavailable: %1").arg(errorMessage(e).left(120)));
        // Rules gathered before the failure are dropped: callers get the full result or an empty
        // list, never the part read so far.
        rules.clear();
    } catch (...) {
        rules.clear();
    }
    co_return rules;
}

QCoro::Task<RegionCatalogue> ControlPlaneCalls::fetchRegions(ControlPlaneApi api)
{
    const ControlPlaneReply reply =
        co_await api.withEndpointFailover(timedGetRequest(api, apiPath("regions")), true);
    if (reply.status != 200)
        throw VeltoError(regionsFailure(reply.status));
    const Json body = reply.json();
    if (!body.is_object())
        throw VeltoError(regionsCodeFailure(body));
    auto code = body.find("code");
    // The body carries its own code beside the HTTP status, and both must be 200. The numbers 200
    // and 200.0 pass; the string "200" does not.
    if (code == body.end() || !code->is_number() || code->get<double>() != 200.0)
        throw VeltoError(regionsCodeFailure(body));

    // Endpoints are taken before the region data is checked, so a reply whose data turns out
    // unusable can still renew the endpoint list.
    if (auto endpoints = body.find("control_plane_endpoints"); endpoints != body.end() && endpoints->is_array()) {
        QStringList candidates;
        // Entries are turned into text without any filtering; replaceEndpointList decides which
        // are acceptable.
        for (const auto &e : *endpoints)
            candidates << jsonTextFormQ(e);
        // Detached, so the caller does not wait for the list to be replaced before it gets its
        // regions.
        runDetached(api.replaceEndpointList(candidates), "ENDPOINTS");
    }

    auto data = body.find("data");
    if (data == body.end() || !data->is_array())
        throw VeltoError(QStringLiteral("Regions reply has no list of regions"));
    RegionCatalogue catalogue = regionCatalogueFromJson(*data);
    // An empty catalogue is returned but not stored, so it cannot wipe out a useful one cached
    // earlier. What is stored is the raw data array, not the parsed catalogue.
    if (!catalogue.empty()) {
        try {
            PreferenceStore::instance().setString(kCachedRegionsKey, QString::fromStdString(dumpJson(*data)));
        } catch (const std::exception &e) {
            // Failing to cache is only logged, as the regions themselves are already in hand.
            vlog("CACHE", QStringLiteral("region catalogue not cached: %1").arg(errorMessage(e)));
        }
    }
    co_return catalogue;
}


} // namespace velto
