#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

// Small text helpers shared by the subscription import parsers. They work on
// UTF-8 bytes, never throw, and run in time linear in their input: the texts
// come from the internet and the clipboard.
namespace velto::importtext {

// Removes leading and trailing white space: ASCII white space plus the
// Unicode spaces and the byte-order mark as UTF-8.
std::string_view trimmed(std::string_view text);
std::string trimmedCopy(std::string_view text);

// Byte length of the white-space character starting at `pos`, 0 when there is
// none.
size_t whiteSpaceLengthAt(std::string_view text, size_t pos);

std::string lowerAscii(std::string_view text);
bool startsWith(std::string_view text, std::string_view prefix);
bool startsWithIgnoreCase(std::string_view text, std::string_view prefix);

// Replaces every malformed UTF-8 sequence by U+FFFD, so that every text that
// reaches a node map can be written as JSON.
std::string sanitizeUtf8(std::string_view bytes);
bool isValidUtf8(std::string_view bytes);

// Percent-decoding of a URI component. Nothing when an escape is malformed or
// the decoded bytes are not UTF-8. `plusAsSpace` gives HTML form decoding.
std::optional<std::string> percentDecode(std::string_view text, bool plusAsSpace = false);

// A decimal integer with optional sign and surrounding white space; nothing
// when the text is anything else or out of the 64-bit range.
std::optional<long long> parseDecimal(std::string_view text);

// Query parameters and Clash items: texts by name.
using TextMap = std::map<std::string, std::string>;

// The value for `key`, or null when absent.
inline const std::string *findText(const TextMap &map, const char *key)
{
    const auto it = map.find(key);
    return it == map.end() ? nullptr : &it->second;
}

inline std::string textOr(const TextMap &map, const char *key, const std::string &fallback)
{
    const auto *v = findText(map, key);
    return v ? *v : fallback;
}

// A usable TCP/UDP port.
inline bool isPortInRange(long long port) { return port >= 1 && port <= 65535; }

// Whether a JSON text stays within `maxDepth` levels of arrays and objects.
// The JSON decoder recurses once per level, so deeper texts are refused
// before decoding.
bool jsonDepthWithin(std::string_view text, int maxDepth);
inline constexpr int kMaxJsonDepth = 200;

// Decodes JSON without throwing: nothing for malformed or too deeply nested
// text. Objects use a sorted map, so documents with very many members decode
// in n log n time; the parsers build their own maps in a fixed key order.
std::optional<nlohmann::json> decodeJsonDocument(std::string_view text);

// The ordinary text form of a decoded value: texts as they are, whole doubles
// with ".0", booleans as true/false, lists and maps as compact JSON. Null and
// absent members read as nothing.
std::optional<std::string> jsonMemberText(const nlohmann::json &object, const char *key);
std::string jsonValueText(const nlohmann::json &value);

// Builds a node map member by member in the given order. Keys are distinct by
// construction, so members are appended without the map's duplicate search
// (a parsed subscription holds thousands of nodes).
class NodeBuilder {
public:
    explicit NodeBuilder(size_t expectedKeys)
        : m_node(nlohmann::ordered_json::value_t::object)
    {
        members().reserve(expectedKeys);
    }

    NodeBuilder &add(const char *key, std::string value) { return put(key, std::move(value)); }
    NodeBuilder &add(const char *key, const char *value) { return put(key, std::string(value)); }
    NodeBuilder &add(const char *key, long long value) { return put(key, value); }
    NodeBuilder &add(const char *key, bool value) { return put(key, value); }

    nlohmann::ordered_json take() { return std::move(m_node); }

private:
    using Members = nlohmann::ordered_json::object_t::Container;
    Members &members() { return static_cast<Members &>(m_node.get_ref<nlohmann::ordered_json::object_t &>()); }

    template<typename T>
    NodeBuilder &put(const char *key, T &&value)
    {
        members().emplace_back(std::piecewise_construct, std::forward_as_tuple(key),
                               std::forward_as_tuple(std::forward<T>(value)));
        return *this;
    }

    nlohmann::ordered_json m_node;
};

} // namespace velto::importtext
