/*
 * Reads loosely typed values out of JSON node objects and builds identity keys from them. The
 * lookup helper folds a non-object node, a missing key and a null value into one null pointer, so
 * the readers need a single test before applying their default. The key builders go through the
 * text reader, so a port stored as 443 and one stored as "443" yield the same key.
 */
#include "app/core/node_record.h"

#include <charconv>

namespace velto {

std::string jsonTextForm(const nlohmann::ordered_json &value)
{
    switch (value.type()) {
    case nlohmann::ordered_json::value_t::string:
        return value.get_ref<const std::string &>();
    case nlohmann::ordered_json::value_t::null:
        return "null";
    case nlohmann::ordered_json::value_t::boolean:
        return value.get<bool>() ? "true" : "false";
    case nlohmann::ordered_json::value_t::number_float: {
        const double d = value.get<double>();
        // Whole doubles print like integers with ".0", as the control plane's
        // own text form does.
        // Range first: casting a huge double to an integer is undefined.
        if (d > -1e15 && d < 1e15 && d == static_cast<double>(static_cast<long long>(d)))
            return std::to_string(static_cast<long long>(d)) + ".0";
        // NaN and the infinities fail the range test and reach this dump, which writes them as
        // null.
        return value.dump();
    }
    default:
        // The replace handler substitutes invalid UTF-8 inside nested texts; the default handler
        // would throw.
        return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    }
}

static const nlohmann::ordered_json *present(const NodeRecord &node, const char *key)
{
    if (!node.is_object())
        return nullptr;
    auto it = node.find(key);
    if (it == node.end() || it->is_null())
        return nullptr;
    // The pointer refers into node, so it must not outlive node or a change to it.
    return &*it;
}

std::string nodeText(const NodeRecord &node, const char *key, const std::string &fallback)
{
    const auto *v = present(node, key);
    return v ? jsonTextForm(*v) : fallback;
}

long long nodeInt(const NodeRecord &node, const char *key, long long fallback)
{
    const auto *v = present(node, key);
    if (!v)
        return fallback;
    if (v->is_number_integer())
        return v->get<long long>();
    if (v->is_string()) {
        const auto &s = v->get_ref<const std::string &>();
        long long out = 0;
        auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
        // The whole text must be consumed: "443x" stops at the x and " 443" at the space, so both
        // give the fallback, as does a number too large for long long.
        if (ec == std::errc() && ptr == s.data() + s.size() && !s.empty())
            return out;
    }
    return fallback;
}

bool nodeFlagTrue(const NodeRecord &node, const char *key)
{
    const auto *v = present(node, key);
    return v && v->is_boolean() && v->get<bool>();
}

bool nodeFlagNotFalse(const NodeRecord &node, const char *key)
{
    const auto *v = present(node, key);
    return !(v && v->is_boolean() && !v->get<bool>());
}

std::string nodeKey(const NodeRecord &node)
{
    return nodeText(node, "protocol", "null") + ':' + nodeText(node, "server", "null") + ':'
        + nodeText(node, "server_port", "null") + ':' + nodeText(node, "uuid", "null");
}

std::string endpointKey(const NodeRecord &node)
{
    return nodeText(node, "server", "null") + ':' + nodeText(node, "server_port", "null");
}

} // namespace velto
