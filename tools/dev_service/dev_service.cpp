/*
 * Runs the shared core behind all endpoints: it owns the certificates, routes, faults, holds and
 * request records. A connection passes its parsed request to handle(), which tries the endpoint's
 * fault, then the routes, then the holds, and returns an Outcome saying whether and when to reply.
 * Replies held without a delay come back through park() and wait for releaseHeld(). The
 * constructor loads the keys and registers the built-in routes before those of the API modules.
 * Endpoints are addressed by the index addEndpoint() returns, which also selects their fault slot.
 */
#include "tools/dev_service/dev_service.h"

#include "app/platform/deployment.h"
#include "tools/dev_service/dev_endpoint.h"
#include "tools/dev_service/dev_payload_cipher.h"
#include "tools/dev_service/feedback_api.h"
#include "tools/dev_service/identity_api.h"
#include "tools/dev_service/payments_api.h"
#include "tools/dev_service/traffic_api.h"
#include "tools/dev_service/version_api.h"

#include <QFile>
#include <QTimer>
#include <algorithm>
#include <stdexcept>

namespace velto::dev {

namespace {

QSslCertificate loadCertificate(const QString &path)
{
    // fromPath() gives an empty list both for a missing file and for one without a readable
    // certificate, so both end in the throw below.
    const auto certs = QSslCertificate::fromPath(path, QSsl::Pem);
    if (certs.isEmpty())
        throw std::runtime_error(("missing certificate " + path
                                  + " (the build makes it: ninja velto_dev_pki)").toStdString());
    return certs.first();
}

QSslKey loadKey(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw std::runtime_error(("missing key " + path).toStdString());
    // Only a PEM private key of the EC type is accepted; an RSA key gives a null key and throws.
    QSslKey key(&file, QSsl::Ec, QSsl::Pem, QSsl::PrivateKey);
    if (key.isNull())
        throw std::runtime_error(("unreadable key " + path).toStdString());
    return key;
}

QByteArray jsonBytes(const Json &doc)
{
    return QByteArray::fromStdString(dumpJson(doc));
}

} // namespace

DevService::DevService(QString pkiDir, QObject *parent) : QObject(parent), m_pkiDir(std::move(pkiDir))
{
    m_mainCert = loadCertificate(m_pkiDir + QStringLiteral("/server.pem"));
    m_mainKey = loadKey(m_pkiDir + QStringLiteral("/server.key"));
    m_wrongCert = loadCertificate(m_pkiDir + QStringLiteral("/wrong.pem"));
    m_wrongKey = loadKey(m_pkiDir + QStringLiteral("/wrong.key"));
    // Unlike the files above, an absent ca.pem does not throw here; the chain is then just empty.
    m_caChain = QSslCertificate::fromPath(m_pkiDir + QStringLiteral("/ca.pem"), QSsl::Pem);
    // Order matters: later routes win in handle(), so a module can replace a built-in route, and a
    // test that registers after construction can replace either.
    registerBuiltInRoutes();
    registerIdentityApi(*this);
    registerPaymentsApi(*this);
    registerFeedbackApi(*this);
    registerTrafficApi(*this);
    registerVersionApi(*this);
}

DevService::~DevService() = default;

int DevService::addEndpoint(const DevEndpointOptions &options)
{
    // The index is the position in both m_endpoints and m_faults, so the two must grow together
    // and entries must not be removed. A failed start adds to neither.
    const int index = int(m_endpoints.size());
    auto *endpoint = new DevEndpoint(this, index, options, this);
    if (!endpoint->start()) {
        // The text has to be copied out before the endpoint that holds it is deleted.
        const QString error = endpoint->errorString();
        delete endpoint;
        throw std::runtime_error(QStringLiteral("cannot listen on 127.0.0.1:%1: %2")
                                     .arg(options.port)
                                     .arg(error)
                                     .toStdString());
    }
    m_endpoints.push_back(endpoint);
    m_faults.push_back(DevFault{});
    return index;
}

quint16 DevService::port(int endpoint) const
{
    return m_endpoints.at(size_t(endpoint))->boundPort();
}

bool DevService::isTls(int endpoint) const
{
    return m_endpoints.at(size_t(endpoint))->options().tls;
}

QString DevService::baseUrl(int endpoint, const QString &host) const
{
    return QStringLiteral("%1://%2:%3")
        .arg(isTls(endpoint) ? QStringLiteral("https") : QStringLiteral("http"), host)
        .arg(port(endpoint));
}

void DevService::stopEndpoint(int endpoint)
{
    m_endpoints.at(size_t(endpoint))->stop();
}

bool DevService::startEndpoint(int endpoint)
{
    return m_endpoints.at(size_t(endpoint))->start();
}

void DevService::route(const QByteArray &method, const QString &path, DevHandler handler)
{
    m_routes.push_back({method, path, false, std::move(handler)});
}

void DevService::routePrefix(const QByteArray &method, const QString &prefix, DevHandler handler)
{
    m_routes.push_back({method, prefix, true, std::move(handler)});
}

void DevService::setFault(int endpoint, const DevFault &fault)
{
    // Replaces the endpoint's earlier fault, as there is one slot each. An index out of range,
    // negative ones included, throws std::out_of_range.
    m_faults.at(size_t(endpoint)) = fault;
}

void DevService::clearFaults()
{
    for (auto &f : m_faults)
        f = DevFault{};
}

int DevService::holdReplies(const DevHold &hold)
{
    // Ids start at 1 and are not reused, even after clearHolds(), so a reply parked by a cleared
    // hold can still be released by its id.
    m_holds.push_back({++m_nextHoldId, hold});
    return m_nextHoldId;
}

void DevService::releaseHeld(int id)
{
    // The due replies are moved out and m_parked is settled before the first send(), so a send()
    // that leads to another park() or releaseHeld() does not change the list being walked. Both
    // lists keep the parking order.
    std::vector<ParkedReply> due;
    std::vector<ParkedReply> kept;
    for (auto &parked : m_parked)
        (id < 0 || parked.holdId == id ? due : kept).push_back(std::move(parked));
    m_parked = std::move(kept);
    for (auto &parked : due)
        parked.send();
}

int DevService::heldCount(int id) const
{
    return int(std::count_if(m_parked.begin(), m_parked.end(),
                             [id](const ParkedReply &p) { return id < 0 || p.holdId == id; }));
}

void DevService::clearHolds()
{
    m_holds.clear();
}

void DevService::park(int holdId, std::function<void()> send)
{
    m_parked.push_back({holdId, std::move(send)});
}

QList<DevRequest> DevService::requests(const QString &path) const
{
    QList<DevRequest> out;
    for (const auto &r : m_requests)
        if (r.path == path)
            out.append(r);
    return out;
}

void DevService::clearRecords()
{
    m_requests.clear();
    m_hellos.clear();
}

void DevService::setDnsAnswers(const QString &name, const Json &answers)
{
    m_dnsAnswers[name] = answers;
}

void DevService::clearDnsAnswers()
{
    m_dnsAnswers.clear();
}

const QSslCertificate &DevService::certificate(DevCertificate which) const
{
    return which == DevCertificate::WrongName ? m_wrongCert : m_mainCert;
}

const QSslKey &DevService::key(DevCertificate which) const
{
    return which == DevCertificate::WrongName ? m_wrongKey : m_mainKey;
}

DevService::Outcome DevService::handle(DevRequest &request)
{
    // The request is taken by reference so that the fault label set here is visible to the caller
    // as well as in the record.
    Outcome outcome;
    // An index without a fault slot counts as having no fault, rather than throwing as setFault()
    // does.
    const DevFault fault = request.endpoint >= 0 && size_t(request.endpoint) < m_faults.size()
                               ? m_faults[size_t(request.endpoint)]
                               : DevFault{};
    // An empty path prefix makes the fault cover the whole endpoint.
    const bool faultApplies = fault.kind != DevFault::Kind::None
                              && (fault.pathPrefix.isEmpty() || request.path.startsWith(fault.pathPrefix));
    if (faultApplies) {
        switch (fault.kind) {
        case DevFault::Kind::ServerError:
            request.fault = QStringLiteral("server-error");
            // A status of 0 means none was chosen, so 503 is sent here and 404 for a client error.
            outcome.response = DevResponse::json(fault.status ? fault.status : 503, R"({"detail":"fault switch"})");
            break;
        case DevFault::Kind::ClientError:
            request.fault = QStringLiteral("client-error");
            outcome.response = DevResponse::json(fault.status ? fault.status : 404, R"({"detail":"fault switch"})");
            break;
        case DevFault::Kind::Hang:
            request.fault = QStringLiteral("hang");
            outcome.action = Outcome::Action::Hang;
            break;
        case DevFault::Kind::Drop:
            request.fault = QStringLiteral("drop");
            outcome.action = Outcome::Action::Drop;
            break;
        case DevFault::Kind::None:
            break;
        }
        // Recorded after the label is set, so tests can tell which fault hit the request.
        // Returning here means that no handler runs and no hold is used up.
        m_requests.append(request);
        return outcome;
    }

    // Recorded before routing, so unmatched requests and those whose handler throws are listed
    // too, and a handler that reads the records finds its own request there.
    m_requests.append(request);
    // Later registrations win, so tests can override a built-in route.
    const Route *exact = nullptr;
    // An exact path beats a prefix whatever their order. Among prefixes the newest wins, not the
    // longest: if /api/v1/ is registered after /api/, it takes /api/v1/x, but registered before
    // it, it loses.
    const Route *prefix = nullptr;
    for (auto it = m_routes.rbegin(); it != m_routes.rend(); ++it) {
        if (it->method != "*" && it->method != request.method)
            continue;
        if (!it->prefix && it->path == request.path) {
            exact = &*it;
            break;
        }
        if (it->prefix && !prefix && request.path.startsWith(it->path))
            prefix = &*it;
    }
    const Route *chosen = exact ? exact : prefix;
    if (!chosen) {
        outcome.response = DevResponse::json(404, R"({"detail":"Not Found"})");
        return outcome;
    }
    // The chosen pointer refers into m_routes, so a handler must not add routes while it runs.
    // Exceptions become a 500 reply and do not reach the connection.
    try {
        outcome.response = chosen->handler(request);
    } catch (const std::exception &e) {
        Json body = Json::object();
        body["detail"] = std::string("handler failed: ") + e.what();
        outcome.response = DevResponse::json(500, jsonBytes(body));
    }
    // Holds are tried after the handler has run, so its side effects happen at once and only the
    // reply waits. Requests without a route returned earlier and use up no hold.
    for (auto &active : m_holds) {
        DevHold &hold = active.hold;
        // A count of 0 marks a used-up hold, which stays in the list but matches nothing; a
        // negative count never runs out. With two holds of count 1 on one path, the first request
        // takes the older hold, the second the newer, and the third passes freely.
        if (hold.count == 0 || (!hold.method.isEmpty() && hold.method != request.method)
            || !request.path.startsWith(hold.pathPrefix))
            continue;
        if (hold.count > 0)
            --hold.count;
        outcome.holdId = active.id;
        outcome.holdDelay = hold.delay;
        break;
    }
    return outcome;
}

DevResponse DevService::resolveName(const DevRequest &request) const
{
    const QString name = request.query.queryItemValue(QStringLiteral("name"), QUrl::FullyDecoded);
    if (name.isEmpty())
        return DevResponse::json(400, R"({"Status":1,"Comment":"name is required"})");
    Json doc = Json::object();
    doc["Status"] = 0;
    doc["Question"] = Json::array({{{"name", name.toStdString()}, {"type", 1}}});
    // The lookup is an exact, case-sensitive match on the decoded name. Stored answers go out
    // unchanged, even an empty list, without falling back to the default address.
    auto it = m_dnsAnswers.find(name);
    if (it != m_dnsAnswers.end()) {
        doc["Answer"] = it->second;
    } else if (!m_dnsDefault.isEmpty()) {
        doc["Answer"] = Json::array({{{"name", name.toStdString()}, {"type", 1}, {"TTL", 300},
                                      {"data", m_dnsDefault.toStdString()}}});
    } else {
        // DNS response code 3 is NXDOMAIN: the name does not exist. The HTTP status stays 200,
        // since the query itself worked.
        doc["Status"] = 3;
    }
    auto response = DevResponse::json(200, jsonBytes(doc));
    // This replaces the whole header list, including whatever json() put there.
    response.headers = {{"Content-Type", "application/dns-json"}};
    return response;
}

DevResponse DevService::manifest() const
{
    // The override is sent without encryption or a wrapper, so a test controls every byte of the
    // body.
    if (m_manifestOverride)
        return DevResponse::json(200, *m_manifestOverride);
    Json inner = Json::object();
    inner["endpoints"] = Json::array();
    for (const QString &e : m_manifestEndpoints)
        inner["endpoints"].push_back(e.toStdString());
    Json doc = Json::object();
    // The endpoint list is encrypted as its own JSON document and placed as text in the outer one.
    // Each call draws a new nonce, so the payload differs between requests even when the list does
    // not.
    doc["payload"] = DevPayloadCipher::encrypt(jsonBytes(inner), QString::fromStdString(deployment().payloadPassphrase))
                         .toStdString();
    doc["enc"] = "aes-256-gcm";
    return DevResponse::json(200, jsonBytes(doc));
}

void DevService::registerBuiltInRoutes()
{
    route("POST", QStringLiteral("/api/v1/endpoints/report"), [](const DevRequest &) {
        return DevResponse::json(200, R"({"code":200,"message":"ok"})");
    });
    route("GET", QStringLiteral("/manifest.json"), [this](const DevRequest &) { return manifest(); });
    route("GET", QStringLiteral("/resolve"), [this](const DevRequest &r) { return resolveName(r); });
    route("GET", QStringLiteral("/dns-query"), [this](const DevRequest &r) { return resolveName(r); });
    // The hold switch for a running service program (demo, manual checks):
    // {"path_prefix": "/api/v1/payments/orders/", "method": "GET", "count": 1,
    //  "delay_ms": 1500}; without delay_ms the replies wait for /dev/hold/release.
    route("POST", QStringLiteral("/dev/hold"), [this](const DevRequest &r) {
        // With exceptions turned off, malformed JSON yields a value that is not an object and gets
        // the 400 below. A field of the wrong type, such as a text count, still throws and becomes
        // a 500 in handle().
        const Json body = Json::parse(r.body.toStdString(), nullptr, false);
        if (!body.is_object())
            return DevResponse::json(400, R"({"detail":"a JSON object is required"})");
        DevHold hold;
        hold.pathPrefix = QString::fromStdString(body.value("path_prefix", std::string()));
        hold.method = QByteArray::fromStdString(body.value("method", std::string()));
        hold.count = body.value("count", 1);
        // A negative delay becomes 0, which is still a delay and not a wait for release. A
        // delay_ms that is not an integer is ignored, so the replies wait for release.
        if (auto delay = body.find("delay_ms"); delay != body.end() && delay->is_number_integer())
            hold.delay = std::chrono::milliseconds(std::max<qint64>(0, delay->get<qint64>()));
        Json out = Json::object();
        out["hold"] = holdReplies(hold);
        return DevResponse::json(200, jsonBytes(out));
    });
    route("POST", QStringLiteral("/dev/hold/release"), [this](const DevRequest &r) {
        const Json body = Json::parse(r.body.toStdString(), nullptr, false);
        // An empty or unreadable body, or one without a hold id, gives -1 and releases the replies
        // of every hold.
        const int id = body.is_object() ? body.value("hold", -1) : -1;
        // Counted now because the release runs later; a reply parked in between is sent too but is
        // missing from this number.
        const int held = heldCount(id);
        // After this reply is made: a released reply never overtakes it.
        QTimer::singleShot(0, this, [this, id] { releaseHeld(id); });
        Json out = Json::object();
        out["released"] = held;
        return DevResponse::json(200, jsonBytes(out));
    });
    route("GET", QStringLiteral("/generate_204"), [](const DevRequest &) { return DevResponse::empty(204); });
    route("GET", QStringLiteral("/speedtest.bin"), [](const DevRequest &r) {
        constexpr qsizetype kDefaultBytes = 4 * 1024 * 1024;
        constexpr qsizetype kMaxBytes = 64 * 1024 * 1024;
        // A missing or unreadable number converts to 0 and so gets the 4 MiB default. Large values
        // are capped below: bytes=100000000 returns 67108864 bytes.
        qsizetype bytes = r.query.queryItemValue(QStringLiteral("bytes")).toLongLong();
        if (bytes <= 0)
            bytes = kDefaultBytes;
        DevResponse response;
        response.headers = {{"Content-Type", "application/octet-stream"}};
        response.body = QByteArray(std::min(bytes, kMaxBytes), '\x5a');
        return response;
    });
}

} // namespace velto::dev
