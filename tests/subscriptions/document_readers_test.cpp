/*
 * Feeds small Clash YAML and sing-box JSON documents to the two readers and checks the node
 * records that come out. Both readers give the same flat record for a protocol, so one set of key
 * lists serves both, and single fields are then checked by value. Many inputs are incomplete or
 * odd, which pins down when an entry is dropped and when a default steps in. The tests share
 * nothing but the constant key lists and can run in any order.
 */
#include "app/subscriptions/clash_proxies_reader.h"
#include "app/subscriptions/singbox_outbounds_reader.h"

#include <gtest/gtest.h>

using namespace velto;

namespace {

// Returns the keys in the record's own order, so comparing with the lists below checks the order
// as well as the set of keys.
std::vector<std::string> keysOf(const NodeRecord &node)
{
    std::vector<std::string> keys;
    for (auto it = node.begin(); it != node.end(); ++it)
        keys.push_back(it.key());
    return keys;
}

// The longest list: flow, fingerprint and the two reality fields appear for VLESS only. Keys are
// present even when the input has no value for them.
const std::vector<std::string> kVlessKeys = {
    "tag", "country_code", "protocol", "server", "server_port", "uuid", "flow", "security", "transport_type",
    "ws_path", "ws_host", "grpc_service_name", "sni", "reality_pubkey", "reality_short_id", "fingerprint",
    "insecure", "source_type", "ip_type"};
const std::vector<std::string> kVmessKeys = {
    "tag", "country_code", "protocol", "server", "server_port", "uuid", "security", "transport_type", "ws_path",
    "ws_host", "grpc_service_name", "sni", "insecure", "source_type", "ip_type"};
// The same keys as for VMess; the password is stored under "uuid".
const std::vector<std::string> kTrojanKeys = {
    "tag", "country_code", "protocol", "server", "server_port", "uuid", "security", "transport_type", "ws_path",
    "ws_host", "grpc_service_name", "sni", "insecure", "source_type", "ip_type"};
// There are no WebSocket or gRPC fields here, but the two obfs fields are added. The password is
// again under "uuid".
const std::vector<std::string> kHy2Keys = {
    "tag", "country_code", "protocol", "server", "server_port", "uuid", "security", "transport_type", "sni", "obfs",
    "obfs_password", "insecure", "source_type", "ip_type"};
// The cipher comes before "uuid", which holds the password. This record has neither sni nor
// insecure.
const std::vector<std::string> kSsKeys = {
    "tag", "country_code", "protocol", "server", "server_port", "cipher", "uuid", "security", "transport_type",
    "source_type", "ip_type"};

} // namespace

// The proxies section ends at the next key in column 0, so T 3 under proxy-groups is not read as a
// node. Dashes in column 0 do not end it, and the CRLF line ends must not stick to the values.
TEST(ClashReader, FlowItemsEndAtNextTopLevelKey)
{
    const std::string doc = "port: 7890\r\n"
                            "proxies:\r\n"
                            "- {name: 'T 1', type: trojan, server: a.example, port: 443, password: p1}\r\n"
                            "- {name: \"T 2\", type: trojan, server: b.example, port: '8443', password: p2, sni: s}\r\n"
                            "proxy-groups:\r\n"
                            "- {name: T 3, type: trojan, server: c.example, port: 443, password: p3}\r\n";
    const auto nodes = parseClashProxies(doc);
    ASSERT_EQ(nodes.size(), 2u);
    EXPECT_EQ(keysOf(nodes[0]), kTrojanKeys);
    EXPECT_EQ(nodes[0]["tag"], "T 1");
    EXPECT_EQ(nodes[0]["server"], "a.example");
    EXPECT_EQ(nodes[0]["uuid"], "p1");
    // Without an sni in the item, the server name is used.
    EXPECT_EQ(nodes[0]["sni"], "a.example");
    EXPECT_EQ(nodes[1]["tag"], "T 2");
    // The quoted port '8443' comes out as a number.
    EXPECT_EQ(nodes[1]["server_port"], 8443);
    EXPECT_EQ(nodes[1]["sni"], "s");
}

