/*
 * Turns the node pool, the user's rules and the chosen modes into the engine's JSON configuration,
 * together with the session data (port, secret, tag index) that belongs to it. build() first lets
 * Build emit node outbounds and their groups, then adds backup nodes and settles which tag stands
 * for the main group. Only then does it write the route and DNS rules, because they may refer only
 * to tags that exist by that point. The helpers above it filter nodes, check user-typed addresses
 * and create small JSON objects. The finished document is serialised by the writer functions here
 * and returned with the session.
 */
#include "app/engine/core_config_builder.h"

#include <atomic>

#include "app/control_plane/control_plane_api.h"
#include "app/engine/engine_constants.h"
#include "app/engine/json_build.h"
#include "app/engine/outbound_converter.h"
#include "app/platform/deployment.h"
#include "app/platform/log.h"
#include "app/platform/velto_error.h"

#include <QByteArray>
#include <QHostAddress>
#include <QUrl>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>

namespace velto {

namespace {

// Changes ASCII letters only and ignores the locale, so the bytes of multi-byte UTF-8 characters
// pass through untouched.
std::string lowered(std::string s)
{
    for (auto &c : s)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return s;
}

Json stringArray(const QStringList &items)
{
    Json out = Json::array();
    for (const auto &s : items)
        out.push_back(s.toStdString());
    return out;
}

template <size_t N>
Json stringArray(const std::array<std::string_view, N> &items)
{
    Json out = Json::array();
    for (auto s : items)
        out.push_back(std::string(s));
    return out;
}

std::string hostOf(const std::string &url)
{
    const QUrl parsed(QString::fromStdString(url));
    if (!parsed.isValid())
        return {};
    return parsed.host().toStdString();
}

// The four hosts whose traffic must ride the main group: the two
// connectivity checks, one further web host and the speed-test file host.
QStringList checkHosts()
{
    const auto &d = deployment();
    QStringList hosts;
    // extraCheckHost is used as it stands, so the deployment must give a bare host name there,
    // while the other three are full URLs. Empty results are dropped, so the list can be shorter
    // than four or even empty, and callers test for that.
    for (const std::string &h : {hostOf(d.checkUrl), hostOf(d.plainCheckUrl), d.extraCheckHost, hostOf(d.speedTestUrl)}) {
        if (!h.empty())
            hosts << QString::fromStdString(h);
    }
    return hosts;
}

// Accepts only the plain form of a number: "0" passes, "01" and "" do not. The limit of three
// digits keeps v at 999 or less, so it cannot overflow before the comparison with maxValue.
bool isDecimal(QStringView s, int maxValue)
{
    if (s.isEmpty() || s.size() > 3)
        return false;
    if (s.size() > 1 && s.front() == QLatin1Char('0'))
        return false;
    int v = 0;
    for (QChar c : s) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return false;
        v = v * 10 + (c.unicode() - '0');
    }
    return v <= maxValue;
}

bool isDottedQuad(QStringView s)
{
    int parts = 0;
    qsizetype start = 0;
    while (true) {
        const qsizetype dot = s.indexOf(QLatin1Char('.'), start);
        const QStringView part = dot < 0 ? s.mid(start) : s.mid(start, dot - start);
        // An empty part, as in "1..2.3", fails in isDecimal, and a fifth part ends the loop at
        // once. Too few parts, as in "1.2.3", are caught by the final comparison.
        if (!isDecimal(part, 255) || ++parts > 4)
            return false;
        if (dot < 0)
            break;
        start = dot + 1;
    }
    return parts == 4;
}

// What the engine accepts as an ip_cidr entry. The rules page stores whatever
// the user typed; one malformed entry must not make the engine refuse the
// whole document, so such entries are left out.
bool isEngineCidr(const QString &cidr)
{
    // Exactly one slash is required, so a bare address is refused here. Callers pass entries
    // through ipToCidr first, which supplies the missing prefix length.
    const qsizetype slash = cidr.indexOf(QLatin1Char('/'));
    if (slash < 0 || cidr.indexOf(QLatin1Char('/'), slash + 1) >= 0)
        return false;
    const QStringView addr = QStringView(cidr).left(slash);
    const QStringView bits = QStringView(cidr).mid(slash + 1);
    if (addr.contains(QLatin1Char(':'))) {
        // QHostAddress accepts a scope such as "fe80::1%eth0", so the percent sign has to be ruled
        // out before asking it.
        if (addr.contains(QLatin1Char('%')))
            return false;
        QHostAddress a;
        if (!a.setAddress(addr.toString()) || a.protocol() != QAbstractSocket::IPv6Protocol)
            return false;
        return isDecimal(bits, 128);
    }
    return isDottedQuad(addr) && isDecimal(bits, 32);
}

Json urlTestGroup(const std::string_view tag, Json members, const std::string &checkUrl, bool withIdle)
{
    Json g = objectOf(8);
    g["type"] = "urltest";
    g["tag"] = tag;
    g["outbounds"] = std::move(members);
    g["url"] = checkUrl;
    g["interval"] = engine::kUrlTestInterval;
    // Without idle settings both fields are left out and the engine's own defaults apply. build()
    // does this for the group of backup nodes.
    if (withIdle) {
        g["idle_timeout"] = engine::kUrlTestIdleTimeout;
        g["interrupt_exist_connections"] = false;
    }
    g["tolerance"] = engine::kUrlTestTolerance;
    return g;
}

Json fixedOutbound(std::string_view type, std::string_view tag)
{
    Json o = objectOf(2);
    o["type"] = type;
    o["tag"] = tag;
    return o;
}

// Makes a rule with a single condition. The value must not be an empty list, so callers check
// their lists before calling.
Json routeRule(const char *key, Json value, std::string_view outbound)
{
    Json r = objectOf(2);
    r[key] = std::move(value);
    r["outbound"] = outbound;
    return r;
}

Json dnsRule(const char *key, Json value, std::string_view server)
{
    Json r = objectOf(2);
    r[key] = std::move(value);
    r["server"] = server;
    return r;
}

// Gives the first part of a node's tag. The IP type is compared without regard to case and
// defaults to "standard". Every source other than the two tested here counts as "free".
const char *nodeKind(const NodeRecord &node)
{
    const std::string source = nodeText(node, "source_type");
    if (source == "custom_local")
        return "custom";
    if (source == "community_shared")
        return lowered(nodeText(node, "ip_type", "standard")) == "residential" ? "shared_res" : "shared";
    return "free";
}

// The user's own nodes pass before the mode is looked at, so no mode removes them. A mode other
// than the two restricted ones lets every node through.
bool passesExitMode(const NodeRecord &node, const std::string &exitMode)
{
    const std::string source = nodeText(node, "source_type");
    if (source == "custom_local")
        return true;
    if (exitMode == "free_only")
        return source == "free_scraped";
    if (exitMode == "residential_only")
        return source == "community_shared" && lowered(nodeText(node, "ip_type", "standard")) == "residential";
    return true;
}

// Lists the tags build() hands out itself. A pool key whose group tag came out equal to one of
// them would create a second outbound with the same tag.
bool isReservedGroupTag(const std::string &tag)
{
    return tag == engine::kTagAuto || tag == engine::kTagPublic || tag == engine::kTagFallback;
}

void writeString(std::string &out, const std::string &s)
{
    bool plain = true;
    // Reading the bytes as unsigned char matters: where char is signed, non-ASCII bytes would be
    // negative. Here they exceed 0x7e and take the slow path, as does the delete character 0x7f.
    for (unsigned char c : s) {
        if (c < 0x20 || c > 0x7e || c == '"' || c == '\\') {
            plain = false;
            break;
        }
    }
    if (plain) {
        out.push_back('"');
        out.append(s);
        out.push_back('"');
    } else {
        // Escapes and non-ASCII text (invalid UTF-8 replaced) as the JSON
        // library writes them.
        out.append(Json(s).dump(-1, ' ', false, Json::error_handler_t::replace));
    }
}

void writeIndent(std::string &out, int indent)
{
    out.append(static_cast<size_t>(indent), ' ');
}

// The same text as the JSON library's two-space dump, without its per-byte
// output calls: the largest documents are a few hundred kilobytes and are
// written before every engine start.
void writeValue(std::string &out, const Json &v, int indent)
{
    // Objects and arrays recurse with two more spaces of indentation, and empty ones stay on one
    // line as "{}" or "[]". Floating-point values fall to the default branch, where the JSON
    // library formats them.
    switch (v.type()) {
    case Json::value_t::object: {
        if (v.empty()) {
            out.append("{}");
            return;
        }
        out.append("{\n");
        bool first = true;
        for (auto it = v.begin(); it != v.end(); ++it) {
            if (!first)
                out.append(",\n");
            first = false;
            writeIndent(out, indent + 2);
            writeString(out, it.key());
            out.append(": ");
            writeValue(out, it.value(), indent + 2);
        }
        out.push_back('\n');
        writeIndent(out, indent);
        out.push_back('}');
        return;
    }
    case Json::value_t::array: {
        if (v.empty()) {
            out.append("[]");
            return;
        }
        out.append("[\n");
        bool first = true;
        for (const auto &element : v) {
            if (!first)
                out.append(",\n");
            first = false;
            writeIndent(out, indent + 2);
            writeValue(out, element, indent + 2);
        }
        out.push_back('\n');
        writeIndent(out, indent);
        out.push_back(']');
        return;
    }
    case Json::value_t::string:
        writeString(out, v.get_ref<const std::string &>());
        return;
    case Json::value_t::boolean:
        out.append(v.get<bool>() ? "true" : "false");
        return;
    case Json::value_t::null:
        out.append("null");
        return;
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: {
        // The longest 64-bit values, 18446744073709551615 and -9223372036854775808, take 20
        // characters, so to_chars always has room. It writes no terminator, hence the append up to
        // res.ptr.
        char buf[24];
        auto res = v.is_number_unsigned() ? std::to_chars(buf, buf + sizeof buf, v.get<std::uint64_t>())
                                          : std::to_chars(buf, buf + sizeof buf, v.get<std::int64_t>());
        out.append(buf, res.ptr);
        return;
    }
    default:
        out.append(v.dump(-1, ' ', false, Json::error_handler_t::replace));
        return;
    }
}

// Written into one buffer sized from the previous document: growing a string
// of a few hundred kilobytes step by step costs more than building the
// document itself.
std::string dumpDocument(const Json &doc)
{
    // A plain static without a lock, so calls must not overlap between threads. After a document
    // of 400000 bytes the next buffer starts at 454096 bytes; the first call reserves 4096. A low
    // estimate costs only a reallocation.
    static size_t lastSize = 0;
    std::string out;
    out.reserve(lastSize + lastSize / 8 + 4096);
    writeValue(out, doc, 0);
    lastSize = out.size();
    return out;
}

// Tags of one build are unique by construction, so an index entry goes
// straight to the end instead of through a search of every earlier tag.
void appendEntry(Json &object, std::string key, Json value)
{
    // The object type is a vector of pairs underneath, and the cast reaches that vector's
    // emplace_back, which does not look for an existing key. Uniqueness rests on the callers:
    // build() skips repeated pool keys, and each tag ends in a running number.
    auto &members = object.get_ref<Json::object_t &>();
    static_cast<Json::object_t::Container &>(members).emplace_back(std::move(key), std::move(value));
}

// One build's working lists.
struct Build {
    std::string exitMode;
    std::string checkUrl;
    Json outbounds = Json::array();
    // Holds only the tags of region groups that were really emitted. build() checks rule targets
    // against it, so a rule never names a missing group.
    std::vector<std::string> groupTags;
    Json mainMembers = Json::array();
    // Maps each node's outbound tag to its region and full record. It later moves into the session
    // as outboundTagIndex.
    Json index = Json::object();

