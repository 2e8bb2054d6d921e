#pragma once

#include "app/core/json.h"
#include "app/core/node_record.h"

#include <optional>
#include <string>

namespace velto {

// Turns one node map into one outbound of the engine configuration: vless
// (REALITY or TLS, vision flow, ws/grpc/httpupgrade), trojan, vmess,
// shadowsocks and hysteria2. Never changes the node.
class OutboundConverter {
public:
    OutboundConverter() = delete;

    // The outbound with the given tag, or nothing when the node cannot be
    // used (no server or credential, a REALITY node without a public key, a
    // port the engine would refuse, an unknown protocol).
    static std::optional<Json> nodeToOutbound(const std::string &tag, const NodeRecord &node);

    // Websocket transport; an "ed" query item of the path becomes the early
    // data size instead of travelling in the path.
    static Json buildWsTransport(const NodeRecord &node);

    // A fingerprint the engine knows, "chrome" otherwise. Takes the raw value
    // of the node's key (null for an absent one).
    static std::string normalizeFingerprint(const Json &value);
};

} // namespace velto
