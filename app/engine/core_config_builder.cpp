#include "app/engine/core_config_builder.h"

#include "app/control_plane/control_plane_api.h"
#include "app/engine/engine_constants.h"
#include "app/engine/outbound_converter.h"
#include "app/platform/deployment.h"
#include "app/platform/log.h"
#include "app/platform/velto_error.h"

#include <QHostAddress>
#include <QUrl>
#include <openssl/rand.h>

#include <algorithm>
#include <array>

namespace velto {

namespace {

struct KeptState {
    Json outboundTagIndex = Json::object();
    bool hasFallbackSplit = false;
    QString clashSecret;
    int lastMixedPort = engine::kDefaultMixedPort;
};

KeptState &kept()
{
    static KeptState state;
    return state;
}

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
    for (const std::string &h : {hostOf(d.checkUrl), hostOf(d.plainCheckUrl), d.extraCheckHost, hostOf(d.speedTestUrl)}) {
        if (!h.empty())
            hosts << QString::fromStdString(h);
    }
    return hosts;
}

bool isDecimal(const QString &s, int maxValue)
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

bool isDottedQuad(const QString &s)
{
    const auto parts = s.split(QLatin1Char('.'));
    if (parts.size() != 4)
        return false;
    for (const auto &p : parts)
        if (!isDecimal(p, 255))
            return false;
    return true;
}

// What the engine accepts as an ip_cidr entry. The rules page stores whatever
// the user typed; one malformed entry must not make the engine refuse the
// whole document, so such entries are left out.
bool isEngineCidr(const QString &cidr)
{
    const int slash = cidr.indexOf(QLatin1Char('/'));
    if (slash < 0 || cidr.indexOf(QLatin1Char('/'), slash + 1) >= 0)
        return false;
    const QString addr = cidr.left(slash);
    const QString bits = cidr.mid(slash + 1);
    if (addr.contains(QLatin1Char(':'))) {
        if (addr.contains(QLatin1Char('%')))
            return false;
        QHostAddress a;
        if (!a.setAddress(addr) || a.protocol() != QAbstractSocket::IPv6Protocol)
            return false;
        return isDecimal(bits, 128);
    }
    return isDottedQuad(addr) && isDecimal(bits, 32);
}

Json urlTestGroup(const std::string_view tag, Json members, const std::string &checkUrl, bool withIdle)
{
    Json g = Json::object();
    g["type"] = "urltest";
    g["tag"] = tag;
    g["outbounds"] = std::move(members);
    g["url"] = checkUrl;
    g["interval"] = engine::kUrlTestInterval;
    if (withIdle) {
        g["idle_timeout"] = engine::kUrlTestIdleTimeout;
        g["interrupt_exist_connections"] = false;
    }
    g["tolerance"] = engine::kUrlTestTolerance;
    return g;
}

Json fixedOutbound(std::string_view type, std::string_view tag)
{
    Json o = Json::object();
    o["type"] = type;
    o["tag"] = tag;
    return o;
}

Json routeRule(const char *key, Json value, std::string_view outbound)
{
    Json r = Json::object();
    r[key] = std::move(value);
    r["outbound"] = outbound;
    return r;
}

Json dnsRule(const char *key, Json value, std::string_view server)
{
    Json r = Json::object();
    r[key] = std::move(value);
    r["server"] = server;
    return r;
}

const char *nodeKind(const NodeRecord &node)
{
    const std::string source = nodeText(node, "source_type");
    if (source == "custom_local")
        return "custom";
    if (source == "community_shared")
        return lowered(nodeText(node, "ip_type", "standard")) == "residential" ? "shared_res" : "shared";
    return "free";
}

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

bool isReservedGroupTag(const std::string &tag)
{
    return tag == engine::kTagAuto || tag == engine::kTagPublic || tag == engine::kTagFallback;
}

// One build's working lists.
struct Build {
    std::string exitMode;
    std::string checkUrl;
    Json outbounds = Json::array();
    std::vector<std::string> groupTags;
    Json mainMembers = Json::array();
    Json index = Json::object();

