#include "app/subscriptions/clash_proxies_reader.h"

#include "app/subscriptions/import_text.h"
#include "app/subscriptions/subscription_parser.h"

namespace velto {

using namespace importtext;

namespace {

const std::string *itemValue(const ClashProxyItem &item, const char *key)
{
    const auto it = item.find(key);
    return it == item.end() ? nullptr : &it->second;
}

std::string itemValueOr(const ClashProxyItem &item, const char *key, const std::string &fallback)
{
    const auto *v = itemValue(item, key);
    return v ? *v : fallback;
}

// Splits "key: value" at the first colon; nothing when there is none or it is
// the first character.
std::optional<std::pair<std::string, std::string>> splitKeyValue(std::string_view text)
{
    const size_t colon = text.find(':');
    if (colon == std::string_view::npos || colon == 0)
        return std::nullopt;
    return std::make_pair(lowerAscii(unquoteValue(text.substr(0, colon))),
                          unquoteValue(text.substr(colon + 1)));
}

bool beginsWithBrace(const std::string *value)
{
    return value && startsWith(*value, "{");
}

class ClashLineReader {
public:
    NodeList read(std::string_view text)
    {
        size_t start = 0;
        while (start <= text.size()) {
            size_t end = text.find('\n', start);
            if (end == std::string_view::npos)
                end = text.size();
            std::string_view line = text.substr(start, end - start);
            if (!line.empty() && line.back() == '\r')
                line.remove_suffix(1);
            readLine(line);
            start = end + 1;
        }
        finishItem();
        return std::move(m_nodes);
    }

private:
    void readLine(std::string_view raw)
    {
        const std::string_view line = trimmed(raw);
        if (line.empty() || line[0] == '#')
            return;

        const bool indented = whiteSpaceLengthAt(raw, 0) > 0;
        if (!indented && raw[0] != '-') {
            if (m_inProxies)
                finishItem();
            m_inProxies = startsWith(line, "proxies:");
            return;
        }
        if (!m_inProxies)
            return;

        if (startsWith(line, "- {")) {
            finishItem();
            addNode(parseFlowMap(trimmed(line.substr(1))));
            return;
        }
        if (startsWith(line, "- ")) {
            finishItem();
            m_item.emplace();
            if (auto kv = splitKeyValue(trimmed(line.substr(2))))
                (*m_item)[kv->first] = std::move(kv->second);
            return;
        }
        if (!m_item)
            return;
        auto kv = splitKeyValue(line);
        if (!kv)
            return;
        auto &[key, value] = *kv;
        if (value.empty()
            && (key == "reality-opts" || key == "ws-opts" || key == "grpc-opts" || key == "headers")) {
            m_section = key;
            return;
        }
        if (m_section == "ws-opts" && key == "path")
            (*m_item)["ws-path"] = std::move(value);
        else if ((m_section == "ws-opts" || m_section == "headers") && key == "host")
            (*m_item)["ws-host"] = std::move(value);
        else
            (*m_item)[key] = std::move(value);
    }

    void finishItem()
    {
        if (m_item && !m_item->empty())
            addNode(*m_item);
        m_item.reset();
        m_section.clear();
    }

    void addNode(const ClashProxyItem &item)
    {
        if (auto node = clashProxyToNode(item))
            m_nodes.push_back(std::move(*node));
    }

