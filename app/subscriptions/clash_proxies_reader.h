#pragma once

#include "app/core/node_record.h"

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace velto {

// A proxy item of a Clash document: lower-cased keys to value texts, with the
// nested option sections folded in.
using ClashProxyItem = std::map<std::string, std::string>;

// Reads the top-level `proxies` list of a Clash YAML document with a small
// line reader (flow items "- {...}" and block items of indented key-value
// lines). Unusable items are skipped; never fails.
NodeList parseClashProxies(std::string_view text);

// An inline map such as {name: a, port: 443}; nested maps stay as their text.
ClashProxyItem parseFlowMap(std::string_view text);

// Trims and drops one pair of matching surrounding quotes.
std::string unquoteValue(std::string_view text);

std::optional<NodeRecord> clashProxyToNode(const ClashProxyItem &item);

} // namespace velto
