/*
 * Turns the bytes of a JSON configuration into an EngineDocument, or throws DocumentError naming
 * the part that cannot be used. parseEngineDocument works from the top down, and the order
 * matters: outbounds are read before groups and route rules, because both refer to outbounds by
 * tag and those names are checked at once. Small readers turn JSON values into texts, ports and
 * prefixes, and readOutbound and readRule build the larger records from them. Features the engine
 * leaves out do not stop the load; they are noted in the skipped list, while malformed values in
 * the parts it does read are refused.
 */
#include "tools/vt_engine/engine_document.h"

#include <QHash>
#include <QRegularExpression>
#include <QSet>
#include <functional>
#include <nlohmann/json.hpp>

namespace velto {

namespace {

using Json = nlohmann::ordered_json;

// These defaults fill in fields that a urltest group leaves out; 3 * 60 * 1000 gives 180000 ms.
constexpr int kDefaultUrlTestIntervalMs = 3 * 60 * 1000;
constexpr int kDefaultUrlTestToleranceMs = 50;
const char *const kDefaultTestUrl = "https://www.gstatic.com/generate_204";

// Every outbound type the document may name. Those this engine cannot dial
// are still accepted and listed, so a document with such nodes runs.
const QSet<QString> &knownOutboundTypes()
{
    static const QSet<QString> types{"direct", "block", "dns", "selector", "urltest", "shadowsocks", "vless", "vmess",
        "trojan", "hysteria2", "hysteria", "tuic", "socks", "http", "wireguard", "shadowtls", "ssh", "tor", "anytls"};
    return types;
}

// Anything that is neither a string nor null comes back as its JSON source, so 443 becomes "443"
// and a list keeps its brackets and quotes. Null becomes an empty text.
QString text(const Json &value)
{
    if (value.is_string())
        return QString::fromStdString(value.get<std::string>());
    if (value.is_null())
        return {};
    return QString::fromStdString(value.dump());
}

// A missing key, a null and an empty string all give an empty text, so a caller that must tell
// them apart has to test contains() as well.
QString member(const Json &object, const char *key)
{
    auto it = object.find(key);
    return it == object.end() ? QString() : text(*it);
}

// A field that may be one value or a list of values.
QStringList stringList(const Json &object, const char *key, const QString &where)
{
    // A single value becomes a list of one. A missing key, a null and an empty list all give the
    // same empty result, while booleans and objects are refused. Numbers are accepted because
    // ports are read through here too.
    auto it = object.find(key);
    if (it == object.end() || it->is_null())
        return {};
    QStringList out;
    if (it->is_array()) {
        for (const auto &item : *it) {
            if (!item.is_string() && !item.is_number())
                throw DocumentError(QString("%1: \"%2\" must hold texts").arg(where, key));
            out << text(item);
        }
    } else if (it->is_string() || it->is_number()) {
        out << text(*it);
    } else {
        throw DocumentError(QString("%1: \"%2\" must be a text or a list of texts").arg(where, key));
    }
    return out;
}

int port(const Json &value, const QString &where)
{
    // Starting at -1 lets any other JSON type, such as a boolean or the fraction 443.5, fall
    // through to the range check and be refused. Both 443 and "443" are accepted.
    qint64 n = -1;
    if (value.is_number_integer())
        n = value.get<qint64>();
    else if (value.is_string()) {
        bool ok = false;
        n = QString::fromStdString(value.get<std::string>()).trimmed().toLongLong(&ok);
        if (!ok)
            n = -1;
    }
    // The range is checked on the wide integer, before callers narrow the result to quint16, where
    // 65536 would wrap to 0.
    if (n < 1 || n > 65535)
        throw DocumentError(where + ": port must be a number from 1 to 65535");
    return int(n);
}

QPair<QHostAddress, int> cidr(const QString &raw, const QString &where)
{
    QString entry = raw.trimmed();
    if (!entry.contains('/')) {
        QHostAddress bare(entry);
        if (bare.isNull())
            throw DocumentError(QString("%1: \"%2\" is not an IP address or prefix").arg(where, raw));
        return {bare, bare.protocol() == QAbstractSocket::IPv6Protocol ? 128 : 32};
    }
    auto parsed = QHostAddress::parseSubnet(entry);
    // parseSubnet reports failure through a null address, not an exception, so it has to be tested
    // here.
    if (parsed.first.isNull())
        throw DocumentError(QString("%1: \"%2\" is not an IP prefix").arg(where, raw));
    return parsed;
}

// Values the real engine checks when it loads a document; one bad outbound
// makes it refuse the whole document, and so does this one.
const QSet<QString> &knownShadowsocksMethods()
{
    static const QSet<QString> methods{"aes-128-gcm", "aes-192-gcm", "aes-256-gcm", "chacha20-ietf-poly1305",
        "xchacha20-ietf-poly1305", "2022-blake3-aes-128-gcm", "2022-blake3-aes-256-gcm",
        "2022-blake3-chacha20-poly1305", "none", "aes-128-ctr", "aes-192-ctr", "aes-256-ctr", "aes-128-cfb",
        "aes-192-cfb", "aes-256-cfb", "rc4-md5", "chacha20-ietf", "xchacha20"};
    return methods;
}

void checkReality(const Json &item, const QString &named)
{
    // The keys are checked just when tls.reality.enabled is the boolean true. If a level is
    // missing, is not an object or is switched off, the outbound passes unchecked.
    auto tls = item.find("tls");
    if (tls == item.end() || !tls->is_object())
        return;
    auto reality = tls->find("reality");
    if (reality == tls->end() || !reality->is_object())
        return;
    auto enabled = reality->find("enabled");
    if (enabled == reality->end() || !enabled->is_boolean() || !enabled->get<bool>())
        return;
    // Unpadded base64url carries 6 bits a character, so a 32-byte key (256 bits) needs 43
    // characters: 42 would hold just 252 bits.
    static const QRegularExpression base64url(QStringLiteral("^[A-Za-z0-9_-]{43}$"));
    if (!base64url.match(member(*reality, "public_key")).hasMatch())
        throw DocumentError(named + ": invalid public_key");
    const QString shortId = member(*reality, "short_id");
    // Zero to eight pairs of hex digits: an empty or missing short_id passes, "ab12" passes, and
    // "abc" fails because its last digit has no partner.
    static const QRegularExpression hex(QStringLiteral("^([0-9a-fA-F]{2}){0,8}$"));
    if (!hex.match(shortId).hasMatch())
        throw DocumentError(QString("%1: invalid short_id \"%2\"").arg(named, shortId));
}

void checkHysteriaObfs(const Json &item, const QString &named)
{
    auto obfs = item.find("obfs");
    if (obfs == item.end() || !obfs->is_object())
        return;
    // A missing type is let through; a type that is given must be the one known name.
    const QString type = member(*obfs, "type");
    if (!type.isEmpty() && type != "salamander")
        throw DocumentError(QString("%1: unknown obfs type \"%2\"").arg(named, type));
}

OutboundSpec readOutbound(const Json &item, int index)
{
    const QString where = QString("outbound %1").arg(index);
    if (!item.is_object())
        throw DocumentError(where + " is not an object");
    // Type and tag are read first because the later messages identify the outbound by its tag;
    // until then the position in the list, counted from 0, has to do.
    OutboundSpec def;
    def.type = member(item, "type");
    def.tag = member(item, "tag");
    if (def.type.isEmpty())
        throw DocumentError(where + " has no \"type\"");
    if (def.tag.isEmpty())
        throw DocumentError(where + " has no \"tag\"");
    const QString named = QString("outbound \"%1\"").arg(def.tag);
    if (!knownOutboundTypes().contains(def.type))
        throw DocumentError(QString("%1: unknown outbound type \"%2\"").arg(named, def.type));

    // Groups return early from this branch, since they have members in place of a server address.
    // Whether the members exist cannot be checked yet, as they may come later in the list;
    // parseEngineDocument does that once the list is complete.
    if (def.isGroup()) {
        def.members = stringList(item, "outbounds", named);
        if (def.members.isEmpty())
            throw DocumentError(named + ": a group needs at least one member in \"outbounds\"");
        // A selector without a default keeps defaultMember empty. A default that is given must be
        // among the members.
        if (def.type == "selector") {
            def.defaultMember = member(item, "default");
            if (!def.defaultMember.isEmpty() && !def.members.contains(def.defaultMember))
                throw DocumentError(
                    QString("%1: default \"%2\" is not one of its members").arg(named, def.defaultMember));
        } else {
            def.testUrl = member(item, "url");
            if (def.testUrl.isEmpty())
                def.testUrl = kDefaultTestUrl;
            def.intervalMs = kDefaultUrlTestIntervalMs;
            // contains() separates a missing interval, which keeps the default, from an unusable
            // one. A null or an empty text reaches parseGoDuration as "", gives -1 and is refused.
            if (item.contains("interval")) {
                const qint64 ms = parseGoDuration(member(item, "interval"));
                if (ms <= 0)
                    throw DocumentError(named + ": \"interval\" is not a duration");
                // The cap of 24 hours is 86400000 ms, which fits an int; "48h" would be 172800000
                // ms and is cut to the cap.
                def.intervalMs = int(qMin<qint64>(ms, 24LL * 3600 * 1000));
            }
            def.toleranceMs = kDefaultUrlTestToleranceMs;
            if (item.contains("tolerance")) {
                // Zero is a valid tolerance, but a text such as "50" is refused, unlike in port
                // fields, where numeric texts are read.
                if (!item["tolerance"].is_number_integer() || item["tolerance"].get<qint64>() < 0)
                    throw DocumentError(named + ": \"tolerance\" must be a whole number of milliseconds");
                def.toleranceMs = int(item["tolerance"].get<qint64>());
            }
        }
        return def;
    }

    // Every type except these three and the groups must have an address, including types the
    // engine lists but cannot dial.
    if (def.type != "direct" && def.type != "block" && def.type != "dns") {
        def.server = member(item, "server").trimmed();
        if (def.server.isEmpty())
            throw DocumentError(named + " has no \"server\"");
        // The key must be known to exist before item["server_port"] is read: on a const object
        // nlohmann's operator[] does not insert a missing key, and using it for one is undefined.
        if (!item.contains("server_port"))
            throw DocumentError(named + " has no \"server_port\"");
        def.serverPort = quint16(port(item["server_port"], named));
    }
    if (def.type == "shadowsocks") {
        def.method = member(item, "method");
        def.password = member(item, "password");
        if (def.method.isEmpty())
            throw DocumentError(named + " has no \"method\"");
        if (!knownShadowsocksMethods().contains(def.method))
            throw DocumentError(QString("%1: unknown method \"%2\"").arg(named, def.method));
    }
    // These checks read the raw JSON and store nothing in the spec; their sole effect is to refuse
    // the document.
    if (def.type == "vless" || def.type == "trojan" || def.type == "vmess")
        checkReality(item, named);
    if (def.type == "hysteria2")
        checkHysteriaObfs(item, named);
    return def;
}

RouteRuleSpec readRule(const Json &item, int index)
{
    const QString where = QString("route rule %1").arg(index);
    if (!item.is_object())
        throw DocumentError(where + " is not an object");
    RouteRuleSpec rule;
    if (item.contains("type") && member(item, "type") != "default")
        throw DocumentError(where + ": only plain rules are evaluated"); // caller skips
    // A missing action means "route". An explicit null gives an empty action instead, which the
    // caller then skips as one it does not know.
    rule.action = item.contains("action") ? member(item, "action") : QString("route");
    rule.outbound = member(item, "outbound");
    rule.domains = stringList(item, "domain", where);
    rule.domainSuffixes = stringList(item, "domain_suffix", where);
    rule.domainKeywords = stringList(item, "domain_keyword", where);
    rule.domainRegexes = stringList(item, "domain_regex", where);
    // The patterns are compiled here just to find errors at load time; the rule keeps them as
    // texts.
    for (const QString &re : rule.domainRegexes)
        if (!QRegularExpression(re).isValid())
            throw DocumentError(QString("%1: bad domain_regex \"%2\"").arg(where, re));
    for (const QString &entry : stringList(item, "ip_cidr", where))
        rule.ipCidrs << cidr(entry, where);
    // hasIpIsPrivate records that the condition was written at all, so that an explicit false
    // differs from no condition. A value that is not a boolean counts as false.
    if (item.contains("ip_is_private")) {
        rule.hasIpIsPrivate = true;
        rule.ipIsPrivate = item["ip_is_private"].is_boolean() && item["ip_is_private"].get<bool>();
    }
    // A single port is stored as a range of one, 443 as (443, 443), so ports and port ranges share
    // one list. Port 0 is allowed here, although port() refuses it for listeners and servers.
    for (const QString &p : stringList(item, "port", where)) {
        bool ok = false;
        const int n = p.toInt(&ok);
        if (!ok || n < 0 || n > 65535)
            throw DocumentError(QString("%1: bad port \"%2\"").arg(where, p));
        rule.ports << qMakePair(n, n);
    }
    // Either end may be left out: "1000:2000" gives (1000, 2000), ":3000" gives (0, 3000) and
    // "4000:" gives (4000, 65535). A plain "80" splits into one part and is refused by the size
    // test; okA and okB start true so that an omitted end passes.
    for (const QString &r : stringList(item, "port_range", where)) {
        const QStringList parts = r.split(':');
        bool okA = true, okB = true;
        const int a = parts.value(0).isEmpty() ? 0 : parts.value(0).toInt(&okA);
        const int b = parts.value(1).isEmpty() ? 65535 : parts.value(1).toInt(&okB);
        if (parts.size() != 2 || !okA || !okB)
            throw DocumentError(QString("%1: bad port_range \"%2\"").arg(where, r));
        rule.ports << qMakePair(a, b);
    }
    rule.networks = stringList(item, "network", where);
    rule.protocols = stringList(item, "protocol", where);
    rule.inbounds = stringList(item, "inbound", where);
    rule.invert = item.contains("invert") && item["invert"].is_boolean() && item["invert"].get<bool>();

    // The description lists conditions in the order of the keys below, not in document order, with
    // the values as JSON source. A rule with port 443 and the suffix list ["a.com"] reads:
    // port=443 domain_suffix=["a.com"]. The invert flag is not part of it.
    QStringList parts;
    auto describe = [&](const char *key) {
        if (item.contains(key))
            parts << QString("%1=%2").arg(key, text(item[key]));
    };
    for (const char *key : {"protocol", "network", "port", "port_range", "ip_is_private", "ip_cidr", "domain",
             "domain_suffix", "domain_keyword", "domain_regex", "inbound"})
        describe(key);
    rule.description = parts.join(' ');
    return rule;
}

// Rule fields this engine can evaluate; a rule with any other condition is
// skipped whole, since evaluating part of it would route too much.
const QSet<QString> &evaluableRuleKeys()
{
    // Keep this set in step with readRule: a key listed here but not read there would be dropped
    // silently, and the rule would match more than its author wrote.
    static const QSet<QString> keys{"outbound", "action", "domain", "domain_suffix", "domain_keyword", "domain_regex",
        "ip_cidr", "ip_is_private", "port", "port_range", "network", "protocol", "inbound", "invert", "type"};
    return keys;
}

void checkGroupCycles(const EngineDocument &doc)
{
    // A depth-first walk over group membership. A group met again while still marked 1 lies on the
    // current path, so with A holding B and B holding A the walk marks A, then B, and throws on
    // returning to A. A group shared by two others is marked 2 by then and is accepted. With
    // cycles ruled out, following selections from group to group must end at a plain outbound.
    QHash<QString, int> state; // 1 visiting, 2 done
    // The lambda calls itself through the captured reference, which needs a named std::function;
    // an auto variable could not be used inside its own initializer.
    std::function<void(const QString &)> visit = [&](const QString &tag) {
        const OutboundSpec *def = doc.outbound(tag);
        if (!def || !def->isGroup())
            return;
        if (state.value(tag) == 2)
            return;
        if (state.value(tag) == 1)
            throw DocumentError(QString("outbound group \"%1\" contains itself").arg(tag));
        state[tag] = 1;
        for (const QString &m : def->members)
            visit(m);
        state[tag] = 2;
    };
    for (const OutboundSpec &def : doc.outbounds)
        visit(def.tag);
}

} // namespace

// A linear search that gives null for an unknown tag. The pointer leads into the outbounds list,
// so do not keep it across changes to that list or beyond the life of the document.
const OutboundSpec *EngineDocument::outbound(const QString &tag) const
{
    for (const OutboundSpec &def : outbounds)
        if (def.tag == tag)
            return &def;
    return nullptr;
}

qint64 parseGoDuration(const QString &raw)
{
    // The order of the units matters, since the first alternative that fits wins: with "m" before
    // "ms", "500ms" would be read as 500 minutes followed by a stray "s".
    static const QRegularExpression part(R"((\d+(?:\.\d+)?)(ns|us|µs|ms|s|m|h))");
    const QString s = raw.trimmed();
    if (s.isEmpty())
        return -1;
    qint64 total = 0;
    int pos = 0;
    while (pos < s.size()) {
        // Anchoring at pos makes the parts follow each other without gaps, so "1h 30m", "-5s" and
        // a bare "30" all give -1. "1h30m" matches twice and adds 3600000 and 1800000 to 5400000.
        auto match = part.match(s, pos, QRegularExpression::NormalMatch, QRegularExpression::AnchorAtOffsetMatchOption);
        if (!match.hasMatch())
            return -1;
        const double value = match.captured(1).toDouble();
        const QString unit = match.captured(2);
        double ms = 0;
        if (unit == "h")
            ms = value * 3600000.0;
        else if (unit == "m")
            ms = value * 60000.0;
        else if (unit == "s")
            ms = value * 1000.0;
        else if (unit == "ms")
            ms = value;
        else if (unit == "us" || unit == "µs")
            ms = value / 1000.0;
        else
            ms = value / 1000000.0;
        // Each part is cut to whole milliseconds before it is added: "1.5ms" counts as 1 and
        // "500us" as 0. Zero is a valid result here, although a group interval refuses it.
        total += qint64(ms);
        pos = match.capturedEnd();
    }
    return total;
}

EngineDocument parseEngineDocument(const QByteArray &bytes)
{
    Json root;
    try {
        // Passing both ends of the buffer makes the parser work by length, without relying on a
        // terminating zero byte.
        root = Json::parse(bytes.constData(), bytes.constData() + bytes.size());
    } catch (const nlohmann::json::parse_error &e) {
        throw DocumentError(QString("malformed JSON: %1").arg(QString::fromUtf8(e.what())));
    }
    if (!root.is_object())
        throw DocumentError("the document is not a JSON object");

    EngineDocument doc;
    if (root.contains("log") && root["log"].is_object()) {
        // A log object without a level replaces the "info" default with an empty text, which
        // EngineLog::setLevel also maps to Info.
        doc.logLevel = member(root["log"], "level");
        if (root["log"].contains("timestamp") && root["log"]["timestamp"].is_boolean())
            doc.logTimestamps = root["log"]["timestamp"].get<bool>();
    }

    // Controller API.
    if (root.contains("experimental") && root["experimental"].is_object()) {
        const Json &exp = root["experimental"];
        if (exp.contains("clash_api") && exp["clash_api"].is_object()) {
            const Json &api = exp["clash_api"];
            const QString address = member(api, "external_controller").trimmed();
            if (!address.isEmpty()) {
                // The last colon splits off the port, because an IPv6 host has colons of its own:
                // "[::1]:9090" gives port 9090 and, once the brackets are removed, host ::1.
                const int colon = address.lastIndexOf(':');
                if (colon < 0)
                    throw DocumentError(QString("external_controller \"%1\" has no port").arg(address));
                QString host = address.left(colon);
                if (host.startsWith('[') && host.endsWith(']'))
                    host = host.mid(1, host.size() - 2);
                bool ok = false;
                const int p = address.mid(colon + 1).toInt(&ok);
                if (!ok || p < 1 || p > 65535)
                    throw DocumentError(QString("external_controller \"%1\" has a bad port").arg(address));
                doc.hasController = true;
                // An address such as ":9090" has no host part and means every IPv4 interface, not
                // just loopback.
                doc.controllerHost = host.isEmpty() ? QString("0.0.0.0") : host;
                doc.controllerPort = quint16(p);
                doc.secret = member(api, "secret");
            }
        }
        for (auto it = exp.begin(); it != exp.end(); ++it)
            if (it.key() != "clash_api")
                doc.skipped << QString("experimental.%1").arg(QString::fromStdString(it.key()));
    }
    if (root.contains("dns"))
        doc.skipped << "dns (host names are resolved by the system resolver)";

    // Inbounds.
    if (root.contains("inbounds")) {
        if (!root["inbounds"].is_array())
            throw DocumentError("\"inbounds\" is not a list");
        int index = 0;
        QSet<QString> tags;
        for (const auto &item : root["inbounds"]) {
            const QString where = QString("inbound %1").arg(index++);
            if (!item.is_object())
                throw DocumentError(where + " is not an object");
            InboundSpec in;
            in.type = member(item, "type");
            in.tag = member(item, "tag");
            // Inbounds without a tag may repeat. The test comes before the type is looked at, so
            // an inbound that is skipped below still reserves its tag.
            if (!in.tag.isEmpty() && tags.contains(in.tag))
                throw DocumentError(QString("duplicate inbound tag \"%1\"").arg(in.tag));
            tags.insert(in.tag);
            // Leaving the loop here, before the address and port checks, lets an unsupported
            // inbound without a listen_port be skipped where it would otherwise stop the load.
            if (in.type != "mixed" && in.type != "http" && in.type != "socks") {
                doc.skipped << QString("inbound \"%1\" of type \"%2\"").arg(in.tag, in.type);
                continue;
            }
            in.listen = member(item, "listen").trimmed();
            if (in.listen.isEmpty())
                in.listen = "127.0.0.1";
            if (in.listen == "::")
                in.listen = "0.0.0.0";
            // The listen address must be an IP literal; a name such as "localhost" gives a null
            // QHostAddress and is refused.
            if (QHostAddress(in.listen).isNull())
                throw DocumentError(QString("%1: bad listen address \"%2\"").arg(where, in.listen));
            if (!item.contains("listen_port"))
                throw DocumentError(where + " has no \"listen_port\"");
            in.port = quint16(port(item["listen_port"], where));
            doc.inbounds << in;
        }
    }

    // Outbounds.
    if (root.contains("outbounds")) {
        if (!root["outbounds"].is_array())
            throw DocumentError("\"outbounds\" is not a list");
        int index = 0;
        QSet<QString> tags;
        for (const auto &item : root["outbounds"]) {
            OutboundSpec def = readOutbound(item, index++);
            // Tags must be unique because outbound() returns the first match, so a second outbound
            // with the same tag could never be reached.
            if (tags.contains(def.tag))
                throw DocumentError(QString("duplicate outbound tag \"%1\"").arg(def.tag));
            tags.insert(def.tag);
            doc.outbounds << def;
        }
    }
    // With no outbounds given, a direct one is added. This also guarantees that first() below has
    // an element to return.
    if (doc.outbounds.isEmpty()) {
        OutboundSpec direct;
        direct.tag = "direct";
        direct.type = "direct";
        doc.outbounds << direct;
    }
    // This runs after the whole list is read, so a group may name a member defined further down.
    for (const OutboundSpec &def : doc.outbounds)
        for (const QString &m : def.members)
            if (!doc.outbound(m))
                throw DocumentError(QString("outbound group \"%1\" names missing outbound \"%2\"").arg(def.tag, m));
    checkGroupCycles(doc);

    // Route.
    doc.finalTag = doc.outbounds.first().tag;
    if (root.contains("route")) {
        const Json &route = root["route"];
        if (!route.is_object())
            throw DocumentError("\"route\" is not an object");
        if (route.contains("rules")) {
            if (!route["rules"].is_array())
                throw DocumentError("\"route.rules\" is not a list");
            int index = 0;
            for (const auto &item : route["rules"]) {
                const int at = index++;
                QStringList unknown;
                // A rule that is not an object collects no unknown keys and so goes on to
                // readRule, which refuses it with a proper message.
                if (item.is_object()) {
                    for (auto it = item.begin(); it != item.end(); ++it)
                        if (!evaluableRuleKeys().contains(QString::fromStdString(it.key())))
                            unknown << QString::fromStdString(it.key());
                    // "type" is itself an accepted key, so its value needs a test of its own.
                    // Skipping the rule here keeps readRule from throwing over it.
                    if (item.contains("type") && member(item, "type") != "default")
                        unknown << "type=" + member(item, "type");
                }
                if (!unknown.isEmpty()) {
                    doc.skipped << QString("route rule %1 (%2)").arg(at).arg(unknown.join(", "));
                    continue;
                }
                RouteRuleSpec rule = readRule(item, at);
                // The target is required just for "route"; "reject" and "hijack-dns" are kept
                // without one, and any other action is noted and skipped.
                if (rule.action == "route") {
                    if (rule.outbound.isEmpty())
                        throw DocumentError(QString("route rule %1 has no \"outbound\"").arg(at));
                    if (!doc.outbound(rule.outbound))
                        throw DocumentError(
                            QString("route rule %1 names missing outbound \"%2\"").arg(at).arg(rule.outbound));
                } else if (rule.action != "reject" && rule.action != "hijack-dns") {
                    doc.skipped << QString("route rule %1 (action %2)").arg(at).arg(rule.action);
                    continue;
                }
                doc.rules << rule;
            }
        }
        if (route.contains("final")) {
            const QString fin = member(route, "final");
            // An empty or null final keeps the first outbound chosen above.
            if (!fin.isEmpty()) {
                if (!doc.outbound(fin))
                    throw DocumentError(QString("route final names missing outbound \"%1\"").arg(fin));
                doc.finalTag = fin;
            }
        }
        if (route.contains("rule_set") && route["rule_set"].is_array() && !route["rule_set"].empty())
            doc.skipped << "route.rule_set (rule sets are not downloaded)";
    }
    return doc;
}

} // namespace velto
