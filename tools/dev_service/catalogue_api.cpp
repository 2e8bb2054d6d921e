/*
 * Answers node, region and routing preset requests from a catalogue kept in CatalogueApiState, and
 * acknowledges posted JSON objects. The routes hold a pointer to the service and look the state up
 * on each request, so a change made by a test counts from the next request on, and the service
 * must outlive its routes. A node request passes the ticket checks, then the filters, then
 * encryption, with the test switches cutting in between.
 */
#include "tools/dev_service/catalogue_api.h"

#include "app/core/node_record.h"
#include "app/platform/deployment.h"
#include "tools/dev_service/dev_payload_cipher.h"
#include "tools/dev_service/dev_service.h"
#include "tools/dev_service/identity_api.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <set>

namespace velto::dev {

namespace {

// Caps the state's default as well as the client's number: limit=200 gives 50.
constexpr int kMaxLimit = 50;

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

DevResponse accepted()
{
    return reply(200, Json{{"code", 200}, {"message", "ok"}});
}

bool isFreeNode(const Json &node)
{
    return nodeText(node, "source_type") == "free_scraped";
}

DevResponse nodes(DevService &service, const DevRequest &request)
{
    auto &state = service.extension<CatalogueApiState>();
    auto &identity = service.extension<IdentityApiState>();

    // Escapes are decoded before trimming, so a region made only of %20 counts as missing and gets
    // the 400.
    const QString region = request.query.queryItemValue(QStringLiteral("region"), QUrl::FullyDecoded).trimmed();
    if (region.isEmpty())
        return refusal(400, "region is required");
    bool limitOk = false;
    int limit = request.query.queryItemValue(QStringLiteral("limit")).toInt(&limitOk);
    // A missing, non-numeric, zero or negative limit falls back to the default, so limit=-3 gives
    // 10 unless a test changed it.
    if (!limitOk || limit <= 0)
        limit = state.defaultLimit;
    limit = std::min(limit, kMaxLimit);
    const bool freeOnly = request.query.queryItemValue(QStringLiteral("free_only")) == QLatin1String("true");
    const bool wantsTicketKey = request.query.queryItemValue(QStringLiteral("enc")) == QLatin1String("aes-dyn");
    // Empty parts are dropped and duplicates collapse: "a, b,,a" leaves two keys. They must have
    // the form endpointKey() returns to match a node.
    std::set<QString> excluded;
    for (const QString &key : request.query.queryItemValue(QStringLiteral("exclude"), QUrl::FullyDecoded)
                                  .split(QLatin1Char(','), Qt::SkipEmptyParts))
        excluded.insert(key.trimmed());

    const QString ticket = QString::fromUtf8(request.header("x-velto-ticket"));
    // No ticket is not an error; the request goes on with the free pool. With one, validity is
    // checked first, so the two switches act on valid tickets only, and refuseTickets doesn't use
    // up the counter.
    if (!ticket.isEmpty()) {
        if (!identity.ticketValid(ticket))
            return refusal(401, "session ticket expired or unknown");
        if (state.refuseTickets)
            return refusal(401, "session ticket refused by switch");
        // A value of 2 refuses two requests and lets the third through. A negative value is never
        // counted down, so it refuses until it is reset.
        if (state.forceUnauthorizedNodes != 0) {
            if (state.forceUnauthorizedNodes > 0)
                --state.forceUnauthorizedNodes;
            return refusal(401, "session ticket refused by test switch");
        }
    }
    // free_only=true narrows the choice to the free pool even with a valid ticket.
    const bool paidAllowed = !ticket.isEmpty() && !freeOnly;

    Json list = Json::array();
    for (const auto &node : state.nodes) {
        // The limit counts nodes that passed the filters, not nodes looked at, so catalogue order
        // decides which ones are served.
        if (int(list.size()) >= limit)
            break;
        if (!node.is_object())
            continue;
        if (!paidAllowed && !isFreeNode(node))
            continue;
        const QString country = QString::fromStdString(nodeText(node, "country_code"));
        if (region.compare(QLatin1String("AUTO"), Qt::CaseInsensitive) != 0
            && country.compare(region, Qt::CaseInsensitive) != 0)
            continue;
        if (excluded.count(QString::fromStdString(endpointKey(node))))
            continue;
        list.push_back(node);
    }

    DevResponse hang;
    // Comes after the ticket checks, so a refused ticket still gets its 401 here. Stalling after 0
    // body bytes sends a head that announces 64 bytes, none of which follow.
    if (state.hangingRegions.count(region.toUpper())) {
        hang = reply(200, Json{{"code", 200}, {"payload", std::string(64, 'x')}});
        hang.stallAfterBodyBytes = 0;
        return hang;
    }

    // The ticket key needs both the enc parameter and a ticket. Asking for it without a ticket
    // falls back to the passphrase, and the reply's enc field names the scheme actually used.
    const bool ticketKey = wantsTicketKey && !ticket.isEmpty();
    const QString enc = ticketKey ? QStringLiteral("aes-256-gcm-dyn") : QStringLiteral("aes-256-gcm");
    const QString keyText = ticketKey ? QString::fromStdString(deployment().dynamicKeyPrefix) + ticket
                                      : QString::fromStdString(deployment().payloadPassphrase);
    Json out = Json::object();
    out["code"] = 200;
    out["enc"] = enc.toStdString();
    // The switch sends no ciphertext at all. A request that merely matches no node still gets an
    // encrypted empty list.
    out["payload"] = state.emptyNodesPayload
                         ? std::string()
                         : DevPayloadCipher::encrypt(QByteArray::fromStdString(dumpJson(list)), keyText).toStdString();
    out["count"] = state.emptyNodesPayload ? 0 : int(list.size());
    return reply(200, out);
}

DevResponse regions(DevService &service)
{
    auto &state = service.extension<CatalogueApiState>();
    if (state.regionsReplyOverride)
        return reply(200, *state.regionsReplyOverride);

    // Counts free and paid nodes alike, whoever asks.
    std::map<std::string, int> counts;
    for (const auto &node : state.nodes)
        if (node.is_object())
            ++counts[nodeText(node, "country_code")];
    // Works on a copy. Counts written into state.regions would look like given ones on the next
    // request and stay stale after a test replaces the nodes.
    Json data = state.regions;
    for (auto &continent : data)
        if (continent.is_object() && continent.contains("sub_regions"))
            for (auto &sub : continent["sub_regions"])
                if (sub.is_object() && sub.contains("countries"))
                    for (auto &country : sub["countries"])
                        if (country.is_object() && !country.contains("available_count"))
                            country["available_count"] = counts[nodeText(country, "country_code")];

    Json endpoints = Json::array();
    // A list that is set but empty sends an empty array; only an unset one brings in the
    // deployment's bases.
    if (state.controlPlaneEndpoints) {
        for (const QString &e : *state.controlPlaneEndpoints)
            endpoints.push_back(e.toStdString());
    } else {
        for (const auto &base : deployment().controlPlaneBases)
            endpoints.push_back(base);
    }
    Json out = Json::object();
    out["code"] = 200;
    out["message"] = "ok";
    out["data"] = data;
    out["control_plane_endpoints"] = endpoints;
    return reply(200, out);
}

} // namespace

CatalogueApiState::CatalogueApiState()
{
    // The result is not checked: if loading fails, the three lists keep their empty arrays.
    loadFile(defaultFile());
}

QString CatalogueApiState::defaultFile()
{
    const QString fromEnv = qEnvironmentVariable("VELTO_DEV_NODES");
    if (!fromEnv.isEmpty())
        return fromEnv;
    // The catalogue sits beside this source file; the service is a development
    // tool that runs from its build tree.
    return QFileInfo(QString::fromUtf8(__FILE__)).absoluteDir().filePath(QStringLiteral("nodes.json"));
}

bool CatalogueApiState::loadFile(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    // The last argument turns exceptions off, so malformed text comes back as a discarded value.
    const Json doc = Json::parse(file.readAll().toStdString(), nullptr, false);
    if (doc.is_discarded() || !doc.is_object())
        return false;
    // Reached only with a valid document, so a failed load leaves the current lists alone. A key
    // missing from a valid file empties its list.
    nodes = doc.value("nodes", Json::array());
    regions = doc.value("regions", Json::array());
    presets = doc.value("presets", Json::array());
    return true;
}

void registerCatalogueApi(DevService &service)
{
    auto *svc = &service;
    service.route("GET", QStringLiteral("/api/v1/nodes"), [svc](const DevRequest &r) { return nodes(*svc, r); });
    service.route("GET", QStringLiteral("/api/v1/regions"), [svc](const DevRequest &) { return regions(*svc); });
    service.route("GET", QStringLiteral("/api/v1/routing/presets"), [svc](const DevRequest &) {
        Json out = Json::object();
        out["code"] = 200;
        out["presets"] = svc->extension<CatalogueApiState>().presets;
        return reply(200, out);
    });
    // Recorded by the service (DevService::requests) for tests to inspect.
    for (const char *path : {"/api/v1/client/heartbeat", "/api/v1/nodes/report", "/api/v1/telemetry/error"}) {
        service.route("POST", QString::fromUtf8(path), [](const DevRequest &r) {
            // Only the outer shape is checked: an array or broken JSON gets 400, while an empty
            // object is accepted.
            const Json body = Json::parse(r.body.toStdString(), nullptr, false);
            if (body.is_discarded() || !body.is_object())
                return refusal(400, "a JSON object is required");
            return accepted();
        });
    }
}

} // namespace velto::dev
