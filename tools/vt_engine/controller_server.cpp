/*
 * Serves the engine's HTTP control API: it lists outbounds and groups, switches a group's member,
 * runs delay tests and shows or closes connections. Each accepted socket gets a connection object
 * that parses requests and passes them to handle(), which checks the secret, splits the target
 * into segments and query, and hands over by the first segment. The state shown comes from the
 * engine core and its document, read anew for each request. Replies go out through the responder,
 * at once for most routes and from a callback for delay tests.
 */
#include "tools/vt_engine/controller_server.h"

#include "tools/vt_engine/engine_core.h"
#include "tools/vt_engine/engine_log.h"

#include <QUrl>
#include <openssl/crypto.h>

namespace velto {

namespace {

// In milliseconds and inclusive: 32767 is accepted, 32768 refused.
constexpr int kMaxDelayTimeoutMs = 32767;
const char *const kEngineVersion = "vt_engine 1.0.0 (stand-in)";

// The body of the error replies. Building it as JSON escapes quotes and backslashes, so error text
// from the core cannot break the document.
QByteArray message(const QString &text)
{
    return QByteArray::fromStdString(nlohmann::ordered_json{{"message", text.toStdString()}}.dump());
}

// Maps the document's type names to the spelling the API shows. Most differ only in case, but
// "block" becomes "Reject". An unlisted type passes through unchanged.
std::string clashType(const QString &type)
{
    static const QHash<QString, QString> names{{"direct", "Direct"}, {"block", "Reject"}, {"dns", "DNS"},
        {"selector", "Selector"}, {"urltest", "URLTest"}, {"shadowsocks", "Shadowsocks"}, {"vmess", "VMess"},
        {"vless", "VLESS"}, {"trojan", "Trojan"}, {"hysteria2", "Hysteria2"}, {"hysteria", "Hysteria"},
        {"tuic", "TUIC"}, {"socks", "Socks"}, {"http", "HTTP"}, {"wireguard", "WireGuard"}, {"shadowtls", "ShadowTLS"},
        {"ssh", "SSH"}, {"tor", "Tor"}, {"anytls", "AnyTLS"}};
    return names.value(type, type).toStdString();
}

// Converted to UTC first, so the text ends in Z and does not depend on the machine's time zone.
std::string iso(const QDateTime &time)
{
    return time.toUTC().toString(Qt::ISODateWithMs).toStdString();
}

} // namespace

ControllerServer::ControllerServer(EngineCore *core, QObject *parent)
    : QObject(parent)
    , m_core(core)
{
    connect(&m_server, &QTcpServer::newConnection, this, [this] {
        // One signal may stand for several waiting sockets, so the loop takes them all. Each
        // connection is a child of this server, which keeps the captured "this" valid for as long
        // as the connection exists.
        while (QTcpSocket *socket = m_server.nextPendingConnection()) {
            new ControllerConnection(
                socket,
                [this](const ControllerRequest &request, Responder respond) { handle(request, std::move(respond)); },
                this);
        }
    });
}

// Needs the core's document to be loaded, as host, port and secret come from it. Failure to bind
// is thrown as DocumentError, so the caller must be ready to catch it.
void ControllerServer::listen()
{
    const EngineDocument &doc = m_core->document();
    if (!m_server.listen(QHostAddress(doc.controllerHost), doc.controllerPort))
        throw DocumentError(QString("controller: cannot listen on %1:%2: %3")
                                .arg(doc.controllerHost)
                                .arg(doc.controllerPort)
                                .arg(m_server.errorString()));
    logInfo("controller",
        QString("API listening on %1:%2%3")
            .arg(doc.controllerHost)
            .arg(doc.controllerPort)
            .arg(doc.secret.isEmpty() ? QString(" without a secret") : QString()));
}

// Stops taking new clients only; connections already open are children of this object and carry
// on.
void ControllerServer::close()
{
    m_server.close();
}

// An empty secret in the document switches the check off. Otherwise the whole header value must
// equal "Bearer " plus the secret, case included. A missing header reads as empty and fails on
// size, which must be compared first because CRYPTO_memcmp reads the same number of bytes from
// both sides.
bool ControllerServer::authorized(const ControllerRequest &request) const
{
    const QByteArray secret = m_core->document().secret.toUtf8();
    if (secret.isEmpty())
        return true;
    const QByteArray expected = "Bearer " + secret;
    const QByteArray given = request.headers.value("authorization");
    return given.size() == expected.size() &&
        CRYPTO_memcmp(given.constData(), expected.constData(), size_t(given.size())) == 0;
}

// The responder must be called once on every path, since the connection parses no further request
// until it has its reply. It is moved into the route handlers, so nothing here may use it after
// such a call.
void ControllerServer::handle(const ControllerRequest &request, Responder respond)
{
    if (!authorized(request)) {
        respond(401, message("Unauthorized"));
        return;
    }
    const int q = int(request.target.indexOf('?'));
    const QByteArray path = q < 0 ? request.target : request.target.left(q);
    const QByteArray queryText = q < 0 ? QByteArray() : request.target.mid(q + 1);
    QStringList segments;
    // Splitting comes before percent-decoding, so an encoded slash stays inside its tag:
    // /proxies/A%2FB gives "proxies" and "A/B". Empty parts are dropped, which makes a trailing
    // slash harmless.
    for (const QByteArray &part : path.split('/'))
        if (!part.isEmpty())
            segments << QUrl::fromPercentEncoding(part);
    QHash<QString, QString> query;
    for (const QByteArray &item : queryText.split('&')) {
        if (item.isEmpty())
            continue;
        const int eq = int(item.indexOf('='));
        QByteArray key = eq < 0 ? item : item.left(eq);
        QByteArray value = eq < 0 ? QByteArray() : item.mid(eq + 1);
        // A plus means a space in a query, and must be replaced before decoding: "a+b" becomes "a
        // b", while "a%2Bb" keeps its plus. A key without "=" gets an empty value, and a repeated
        // key keeps the last one.
        value.replace('+', ' ');
        query.insert(QUrl::fromPercentEncoding(key), QUrl::fromPercentEncoding(value));
    }

    if (segments.isEmpty()) {
        respond(200, R"({"hello":"clash"})");
        return;
    }
    const QString top = segments.first();
    if (top == "version" && segments.size() == 1) {
        respond(200,
            QByteArray::fromStdString(Json{{"version", kEngineVersion}, {"premium", true}, {"meta", true}}.dump()));
        return;
    }
    // From here the route handlers own the reply, their 404 and 405 answers included.
    if (top == "proxies")
        return handleProxies(request, segments, query, std::move(respond));
    if (top == "group")
        return handleGroups(request, segments, query, std::move(respond));
    if (top == "connections")
        return handleConnections(request, segments, std::move(respond));
    if (top == "configs" && segments.size() == 1 && request.method == "GET") {
        const EngineDocument &doc = m_core->document();
        Json cfg{{"port", 0}, {"socks-port", 0}, {"redir-port", 0}, {"tproxy-port", 0}};
        // Only the first inbound is reported: its port, or 0 when there is none, and allow-lan by
        // the exact text of its listen address. The other port fields are constants.
        cfg["mixed-port"] = doc.inbounds.isEmpty() ? 0 : int(doc.inbounds.first().port);
        cfg["allow-lan"] = !doc.inbounds.isEmpty() && doc.inbounds.first().listen != "127.0.0.1";
        cfg["mode"] = "rule";
        cfg["log-level"] = doc.logLevel.isEmpty() ? "info" : doc.logLevel.toStdString();
        respond(200, QByteArray::fromStdString(cfg.dump()));
        return;
    }
    respond(404, message("Resource not found"));
}

// The tag must name an outbound of the document, because the lookup result is used without a null
// check. Callers either take the tag from the document's own list or look it up first.
ControllerServer::Json ControllerServer::proxyInfo(const QString &tag) const
{
    const OutboundSpec *def = m_core->document().outbound(tag);
    Json info;
    info["type"] = clashType(def->type);
    info["name"] = tag.toStdString();
    info["udp"] = def->type == "direct" || def->type == "shadowsocks" || def->isGroup();
    Json history = Json::array();
    for (const auto &entry : m_core->history(tag))
        history.push_back(Json{{"time", iso(entry.time)}, {"delay", entry.delay}});
    info["history"] = history;
    // Only groups carry "now", the member in use, and "all", the members in document order.
    if (def->isGroup()) {
        info["now"] = m_core->now(tag).toStdString();
        Json all = Json::array();
        for (const QString &m : def->members)
            all.push_back(m.toStdString());
        info["all"] = all;
    }
    return info;
}

void ControllerServer::handleProxies(const ControllerRequest &request, const QStringList &segments,
    const QHash<QString, QString> &query, Responder respond)
{
    const EngineDocument &doc = m_core->document();
    if (segments.size() == 1) {
        if (request.method != "GET")
            return respond(405, message("Method not allowed"));
        Json proxies = Json::object();
        // An object keyed by tag, unlike the group list, which is an array under the same
        // "proxies" name.
        for (const OutboundSpec &def : doc.outbounds)
            proxies[def.tag.toStdString()] = proxyInfo(def.tag);
        return respond(200, QByteArray::fromStdString(Json{{"proxies", proxies}}.dump()));
    }
    const QString tag = segments.at(1);
    // Comes before the method checks, so an unknown tag gives 404 for any method, and proxyInfo()
    // below can rely on the tag.
    if (!doc.outbound(tag))
        return respond(404, message("Resource not found"));
    if (segments.size() == 2) {
        if (request.method == "GET")
            return respond(200, QByteArray::fromStdString(proxyInfo(tag).dump()));
        if (request.method != "PUT")
            return respond(405, message("Method not allowed"));
        Json body;
        try {
            // The pointer pair bounds the text by its size and avoids copying it into a string
            // first. An empty or broken body throws and ends as a 400.
            body = Json::parse(request.body.constData(), request.body.constData() + request.body.size());
        } catch (const nlohmann::json::exception &) {
            return respond(400, message("Body invalid"));
        }
        if (!body.is_object() || !body.contains("name") || !body["name"].is_string())
            return respond(400, message("Body invalid"));
        QString error;
        // The core decides whether the switch is allowed; its error text goes to the client with a
        // 400. Success is a 204 without a body.
        if (!m_core->select(tag, QString::fromStdString(body["name"].get<std::string>()), &error))
            return respond(400, message(error));
        return respond(204, {});
    }
    // Any other method on the delay path falls through to the 404 below, not to a 405.
    if (segments.size() == 3 && segments.at(2) == "delay" && request.method == "GET")
        return delayTest(tag, query, false, std::move(respond));
    respond(404, message("Resource not found"));
}

void ControllerServer::handleGroups(const ControllerRequest &request, const QStringList &segments,
    const QHash<QString, QString> &query, Responder respond)
{
    // Checked before the tag, so a request other than GET gets 405 even for a group that does not
    // exist.
    if (request.method != "GET")
        return respond(405, message("Method not allowed"));
    const EngineDocument &doc = m_core->document();
    if (segments.size() == 1) {
        Json groups = Json::array();
        for (const OutboundSpec &def : doc.outbounds)
            if (def.isGroup())
                groups.push_back(proxyInfo(def.tag));
        return respond(200, QByteArray::fromStdString(Json{{"proxies", groups}}.dump()));
    }
    const QString tag = segments.at(1);
    const OutboundSpec *def = doc.outbound(tag);
    // An existing outbound that is not a group counts as not found here, though /proxies would
    // show it.
    if (!def || !def->isGroup())
        return respond(404, message("Resource not found"));
    if (segments.size() == 2)
        return respond(200, QByteArray::fromStdString(proxyInfo(tag).dump()));
    if (segments.size() == 3 && segments.at(2) == "delay")
        return delayTest(tag, query, true, std::move(respond));
    respond(404, message("Resource not found"));
}

// Checks the query first, so that no probe starts for a bad request, then tests one outbound or
// all members of a group. The responder is copied into the callback because the result can arrive
// after this method has returned.
void ControllerServer::delayTest(
    const QString &tag, const QHash<QString, QString> &query, bool group, Responder respond)
{
    const QUrl url(query.value("url"));
    // Wants an absolute http or https address with a host; a missing url parameter reads as empty
    // and is refused as well.
    if (!url.isValid() || url.host().isEmpty() ||
        (url.scheme().toLower() != "http" && url.scheme().toLower() != "https"))
        return respond(400, message("Body invalid"));
    // The real engine reads the time-out as a 16-bit signed integer and
    // refuses the request when it is missing or does not fit.
    bool ok = false;
    const int timeout = query.value("timeout").toInt(&ok);
    // toInt fails on text such as "5s", so only whole numbers from 1 to 32767 get through.
    if (!query.contains("timeout") || !ok || timeout <= 0 || timeout > kMaxDelayTimeoutMs)
        return respond(400, message("Body invalid"));
    if (!group) {
        m_core->testOutbound(tag, url, timeout, [respond](const DelayProbe::Result &r) {
            // Only a delay above zero counts as success. Failures are told apart: 504 when the
            // time ran out, 503 for any other reason.
            if (r.delayMs > 0)
                respond(200, QByteArray::fromStdString(Json{{"delay", r.delayMs}}.dump()));
            else if (r.timedOut)
                respond(504, message("Timeout"));
            else
                respond(503, message("An error occurred in the delay test"));
        });
        return;
    }
    m_core->testGroup(tag, url, timeout, [respond](const QList<QPair<QString, int>> &delays) {
        // Only the members that answered; none is an empty object, not a failure.
        Json body = Json::object();
        // Keyed by member tag: if two of three members answer in 40 and 90 ms, the body holds
        // those two entries and the status is 200.
        for (const auto &entry : delays)
            body[entry.first.toStdString()] = entry.second;
        respond(200, QByteArray::fromStdString(body.dump()));
    });
}

ControllerServer::Json ControllerServer::connectionsInfo() const
{
    Json list = Json::array();
    for (const TrackedConnection *c : m_core->connections()) {
        QHostAddress ip;
        // setAddress succeeds only for an address literal. That decides which field is filled: an
        // address goes to destinationIP and a name to host, while the other stays empty.
        const bool isIp = ip.setAddress(c->host);
        Json metadata{{"network", "tcp"}, {"type", c->type.toStdString()}, {"sourceIP", c->sourceIp.toStdString()},
            {"destinationIP", isIp ? c->host.toStdString() : std::string()},
            {"sourcePort", std::to_string(c->sourcePort)}, {"destinationPort", std::to_string(c->port)},
            {"host", isIp ? std::string() : c->host.toStdString()}, {"dnsMode", "normal"}, {"processPath", ""},
            {"inbound", c->inbound.toStdString()}};
        Json chains = Json::array();
        for (const QString &t : c->chains)
            chains.push_back(t.toStdString());
        list.push_back(
            Json{{"id", c->id.toStdString()}, {"metadata", metadata}, {"upload", c->upload}, {"download", c->download},
                {"start", iso(c->start)}, {"chains", chains}, {"rule", c->rule.toStdString()}, {"rulePayload", ""}});
    }
    // The totals come from the core's own counters and are not summed from the list above.
    return Json{{"downloadTotal", m_core->downloadTotal()}, {"uploadTotal", m_core->uploadTotal()},
        {"connections", list}, {"memory", 0}};
}

void ControllerServer::handleConnections(
    const ControllerRequest &request, const QStringList &segments, Responder respond)
{
    if (segments.size() == 1 && request.method == "GET")
        return respond(200, QByteArray::fromStdString(connectionsInfo().dump()));
    if (segments.size() == 1 && request.method == "DELETE") {
        m_core->closeAllConnections();
        return respond(204, {});
    }
    if (segments.size() == 2 && request.method == "DELETE") {
        // The reply does not depend on whether the id matched a connection, so closing one that
        // has already ended also gives 204.
        m_core->closeConnection(segments.at(1));
        return respond(204, {});
    }
    respond(404, message("Resource not found"));
}

} // namespace velto
