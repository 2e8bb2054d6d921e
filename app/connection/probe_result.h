#pragma once

#include "app/core/node_record.h"

#include <string>

namespace velto {

// The key under which a probed copy keeps the endpoint key of the node it
// was made from: the copy's "server" names the address that answered (an
// IPv6 address of a node listed by name, say), so its own endpoint key no
// longer matches the pool, the exclusions or the vault.
inline constexpr const char *kPoolKeyField = "_pool_key";

// The endpoint key a node has in the pool: the one a probed copy keeps,
// else its own.
inline std::string poolEndpointKey(const NodeRecord &node)
{
    if (node.is_object()) {
        auto kept = node.find(kPoolKeyField);
        if (kept != node.end() && kept->is_string())
            return kept->get<std::string>();
    }
    return endpointKey(node);
}

// One node to dial: its pool group, the pool's node, and where to dial it.
struct ProbeCandidate {
    std::string groupKey;
    NodeRecord node;
    std::string host;   // the node's trimmed server
    int port = 0;
};

// What one probe found.
struct ProbeResult {
    std::string groupKey;
    NodeRecord node;
    int latencyMs = -1;   // -1: no answer
    std::string host;     // the address that answered or was tried
    bool viaIpv6 = false;
};

} // namespace velto
