/*
 * Assembles node records by chaining key and value pairs onto a NodeBuilder, one chain for each
 * node shape. documentProxyNode sits above the four builders: it picks a shape from the proxy's
 * type, settles the security word and hands the strings over, so it has to refuse unusable input
 * itself; the builders check nothing. Structs are taken by value and their strings are moved
 * along, which leaves a caller free to move its own copy in. No state is kept between calls.
 */
#include "app/subscriptions/node_shapes.h"

#include "app/subscriptions/import_text.h"

namespace velto::nodeshapes {

using importtext::NodeBuilder;

// Stores the fields as given, without defaults or checks, so an empty flow or short id still
// produces its key. The order of the add calls fixes the member order of the record.
NodeRecord vlessNode(VlessFields f)
{
    // The 19 equals the number of add calls in this chain; change both together when a key is
    // added or removed. The other builders follow the same rule with 15, 14 and 11.
    return NodeBuilder(19)
        .add("tag", std::move(f.tag))
        .add("country_code", "CUSTOM")
        .add("protocol", "vless")
        .add("server", std::move(f.server))
        .add("server_port", f.serverPort)
        .add("uuid", std::move(f.uuid))
        .add("flow", std::move(f.flow))
        .add("security", std::move(f.security))
        .add("transport_type", std::move(f.transportType))
        .add("ws_path", std::move(f.wsPath))
        .add("ws_host", std::move(f.wsHost))
        .add("grpc_service_name", std::move(f.grpcServiceName))
        .add("sni", std::move(f.sni))
        .add("reality_pubkey", std::move(f.realityPublicKey))
        .add("reality_short_id", std::move(f.realityShortId))
        .add("fingerprint", std::move(f.fingerprint))
        .add("insecure", f.insecure)
        .add("source_type", "custom_local")
        .add("ip_type", "custom")
        .take();
}

// Has no keys for flow, reality or fingerprint, so a caller that has such values loses them here.
// The protocol is a plain character pointer and has to stay valid until the chain has run; the
// caller below passes string literals.
NodeRecord streamNode(StreamFields f)
{
    return NodeBuilder(15)
        .add("tag", std::move(f.tag))
        .add("country_code", "CUSTOM")
        .add("protocol", f.protocol)
        .add("server", std::move(f.server))
        .add("server_port", f.serverPort)
        .add("uuid", std::move(f.uuid))
        .add("security", std::move(f.security))
        .add("transport_type", std::move(f.transportType))
        .add("ws_path", std::move(f.wsPath))
        .add("ws_host", std::move(f.wsHost))
        .add("grpc_service_name", std::move(f.grpcServiceName))
        .add("sni", std::move(f.sni))
        .add("insecure", f.insecure)
        .add("source_type", "custom_local")
        .add("ip_type", "custom")
        .take();
}

// Security and transport are constants here, not fields: each hysteria2 record says "tls" and
// "udp", whatever the source document stated.
NodeRecord hysteria2Node(Hysteria2Fields f)
{
    return NodeBuilder(14)
        .add("tag", std::move(f.tag))
        .add("country_code", "CUSTOM")
        .add("protocol", "hysteria2")
        .add("server", std::move(f.server))
        .add("server_port", f.serverPort)
        .add("uuid", std::move(f.uuid))
        .add("security", "tls")
        .add("transport_type", "udp")
        .add("sni", std::move(f.sni))
        .add("obfs", std::move(f.obfs))
        .add("obfs_password", std::move(f.obfsPassword))
        .add("insecure", f.insecure)
        .add("source_type", "custom_local")
        .add("ip_type", "custom")
        .take();
}

// The password travels under "uuid", as the credential does in the other shapes, and the method
// under "cipher". Security "none" and transport "tcp" are fixed.
NodeRecord shadowsocksNode(ShadowsocksFields f)
{
    return NodeBuilder(11)
        .add("tag", std::move(f.tag))
        .add("country_code", "CUSTOM")
        .add("protocol", "shadowsocks")
        .add("server", std::move(f.server))
        .add("server_port", f.serverPort)
        .add("cipher", std::move(f.cipher))
        .add("uuid", std::move(f.uuid))
        .add("security", "none")
        .add("transport_type", "tcp")
        .add("source_type", "custom_local")
        .add("ip_type", "custom")
        .take();
}

// Works on its own copy of the proxy and moves strings out of it branch by branch. Each branch
// returns, so no moved-from string is read again; a new branch should do its checks before the
// first move, as the shadowsocks one does.
std::optional<NodeRecord> documentProxyNode(DocumentProxy p)
{
    // Tested before the type, so the rule holds for all of them: no credential, no node.
    if (p.credential.empty())
        return std::nullopt;
    if (p.type == "vmess" || p.type == "trojan") {
        const bool vmess = p.type == "vmess";
        // The flow, reality and fingerprint members are not passed on. For security, vmess with
        // tls off gives "none", while trojan with tls off still gives "tls".
        return streamNode({
            .protocol = vmess ? "vmess" : "trojan",
            .tag = std::move(p.tag),
            .server = std::move(p.server),
            .serverPort = p.serverPort,
            .uuid = std::move(p.credential),
            // trojan always runs over TLS.
            .security = !vmess || p.tls ? "tls" : "none",
            .transportType = std::move(p.transportType),
            .wsPath = std::move(p.wsPath),
            .wsHost = std::move(p.wsHost),
            .grpcServiceName = std::move(p.grpcServiceName),
            .sni = std::move(p.sni),
            .insecure = p.insecure,
        });
    }
    if (p.type == "vless") {
        // Reality outranks tls: with both flags set the result is "reality", with tls alone "tls",
        // with neither "none".
        return vlessNode({
            .tag = std::move(p.tag),
            .server = std::move(p.server),
            .serverPort = p.serverPort,
            .uuid = std::move(p.credential),
            .flow = std::move(p.flow),
            .security = p.reality ? "reality" : p.tls ? "tls" : "none",
            .transportType = std::move(p.transportType),
            .wsPath = std::move(p.wsPath),
            .wsHost = std::move(p.wsHost),
            .grpcServiceName = std::move(p.grpcServiceName),
            .sni = std::move(p.sni),
            .realityPublicKey = std::move(p.realityPublicKey),
            .realityShortId = std::move(p.realityShortId),
            .fingerprint = std::move(p.fingerprint),
            .insecure = p.insecure,
        });
    }
    if (p.type == "shadowsocks") {
        // A missing cipher is refused here because shadowsocksNode would store the empty text as
        // it is.
        if (p.cipher.empty())
            return std::nullopt;
        return shadowsocksNode({
            .tag = std::move(p.tag),
            .server = std::move(p.server),
            .serverPort = p.serverPort,
            .cipher = std::move(p.cipher),
            .uuid = std::move(p.credential),
        });
    }
    if (p.type == "hysteria2") {
        // The tls flag and the transport members are ignored, since the shape fixes both.
        return hysteria2Node({
            .tag = std::move(p.tag),
            .server = std::move(p.server),
            .serverPort = p.serverPort,
            .uuid = std::move(p.credential),
            .sni = std::move(p.sni),
            .obfs = std::move(p.obfs),
            .obfsPassword = std::move(p.obfsPassword),
            .insecure = p.insecure,
        });
    }
    // The comparisons above are exact, so "VLESS" in capitals ends here too; the reader has to
    // lower the type first.
    return std::nullopt;
}

} // namespace velto::nodeshapes