    // The per-key step: node outbounds of one pool key, its share of the
    // main group, and its own URL-test group.
    void addRegionOutbounds(const std::string &poolKey, const NodeList &nodes)
    {
        if (nodes.empty())
            return;
        // The "CUSTOM" key is tested first, so it keeps its own limits in free_only mode too.
        const engine::PoolLimits limits = poolKey == "CUSTOM" ? engine::kCustomPoolLimits
            : exitMode == "free_only"                          ? engine::kFreeOnlyPoolLimits
                                                               : engine::kDefaultPoolLimits;
        // The limit counts nodes looked at, not nodes used. A node that is filtered out or cannot
        // be converted still takes up one place.
        const size_t examined = std::min(nodes.size(), static_cast<size_t>(limits.examined));
        Json members = arrayOf(examined);
        int mainFromKey = 0;
        for (size_t i = 0; i < examined; ++i) {
            const NodeRecord &node = nodes[i];
            if (!passesExitMode(node, exitMode))
                continue;
            // The number is the node's position in the pool list, so skipped nodes leave gaps. If
            // nodes 0 and 2 of key "US" are usable free ones, their tags are free_US_node_0 and
            // free_US_node_2.
            std::string tag = nodeKind(node);
            tag += '_';
            tag += poolKey;
            tag += "_node_";
            tag += std::to_string(i);
            auto outbound = OutboundConverter::nodeToOutbound(tag, node);
            if (!outbound)
                continue;
            // Reached only after a successful conversion, so the group, the outbounds and the
            // index all know the same tags.
            members.push_back(tag);
            outbounds.push_back(std::move(*outbound));
            Json entry = objectOf(2);
            entry["region"] = poolKey;
            entry["node"] = node;
            appendEntry(index, tag, std::move(entry));
            // Two limits apply: mainPerKey caps what one key contributes and mainInAll caps the
            // whole main group, so keys early in the pool are served first. A node left out here
            // still belongs to its own region's group.
            if (mainFromKey < limits.mainPerKey && static_cast<int>(mainMembers.size()) < limits.mainInAll) {
                mainMembers.push_back(tag);
                ++mainFromKey;
            }
        }
        if (members.empty())
            return;
        std::string groupTag(engine::kGroupTagPrefix);
        groupTag += lowered(poolKey);
        // "AUTO" (nodes without a country) would share its tag with the main
        // group, and two keys differing only in case would share one with
        // each other; the engine refuses duplicate tags. Such a key keeps its
        // node outbounds and main-group share but gets no group of its own:
        // rules that name it reach the main group instead.
        if (isReservedGroupTag(groupTag)
            || std::find(groupTags.begin(), groupTags.end(), groupTag) != groupTags.end())
            return;
        groupTags.push_back(groupTag);
        outbounds.push_back(urlTestGroup(groupTag, std::move(members), checkUrl, true));
    }
};

} // namespace