// Four block items with different nested sections. Each starts with a dash, and deeper indented
// lines belong to the section above them.
TEST(ClashReader, BlockItemsWithNestedSections)
{
    const std::string doc = "proxies:\n"
                            "  - name: ws-node\n"
                            "    type: vmess\n"
                            "    server: v.example\n"
                            "    port: 443\n"
                            "    uuid: u-1\n"
                            "    tls: true\n"
                            "    network: ws\n"
                            "    ws-opts:\n"
                            "      path: /ray\n"
                            "      headers:\n"
                            "        HOST: cdn.example\n"
                            "  - name: reality-node\n"
                            "    type: vless\n"
                            "    server: r.example\n"
                            "    port: 8443\n"
                            "    uuid: u-2\n"
                            "    tls: true\n"
                            "    flow: xtls-rprx-vision\n"
                            "    client-fingerprint: firefox\n"
                            "    servername: sni.example\n"
                            "    reality-opts:\n"
                            "      public-key: ab+cd/ef=\n"
                            "      short-id: 0a1b\n"
                            "  - name: grpc-node\n"
                            "    type: trojan\n"
                            "    server: g.example\n"
                            "    password: pw\n"
                            "    network: grpc\n"
                            "    grpc-opts:\n"
                            "      grpc-service-name: svc\n"
                            "    skip-cert-verify: TRUE\n"
                            "  - name: plain # comment stays\n"
                            "    type: vless\n"
                            "    server: p.example\n"
                            "    uuid: u-3\n"
                            "rules:\n"
                            "  - MATCH,DIRECT\n";
    const auto nodes = parseClashProxies(doc);
    ASSERT_EQ(nodes.size(), 4u);

    EXPECT_EQ(keysOf(nodes[0]), kVmessKeys);
    EXPECT_EQ(nodes[0]["security"], "tls");
    EXPECT_EQ(nodes[0]["transport_type"], "ws");
    EXPECT_EQ(nodes[0]["ws_path"], "/ray");
    // The header name is matched whatever its case: the input says HOST.
    EXPECT_EQ(nodes[0]["ws_host"], "cdn.example");
    // With no servername given, the WebSocket host is preferred to the server v.example.
    EXPECT_EQ(nodes[0]["sni"], "cdn.example");

    EXPECT_EQ(keysOf(nodes[1]), kVlessKeys);
    // The reality section with its public key outranks the plain tls: true.
    EXPECT_EQ(nodes[1]["security"], "reality");
    // The key is changed to the URL-safe Base64 alphabet without padding: + becomes -, / becomes _
    // and the final = goes, so ab+cd/ef= turns into ab-cd_ef.
    EXPECT_EQ(nodes[1]["reality_pubkey"], "ab-cd_ef");
    EXPECT_EQ(nodes[1]["reality_short_id"], "0a1b");
    EXPECT_EQ(nodes[1]["flow"], "xtls-rprx-vision");
    EXPECT_EQ(nodes[1]["fingerprint"], "firefox");
    EXPECT_EQ(nodes[1]["sni"], "sni.example");
    EXPECT_EQ(nodes[1]["server_port"], 8443);
    // The section of the first item does not leak into the second.
    EXPECT_EQ(nodes[1]["ws_path"], "/");
    EXPECT_EQ(nodes[1]["ws_host"], "");

    EXPECT_EQ(nodes[2]["grpc_service_name"], "svc");
    EXPECT_EQ(nodes[2]["transport_type"], "grpc");
    // The input is TRUE in capitals and still gives a JSON true, not a string.
    EXPECT_EQ(nodes[2]["insecure"], true);
    // This item has no port line, so 443 is filled in.
    EXPECT_EQ(nodes[2]["server_port"], 443);

    // The reader does not cut a value at #, so names that contain it stay whole.
    EXPECT_EQ(nodes[3]["tag"], "plain # comment stays");
    EXPECT_EQ(nodes[3]["security"], "none");
    // The default when an item names no fingerprint.
    EXPECT_EQ(nodes[3]["fingerprint"], "chrome");
}

