#pragma once

#include "app/core/node_record.h"

#include <optional>
#include <string>
#include <string_view>

namespace velto {

// Turns a subscription document (sing-box JSON, Clash YAML, share links one
// per line, or any of these wrapped in base64) into node maps in document
// order. Never fails: a text without a usable node gives an empty list.
// Input is UTF-8; malformed sequences read as U+FFFD.
NodeList parseSubscriptionText(std::string_view text);
// The same, stopping once more than `maxNodes` nodes were read: the result
// then holds maxNodes + 1 nodes, so callers can tell the text had too many
// without holding them all.
NodeList parseSubscriptionText(std::string_view text, size_t maxNodes);

// The most nodes one subscription body or paste may hold. The 5 MiB body
// limit alone lets short share links make a quarter of a million node maps
// (over a gigabyte); this keeps a body's nodes to a few tens of megabytes.
inline constexpr size_t kMaxSubscriptionNodes = 20'000;

// Tolerant base64: white space removed, URL-safe alphabet accepted, padding
// added. The bytes are read as UTF-8 with malformed sequences replaced.
// Nothing when the cleaned text is not base64.
std::optional<std::string> decodeBase64Lenient(std::string_view text);

// REALITY public keys arrive in standard base64, URL-safe base64, or with the
// "+" signs turned into spaces by form decoding; the engine wants URL-safe
// base64 without padding.
std::string normalizeRealityPublicKey(std::string_view text);

// Whether a line of the text begins with the word proxies followed by optional
// white space and a colon (the Clash document test).
bool textLooksLikeClash(std::string_view text);

} // namespace velto