namespace {
// Zero means that no port has been chosen. Any value not above zero passed to the setter therefore
// removes the override again.
std::atomic<int> g_controllerPortForTesting{0};
} // namespace

int CoreConfigBuilder::controllerPort()
{
    if (const int chosen = g_controllerPortForTesting.load(); chosen > 0)
        return chosen;
    // A build's profile may name another port (a test build running beside
    // the user's copy); the shipped profiles keep the engine's fixed one.
    if (const int built = deployment().controllerPort; built > 0)
        return built;
    return engine::kClashApiPort;
}

void CoreConfigBuilder::setControllerPortForTesting(int port)
{
    g_controllerPortForTesting.store(port);
}

QString CoreConfigBuilder::generateClashSecret()
{
    unsigned char bytes[engine::kClashSecretBytes];
    // RAND_bytes reports success with exactly 1. On any other result the build is abandoned with
    // an exception, so no configuration is written with a predictable secret. The hex text has two
    // characters for each byte.
    if (RAND_bytes(bytes, sizeof bytes) != 1)
        throw VeltoError(QStringLiteral("secure random generator unavailable"));
    return QString::fromLatin1(QByteArray(reinterpret_cast<const char *>(bytes), sizeof bytes).toHex());
}

QStringList CoreConfigBuilder::controlPlaneHosts(const QStringList &bases)
{
    QStringList hosts;
    for (const QString &base : bases) {
        const QUrl url(base);
        if (!url.isValid())
            continue;
        const QString host = url.host();
        if (!host.isEmpty() && !hosts.contains(host))
            hosts << host;
    }
    return hosts;
}