// The nested braces of a flow item must give the same fields as indented blocks, including the
// fallback of sni to the WebSocket host.
TEST(ClashReader, InlineOptionsReadLikeBlocks)
{
    const std::string doc =
        "proxies:\n"
        "  - {name: a, type: vless, server: s, uuid: u, network: ws, ws-opts: {path: /x, headers: {Host: h}}, "
        "reality-opts: {public-key: K/1, short-id: 5}, tls: true}\n"
        "  - {name: b, type: vmess, server: s, uuid: u, network: grpc, grpc-opts: {grpc-service-name: g}}\n";
    const auto nodes = parseClashProxies(doc);
    ASSERT_EQ(nodes.size(), 2u);
    EXPECT_EQ(nodes[0]["ws_path"], "/x");
    EXPECT_EQ(nodes[0]["ws_host"], "h");
    EXPECT_EQ(nodes[0]["sni"], "h");
    EXPECT_EQ(nodes[0]["security"], "reality");
    EXPECT_EQ(nodes[0]["reality_pubkey"], "K_1");
    // A bare 5 stays text, since a short id is not a number.
    EXPECT_EQ(nodes[0]["reality_short_id"], "5");
    EXPECT_EQ(nodes[1]["grpc_service_name"], "g");
}

// Of the eleven items five remain: x2, x3, x5, the one without a name, and x11. The others drop
// out for an xhttp network (x1), an empty cipher (x4), an unsupported type (x6), an empty server
// (x7), an empty password (x8) and a port out of range (x10).
TEST(ClashReader, TypesAndRequiredFields)
{
    const std::string doc = "proxies:\n"
                            "- {name: x1, type: VLESS, server: s, uuid: u, network: xhttp}\n"
                            "- {name: x2, type: vless, server: s, uuid: u, network: raw}\n"
                            "- {name: x3, type: ss, server: s, port: 8388, cipher: aes-256-gcm, password: pw}\n"
                            "- {name: x4, type: shadowsocks, server: s, cipher: '', password: pw}\n"
                            "- {name: x5, type: hy2, server: s, password: pw, obfs: salamander, obfs-password: o}\n"
                            "- {name: x6, type: socks5, server: s, port: 1080}\n"
                            "- {name: x7, type: vless, server: '', uuid: u}\n"
                            "- {name: x8, type: trojan, server: s, password: ''}\n"
                            "- {type: hysteria2, server: h.example, password: pw, port: abc}\n"
                            "- {name: x10, type: vless, server: s, uuid: u, port: 70000}\n"
                            "- {name: x11, type: vless, server: s, uuid: u, servername: '', sni: q}\n";
    const auto nodes = parseClashProxies(doc);
    ASSERT_EQ(nodes.size(), 5u);
    EXPECT_EQ(nodes[0]["tag"], "x2");
    // The network name raw is stored as tcp.
    EXPECT_EQ(nodes[0]["transport_type"], "tcp");
    EXPECT_EQ(keysOf(nodes[1]), kSsKeys);
    EXPECT_EQ(nodes[1]["cipher"], "aes-256-gcm");
    EXPECT_EQ(nodes[1]["server_port"], 8388);
    EXPECT_EQ(keysOf(nodes[2]), kHy2Keys);
    EXPECT_EQ(nodes[2]["obfs"], "salamander");
    EXPECT_EQ(nodes[2]["obfs_password"], "o");
    // A missing name is replaced by type and server, joined with a hyphen.
    EXPECT_EQ(nodes[3]["tag"], "hysteria2-h.example");
    // A port that is no number, here abc, falls back to 443, whereas the numeric but impossible
    // 70000 of x10 drops its item.
    EXPECT_EQ(nodes[3]["server_port"], 443);
    EXPECT_EQ(nodes[3]["sni"], "h.example");
    // A present but empty servername wins over sni and yields the server.
    EXPECT_EQ(nodes[4]["sni"], "s");
}

