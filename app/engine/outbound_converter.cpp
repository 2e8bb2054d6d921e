/*
 * Turns one node map into an engine outbound object, or into nothing when the node lacks or holds
 * a value that rules it out. nodeToOutbound first normalises the fields the protocols share and
 * settles the port, then the branch for the node's protocol extends a common base with credentials
 * and, where they apply, TLS and transport parts. The helpers clean or check single fields, so a
 * bad value costs one node and not the configuration. Nothing is kept between calls.
 */
#include "app/engine/outbound_converter.h"

#include "app/engine/engine_constants.h"
#include "app/engine/json_build.h"
#include "app/platform/log.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <vector>

namespace velto {

namespace {

// A fixed ASCII set, so the answer does not depend on the locale as std::isspace does, and
// negative char values need no cast.
bool isBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Returns a copy, so a TextOf temporary can be passed in: its view ends with the expression, the
// result does not. Text of blanks alone becomes empty.
std::string trimmed(std::string_view s)
{
    size_t b = 0;
    size_t e = s.size();
    while (b < e && isBlank(s[b]))
        ++b;
    while (e > b && isBlank(s[e - 1]))
        --e;
    return std::string(s.substr(b, e - b));
}

// Changes ASCII letters only; the bytes of multi-byte UTF-8 characters stay as they are.
std::string lowered(std::string s)
{
    for (auto &c : s)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// The text form of a node key, without a copy when the value already is
// text. Lives only as a temporary inside one expression.
class TextOf {
public:
    TextOf(const NodeRecord &node, const char *key, std::string_view fallback = {})
    {
        auto it = node.find(key);
        // The fallback stands in for a missing or null key only. A text that is present but empty
        // stays empty, which is why callers that need a default test for empty again.
        if (it == node.end() || it->is_null()) {
            m_view = fallback;
        } else if (it->is_string()) {
            m_view = it->get_ref<const std::string &>();
        } else {
            m_own = jsonTextForm(*it);
            // The view points into this object's own string. A copied TextOf would keep a view
            // into the source's string, hence the deleted copy operations.
            m_view = m_own;
        }
    }
    TextOf(const TextOf &) = delete;
    TextOf &operator=(const TextOf &) = delete;
    operator std::string_view() const { return m_view; }

private:
    std::string m_own;
    std::string_view m_view;
};

bool isHexDigit(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// A decimal integer with an optional leading '+', nothing else.
std::optional<std::uint64_t> parseDecimal(std::string_view s)
{
    if (!s.empty() && s.front() == '+')
        s.remove_prefix(1);
    if (s.empty())
        return std::nullopt;
    std::uint64_t out = 0;
    // from_chars takes no '+', so one was stripped above. "+443" gives 443, while "443x" fails
    // because ptr stops before the end, and a number beyond 64 bits fails through ec.
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    if (ec != std::errc() || ptr != s.data() + s.size())
        return std::nullopt;
    return out;
}

// The engine reads server_port as a 16-bit integer and refuses the whole
// document on anything else, so a port that only the control plane's text
// form carries is written as the number it names; a value that names no
// port makes the node unusable rather than the configuration.
std::optional<Json> portOf(const NodeRecord &node)
{
    auto it = node.find("server_port");
    // A node without a port gets 443; a port that is present but unusable drops the node instead.
    if (it == node.end() || it->is_null())
        return Json(443);
    const Json &v = *it;
    // Tested before is_number_integer, which is also true for unsigned values; reading a huge
    // unsigned value as int64_t could change its sign.
    if (v.is_number_unsigned()) {
        const auto p = v.get<std::uint64_t>();
        if (p >= 1 && p <= 65535)
            return v;
        return std::nullopt;
    }
    if (v.is_number_integer()) {
        const auto p = v.get<std::int64_t>();
        if (p >= 1 && p <= 65535)
            return v;
        return std::nullopt;
    }
    if (v.is_number_float()) {
        const double d = v.get<double>();
        // 8443.0 becomes 8443 and 443.5 is refused. The range is tested before the cast, so the
        // conversion to int cannot overflow, and NaN fails the comparisons.
        if (d >= 1 && d <= 65535 && std::floor(d) == d)
            return Json(static_cast<int>(d));
        return std::nullopt;
    }
    if (v.is_string()) {
        // " 8443 " becomes the number 8443. "0", "70000" and "https" fall through to the refusal
        // below, as do booleans, arrays and objects.
        const auto p = parseDecimal(trimmed(v.get_ref<const std::string &>()));
        if (p && *p >= 1 && *p <= 65535)
            return Json(static_cast<int>(*p));
    }
    return std::nullopt;
}

// Credentials are written as they are; a non-text value goes out as its text
// form because the engine only takes texts there.
Json credentialValue(const NodeRecord &node)
{
    // The value goes out with its blanks; nodeToOutbound trims only the copy it uses to reject an
    // empty credential.
    auto it = node.find("uuid");
    if (it != node.end() && it->is_string())
        return *it;
    return Json(nodeText(node, "uuid"));
}

// Takes the node's sni when it has one and the server address otherwise. An empty sni text counts
// as missing, so the TLS name is not left blank because of it.
Json serverNameValue(const NodeRecord &node, const std::string &server)
{
    auto it = node.find("sni");
    if (it != node.end() && !it->is_null()) {
        if (it->is_string()) {
            if (!it->get_ref<const std::string &>().empty())
                return *it;
        } else {
            return Json(jsonTextForm(*it));
        }
    }
    return Json(server);
}

// Rewrites standard base64 to the URL-safe alphabet and drops the padding: "ab+/c=" becomes
// "ab-_c". Trimming comes first, so that only blanks inside the text are read as a lost "+".
std::string realityPublicKey(const NodeRecord &node)
{
    const std::string raw = trimmed(TextOf(node, "reality_pubkey"));
    std::string out;
    out.reserve(raw.size());
    for (char c : raw) {
        // Links decode a "+" of standard base64 into a blank; the engine wants
        // URL-safe base64 without padding.
        if (c == ' ' || c == '+')
            out.push_back('-');
        else if (c == '/')
            out.push_back('_');
        else if (c == '=')
            continue;
        else
            out.push_back(c);
    }
    return out;
}

// Keeps the hex digits, skips everything else and stops at 16 digits: "ab:cd" becomes "abcd". An
// odd count is left for isRealityShortId to refuse.
std::string realityShortId(const NodeRecord &node)
{
    const std::string raw = trimmed(TextOf(node, "reality_short_id"));
    std::string out;
    for (char c : raw) {
        if (isHexDigit(c)) {
            out.push_back(c);
            if (out.size() == 16)
                break;
        }
    }
    return out;
}

// The engine refuses the whole configuration when one outbound carries a
// value it cannot use, so such a node is dropped here instead (with a log
// line), and the rest of the pool runs.

// 32 bytes of URL-safe base64 without padding: exactly 43 characters.
bool isRealityPublicKey(std::string_view key)
{
    // 256 bits at 6 bits a character need 43 characters, the last one only partly used.
    if (key.size() != 43)
        return false;
    for (char c : key) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'
            || c == '_';
        if (!ok)
            return false;
    }
    return true;
}

// Hex bytes: the cleaned short id must pair up its digits (empty is allowed).
bool isRealityShortId(std::string_view id)
{
    // "abcd" is two bytes and passes; "abc" leaves half a byte and is refused. 16 digits are 8
    // bytes.
    return id.size() % 2 == 0 && id.size() <= 16;
}

// The comparison is exact, including case, and the caller does not lower the name first.
bool isShadowsocksMethod(std::string_view method)
{
    static constexpr std::string_view kMethods[] = {
        "aes-128-gcm", "aes-192-gcm", "aes-256-gcm", "chacha20-ietf-poly1305", "xchacha20-ietf-poly1305",
        "2022-blake3-aes-128-gcm", "2022-blake3-aes-256-gcm", "2022-blake3-chacha20-poly1305", "none",
        "aes-128-ctr", "aes-192-ctr", "aes-256-ctr", "aes-128-cfb", "aes-192-cfb", "aes-256-cfb", "rc4-md5",
        "chacha20-ietf", "xchacha20",
    };
    for (auto known : kMethods)
        if (method == known)
            return true;
    return false;
}

constexpr std::string_view kHysteriaObfs = "salamander";

void logDropped(const std::string &tag, const QString &why)
{
    vlog("CONFIG", QStringLiteral("node %1 skipped: %2").arg(QString::fromStdString(tag), why));
}

// Offered for WebSocket over TLS, since the WebSocket upgrade is an HTTP/1.1 request and must not
// end up on a connection negotiated as HTTP/2.
Json alpnHttp11()
{
    return Json::array({"http/1.1"});
}

} // namespace

// A null or unknown value yields the default, so a node is not dropped for its fingerprint. The
// match ignores case and surrounding blanks.
std::string OutboundConverter::normalizeFingerprint(const Json &value)
{
    const std::string fp = value.is_null() ? std::string() : lowered(trimmed(jsonTextForm(value)));
    for (auto known : engine::kKnownFingerprints)
        if (fp == known)
            return fp;
    return std::string(engine::kDefaultFingerprint);
}

// Moves the early-data size out of the path's query into its own key. "/ws?ed=2048&x=1" gives the
// path "/ws?x=1" and max_early_data 2048.
Json OutboundConverter::buildWsTransport(const NodeRecord &node)
{
    // The Host header comes from ws_host, then from sni; with both blank the header is left out.
    std::string host = trimmed(TextOf(node, "ws_host"));
    if (host.empty())
        host = trimmed(TextOf(node, "sni"));

    std::string path = trimmed(TextOf(node, "ws_path", "/"));
    if (path.empty())
        path.assign(1, '/');

    std::optional<std::uint64_t> earlyData;
    const auto q = path.find('?');
    if (q != std::string::npos) {
        std::string base = path.substr(0, q);
        const std::string_view query = std::string_view(path).substr(q + 1);
        // These views point into path, so path must stay unchanged until the rebuilt text is
        // complete.
        std::vector<std::string_view> kept;
        size_t start = 0;
        // The last item sets start to size + 1, which ends the loop. The empty items of "a&&b" or
        // a trailing "&" are skipped.
        while (start <= query.size()) {
            size_t amp = query.find('&', start);
            if (amp == std::string_view::npos)
                amp = query.size();
            const std::string_view item = query.substr(start, amp - start);
            start = amp + 1;
            if (item.empty())
                continue;
            const auto eq = item.find('=');
            // An item such as "ed=abc" or "ed=0" fails the size check and stays in the query as
            // ordinary text. The name matches in either case, and eq >= 1 rules out items without
            // a name.
            if (eq != std::string_view::npos && eq >= 1 && lowered(std::string(item.substr(0, eq))) == "ed") {
                const auto size = parseDecimal(item.substr(eq + 1));
                // The engine keeps the size in 32 bits.
                if (size && *size >= 1 && *size <= 0xFFFFFFFFull) {
                    // With several usable sizes the last one wins, and none of them stays in the
                    // path.
                    earlyData = size;
                    continue;
                }
            }
            kept.push_back(item);
        }
        // A path like "?ed=2048" has nothing before the query, so it becomes "/".
        std::string rebuilt = base.empty() ? std::string("/") : base;
        if (!kept.empty()) {
            rebuilt.push_back('?');
            for (size_t i = 0; i < kept.size(); ++i) {
                if (i)
                    rebuilt.push_back('&');
                rebuilt.append(kept[i]);
            }
        }
        path = std::move(rebuilt);
    }

    Json t = objectOf(8);
    t["type"] = "ws";
    t["path"] = path;
    if (!host.empty())
        t["headers"] = Json::object({{"Host", host}});
    if (earlyData) {
        t["max_early_data"] = *earlyData;
        t["early_data_header_name"] = "Sec-WebSocket-Protocol";
    }
    return t;
}

std::optional<Json> OutboundConverter::nodeToOutbound(const std::string &tag, const NodeRecord &node)
{
    if (!node.is_object())
        return std::nullopt;

    const std::string protocol = lowered(nodeText(node, "protocol", "vless"));
    const std::string security = lowered(nodeText(node, "security", "reality"));
    std::string transport = lowered(trimmed(TextOf(node, "transport_type", "tcp")));
    // "raw" is treated as another name for tcp. The empty test covers a key that is present but
    // blank, which the fallback does not.
    if (transport == "raw" || transport.empty())
        transport = "tcp";
    // Nodes of this source get the insecure setting whatever their own flag says. It reaches the
    // output for ordinary TLS, not for REALITY. The TextOf temporary lasts until the comparison is
    // done.
    const bool forcedInsecure = std::string_view(TextOf(node, "source_type")) == "free_scraped";
    const std::string server = trimmed(TextOf(node, "server"));
    const std::string credential = trimmed(TextOf(node, "uuid"));
    const bool insecure = forcedInsecure || nodeFlagTrue(node, "insecure");

    if (server.empty() || credential.empty())
        return std::nullopt;

    // Settled before the branches, because the base lambda dereferences it without a test.
    const auto port = portOf(node);
    if (!port) {
        vlog("CONFIG", QStringLiteral("node %1 skipped: unusable server_port").arg(QString::fromStdString(tag)));
        return std::nullopt;
    }
    const bool ws = transport == "ws";

    auto base = [&](const char *type) {
        Json o = objectOf(8);
        o["type"] = type;
        o["tag"] = tag;
        o["server"] = server;
        o["server_port"] = *port;
        return o;
    };
    // The TLS block of the protocols other than VLESS, which builds its own with uTLS and REALITY
    // parts. The insecure key is written only when it is true.
    auto plainTls = [&](bool withAlpn) {
        Json tls = objectOf(8);
        tls["enabled"] = true;
        tls["server_name"] = serverNameValue(node, server);
        if (insecure)
            tls["insecure"] = true;
        if (withAlpn)
            tls["alpn"] = alpnHttp11();
        return tls;
    };

    if (protocol == "vless") {
        Json o = base("vless");
        o["uuid"] = credentialValue(node);
        o["packet_encoding"] = "xudp";
        const bool isTls = security == "tls";
        const bool isReality = security == "reality";
        // With any other security value the outbound carries no tls key and so runs without TLS.
        if (isTls || isReality) {
            Json tls = objectOf(8);
            tls["enabled"] = true;
            tls["server_name"] = serverNameValue(node, server);
            // REALITY is left out here because it authenticates the server by its public key, not
            // by an ordinary certificate check.
            if (isTls && insecure)
                tls["insecure"] = true;
            if (isTls && ws)
                tls["alpn"] = alpnHttp11();
            Json utls = objectOf(8);
            utls["enabled"] = true;
            auto fp = node.find("fingerprint");
            utls["fingerprint"] = normalizeFingerprint(fp == node.end() ? Json() : *fp);
            tls["utls"] = std::move(utls);
            if (isReality) {
                const std::string publicKey = realityPublicKey(node);
                // A missing key drops the node without a log line; a malformed one is logged
                // below.
                if (publicKey.empty())
                    return std::nullopt;
                if (!isRealityPublicKey(publicKey)) {
                    logDropped(tag, QStringLiteral("REALITY public key is not 32 bytes of base64url"));
                    return std::nullopt;
                }
                const std::string shortId = realityShortId(node);
                if (!isRealityShortId(shortId)) {
                    logDropped(tag, QStringLiteral("REALITY short id is not whole hex bytes"));
                    return std::nullopt;
                }
                Json reality = objectOf(8);
                reality["enabled"] = true;
                reality["public_key"] = publicKey;
                reality["short_id"] = shortId;
                tls["reality"] = std::move(reality);
            }
            o["tls"] = std::move(tls);
        }
        // Vision works on the TLS stream directly over TCP, so with another transport or no TLS
        // the flow is left out. Variants such as "xtls-rprx-vision-udp443" are written as the one
        // base name.
        if (trimmed(TextOf(node, "flow")).find("vision") != std::string::npos && transport == "tcp"
            && (isTls || isReality))
            o["flow"] = "xtls-rprx-vision";
        if (ws) {
            o["transport"] = buildWsTransport(node);
        } else if (transport == "grpc") {
            Json t = objectOf(8);
            t["type"] = "grpc";
            const std::string service = trimmed(TextOf(node, "grpc_service_name"));
            if (!service.empty())
                t["service_name"] = service;
            o["transport"] = std::move(t);
        } else if (transport == "httpupgrade") {
            Json t = objectOf(8);
            t["type"] = "httpupgrade";
            // Shares the WebSocket keys of the node but not buildWsTransport: the path keeps its
            // whole query, the host does not fall back to sni, and it goes into "host" instead of
            // a headers object.
            std::string path = trimmed(TextOf(node, "ws_path", "/"));
            t["path"] = path.empty() ? std::string("/") : path;
            const std::string host = trimmed(TextOf(node, "ws_host"));
            if (!host.empty())
                t["host"] = host;
            o["transport"] = std::move(t);
        }
        return o;
    }

    if (protocol == "trojan") {
        Json o = base("trojan");
        o["password"] = credentialValue(node);
        // Trojan has no plain mode: TLS whatever the node's security says.
        o["tls"] = plainTls(ws);
        if (ws)
            o["transport"] = buildWsTransport(node);
        return o;
    }

    if (protocol == "vmess") {
        Json o = base("vmess");
        o["uuid"] = credentialValue(node);
        // In the outbound this key is the VMess cipher, unrelated to the node's own security
        // value, which decides about TLS just below.
        o["security"] = "auto";
        if (security == "tls")
            o["tls"] = plainTls(ws);
        if (ws)
            o["transport"] = buildWsTransport(node);
        return o;
    }

    // Neither TLS nor a transport is written here, whatever the node says about them.
    if (protocol == "shadowsocks" || protocol == "ss") {
        Json o = base("shadowsocks");
        std::string method = trimmed(TextOf(node, "cipher", "aes-256-gcm"));
        if (method.empty())
            method = "aes-256-gcm";
        if (!isShadowsocksMethod(method)) {
            logDropped(tag, QStringLiteral("shadowsocks method %1 is unknown to the engine")
                                .arg(QString::fromStdString(method)));
            return std::nullopt;
        }
        o["method"] = method;
        // The trimmed credential is written here, unlike in the other branches.
        o["password"] = credential;
        return o;
    }

    if (protocol == "hysteria2" || protocol == "hy2") {
        Json o = base("hysteria2");
        o["password"] = credentialValue(node);
        const std::string obfs = nodeText(node, "obfs");
        const std::string obfsPassword = nodeText(node, "obfs_password");
        if (!trimmed(obfs).empty() && !trimmed(obfsPassword).empty()) {
            // Compares the untrimmed text, since that same text is written as the type.
            if (obfs != kHysteriaObfs) {
                logDropped(tag, QStringLiteral("hysteria2 obfs %1 is unknown to the engine")
                                    .arg(QString::fromStdString(obfs)));
                return std::nullopt;
            }
            Json ob = objectOf(8);
            ob["type"] = obfs;
            ob["password"] = obfsPassword;
            o["obfs"] = std::move(ob);
        }
        // Hysteria2 runs over QUIC, which always uses TLS, so the block does not depend on the
        // node's security; the HTTP/1.1 ALPN has no place there.
        o["tls"] = plainTls(false);
        return o;
    }

    // An unknown protocol gives no outbound and no log line.
    return std::nullopt;
}

} // namespace velto