    NodeList m_nodes;
    bool m_inProxies = false;
    std::optional<ClashProxyItem> m_item;
    std::string m_section;
};

} // namespace

std::string unquoteValue(std::string_view text)
{
    text = trimmed(text);
    if (text.size() >= 2
        && ((text.front() == '"' && text.back() == '"') || (text.front() == '\'' && text.back() == '\''))) {
        text = trimmed(text.substr(1, text.size() - 2));
    }
    return std::string(text);
}

ClashProxyItem parseFlowMap(std::string_view text)
{
    text = trimmed(text);
    if (text.size() >= 2 && text.front() == '{' && text.back() == '}')
        text = text.substr(1, text.size() - 2);

    ClashProxyItem map;
    const auto takePart = [&map](std::string_view part) {
        if (auto kv = splitKeyValue(part))
            map[kv->first] = std::move(kv->second);
    };
    bool inSingle = false;
    bool inDouble = false;
    long depth = 0;
    size_t partStart = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\'' && !inDouble) {
            inSingle = !inSingle;
        } else if (c == '"' && !inSingle) {
            inDouble = !inDouble;
        } else if (!inSingle && !inDouble) {
            if (c == '{' || c == '[') {
                ++depth;
            } else if (c == '}' || c == ']') {
                --depth;
            } else if (c == ',' && depth == 0) {
                takePart(text.substr(partStart, i - partStart));
                partStart = i + 1;
            }
        }
    }
    if (partStart < text.size())
        takePart(text.substr(partStart));
    return map;
}