QString CoreConfigBuilder::ipToCidr(const QString &text)
{
    const QString t = text.trimmed();
    if (t.contains(QLatin1Char('/')))
        return t;
    if (t.contains(QLatin1Char(':')))
        return t + QStringLiteral("/128");
    return t + QStringLiteral("/32");
}

BuiltCoreConfig CoreConfigBuilder::build(bool lanShare, const RoutingRuleList &appRules, const QString &exitMode,
                                         int localProxyPort, const NodePool &nodePool, const QString &routingMode,
                                         const NodeList &fallbackNodes, bool preferFallback,
                                         const QStringList &controlPlaneBases)
{
    using namespace engine;
    EngineSession session;

    const auto &deploy = deployment();
    Build b;
    b.exitMode = exitMode.toStdString();
    b.checkUrl = deploy.checkUrl;
    const bool freeOnly = b.exitMode == "free_only";
    const std::string mode = routingMode.toStdString();
    const bool directMode = mode == "direct";
    const bool smartMode = mode == "smart";

    // Serves only to reserve memory: the backup limit, the three fixed outbounds, and for each key
    // its nodes plus one group. An inexact figure does not change the document.
    size_t expected = kMaxBackupOutbounds + 3;
    for (const auto &[key, nodes] : nodePool)
        expected += std::min(nodes.size(), static_cast<size_t>(kCustomPoolLimits.examined)) + 1;
    b.outbounds.get_ref<Json::array_t &>().reserve(expected);
    b.index.get_ref<Json::object_t &>().reserve(expected);
    std::vector<std::string> seenKeys;
    for (const auto &[key, nodes] : nodePool) {
        // A pool is a map: a key given twice would repeat node tags.
        if (std::find(seenKeys.begin(), seenKeys.end(), key) != seenKeys.end())
            continue;
        seenKeys.push_back(key);
        b.addRegionOutbounds(key, nodes);
    }

    Json backupMembers = Json::array();
    // Backup nodes are used in free_only mode alone, and passesExitMode is not applied to them.
    if (freeOnly && !fallbackNodes.empty()) {
        std::vector<std::string> seen;
        int j = 0;
        for (const NodeRecord &node : fallbackNodes) {
            if (j >= kMaxBackupOutbounds)
                break;
            std::string endpoint = endpointKey(node);
            if (std::find(seen.begin(), seen.end(), endpoint) != seen.end())
                continue;
            // The endpoint is noted before the conversion, so a second node with the same endpoint
            // is skipped even if the first could not be converted. Because j grows only for nodes
            // that are kept, backup tags have no gaps, unlike region tags.
            seen.push_back(std::move(endpoint));
            std::string tag(kBackupTagPrefix);
            tag += std::to_string(j);
            auto outbound = OutboundConverter::nodeToOutbound(tag, node);
            if (!outbound)
                continue;
            backupMembers.push_back(tag);
            b.outbounds.push_back(std::move(*outbound));
            Json entry = objectOf(2);
            const std::string country = nodeText(node, "country_code");
            entry["region"] = country.empty() ? std::string("FB") : country;
            entry["node"] = node;
            appendEntry(b.index, tag, std::move(entry));
            ++j;
        }
    }

    // Both answers are taken before the member lists are moved into their groups. mainTag further
    // down depends on them, when the lists can no longer be asked.
    const bool haveMain = !b.mainMembers.empty();
    const bool haveBackup = !backupMembers.empty();
    // Whichever branch runs, the main group is called kTagAuto: a selector over two groups when
    // both kinds of node exist, otherwise a single URL-test group. Without any node there is no
    // such outbound, and mainTag becomes the direct one.
    if (haveMain && haveBackup) {
        session.fallbackSplit = true;
        b.outbounds.push_back(urlTestGroup(kTagPublic, std::move(b.mainMembers), b.checkUrl, true));
        b.outbounds.push_back(urlTestGroup(kTagFallback, std::move(backupMembers), b.checkUrl, false));
        Json selector = objectOf(4);
        selector["type"] = "selector";
        selector["tag"] = kTagAuto;
        selector["outbounds"] = Json::array({std::string(kTagPublic), std::string(kTagFallback)});
        // Only sets the selector's starting member; both groups stay available for switching.
        selector["default"] = preferFallback ? kTagFallback : kTagPublic;
        b.outbounds.push_back(std::move(selector));
    } else if (haveMain) {
        b.outbounds.push_back(urlTestGroup(kTagAuto, std::move(b.mainMembers), b.checkUrl, true));
    } else if (haveBackup) {
        b.outbounds.push_back(urlTestGroup(kTagAuto, std::move(backupMembers), b.checkUrl, false));
    }
    const std::string mainTag(haveMain || haveBackup ? kTagAuto : kTagDirect);

    b.outbounds.push_back(fixedOutbound("direct", kTagDirect));
    b.outbounds.push_back(fixedOutbound("block", kTagBlock));
    b.outbounds.push_back(fixedOutbound("dns", kTagDnsOut));

    const QStringList cpHosts = controlPlaneHosts(controlPlaneBases);
    const QStringList probeHosts = checkHosts();

    // Order matters, since the engine routes by the first rule that matches. Sniffing comes first
    // because the protocol and domain conditions need its result. Private addresses and
    // control-plane hosts precede the user's rules, so those cannot redirect them, and the
    // smart-mode lists come last.
    Json rules = arrayOf(appRules.size() * 2 + 12);
    {
        // Sniffing as a rule action: the engine family refuses the inbound's
        // own "sniff" field unless one more deprecation switch is set.
        Json sniff = objectOf(2);
        sniff["inbound"] = Json::array({std::string(kTagMixedIn)});
        sniff["action"] = "sniff";
        rules.push_back(std::move(sniff));
    }
    rules.push_back(routeRule("protocol", "dns", kTagDnsOut));
    // QUIC (HTTP/3) runs over UDP port 443. Blocking it leaves clients to use HTTPS over TCP,
    // which then goes through the rules below.
    if (!directMode) {
        Json udp = objectOf(3);
        udp["network"] = "udp";
        udp["port"] = 443;
        udp["outbound"] = kTagBlock;
        rules.push_back(std::move(udp));
    }
    rules.push_back(routeRule("ip_is_private", true, kTagDirect));
    // An empty domain list would leave a rule without conditions, which the
    // engine treats as matching everything.
    if (!cpHosts.isEmpty())
        rules.push_back(routeRule("domain", stringArray(cpHosts), kTagDirect));
    if (!directMode && !probeHosts.isEmpty())
        rules.push_back(routeRule("domain", stringArray(probeHosts), mainTag));

    // User rules are added in every routing mode, direct mode included, and keep their list order,
    // so an earlier rule wins over a later one.
    for (const RoutingRule &rule : appRules) {
        if (!rule.enabled)
            continue;
        std::string target;
        // "direct" is tested before freeOnly and so holds in free_only mode, where any country
        // falls to the main group. Otherwise " US " becomes the prefix plus "us", and a country
        // without an emitted group also uses the main group.
        if (rule.targetRegion == QLatin1String("direct")) {
            target = kTagDirect;
        } else if (freeOnly || rule.targetRegion == QLatin1String("auto")) {
            target = mainTag;
        } else {
            std::string groupTag(kGroupTagPrefix);
            groupTag += rule.targetRegion.trimmed().toLower().toStdString();
            target = std::find(b.groupTags.begin(), b.groupTags.end(), groupTag) != b.groupTags.end() ? groupTag
                                                                                                      : mainTag;
        }
        if (rule.ruleType == QLatin1String("ip")) {
            Json cidrs = Json::array();
            for (const QString &entry : rule.ipCidrs) {
                const QString cidr = ipToCidr(entry);
                if (isEngineCidr(cidr))
                    cidrs.push_back(cidr.toStdString());
                else
                    vlog("CONFIG", QStringLiteral("rule %1: left out malformed IP entry %2").arg(rule.id, cidr));
            }
            if (!cidrs.empty())
                rules.push_back(routeRule("ip_cidr", std::move(cidrs), target));
        } else if (rule.ruleType == QLatin1String("domain")) {
            if (!rule.domains.isEmpty())
                rules.push_back(routeRule("domain_suffix", stringArray(rule.domains), target));
        } else {
            // An explicit process name wins. Failing that, a package serves as one only if it ends
            // in ".exe"; any other package yields no process rule.
            QString process = rule.processName.trimmed();
            if (process.isEmpty()) {
                const QString package = rule.packageName.trimmed();
                if (package.endsWith(QLatin1String(".exe"), Qt::CaseInsensitive))
                    process = package;
            }
            if (!process.isEmpty())
                rules.push_back(routeRule("process_name", Json::array({process.toStdString()}), target));
            // Kept apart from the process rule on purpose: conditions of different kinds in one
            // rule must all match, whereas here either the process or a domain is enough.
            if (!rule.domains.isEmpty())
                rules.push_back(routeRule("domain_suffix", stringArray(rule.domains), target));
        }
    }

    if (smartMode) {
        rules.push_back(routeRule("domain_suffix", stringArray(kSmartDirectDomainSuffixes), kTagDirect));
        rules.push_back(routeRule("domain_keyword", stringArray(kSmartDirectKeywords), kTagDirect));
        rules.push_back(routeRule("rule_set",
                                  Json::array({std::string(kRuleSetGeositeCn), std::string(kRuleSetGeoipCn)}),
                                  kTagDirect));
    }

    // With no usable node there is no kTagAuto outbound, so unmatched traffic must end at the
    // direct one in every mode.
    const std::string routeFinal(directMode || mainTag == kTagDirect ? kTagDirect : kTagAuto);

    session.mixedPort = localProxyPort;
    session.controllerSecret = generateClashSecret();
    session.controllerPort = controllerPort();
    session.outboundTagIndex = std::move(b.index);

    Json doc = objectOf(8);
    {
        Json log = objectOf(8);
        log["level"] = "debug";
        log["timestamp"] = true;
        doc["log"] = std::move(log);
    }
    {
        Json api = objectOf(8);
        api["external_controller"] = std::string(kClashApiHost) + ":" + std::to_string(controllerPort());
        api["secret"] = session.controllerSecret.toStdString();
        Json experimental = objectOf(8);
        experimental["clash_api"] = std::move(api);
        doc["experimental"] = std::move(experimental);
    }
    {
        Json servers = Json::array();
        Json directServer = objectOf(8);
        directServer["tag"] = kDnsDirect;
        directServer["address"] = deploy.directResolver;
        directServer["detour"] = kTagDirect;
        servers.push_back(std::move(directServer));
        Json remoteServer = objectOf(8);
        remoteServer["tag"] = kDnsRemote;
        remoteServer["address"] = deploy.remoteResolver;
        remoteServer["detour"] = mainTag;
        servers.push_back(std::move(remoteServer));

        Json dnsRules = Json::array();
        // Lets the engine resolve its outbounds' own server names directly. Through the remote
        // resolver, reaching a node could require the very node whose name is still unresolved.
        dnsRules.push_back(dnsRule("outbound", "any", kDnsDirect));
        if (!cpHosts.isEmpty())
            dnsRules.push_back(dnsRule("domain", stringArray(cpHosts), kDnsDirect));
        if (!directMode && !probeHosts.isEmpty())
            dnsRules.push_back(dnsRule("domain", stringArray(probeHosts), kDnsRemote));
        if (smartMode) {
            dnsRules.push_back(dnsRule("domain_suffix", stringArray(kSmartDirectDnsSuffixes), kDnsDirect));
            // Only the domain rule set is used here. The address-based one has nothing to match
            // before a name has been resolved.
            dnsRules.push_back(dnsRule("rule_set", Json::array({std::string(kRuleSetGeositeCn)}), kDnsDirect));
        }

        Json dns = objectOf(8);
        dns["servers"] = std::move(servers);
        dns["rules"] = std::move(dnsRules);
        // Outside direct mode unmatched names go to the remote resolver. Its detour is mainTag, so
        // it still works over the direct outbound when there are no nodes.
        dns["final"] = directMode ? kDnsDirect : kDnsRemote;
        dns["strategy"] = "prefer_ipv4";
        doc["dns"] = std::move(dns);
    }
    {
        Json inbound = objectOf(8);
        inbound["type"] = "mixed";
        inbound["tag"] = kTagMixedIn;
        inbound["listen"] = lanShare ? "0.0.0.0" : "127.0.0.1";
        inbound["listen_port"] = localProxyPort;
        doc["inbounds"] = Json::array({std::move(inbound)});
    }
    doc["outbounds"] = std::move(b.outbounds);
    {
        Json ruleSets = Json::array();
        // Must follow the same condition as the route and DNS rules that name these sets, because
        // a reference to an undeclared set is an error. The downloads go direct and so do not
        // depend on a working node.
        if (smartMode) {
            auto ruleSet = [](std::string_view tag, const std::string &url) {
                Json rs = objectOf(8);
                rs["tag"] = tag;
                rs["type"] = "remote";
                rs["format"] = "binary";
                rs["url"] = url;
                rs["download_detour"] = kTagDirect;
                return rs;
            };
            ruleSets.push_back(ruleSet(kRuleSetGeositeCn, deploy.ruleSetGeositeCnUrl));
            ruleSets.push_back(ruleSet(kRuleSetGeoipCn, deploy.ruleSetGeoipCnUrl));
        }
        Json route = objectOf(8);
        route["rule_set"] = std::move(ruleSets);
        route["rules"] = std::move(rules);
        route["final"] = routeFinal;
        route["auto_detect_interface"] = true;
        doc["route"] = std::move(route);
    }
    return BuiltCoreConfig{dumpDocument(doc), std::move(session)};
}

} // namespace velto
