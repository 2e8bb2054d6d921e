/*
 * Reads one share link into a node record. A line is first made valid UTF-8 and trimmed, then sent
 * on by scheme: vmess and ss have readers of their own because their bodies may be base64, while
 * vless, trojan and hysteria2 are split by parseShareLinkUri and share commonParts for the query,
 * credential and tag. The parts stay percent-encoded until after the split, so an escaped
 * delimiter cannot shift a boundary. Failure at any step gives an empty optional, and a link
 * without a port gets 443.
 */
#include "app/subscriptions/share_link_parser.h"

#include "app/subscriptions/import_text.h"
#include "app/subscriptions/node_shapes.h"
#include "app/subscriptions/subscription_parser.h"

namespace velto {

using namespace importtext;

namespace {

using Params = TextMap;

// Compares ASCII ranges directly, so the result does not depend on the locale and bytes of
// non-ASCII characters are not letters.
bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHexDigit(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Covers the characters after the first one; parseShareLinkUri separately demands a letter at the
// start of the scheme.
bool isSchemeChar(char c) { return isAlpha(c) || isDigit(c) || c == '+' || c == '-' || c == '.'; }

// Registered names: unreserved, sub-delimiters and escapes; bytes of
// non-ASCII names pass as they are.
bool isHostChar(char c)
{
    // The cast matters where char is signed: byte 0xC3 would be negative there, and the comparison
    // with 0x80 would fail for it.
    if (static_cast<unsigned char>(c) >= 0x80)
        return true;
    if (isAlpha(c) || isDigit(c))
        return true;
    switch (c) {
    case '-': case '.': case '_': case '~': case '!': case '$': case '&': case '\'':
    case '(': case ')': case '*': case '+': case ',': case ';': case '=': case '%':
        return true;
    default:
        return false;
    }
}

std::optional<long long> parsePortDigits(std::string_view text)
{
    // Five digits are enough for 65535, and the limit also keeps the sum below far from overflow.
    // Leading zeros count as digits: "00443" reads as 443, but "000443" is too long and is
    // refused.
    if (text.empty() || text.size() > 5)
        return std::nullopt;
    long long port = 0;
    for (char c : text) {
        if (!isDigit(c))
            return std::nullopt;
        port = port * 10 + (c - '0');
    }
    // Five digits can still exceed the range: "70000" passes the loop and is refused here, as is
    // "0".
    if (!isPortInRange(port))
        return std::nullopt;
    return port;
}

// allowInsecure decides when present, else insecure; "1" or "true" in any
// letter case mean yes.
bool insecureFlag(const Params &params)
{
    // Presence decides, not the value: "allowInsecure=0&insecure=1" gives false, because the
    // second name is looked up only when the first is missing.
    const std::string *value = findText(params, "allowInsecure");
    if (!value)
        value = findText(params, "insecure");
    if (!value)
        return false;
    const std::string v = lowerAscii(trimmed(*value));
    return v == "1" || v == "true";
}

// Gives the decoded fragment, or prefix plus host when there is none, such as "Hy2-example.com". A
// malformed escape in the fragment yields nothing, and commonParts then drops the whole link.
std::optional<std::string> decodedTag(const ShareLinkUri &uri, const std::string &fallbackPrefix)
{
    auto tag = percentDecode(uri.fragment);
    if (!tag)
        return std::nullopt;
    if (tag->empty())
        return fallbackPrefix + uri.host;
    return tag;
}

// Decoded pieces that own their text, so they do not depend on the ShareLinkUri they came from.
struct CommonLinkParts {
    Params params;
    std::string credential;
    std::string tag;
};

// Demands a decodable query, a non-empty credential and a host before it looks at the tag. The
// per-scheme readers rely on this and do not test credential or host again.
std::optional<CommonLinkParts> commonParts(const ShareLinkUri &uri, const std::string &tagPrefix)
{
    auto params = shareLinkQueryParameters(uri.query);
    auto credential = percentDecode(uri.userInfo);
    if (!params || !credential || credential->empty() || uri.host.empty())
        return std::nullopt;
    auto tag = decodedTag(uri, tagPrefix);
    if (!tag)
        return std::nullopt;
    return CommonLinkParts{std::move(*params), std::move(*credential), std::move(*tag)};
}

} // namespace

std::optional<ShareLinkUri> parseShareLinkUri(std::string_view text)
{
    const size_t colon = text.find(':');
    if (colon == std::string_view::npos || colon == 0 || !isAlpha(text[0]))
        return std::nullopt;
    for (size_t i = 1; i < colon; ++i) {
        if (!isSchemeChar(text[i]))
            return std::nullopt;
    }
    ShareLinkUri uri;
    uri.scheme = lowerAscii(text.substr(0, colon));
    std::string_view rest = text.substr(colon + 1);
    // Text such as "vless:abc" has a valid scheme but no authority, and stops here.
    if (!startsWith(rest, "//"))
        return std::nullopt;
    rest.remove_prefix(2);

    const size_t hash = rest.find('#');
    if (hash != std::string_view::npos) {
        uri.fragment = std::string(rest.substr(hash + 1));
        rest = rest.substr(0, hash);
    }
    const size_t question = rest.find('?');
    if (question != std::string_view::npos) {
        uri.query = std::string(rest.substr(question + 1));
        rest = rest.substr(0, question);
    }
    // A path after the authority is dropped. Without a "/" the search gives npos, and substr then
    // takes the whole rest.
    std::string_view authority = rest.substr(0, rest.find('/'));

    // Passwords often carry an unescaped "@": the last one ends the user
    // information.
    const size_t at = authority.rfind('@');
    // For "p@ss@host" the user information is "p@ss". Without any "@" it stays empty, which
    // commonParts refuses.
    if (at != std::string_view::npos) {
        uri.userInfo = std::string(authority.substr(0, at));
        authority.remove_prefix(at + 1);
    }

    std::string_view portText;
    bool hasPortSeparator = false;
    // An IPv6 literal has colons of its own, so the brackets must be handled before any search for
    // the port: "[2001:db8::1]:443" gives host "2001:db8::1" and port text "443".
    if (startsWith(authority, "[")) {
        const size_t close = authority.find(']');
        if (close == std::string_view::npos)
            return std::nullopt;
        const std::string_view literal = authority.substr(1, close - 1);
        // A bracketed text without a colon, such as "[example]" or "[]", is no IPv6 address.
        if (literal.find(':') == std::string_view::npos)
            return std::nullopt;
        for (char c : literal) {
            if (!isHexDigit(c) && c != ':' && c != '.')
                return std::nullopt;
        }
        uri.host = lowerAscii(literal);
        const std::string_view after = authority.substr(close + 1);
        // After the closing bracket there may be nothing or a port; "[::1]x" is refused.
        if (!after.empty()) {
            if (after[0] != ':')
                return std::nullopt;
            hasPortSeparator = true;
            portText = after.substr(1);
        }
    } else {
        // Splits at the first colon. An IPv6 address without brackets therefore fails:
        // "2001:db8::1" gives host "2001" and port text "db8::1", which is not a number.
        const size_t portColon = authority.find(':');
        const std::string_view host = authority.substr(0, portColon);
        for (char c : host) {
            if (!isHostChar(c))
                return std::nullopt;
        }
        uri.host = lowerAscii(host);
        if (portColon != std::string_view::npos) {
            hasPortSeparator = true;
            portText = authority.substr(portColon + 1);
        }
    }
    // A bare separator, as in "host:", leaves the port unset just like "host", and the readers
    // then use 443. A port that is present but unusable rejects the link instead of falling back.
    if (hasPortSeparator && !portText.empty()) {
        uri.port = parsePortDigits(portText);
        if (!uri.port)
            return std::nullopt;
    }
    return uri;
}

std::optional<Params> shareLinkQueryParameters(std::string_view query)
{
    Params params;
    size_t start = 0;
    // The bound includes the size so that an empty query or a trailing "&" produces one empty
    // part, which is skipped. After the last part, start is size plus one and the loop ends.
    while (start <= query.size()) {
        size_t end = query.find('&', start);
        if (end == std::string_view::npos)
            end = query.size();
        const std::string_view part = query.substr(start, end - start);
        start = end + 1;
        if (part.empty())
            continue;
        const size_t eq = part.find('=');
        // A part such as "=x" has no name and is skipped without failing the rest.
        if (eq == 0)
            continue;
        // Splitting comes before decoding, so "%26" and "%3D" inside a value do not act as
        // separators. When there is no "=", eq is npos and the whole part is the name.
        auto name = percentDecode(part.substr(0, eq), true);
        if (!name)
            return std::nullopt;
        std::optional<std::string> value = std::string();
        if (eq != std::string_view::npos) {
            value = percentDecode(part.substr(eq + 1), true);
            if (!value)
                return std::nullopt;
        }
        params[*name] = std::move(*value);
    }
    return params;
}

// Refuses transports the engine lacks, works out the fallbacks, and leaves the member order to
// vlessNode.
std::optional<NodeRecord> parseVlessLink(const ShareLinkUri &uri)
{
    auto parts = commonParts(uri, "VLESS-");
    if (!parts)
        return std::nullopt;
    const Params &p = parts->params;

    std::string transport = "tcp";
    if (const auto *type = findText(p, "type"))
        transport = lowerAscii(trimmed(*type));
    // Both an empty type and "raw" mean plain TCP, so the record holds one spelling for it.
    if (transport == "raw" || transport.empty())
        transport = "tcp";
    // The engine has no such transports; a node with one could never connect.
    if (transport == "xhttp" || transport == "splithttp")
        return std::nullopt;

    std::string security = "none";
    if (const auto *s = findText(p, "security"))
        security = lowerAscii(trimmed(*s));

    // The name comes from "sni", then "host", then the server, and empty values are passed over:
    // "sni=&host=cdn.example" gives "cdn.example".
    std::string sni = uri.host;
    if (const auto *s = findText(p, "sni"); s && !s->empty())
        sni = *s;
    else if (const auto *h = findText(p, "host"); h && !h->empty())
        sni = *h;

    // "serviceName" wins whenever it is present, even if empty; the other spelling is read only
    // when it is missing.
    std::string grpc;
    if (const auto *s = findText(p, "serviceName"))
        grpc = *s;
    else
        grpc = textOr(p, "service_name", "");

    return nodeshapes::vlessNode({
        .tag = parts->tag,
        .server = uri.host,
        .serverPort = uri.port.value_or(443),
        .uuid = parts->credential,
        .flow = trimmedCopy(textOr(p, "flow", "")),
        .security = security,
        .transportType = transport,
        .wsPath = textOr(p, "path", "/"),
        .wsHost = textOr(p, "host", ""),
        .grpcServiceName = grpc,
        .sni = sni,
        .realityPublicKey = normalizeRealityPublicKey(textOr(p, "pbk", "")),
        .realityShortId = trimmedCopy(textOr(p, "sid", "")),
        .fingerprint = trimmedCopy(textOr(p, "fp", "chrome")),
        .insecure = insecureFlag(p),
    });
}

// Builds its own map, because a trojan link record has 14 members and no "grpc_service_name",
// unlike the 15 of streamNode.
std::optional<NodeRecord> parseTrojanLink(const ShareLinkUri &uri)
{
    auto parts = commonParts(uri, "Trojan-");
    if (!parts)
        return std::nullopt;
    const Params &p = parts->params;

    // Unlike the vless reader, this one goes by presence: "sni=" yields an empty name and neither
    // "peer" nor the server host replaces it.
    std::string sni = uri.host;
    if (const auto *s = findText(p, "sni"))
        sni = *s;
    else if (const auto *peer = findText(p, "peer"))
        sni = *peer;

    return NodeBuilder(14)
        .add("tag", parts->tag)
        .add("country_code", "CUSTOM")
        .add("protocol", "trojan")
        .add("server", uri.host)
        .add("server_port", uri.port.value_or(443))
        .add("uuid", parts->credential)
        .add("security", lowerAscii(textOr(p, "security", "tls")))
        .add("transport_type", lowerAscii(textOr(p, "type", "tcp")))
        .add("ws_path", textOr(p, "path", "/"))
        .add("ws_host", textOr(p, "host", ""))
        .add("sni", sni)
        .add("insecure", insecureFlag(p))
        .add("source_type", "custom_local")
        .add("ip_type", "custom")
        .take();
}

// The server name falls back from a non-empty "sni" straight to the host; there is no "host"
// parameter in the chain, as there is for vless.
std::optional<NodeRecord> parseHysteria2Link(const ShareLinkUri &uri)
{
    auto parts = commonParts(uri, "Hy2-");
    if (!parts)
        return std::nullopt;
    const Params &p = parts->params;

    std::string sni = uri.host;
    if (const auto *s = findText(p, "sni"); s && !s->empty())
        sni = *s;
    std::string obfsPassword;
    if (const auto *s = findText(p, "obfs-password"))
        obfsPassword = *s;
    else
        obfsPassword = textOr(p, "obfs_password", "");

    return nodeshapes::hysteria2Node({
        .tag = parts->tag,
        .server = uri.host,
        .serverPort = uri.port.value_or(443),
        .uuid = parts->credential,
        .sni = sni,
        .obfs = trimmedCopy(textOr(p, "obfs", "")),
        .obfsPassword = trimmedCopy(obfsPassword),
        .insecure = insecureFlag(p),
    });
}

// The payload is a base64 JSON object, not a URI, so nothing here is percent-decoded. Server and
// id are required; the other members have defaults.
std::optional<NodeRecord> parseVmessLink(std::string_view payload)
{
    const auto decoded = decodeBase64Lenient(payload);
    if (!decoded)
        return std::nullopt;
    const auto doc = decodeJsonDocument(*decoded);
    if (!doc || !doc->is_object())
        return std::nullopt;
    // Holds a reference to the decoded document and must not outlive this function.
    const auto text = [&](const char *key) { return jsonMemberText(*doc, key); };

    const std::string server = trimmedCopy(text("add").value_or(""));
    const std::string id = trimmedCopy(text("id").value_or(""));
    if (server.empty() || id.empty())
        return std::nullopt;
    // A missing or unreadable port becomes 443, whereas a readable one out of range, such as
    // "70000", rejects the link below.
    long long port = parseDecimal(text("port").value_or("443")).value_or(443);
    // A port the engine cannot take would spoil the whole configuration.
    if (!isPortInRange(port))
        return std::nullopt;

    const std::string tag = trimmedCopy(text("ps").value_or("VMess-" + server));
    std::string sni = server;
    if (auto s = text("sni"))
        sni = *s;
    else if (auto h = text("host"))
        sni = *h;

    // Has neither a gRPC service name nor an "insecure" member, hence 13. Any "tls" value other
    // than "tls" in some letter case is stored as "none".
    return NodeBuilder(13)
        .add("tag", tag)
        .add("country_code", "CUSTOM")
        .add("protocol", "vmess")
        .add("server", server)
        .add("server_port", port)
        .add("uuid", id)
        .add("security", lowerAscii(text("tls").value_or("")) == "tls" ? "tls" : "none")
        .add("transport_type", lowerAscii(text("net").value_or("tcp")))
        .add("ws_path", text("path").value_or("/"))
        .add("ws_host", text("host").value_or(""))
        .add("sni", sni)
        .add("source_type", "custom_local")
        .add("ip_type", "custom")
        .take();
}

// Handles both link forms by finding the method, password and address text, then lets
// parseShareLinkUri split and check the address.
std::optional<NodeRecord> parseShadowsocksLink(std::string_view link)
{
    if (!startsWithIgnoreCase(link, "ss://"))
        return std::nullopt;
    std::string_view afterScheme = link.substr(5);

    std::string tag;
    // Cut off before the search for "@" and "?", since a tag may contain either.
    const size_t hash = afterScheme.find('#');
    if (hash != std::string_view::npos) {
        auto decoded = percentDecode(trimmed(afterScheme.substr(hash + 1)));
        if (!decoded)
            return std::nullopt;
        tag = std::move(*decoded);
        afterScheme = afterScheme.substr(0, hash);
    }
    std::string_view body = trimmed(afterScheme);
    // Query parameters are dropped in both forms.
    body = body.substr(0, body.find('?'));

    std::string method;
    std::string password;
    std::optional<ShareLinkUri> uri;
    // The base64 alphabet has no "@", so its absence marks the form in which everything is
    // encoded.
    const size_t at = body.rfind('@');
    if (at == std::string_view::npos) {
        // Legacy form: base64 of method:password@host:port.
        const auto decoded = decodeBase64Lenient(body);
        if (!decoded)
            return std::nullopt;
        const size_t lastAt = decoded->rfind('@');
        if (lastAt == std::string::npos || lastAt == 0)
            return std::nullopt;
        const std::string userPart = decoded->substr(0, lastAt);
        const size_t colon = userPart.find(':');
        if (colon == std::string::npos || colon == 0)
            return std::nullopt;
        method = trimmedCopy(userPart.substr(0, colon));
        password = userPart.substr(colon + 1);
        // A scheme is put in front because parseShareLinkUri accepts only complete URIs.
        uri = parseShareLinkUri("ss://" + decoded->substr(lastAt + 1));
    } else {
        // SIP002: user information percent-encoded or in base64.
        const std::string_view rawUser = body.substr(0, at);
        auto user = percentDecode(rawUser);
        if (!user)
            return std::nullopt;
        // Base64 text cannot contain a colon, so its absence after percent-decoding suggests the
        // encoded form. If that decoding fails too, the text still lacks a colon and is refused
        // below.
        if (user->find(':') == std::string::npos) {
            if (auto decoded = decodeBase64Lenient(rawUser))
                user = std::move(decoded);
        }
        const size_t colon = user->find(':');
        if (colon == std::string::npos || colon == 0)
            return std::nullopt;
        method = trimmedCopy(user->substr(0, colon));
        password = user->substr(colon + 1);
        uri = parseShareLinkUri("ss://" + std::string(body.substr(at + 1)));
    }
    // The method can be empty even though its colon was not first, since it was trimmed. The
    // password is kept exactly as decoded, spaces included.
    if (!uri || uri->host.empty() || method.empty() || password.empty())
        return std::nullopt;

    return nodeshapes::shadowsocksNode({
        .tag = tag.empty() ? "SS-" + uri->host : tag,
        .server = uri->host,
        .serverPort = uri->port.value_or(443),
        .cipher = method,
        .uuid = password,
    });
}

// Valid lines go through without a copy. Otherwise the repaired text is a temporary that lives
// until the inner call returns, which is long enough because the call reads it only while it runs.
std::optional<NodeRecord> parseShareLink(std::string_view rawLine)
{
    if (isValidUtf8(rawLine))
        return parseShareLinkUtf8(rawLine);
    return parseShareLinkUtf8(sanitizeUtf8(rawLine));
}

std::optional<NodeRecord> parseShareLinkUtf8(std::string_view rawLine)
{
    const std::string_view line = trimmed(rawLine);
    if (startsWithIgnoreCase(line, "vmess://"))
        return parseVmessLink(trimmed(line.substr(8)));
    if (startsWithIgnoreCase(line, "ss://"))
        return parseShadowsocksLink(line);

    const auto uri = parseShareLinkUri(line);
    if (!uri || uri->host.empty())
        return std::nullopt;
    if (uri->scheme == "vless")
        return parseVlessLink(*uri);
    if (uri->scheme == "trojan")
        return parseTrojanLink(*uri);
    if (uri->scheme == "hysteria2" || uri->scheme == "hy2")
        return parseHysteria2Link(*uri);
    return std::nullopt;
}

} // namespace velto