std::optional<NodeRecord> clashProxyToNode(const ClashProxyItem &item)
{
    const std::string type = lowerAscii(itemValueOr(item, "type", ""));
    const std::string server = trimmedCopy(itemValueOr(item, "server", ""));
    if (server.empty())
        return std::nullopt;
    const long long port = parseDecimal(itemValueOr(item, "port", "443")).value_or(443);
    // A port the engine cannot take would spoil the whole configuration.
    if (!isPortInRange(port))
        return std::nullopt;

    const auto *name = itemValue(item, "name");
    const std::string tag = name ? trimmedCopy(*name) : type + "-" + server;
    const bool insecure = lowerAscii(itemValueOr(item, "skip-cert-verify", "")) == "true";

    std::string transport = lowerAscii(trimmed(itemValueOr(item, "network", "tcp")));
    if (transport == "raw" || transport.empty())
        transport = "tcp";
    if (transport == "xhttp" || transport == "splithttp")
        return std::nullopt;

    std::string wsPath = itemValueOr(item, "ws-path", "/");
    std::string wsHost = itemValueOr(item, "ws-host", "");
    if (const auto *opts = itemValue(item, "ws-opts"); beginsWithBrace(opts)) {
        const ClashProxyItem ws = parseFlowMap(*opts);
        if (const auto *path = itemValue(ws, "path"); path && !path->empty())
            wsPath = *path;
        if (const auto *headers = itemValue(ws, "headers"); beginsWithBrace(headers)) {
            const ClashProxyItem h = parseFlowMap(*headers);
            if (const auto *host = itemValue(h, "host"); host && !host->empty())
                wsHost = *host;
        }
    }

    std::string grpc = itemValueOr(item, "grpc-service-name", "");
    if (const auto *opts = itemValue(item, "grpc-opts"); beginsWithBrace(opts)) {
        const ClashProxyItem g = parseFlowMap(*opts);
        if (const auto *s = itemValue(g, "grpc-service-name"); s && !s->empty())
            grpc = *s;
    }

    const bool tls = lowerAscii(itemValueOr(item, "tls", "")) == "true";

    if (type == "vless" || type == "vmess") {
        const std::string uuid = trimmedCopy(itemValueOr(item, "uuid", ""));
        if (uuid.empty())
            return std::nullopt;
        std::string sni;
        if (const auto *s = itemValue(item, "servername"))
            sni = *s;
        else if (const auto *s2 = itemValue(item, "sni"))
            sni = *s2;
        else
            sni = wsHost;
        if (sni.empty())
            sni = server;

        if (type == "vmess") {
            return NodeBuilder(15)
                .add("tag", tag)
                .add("country_code", "CUSTOM")
                .add("protocol", "vmess")
                .add("server", server)
                .add("server_port", port)
                .add("uuid", uuid)
                .add("security", tls ? "tls" : "none")
                .add("transport_type", transport)
                .add("ws_path", wsPath)
                .add("ws_host", wsHost)
                .add("grpc_service_name", grpc)
                .add("sni", sni)
                .add("insecure", insecure)
                .add("source_type", "custom_local")
                .add("ip_type", "custom")
                .take();
        }

        std::string publicKey = itemValueOr(item, "public-key", "");
        std::string shortId = itemValueOr(item, "short-id", "");
        if (const auto *opts = itemValue(item, "reality-opts"); beginsWithBrace(opts)) {
            const ClashProxyItem r = parseFlowMap(*opts);
            if (const auto *k = itemValue(r, "public-key"); k && !k->empty())
                publicKey = *k;
            if (const auto *s = itemValue(r, "short-id"); s && !s->empty())
                shortId = *s;
        }
        const std::string security = !publicKey.empty() ? "reality" : tls ? "tls" : "none";
        return NodeBuilder(19)
            .add("tag", tag)
            .add("country_code", "CUSTOM")
            .add("protocol", "vless")
            .add("server", server)
            .add("server_port", port)
            .add("uuid", uuid)
            .add("flow", trimmedCopy(itemValueOr(item, "flow", "")))
            .add("security", security)
            .add("transport_type", transport)
            .add("ws_path", wsPath)
            .add("ws_host", wsHost)
            .add("grpc_service_name", grpc)
            .add("sni", sni)
            .add("reality_pubkey", normalizeRealityPublicKey(publicKey))
            .add("reality_short_id", trimmedCopy(shortId))
            .add("fingerprint", trimmedCopy(itemValueOr(item, "client-fingerprint", "chrome")))
            .add("insecure", insecure)
            .add("source_type", "custom_local")
            .add("ip_type", "custom")
            .take();
    }

    if (type == "trojan") {
        const std::string password = trimmedCopy(itemValueOr(item, "password", ""));
        if (password.empty())
            return std::nullopt;
        std::string sni;
        if (const auto *s = itemValue(item, "sni"))
            sni = *s;
        else
            sni = itemValueOr(item, "servername", server);
        return NodeBuilder(15)
            .add("tag", tag)
            .add("country_code", "CUSTOM")
            .add("protocol", "trojan")
            .add("server", server)
            .add("server_port", port)
            .add("uuid", password)
            .add("security", "tls")
            .add("transport_type", transport)
            .add("ws_path", wsPath)
            .add("ws_host", wsHost)
            .add("grpc_service_name", grpc)
            .add("sni", trimmedCopy(sni))
            .add("insecure", insecure)
            .add("source_type", "custom_local")
            .add("ip_type", "custom")
            .take();
    }

    if (type == "hysteria2" || type == "hy2") {
        const std::string password = trimmedCopy(itemValueOr(item, "password", ""));
        if (password.empty())
            return std::nullopt;
        return NodeBuilder(14)
            .add("tag", tag)
            .add("country_code", "CUSTOM")
            .add("protocol", "hysteria2")
            .add("server", server)
            .add("server_port", port)
            .add("uuid", password)
            .add("security", "tls")
            .add("transport_type", "udp")
            .add("sni", trimmedCopy(itemValueOr(item, "sni", server)))
            .add("obfs", trimmedCopy(itemValueOr(item, "obfs", "")))
            .add("obfs_password", trimmedCopy(itemValueOr(item, "obfs-password", "")))
            .add("insecure", insecure)
            .add("source_type", "custom_local")
            .add("ip_type", "custom")
            .take();
    }

    if (type == "ss" || type == "shadowsocks") {
        const std::string cipher = trimmedCopy(itemValueOr(item, "cipher", ""));
        const std::string password = trimmedCopy(itemValueOr(item, "password", ""));
        if (cipher.empty() || password.empty())
            return std::nullopt;
        return NodeBuilder(11)
            .add("tag", tag)
            .add("country_code", "CUSTOM")
            .add("protocol", "shadowsocks")
            .add("server", server)
            .add("server_port", port)
            .add("cipher", cipher)
            .add("uuid", password)
            .add("security", "none")
            .add("transport_type", "tcp")
            .add("source_type", "custom_local")
            .add("ip_type", "custom")
            .take();
    }
    return std::nullopt;
}

NodeList parseClashProxies(std::string_view text)
{
    return ClashLineReader().read(text);
}

} // namespace velto
