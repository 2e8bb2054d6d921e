#pragma once

#include "app/core/node_record.h"

#include <optional>
#include <string>

// The node maps the import readers build, one function a shape. Each writes
// its members in one fixed order and marks the node as the user's own import,
// so a node has the same text form whichever source it was read from. What
// goes into each field (defaults, trimming, which source member) is the
// reader's business. Fields follow the keys they fill; `uuid` holds the
// credential, a user id or a password.
namespace velto::nodeshapes {

struct VlessFields {
    std::string tag;
    std::string server;
    long long serverPort = 0;
    std::string uuid;
    std::string flow;
    std::string security;
    std::string transportType;
    std::string wsPath;
    std::string wsHost;
    std::string grpcServiceName;
    std::string sni;
    std::string realityPublicKey;
    std::string realityShortId;
    std::string fingerprint;
    bool insecure = false;
};
NodeRecord vlessNode(VlessFields fields);

// vmess and trojan as Clash and sing-box documents describe them; their share
// links carry fewer members and keep their own maps.
struct StreamFields {
    const char *protocol = "";
    std::string tag;
    std::string server;
    long long serverPort = 0;
    std::string uuid;
    std::string security;
    std::string transportType;
    std::string wsPath;
    std::string wsHost;
    std::string grpcServiceName;
    std::string sni;
    bool insecure = false;
};
NodeRecord streamNode(StreamFields fields);

struct Hysteria2Fields {
    std::string tag;
    std::string server;
    long long serverPort = 0;
    std::string uuid;
    std::string sni;
    std::string obfs;
    std::string obfsPassword;
    bool insecure = false;
};
NodeRecord hysteria2Node(Hysteria2Fields fields);

struct ShadowsocksFields {
    std::string tag;
    std::string server;
    long long serverPort = 0;
    std::string cipher;
    std::string uuid;
};
NodeRecord shadowsocksNode(ShadowsocksFields fields);

// One proxy as a Clash or sing-box document describes it, once each reader
// has read its own member names: the mapping from there to the node map is
// the same for both documents and lives here. `type` is "vless", "vmess",
// "trojan", "shadowsocks" or "hysteria2"; `credential` is the user id of
// vless and vmess and the password of the others; `sni` is the name the
// document gives for this type by its own rules.
struct DocumentProxy {
    std::string type;
    std::string tag;
    std::string server;
    long long serverPort = 0;
    std::string credential;
    bool tls = false;
    bool reality = false;
    bool insecure = false;
    std::string transportType;
    std::string wsPath;
    std::string wsHost;
    std::string grpcServiceName;
    std::string sni;
    std::string flow;
    std::string realityPublicKey;
    std::string realityShortId;
    std::string fingerprint;
    std::string cipher;
    std::string obfs;
    std::string obfsPassword;
};
// Nothing for an unknown type, an empty credential, or shadowsocks without
// a cipher.
std::optional<NodeRecord> documentProxyNode(DocumentProxy proxy);

} // namespace velto::nodeshapes