    // The per-key step: node outbounds of one pool key, its share of the
    // main group, and its own URL-test group.
    void addRegionOutbounds(const std::string &poolKey, const NodeList &nodes)
    {
        if (nodes.empty())
            return;
        const engine::PoolLimits limits = poolKey == "CUSTOM" ? engine::kCustomPoolLimits
            : exitMode == "free_only"                          ? engine::kFreeOnlyPoolLimits
                                                               : engine::kDefaultPoolLimits;
        const size_t examined = std::min(nodes.size(), static_cast<size_t>(limits.examined));
        Json members = Json::array();
        int mainFromKey = 0;
        for (size_t i = 0; i < examined; ++i) {
            const NodeRecord &node = nodes[i];
            if (!passesExitMode(node, exitMode))
                continue;
            std::string tag = nodeKind(node);
            tag += '_';
            tag += poolKey;
            tag += "_node_";
            tag += std::to_string(i);
            auto outbound = OutboundConverter::nodeToOutbound(tag, node);
            if (!outbound)
                continue;
            members.push_back(tag);
            outbounds.push_back(std::move(*outbound));
            Json entry = Json::object();
            entry["region"] = poolKey;
            entry["node"] = node;
            index[tag] = std::move(entry);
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

const Json &CoreConfigBuilder::outboundTagIndex()
{
    return kept().outboundTagIndex;
}

bool CoreConfigBuilder::hasFallbackSplit()
{
    return kept().hasFallbackSplit;
}

const QString &CoreConfigBuilder::clashSecret()
{
    return kept().clashSecret;
}

int CoreConfigBuilder::lastMixedPort()
{
    return kept().lastMixedPort;
}

void CoreConfigBuilder::resetForTesting()
{
    kept() = KeptState{};
}

QList<QPair<QByteArray, QByteArray>> CoreConfigBuilder::clashAuthHeaders()
{
    QList<QPair<QByteArray, QByteArray>> headers;
    if (!kept().clashSecret.isEmpty())
        headers.append({QByteArrayLiteral("Authorization"), QByteArrayLiteral("Bearer ") + kept().clashSecret.toUtf8()});
    return headers;
}

QString CoreConfigBuilder::generateClashSecret()
{
    unsigned char bytes[engine::kClashSecretBytes];
    if (RAND_bytes(bytes, sizeof bytes) != 1)
        throw VeltoError(QStringLiteral("secure random generator unavailable"));
    return QString::fromLatin1(QByteArray(reinterpret_cast<const char *>(bytes), sizeof bytes).toHex());
}

QStringList CoreConfigBuilder::controlPlaneHosts()
{
    QStringList hosts;
    for (const QString &base : ControlPlaneApi::baseEndpoints()) {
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

std::string CoreConfigBuilder::buildCoreConfig(bool lanShare, const RoutingRuleList &appRules, const QString &exitMode,
                                               int localProxyPort, const NodePool &nodePool,
                                               const QString &routingMode, const NodeList &fallbackNodes,
                                               bool preferFallback)
{
    using namespace engine;
    KeptState &state = kept();
    state.outboundTagIndex = Json::object();
    state.hasFallbackSplit = false;

    const auto &deploy = deployment();
    Build b;
    b.exitMode = exitMode.toStdString();
    b.checkUrl = deploy.checkUrl;
    const bool freeOnly = b.exitMode == "free_only";
    const std::string mode = routingMode.toStdString();
    const bool directMode = mode == "direct";
    const bool smartMode = mode == "smart";

    for (const auto &[key, nodes] : nodePool)
        b.addRegionOutbounds(key, nodes);

    Json backupMembers = Json::array();
    if (freeOnly && !fallbackNodes.empty()) {
        std::vector<std::string> seen;
        int j = 0;
        for (const NodeRecord &node : fallbackNodes) {
            if (j >= kMaxBackupOutbounds)
                break;
            std::string endpoint = endpointKey(node);
            if (std::find(seen.begin(), seen.end(), endpoint) != seen.end())
                continue;
            seen.push_back(std::move(endpoint));
            std::string tag(kBackupTagPrefix);
            tag += std::to_string(j);
            auto outbound = OutboundConverter::nodeToOutbound(tag, node);
            if (!outbound)
                continue;
            backupMembers.push_back(tag);
            b.outbounds.push_back(std::move(*outbound));
            Json entry = Json::object();
            const std::string country = nodeText(node, "country_code");
            entry["region"] = country.empty() ? std::string("FB") : country;
            entry["node"] = node;
            b.index[tag] = std::move(entry);
            ++j;
        }
    }

    const bool haveMain = !b.mainMembers.empty();
    const bool haveBackup = !backupMembers.empty();
    if (haveMain && haveBackup) {
        state.hasFallbackSplit = true;
        b.outbounds.push_back(urlTestGroup(kTagPublic, std::move(b.mainMembers), b.checkUrl, true));
        b.outbounds.push_back(urlTestGroup(kTagFallback, std::move(backupMembers), b.checkUrl, false));
        Json selector = Json::object();
        selector["type"] = "selector";
        selector["tag"] = kTagAuto;
        selector["outbounds"] = Json::array({std::string(kTagPublic), std::string(kTagFallback)});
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

    const QStringList cpHosts = controlPlaneHosts();
    const QStringList probeHosts = checkHosts();

    Json rules = Json::array();
    {
        // Sniffing as a rule action: the engine family refuses the inbound's
        // own "sniff" field unless one more deprecation switch is set.
        Json sniff = Json::object();
        sniff["inbound"] = Json::array({std::string(kTagMixedIn)});
        sniff["action"] = "sniff";
        rules.push_back(std::move(sniff));
    }
    rules.push_back(routeRule("protocol", "dns", kTagDnsOut));
    if (!directMode) {
        Json udp = Json::object();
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

    for (const RoutingRule &rule : appRules) {
        if (!rule.enabled)
            continue;
        std::string target;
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
            QString process = rule.processName.trimmed();
            if (process.isEmpty()) {
                const QString package = rule.packageName.trimmed();
                if (package.endsWith(QLatin1String(".exe"), Qt::CaseInsensitive))
                    process = package;
            }
            if (!process.isEmpty())
                rules.push_back(routeRule("process_name", Json::array({process.toStdString()}), target));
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

    const std::string routeFinal(directMode || mainTag == kTagDirect ? kTagDirect : kTagAuto);

    state.lastMixedPort = localProxyPort;
    state.clashSecret = generateClashSecret();
    state.outboundTagIndex = std::move(b.index);

    Json doc = Json::object();
    {
        Json log = Json::object();
        log["level"] = "debug";
        log["timestamp"] = true;
        doc["log"] = std::move(log);
    }
    {
        Json api = Json::object();
        api["external_controller"] = kClashApiController;
        api["secret"] = state.clashSecret.toStdString();
        Json experimental = Json::object();
        experimental["clash_api"] = std::move(api);
        doc["experimental"] = std::move(experimental);
    }
    {
        Json servers = Json::array();
        Json directServer = Json::object();
        directServer["tag"] = kDnsDirect;
        directServer["address"] = deploy.directResolver;
        directServer["detour"] = kTagDirect;
        servers.push_back(std::move(directServer));
        Json remoteServer = Json::object();
        remoteServer["tag"] = kDnsRemote;
        remoteServer["address"] = deploy.remoteResolver;
        remoteServer["detour"] = mainTag;
        servers.push_back(std::move(remoteServer));

        Json dnsRules = Json::array();
        dnsRules.push_back(dnsRule("outbound", "any", kDnsDirect));
        if (!cpHosts.isEmpty())
            dnsRules.push_back(dnsRule("domain", stringArray(cpHosts), kDnsDirect));
        if (!directMode && !probeHosts.isEmpty())
            dnsRules.push_back(dnsRule("domain", stringArray(probeHosts), kDnsRemote));
        if (smartMode) {
            dnsRules.push_back(dnsRule("domain_suffix", stringArray(kSmartDirectDnsSuffixes), kDnsDirect));
            dnsRules.push_back(dnsRule("rule_set", Json::array({std::string(kRuleSetGeositeCn)}), kDnsDirect));
        }

        Json dns = Json::object();
        dns["servers"] = std::move(servers);
        dns["rules"] = std::move(dnsRules);
        dns["final"] = directMode ? kDnsDirect : kDnsRemote;
        dns["strategy"] = "prefer_ipv4";
        doc["dns"] = std::move(dns);
    }
    {
        Json inbound = Json::object();
        inbound["type"] = "mixed";
        inbound["tag"] = kTagMixedIn;
        inbound["listen"] = lanShare ? "0.0.0.0" : "127.0.0.1";
        inbound["listen_port"] = localProxyPort;
        doc["inbounds"] = Json::array({std::move(inbound)});
    }
    doc["outbounds"] = std::move(b.outbounds);
    {
        Json ruleSets = Json::array();
        if (smartMode) {
            auto ruleSet = [](std::string_view tag, const std::string &url) {
                Json rs = Json::object();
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
        Json route = Json::object();
        route["rule_set"] = std::move(ruleSets);
        route["rules"] = std::move(rules);
        route["final"] = routeFinal;
        route["auto_detect_interface"] = true;
        doc["route"] = std::move(route);
    }
    return dumpJson(doc, 2);
}

} // namespace velto