// Pins down how the line-based reader treats input that a full YAML parser would handle
// differently or reject.
TEST(ClashReader, LineReaderQuirks)
{
    // A block item whose first line has no colon still opens an item.
    const auto a = parseClashProxies("proxies:\n  - just-a-word\n    type: trojan\n    server: s\n    password: p\n");
    ASSERT_EQ(a.size(), 1u);
    // The word without a colon is ignored, so the item has no name and gets the built one.
    EXPECT_EQ(a[0]["tag"], "trojan-s");

    // Items written at column 0 under the header; a comment line in between.
    const auto b = parseClashProxies("proxies:\n- name: n\n# note\n  type: trojan\n  server: s\n  password: p\n");
    // The comment in column 0 ends neither the item nor the section; otherwise the type, server
    // and password after it would be lost.
    ASSERT_EQ(b.size(), 1u);

    // A space between proxies and the colon opens no section.
    EXPECT_TRUE(parseClashProxies("proxies :\n  - {type: trojan, server: s, password: p}\n").empty());

    // A byte-order mark before a top-level key still counts as indentation.
    const auto c = parseClashProxies("proxies:\n\xEF\xBB\xBF- {type: trojan, server: s, password: p}\n");
    EXPECT_EQ(c.size(), 1u);
}

// Commas split entries only outside quotes and brackets, so 'a, b' and [1, 2] stay in one piece.
// The part without a colon and the one with an empty key are skipped, which leaves three entries.
TEST(ClashReader, FlowMapAndUnquote)
{
    const auto map = parseFlowMap("{Name: 'a, b', \"x\": [1, 2], ws-opts: {path: /p, headers: {Host: h}}, bare,:v}");
    ASSERT_EQ(map.size(), 3u);
    // Found under "name" although written Name: keys are put in lower case.
    EXPECT_EQ(map.at("name"), "a, b");
    EXPECT_EQ(map.at("x"), "[1, 2]");
    // A nested map is kept as text with its braces, so it can be parsed again as a flow map.
    EXPECT_EQ(map.at("ws-opts"), "{path: /p, headers: {Host: h}}");
    // Blanks are trimmed outside the quotes, and again inside once the quotes are off.
    EXPECT_EQ(unquoteValue("  ' q '  "), "q");
    // Quotes are removed only as a matching pair. A single quote character must not count as both
    // its own start and end.
    EXPECT_EQ(unquoteValue("\"q'"), "\"q'");
    EXPECT_EQ(unquoteValue("\""), "\"");
}

// Selector, urltest and direct entries are no servers and are skipped, and so is the array element
// that is not an object. Only r1 remains.
TEST(SingBoxReader, DropsGroupsAndKeepsRealityNode)
{
    const auto doc = nlohmann::json::parse(R"({"outbounds": [
        {"type": "selector", "tag": "select", "outbounds": ["a"]},
        {"type": "urltest", "tag": "auto"},
        {"type": "direct", "tag": "direct"},
        {"type": "vless", "tag": " r1 ", "server": "r.example", "server_port": 443, "uuid": "u",
         "flow": "xtls-rprx-vision",
         "tls": {"enabled": true, "server_name": "www.apple.com", "utls": {"enabled": true, "fingerprint": "ios"},
                 "reality": {"enabled": true, "public_key": "ab+c/d=", "short_id": " 01 "}}},
        "not an object"
    ]})");
    const auto nodes = parseSingBoxOutbounds(doc);
    ASSERT_EQ(nodes.size(), 1u);
    EXPECT_EQ(keysOf(nodes[0]), kVlessKeys);
    // Blanks around the tag are trimmed, as they are around the short id below.
    EXPECT_EQ(nodes[0]["tag"], "r1");
    EXPECT_EQ(nodes[0]["security"], "reality");
    // The same change to URL-safe Base64 as in the Clash reader: ab+c/d= becomes ab-c_d.
    EXPECT_EQ(nodes[0]["reality_pubkey"], "ab-c_d");
    EXPECT_EQ(nodes[0]["reality_short_id"], "01");
    EXPECT_EQ(nodes[0]["fingerprint"], "ios");
    EXPECT_EQ(nodes[0]["sni"], "www.apple.com");
    // With no transport object the type is tcp, and the path keeps its default below.
    EXPECT_EQ(nodes[0]["transport_type"], "tcp");
    EXPECT_EQ(nodes[0]["ws_path"], "/");
}

