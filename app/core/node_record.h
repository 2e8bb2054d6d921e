#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace velto {

// One proxy node: a text-keyed JSON object with member order kept. Keys that
// no reader uses stay in the map and are persisted with it.
using NodeRecord = nlohmann::ordered_json;
using NodeList = std::vector<NodeRecord>;

// The text form of a JSON value: texts as they are, integers and doubles in
// decimal, booleans as "true"/"false", null as "null", others as compact JSON.
std::string jsonTextForm(const nlohmann::ordered_json &value);

// Readers with a fixed default for an absent (or null) key. They neither trim
// nor change case.
std::string nodeText(const NodeRecord &node, const char *key, const std::string &fallback = {});
// An integer key: an integer value, or a text holding a decimal integer;
// anything else gives the fallback.
long long nodeInt(const NodeRecord &node, const char *key, long long fallback);
// Only the boolean true counts as true.
bool nodeFlagTrue(const NodeRecord &node, const char *key);
// Only the boolean false counts as false (`enabled`).
bool nodeFlagNotFalse(const NodeRecord &node, const char *key);

// protocol:server:server_port:uuid; an absent value takes the text "null".
std::string nodeKey(const NodeRecord &node);
// server:server_port; an absent value takes the text "null".
std::string endpointKey(const NodeRecord &node);

} // namespace velto
