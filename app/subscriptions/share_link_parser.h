#pragma once

#include "app/core/node_record.h"

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace velto {

// The parts of a share link read with the generic URI syntax. The host is
// normalised (ASCII letters in lower case, an IPv6 literal without its
// brackets); the other parts keep their escapes.
struct ShareLinkUri {
    std::string scheme;   // lower case
    std::string userInfo;
    std::string host;
    std::optional<long long> port;
    std::string query;
    std::string fragment;
};

// Nothing when the text is not a URI with an authority, or its host or port
// is malformed (a port must be 1..65535).
std::optional<ShareLinkUri> parseShareLinkUri(std::string_view text);

// Query parameters decoded as HTML form values; a repeated name keeps its last
// value, a name without "=" has the empty value. Nothing when an escape is
// malformed.
std::optional<std::map<std::string, std::string>> shareLinkQueryParameters(std::string_view query);

// One share link (vless, vmess, trojan, ss, hysteria2/hy2) to a node map.
// Never fails: a line it cannot use gives nothing.
std::optional<NodeRecord> parseShareLink(std::string_view line);
// The same for a line already known to be valid UTF-8.
std::optional<NodeRecord> parseShareLinkUtf8(std::string_view line);

std::optional<NodeRecord> parseVlessLink(const ShareLinkUri &uri);
std::optional<NodeRecord> parseTrojanLink(const ShareLinkUri &uri);
std::optional<NodeRecord> parseHysteria2Link(const ShareLinkUri &uri);
// The base64 JSON payload after "vmess://".
std::optional<NodeRecord> parseVmessLink(std::string_view payload);
// The whole "ss://" link, SIP002 or legacy all-base64 form.
std::optional<NodeRecord> parseShadowsocksLink(std::string_view link);

} // namespace velto