// A bare array is accepted as well as an object with "outbounds". Of the thirteen entries eight
// remain; dropped are the xhttp transport, the empty method, the ports 0 and 1e300, and the empty
// server. The indices below count only the entries that were kept.
TEST(SingBoxReader, ShapesPortsAndSecurity)
{
    const auto list = nlohmann::json::parse(R"([
        {"type": "trojan", "server": "t", "server_port": 8443, "password": "p"},
        {"type": "trojan", "server": "t", "server_port": "8443", "password": "p"},
        {"type": "trojan", "server": "t", "server_port": 8443.0, "password": "p"},
        {"type": "trojan", "server": "t", "password": "p"},
        {"type": "vless", "server": "v", "uuid": "u", "tls": {"enabled": true, "reality": {"enabled": true}}},
        {"type": "vmess", "server": "m", "uuid": "u",
         "transport": {"type": "ws", "path": "/w", "headers": {"Host": "cdn-host"}}},
        {"type": "vless", "server": "x", "uuid": "u", "transport": {"type": "xhttp"}},
        {"type": "shadowsocks", "server": "s", "server_port": 8388, "method": "aes-128-gcm", "password": "pw"},
        {"type": "shadowsocks", "server": "s", "method": "", "password": "pw"},
        {"type": "hysteria2", "server": "h", "password": "pw", "obfs": {"type": "salamander", "password": "o"},
         "tls": {"enabled": true, "insecure": true}},
        {"type": "trojan", "server": "t", "server_port": 0, "password": "p"},
        {"type": "trojan", "server": "t", "server_port": 1e300, "password": "p"},
        {"type": "vless", "server": "", "uuid": "u"}
    ])");
    const auto nodes = parseSingBoxOutbounds(list);
    ASSERT_EQ(nodes.size(), 8u);
    // The port may be an integer, a string or a float with a whole value; all three give 8443.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(nodes[i]["server_port"], 8443) << i;
    // A missing port becomes 443, while a port of 0 that is present drops its entry.
    EXPECT_EQ(nodes[3]["server_port"], 443);
    EXPECT_EQ(keysOf(nodes[3]), kTrojanKeys);
    // The entry has no tls object, yet Trojan is recorded with tls.
    EXPECT_EQ(nodes[3]["security"], "tls");
    EXPECT_EQ(nodes[3]["tag"], "trojan-t");
    // Reality is switched on but has no public key, so the node counts as plain tls.
    EXPECT_EQ(nodes[4]["security"], "tls");
    EXPECT_EQ(keysOf(nodes[5]), kVmessKeys);
    EXPECT_EQ(nodes[5]["ws_host"], "cdn-host");
    // No server name is given, so the Host header is used rather than the server m.
    EXPECT_EQ(nodes[5]["sni"], "cdn-host");
    EXPECT_EQ(nodes[5]["ws_path"], "/w");
    EXPECT_EQ(nodes[5]["transport_type"], "ws");
    EXPECT_EQ(keysOf(nodes[6]), kSsKeys);
    EXPECT_EQ(nodes[6]["cipher"], "aes-128-gcm");
    EXPECT_EQ(keysOf(nodes[7]), kHy2Keys);
    EXPECT_EQ(nodes[7]["obfs"], "salamander");
    EXPECT_EQ(nodes[7]["obfs_password"], "o");
    EXPECT_EQ(nodes[7]["insecure"], true);

    // An "outbounds" that is no array, or a document that is just a string, gives an empty list
    // instead of an exception.
    EXPECT_TRUE(parseSingBoxOutbounds(nlohmann::json::parse(R"({"outbounds": {}})")).empty());
    EXPECT_TRUE(parseSingBoxOutbounds(nlohmann::json::parse(R"("text")")).empty());

    // The ordered document type reads the same.
    const auto ordered = nlohmann::ordered_json::parse(list.dump());
    EXPECT_EQ(parseSingBoxOutbounds(ordered).size(), 8u);
}
