/*
 * Converts sing-box outbounds to node records. parseSingBoxOutbounds finds the list and passes
 * each object to singBoxOutboundToNode, which reads the nested members, fills a DocumentProxy and
 * lets documentProxyNode choose the record's shape. The small helpers turn missing or mistyped
 * members into empty objects, false or empty text, so look-ups can be chained without checks. An
 * outbound that cannot be used is skipped and the others are still read.
 */
#include "app/subscriptions/singbox_outbounds_reader.h"

#include "app/subscriptions/import_text.h"
#include "app/subscriptions/node_shapes.h"
#include "app/subscriptions/subscription_parser.h"

#include <cmath>

namespace velto {

using namespace importtext;

namespace {

// One shared object stands in for missing members, which lets objectMember return a reference in
// both cases.
const nlohmann::json &emptyObject()
{
    // Never destroyed: made on a worker, it would otherwise go before the
    // worker pool is joined at exit, under a parse still running.
    static const auto *empty = new nlohmann::json(nlohmann::json::object());
    return *empty;
}

// The result refers either into the given document or to the shared empty object, so the document
// must outlive it. A member that is null, a list or a text counts as missing.
const nlohmann::json &objectMember(const nlohmann::json &object, const char *key)
{
    if (object.is_object()) {
        const auto it = object.find(key);
        if (it != object.end() && it->is_object())
            return *it;
    }
    return emptyObject();
}

// Requires a JSON boolean: the text "true" and the number 1 both give false.
bool memberIsTrue(const nlohmann::json &object, const char *key)
{
    const auto it = object.find(key);
    return it != object.end() && it->is_boolean() && it->get<bool>();
}

std::string memberText(const nlohmann::json &object, const char *key)
{
    return jsonMemberText(object, key).value_or("");
}

// Numbers are truncated; texts are parsed; anything unreadable is 443.
long long outboundPort(const nlohmann::json &outbound)
{
    const auto it = outbound.find("server_port");
    if (it != outbound.end()) {
        if (it->is_number_integer() || it->is_number_unsigned()) {
            // Tested before the signed read, because an unsigned value too large for long long
            // would not survive the conversion. The 0 is then refused by the caller's range check,
            // as a negative integer is.
            if (it->is_number_unsigned() && it->get<unsigned long long>() > 1000000ULL)
                return 0;
            return it->get<long long>();
        }
        if (it->is_number_float()) {
            const double d = it->get<double>();
            // Out-of-range values end as an unusable port instead of an
            // undefined conversion.
            if (!std::isfinite(d) || d < -1e9 || d > 1e9)
                return 0;
            // Drops the fraction: 8443.9 becomes 8443. The bounds above guarantee that the value
            // fits.
            return static_cast<long long>(d);
        }
    }
    return parseDecimal(jsonMemberText(outbound, "server_port").value_or("443")).value_or(443);
}

} // namespace

// Checks type, server, port and transport here; the credential and the shadowsocks cipher are
// checked by documentProxyNode at the end.
std::optional<NodeRecord> singBoxOutboundToNode(const nlohmann::json &outbound)
{
    if (!outbound.is_object())
        return std::nullopt;
    const std::string type = lowerAscii(trimmed(memberText(outbound, "type")));
    // A sing-box list also holds entries such as "direct" or "selector" that are no servers; they
    // leave here.
    if (type != "vless" && type != "vmess" && type != "trojan" && type != "shadowsocks" && type != "hysteria2")
        return std::nullopt;
    const std::string server = trimmedCopy(memberText(outbound, "server"));
    if (server.empty())
        return std::nullopt;
    const long long port = outboundPort(outbound);
    // A port the engine cannot take would spoil the whole configuration.
    if (!isPortInRange(port))
        return std::nullopt;
    const auto tagText = jsonMemberText(outbound, "tag");
    // The fallback joins type and server, for example "vless-example.com".
    const std::string tag = tagText ? trimmedCopy(*tagText) : type + "-" + server;

    // Without a "tls" object this is the empty one, so the flags below become false and the texts
    // empty, and the nested "utls" and "reality" look-ups still work.
    const nlohmann::json &tls = objectMember(outbound, "tls");
    const bool tlsEnabled = memberIsTrue(tls, "enabled");
    const bool insecure = memberIsTrue(tls, "insecure");
    const std::string serverName = trimmedCopy(memberText(tls, "server_name"));
    std::string fingerprint = trimmedCopy(memberText(objectMember(tls, "utls"), "fingerprint"));
    if (fingerprint.empty())
        fingerprint = "chrome";
    const nlohmann::json &reality = objectMember(tls, "reality");
    const bool realityEnabled = memberIsTrue(reality, "enabled");
    const std::string publicKey = normalizeRealityPublicKey(memberText(reality, "public_key"));
    const std::string shortId = trimmedCopy(memberText(reality, "short_id"));

    const nlohmann::json &transport = objectMember(outbound, "transport");
    std::string transportType = lowerAscii(trimmed(jsonMemberText(transport, "type").value_or("tcp")));
    if (transportType == "raw" || transportType.empty())
        transportType = "tcp";
    // The same transports parseVlessLink refuses, here for each accepted type.
    if (transportType == "xhttp" || transportType == "splithttp")
        return std::nullopt;
    const std::string path = jsonMemberText(transport, "path").value_or("/");
    // The transport's own "host" comes first, then the "Host" header, then "host" in lower case,
    // because JSON member names are case-sensitive.
    std::string host = memberText(transport, "host");
    if (host.empty()) {
        const nlohmann::json &headers = objectMember(transport, "headers");
        if (auto h = jsonMemberText(headers, "Host"))
            host = *h;
        else
            host = memberText(headers, "host");
    }
    const std::string serviceName = memberText(transport, "service_name");

    // Members that a type does not use may be filled anyway; documentProxyNode passes on just
    // those its shape has.
    nodeshapes::DocumentProxy proxy;
    proxy.type = type;
    proxy.tag = tag;
    proxy.server = server;
    proxy.serverPort = port;
    proxy.tls = tlsEnabled;
    proxy.insecure = insecure;
    proxy.transportType = transportType;
    proxy.wsPath = path;
    proxy.wsHost = host;
    proxy.grpcServiceName = serviceName;
    if (type == "vless" || type == "vmess") {
        proxy.credential = trimmedCopy(memberText(outbound, "uuid"));
        proxy.sni = !serverName.empty() ? serverName : !host.empty() ? host : server;
        // Reality without a public key is not passed on as reality; a vless node then falls back
        // to "tls" or "none" by its tls flag.
        proxy.reality = realityEnabled && !publicKey.empty();
        proxy.flow = trimmedCopy(memberText(outbound, "flow"));
        proxy.realityPublicKey = publicKey;
        proxy.realityShortId = shortId;
        proxy.fingerprint = fingerprint;
        return nodeshapes::documentProxyNode(std::move(proxy));
    }
    // trojan, shadowsocks and hysteria2 all take a password.
    proxy.credential = trimmedCopy(memberText(outbound, "password"));
    // The transport host is not considered here, unlike for vless and vmess above.
    proxy.sni = serverName.empty() ? server : serverName;
    // The cipher matters for shadowsocks and the obfs pair for hysteria2; for the other types they
    // are read but do not reach the record.
    proxy.cipher = trimmedCopy(memberText(outbound, "method"));
    const nlohmann::json &obfs = objectMember(outbound, "obfs");
    proxy.obfs = trimmedCopy(memberText(obfs, "type"));
    proxy.obfsPassword = trimmedCopy(memberText(obfs, "password"));
    return nodeshapes::documentProxyNode(std::move(proxy));
}

// Accepts a whole configuration with an "outbounds" list or the bare list itself. Anything else
// gives an empty list, not an error.
NodeList parseSingBoxOutbounds(const nlohmann::json &value)
{
    const nlohmann::json *list = nullptr;
    if (value.is_object()) {
        const auto it = value.find("outbounds");
        // Points into the caller's document instead of copying the list, which is valid as long as
        // this call runs.
        if (it != value.end() && it->is_array())
            list = &*it;
    } else if (value.is_array()) {
        list = &value;
    }
    NodeList nodes;
    if (!list)
        return nodes;
    // Nodes keep the document's order, and duplicates are not removed.
    for (const auto &outbound : *list) {
        if (!outbound.is_object())
            continue;
        if (auto node = singBoxOutboundToNode(outbound))
            nodes.push_back(std::move(*node));
    }
    return nodes;
}

// Writes the document as compact text, reads it back as the sorted type and calls the overload
// above. The replace handler matters: by default dump throws on invalid UTF-8, while here the bad
// bytes are substituted.
NodeList parseSingBoxOutbounds(const nlohmann::ordered_json &value)
{
    // Re-decoding into sorted maps keeps member look-ups logarithmic.
    const auto doc = decodeJsonDocument(value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
    return doc ? parseSingBoxOutbounds(*doc) : NodeList{};
}

} // namespace velto
