#pragma once

#include "app/core/node_record.h"

#include <string>

namespace velto {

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
