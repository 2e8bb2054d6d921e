#pragma once

#include "app/core/node_record.h"

#include <optional>

namespace velto {

// The node outbounds of a sing-box configuration (an object with an
// `outbounds` list, or a bare list of outbounds) as node maps in document
// order. Groups, direct, block, dns and unsupported outbounds are dropped.
NodeList parseSingBoxOutbounds(const nlohmann::json &value);
NodeList parseSingBoxOutbounds(const nlohmann::ordered_json &value);

std::optional<NodeRecord> singBoxOutboundToNode(const nlohmann::json &outbound);

} // namespace velto
