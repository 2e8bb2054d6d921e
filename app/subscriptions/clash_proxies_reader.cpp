#include "app/subscriptions/clash_proxies_reader.h"

#include "app/subscriptions/import_text.h"
#include "app/subscriptions/node_shapes.h"
#include "app/subscriptions/subscription_parser.h"

namespace velto {

using namespace importtext;

namespace {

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
    const std::string type = lowerAscii(textOr(item, "type", ""));
    const std::string server = trimmedCopy(textOr(item, "server", ""));
    if (server.empty())
        return std::nullopt;
    const long long port = parseDecimal(textOr(item, "port", "443")).value_or(443);
    // A port the engine cannot take would spoil the whole configuration.
    if (!isPortInRange(port))
        return std::nullopt;

    const auto *name = findText(item, "name");
    const std::string tag = name ? trimmedCopy(*name) : type + "-" + server;
    const bool insecure = lowerAscii(textOr(item, "skip-cert-verify", "")) == "true";

    std::string transport = lowerAscii(trimmed(textOr(item, "network", "tcp")));
    if (transport == "raw" || transport.empty())
        transport = "tcp";
    if (transport == "xhttp" || transport == "splithttp")
        return std::nullopt;

    std::string wsPath = textOr(item, "ws-path", "/");
    std::string wsHost = textOr(item, "ws-host", "");
    if (const auto *opts = findText(item, "ws-opts"); beginsWithBrace(opts)) {
        const ClashProxyItem ws = parseFlowMap(*opts);
        if (const auto *path = findText(ws, "path"); path && !path->empty())
            wsPath = *path;
        if (const auto *headers = findText(ws, "headers"); beginsWithBrace(headers)) {
            const ClashProxyItem h = parseFlowMap(*headers);
            if (const auto *host = findText(h, "host"); host && !host->empty())
                wsHost = *host;
        }
    }

    std::string grpc = textOr(item, "grpc-service-name", "");
    if (const auto *opts = findText(item, "grpc-opts"); beginsWithBrace(opts)) {
        const ClashProxyItem g = parseFlowMap(*opts);
        if (const auto *s = findText(g, "grpc-service-name"); s && !s->empty())
            grpc = *s;
    }

    nodeshapes::DocumentProxy proxy;
    proxy.type = type == "hy2" ? "hysteria2" : type == "ss" ? "shadowsocks" : type;
    proxy.tag = tag;
    proxy.server = server;
    proxy.serverPort = port;
    proxy.tls = lowerAscii(textOr(item, "tls", "")) == "true";
    proxy.insecure = insecure;
    proxy.transportType = transport;
    proxy.wsPath = wsPath;
    proxy.wsHost = wsHost;
    proxy.grpcServiceName = grpc;

    if (proxy.type == "vless" || proxy.type == "vmess") {
        proxy.credential = trimmedCopy(textOr(item, "uuid", ""));
        if (const auto *s = findText(item, "servername"))
            proxy.sni = *s;
        else if (const auto *s2 = findText(item, "sni"))
            proxy.sni = *s2;
        else
            proxy.sni = wsHost;
        if (proxy.sni.empty())
            proxy.sni = server;
        if (proxy.type == "vless") {
            std::string publicKey = textOr(item, "public-key", "");
            std::string shortId = textOr(item, "short-id", "");
            if (const auto *opts = findText(item, "reality-opts"); beginsWithBrace(opts)) {
                const ClashProxyItem r = parseFlowMap(*opts);
                if (const auto *k = findText(r, "public-key"); k && !k->empty())
                    publicKey = *k;
                if (const auto *s = findText(r, "short-id"); s && !s->empty())
                    shortId = *s;
            }
            proxy.reality = !publicKey.empty();
            proxy.flow = trimmedCopy(textOr(item, "flow", ""));
            proxy.realityPublicKey = normalizeRealityPublicKey(publicKey);
            proxy.realityShortId = trimmedCopy(shortId);
            proxy.fingerprint = trimmedCopy(textOr(item, "client-fingerprint", "chrome"));
        }
        return nodeshapes::documentProxyNode(std::move(proxy));
    }

    // Every other type takes a password.
    proxy.credential = trimmedCopy(textOr(item, "password", ""));
    if (proxy.type == "trojan") {
        if (const auto *s = findText(item, "sni"))
            proxy.sni = trimmedCopy(*s);
        else
            proxy.sni = trimmedCopy(textOr(item, "servername", server));
    } else if (proxy.type == "hysteria2") {
        proxy.sni = trimmedCopy(textOr(item, "sni", server));
        proxy.obfs = trimmedCopy(textOr(item, "obfs", ""));
        proxy.obfsPassword = trimmedCopy(textOr(item, "obfs-password", ""));
    } else if (proxy.type == "shadowsocks") {
        proxy.cipher = trimmedCopy(textOr(item, "cipher", ""));
    }
    return nodeshapes::documentProxyNode(std::move(proxy));
}

NodeList parseClashProxies(std::string_view text)
{
    return ClashLineReader().read(text);
}

} // namespace velto
