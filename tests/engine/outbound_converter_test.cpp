/*
 * Checks how node records turn into engine outbounds by running small JSON inputs through three
 * OutboundConverter functions and comparing what comes back with expected values. Whole nodes go
 * through nodeToOutbound, websocket fields through buildWsTransport and fingerprint values through
 * normalizeFingerprint. The first two are table driven: a row becomes a GoogleTest parameter, its
 * node text is parsed and converted, and the result is compared with the parsed expected text. The
 * third loops over value pairs inside a single test. The tests share nothing but constant tables,
 * so they can run in any order, and covering a new rule usually means adding a row.
 */
#include "app/engine/outbound_converter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using velto::Json;
using velto::NodeRecord;
using velto::OutboundConverter;

namespace {

// Compared as dumps, so member order counts.
std::string dumped(const Json &j)
{
    // The dump keeps JSON types apart: the number 8388 and the text "8388" give different strings,
    // so the row text_port_becomes_integer fails if the port is passed on as text. It also makes a
    // mismatch readable, since GoogleTest prints both strings.
    return j.dump();
}

// One node and what must come of it. All three members are string literals, parsed only when the
// test runs, so a JSON typing error in a row shows up as a failing test and not as a build error.
struct ConversionCase {
    // Becomes the last part of the test name, so it must be unique in the table and use only
    // letters, digits and underscores; GoogleTest aborts the run on a name that breaks this.
    const char *name;
    // Rows leave out fields to pin the defaults: a missing or null server_port gives 443, a
    // missing sni gives the server as server_name, and a vless node without security is treated as
    // reality. Trimming differs by field: " r.example " loses its blanks as a server, but " vless"
    // matches no protocol, though "VLESS" does. The credential keeps its blanks for vmess and
    // trojan and loses them for shadowsocks.
    const char *node;      // JSON object
    // The word none means the node is dropped. That happens for an unknown protocol, a blank
    // server or credential, a port such as 0, 70000 or "https", a missing or malformed reality
    // key, a short id of odd length, and a cipher or obfs type that is not accepted. An obfs type
    // without a password is milder: the obfs part is left out and the node stays.
    const char *expected;  // JSON object, or "none"
};

// Several rows pin how fields affect each other. A source_type of free_scraped makes TLS insecure
// even where the node says false, but reality is never insecure, and the text "true" does not
// count as true. The vision flow survives on tcp or raw with TLS or reality, and is left out over
// ws or with security none. A ws transport under TLS adds the alpn http/1.1. A short id is cleaned
// before it is cut: " 01 23-45:67 89ab cdef FEDC ba98 " loses its separators first, then keeps 16
// characters, 0123456789abcdef.
const std::vector<ConversionCase> kConversionCases = {
    {"vless_reality_vision_full",
     R"({"protocol":"vless","server":" r.example ","server_port":443,"uuid":"u-1","flow":" xtls-rprx-vision ",
         "security":"reality","sni":"www.cover.example","fingerprint":" Firefox ",
         "reality_pubkey":" +/+/+/+/+/+/+/+/+/+/+/+/+/+/+/+/+/+/+/+/Pn8= ","reality_short_id":"0a1b"})",
     R"({"type":"vless","tag":"T","server":"r.example","server_port":443,"uuid":"u-1","packet_encoding":"xudp",
         "tls":{"enabled":true,"server_name":"www.cover.example","utls":{"enabled":true,"fingerprint":"firefox"},
                "reality":{"enabled":true,"public_key":"-_-_-_-_-_-_-_-_-_-_-_-_-_-_-_-_-_-_-_-_Pn8","short_id":"0a1b"}},
         "flow":"xtls-rprx-vision"})"},
    {"vless_without_security_is_reality_and_needs_a_key",
     R"({"protocol":"vless","server":"a.example","uuid":"u"})", "none"},
    {"vless_without_security_with_key",
     R"({"protocol":"vless","server":"a.example","uuid":"u","reality_pubkey":"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8"})",
     R"({"type":"vless","tag":"T","server":"a.example","server_port":443,"uuid":"u","packet_encoding":"xudp",
         "tls":{"enabled":true,"server_name":"a.example","utls":{"enabled":true,"fingerprint":"chrome"},
                "reality":{"enabled":true,"public_key":"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8","short_id":""}}})"},
    {"reality_key_that_normalises_to_nothing",
     R"({"protocol":"vless","server":"a.example","uuid":"u","reality_pubkey":" == "})", "none"},
    {"reality_key_blank_from_link_decoding_becomes_dash",
     R"({"protocol":"vless","server":"a","uuid":"u","reality_pubkey":"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxw Hh8","reality_short_id":"12"})",
     R"({"type":"vless","tag":"T","server":"a","server_port":443,"uuid":"u","packet_encoding":"xudp",
         "tls":{"enabled":true,"server_name":"a","utls":{"enabled":true,"fingerprint":"chrome"},
                "reality":{"enabled":true,"public_key":"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxw-Hh8","short_id":"12"}}})"},
    {"reality_short_id_cut_to_sixteen_after_cleaning",
     R"({"protocol":"vless","server":"a","uuid":"u","reality_pubkey":"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8",
         "reality_short_id":" 01 23-45:67 89ab cdef FEDC ba98 "})",
     R"({"type":"vless","tag":"T","server":"a","server_port":443,"uuid":"u","packet_encoding":"xudp",
         "tls":{"enabled":true,"server_name":"a","utls":{"enabled":true,"fingerprint":"chrome"},
                "reality":{"enabled":true,"public_key":"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8","short_id":"0123456789abcdef"}}})"},
    {"reality_never_insecure_even_when_free_scraped",
     R"({"protocol":"vless","server":"a","uuid":"u","security":"REALITY","reality_pubkey":"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8",
         "insecure":true,"source_type":"free_scraped"})",
     R"({"type":"vless","tag":"T","server":"a","server_port":443,"uuid":"u","packet_encoding":"xudp",
         "tls":{"enabled":true,"server_name":"a","utls":{"enabled":true,"fingerprint":"chrome"},
                "reality":{"enabled":true,"public_key":"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8","short_id":""}}})"},
    {"vless_tls_ws_alpn_insecure_early_data",
     R"({"protocol":"VLESS","server":"w.example","server_port":8443,"uuid":"u","security":"TLS",
         "transport_type":" WS ","ws_path":"/ray?ed=2048","ws_host":" cdn.example ","insecure":true,
         "flow":"xtls-rprx-vision","fingerprint":"unknownfp"})",
     R"({"type":"vless","tag":"T","server":"w.example","server_port":8443,"uuid":"u","packet_encoding":"xudp",
         "tls":{"enabled":true,"server_name":"w.example","insecure":true,"alpn":["http/1.1"],
                "utls":{"enabled":true,"fingerprint":"chrome"}},
         "transport":{"type":"ws","path":"/ray","headers":{"Host":"cdn.example"},"max_early_data":2048,
                      "early_data_header_name":"Sec-WebSocket-Protocol"}})"},
    {"vless_tls_vision_over_raw_counts_as_tcp",
     R"({"protocol":"vless","server":"a","uuid":"u","security":"tls","transport_type":"raw","flow":"vision"})",
     R"({"type":"vless","tag":"T","server":"a","server_port":443,"uuid":"u","packet_encoding":"xudp",
         "tls":{"enabled":true,"server_name":"a","utls":{"enabled":true,"fingerprint":"chrome"}},
         "flow":"xtls-rprx-vision"})"},
    {"vless_none_has_neither_tls_nor_flow",
     R"({"protocol":"vless","server":"a","uuid":"u","security":"none","flow":"xtls-rprx-vision",
         "source_type":"free_scraped"})",
     R"({"type":"vless","tag":"T","server":"a","server_port":443,"uuid":"u","packet_encoding":"xudp"})"},
    {"vless_grpc_with_and_without_service",
     R"({"protocol":"vless","server":"a","uuid":"u","security":"none","transport_type":"grpc",
         "grpc_service_name":" svc "})",
     R"({"type":"vless","tag":"T","server":"a","server_port":443,"uuid":"u","packet_encoding":"xudp",
         "transport":{"type":"grpc","service_name":"svc"}})"},
    {"vless_grpc_without_service",
     R"({"protocol":"vless","server":"a","uuid":"u","security":"none","transport_type":"grpc",
         "grpc_service_name":"  "})",
     R"({"type":"vless","tag":"T","server":"a","server_port":443,"uuid":"u","packet_encoding":"xudp",
         "transport":{"type":"grpc"}})"},
    {"vless_httpupgrade_blank_path_and_host",
     R"({"protocol":"vless","server":"a","uuid":"u","security":"none","transport_type":"httpupgrade",
         "ws_path":"  ","ws_host":" h.example "})",
     R"({"type":"vless","tag":"T","server":"a","server_port":443,"uuid":"u","packet_encoding":"xudp",
         "transport":{"type":"httpupgrade","path":"/","host":"h.example"}})"},
    {"vless_xhttp_runs_over_plain_tcp",
     R"({"protocol":"vless","server":"a","uuid":"u","security":"none","transport_type":"xhttp"})",
     R"({"type":"vless","tag":"T","server":"a","server_port":443,"uuid":"u","packet_encoding":"xudp"})"},
    {"vless_h2_runs_over_plain_tcp",
     R"({"protocol":"vless","server":"a","uuid":"u","security":"none","transport_type":"h2"})",
     R"({"type":"vless","tag":"T","server":"a","server_port":443,"uuid":"u","packet_encoding":"xudp"})"},
    {"protocol_with_blanks_matches_nothing",
     R"({"protocol":" vless","server":"a","uuid":"u","security":"none"})", "none"},
    {"unknown_protocol", R"({"protocol":"wireguard","server":"a","uuid":"u"})", "none"},
    {"empty_server", R"({"protocol":"trojan","server":"   ","uuid":"p"})", "none"},
    {"blank_credential", R"({"protocol":"trojan","server":"a","uuid":"  "})", "none"},
    {"trojan_security_none_still_gets_tls",
     R"({"protocol":"trojan","server":"t.example","server_port":443,"uuid":"pw","security":"none","sni":""})",
     R"({"type":"trojan","tag":"T","server":"t.example","server_port":443,"password":"pw",
         "tls":{"enabled":true,"server_name":"t.example"}})"},
    {"trojan_ws_free_scraped_insecure",
     R"({"protocol":"trojan","server":"t","uuid":"pw","transport_type":"ws","ws_path":"/","sni":"s.example",
         "insecure":false,"source_type":"free_scraped"})",
     R"({"type":"trojan","tag":"T","server":"t","server_port":443,"password":"pw",
         "tls":{"enabled":true,"server_name":"s.example","insecure":true,"alpn":["http/1.1"]},
         "transport":{"type":"ws","path":"/","headers":{"Host":"s.example"}}})"},
    {"trojan_grpc_gets_no_transport",
     R"({"protocol":"trojan","server":"t","uuid":"pw","transport_type":"grpc","grpc_service_name":"x"})",
     R"({"type":"trojan","tag":"T","server":"t","server_port":443,"password":"pw",
         "tls":{"enabled":true,"server_name":"t"}})"},
    {"insecure_only_for_boolean_true",
     R"({"protocol":"trojan","server":"t","uuid":"pw","insecure":"true"})",
     R"({"type":"trojan","tag":"T","server":"t","server_port":443,"password":"pw",
         "tls":{"enabled":true,"server_name":"t"}})"},
    {"vmess_without_security_has_no_tls",
     R"({"protocol":"vmess","server":"v","server_port":80,"uuid":"id","transport_type":"ws","ws_path":"/v"})",
     R"({"type":"vmess","tag":"T","server":"v","server_port":80,"uuid":"id","security":"auto",
         "transport":{"type":"ws","path":"/v"}})"},
    {"vmess_tls_ws_free_scraped",
     R"({"protocol":"vmess","server":"v","uuid":"id","security":"tls","transport_type":"ws",
         "source_type":"free_scraped"})",
     R"({"type":"vmess","tag":"T","server":"v","server_port":443,"uuid":"id","security":"auto",
         "tls":{"enabled":true,"server_name":"v","insecure":true,"alpn":["http/1.1"]},
         "transport":{"type":"ws","path":"/"}})"},
    {"shadowsocks_trims_password_and_defaults_cipher",
     R"({"protocol":"shadowsocks","server":"s","server_port":8388,"uuid":" secret ","cipher":"  "})",
     R"({"type":"shadowsocks","tag":"T","server":"s","server_port":8388,"method":"aes-256-gcm",
         "password":"secret"})"},
    {"ss_alias_keeps_cipher",
     R"({"protocol":"ss","server":"s","server_port":8388,"uuid":"pw","cipher":" chacha20-ietf-poly1305 "})",
     R"({"type":"shadowsocks","tag":"T","server":"s","server_port":8388,"method":"chacha20-ietf-poly1305",
         "password":"pw"})"},
    {"hysteria2_with_obfs_free_scraped",
     R"({"protocol":"hysteria2","server":"h","server_port":8443,"uuid":"pw","security":"tls",
         "transport_type":"udp","sni":"sni.example","obfs":"salamander","obfs_password":"op",
         "source_type":"free_scraped"})",
     R"({"type":"hysteria2","tag":"T","server":"h","server_port":8443,"password":"pw",
         "obfs":{"type":"salamander","password":"op"},
         "tls":{"enabled":true,"server_name":"sni.example","insecure":true}})"},
    {"hy2_alias_obfs_without_password_dropped",
     R"({"protocol":"hy2","server":"h","uuid":"pw","obfs":"salamander","obfs_password":" "})",
     R"({"type":"hysteria2","tag":"T","server":"h","server_port":443,"password":"pw",
         "tls":{"enabled":true,"server_name":"h"}})"},
    {"uuid_reaches_outbound_untrimmed_port_unchanged",
     R"({"protocol":"vmess","server":" v ","server_port":2053,"uuid":"  id-with-blanks  ","security":"none"})",
     R"({"type":"vmess","tag":"T","server":"v","server_port":2053,"uuid":"  id-with-blanks  ",
         "security":"auto"})"},
    {"trojan_password_untrimmed",
     R"({"protocol":"trojan","server":"t","uuid":" pw ","server_port":443})",
     R"({"type":"trojan","tag":"T","server":"t","server_port":443,"password":" pw ",
         "tls":{"enabled":true,"server_name":"t"}})"},
    // The engine reads the port as a 16-bit integer and refuses the whole
    // document otherwise: a text port becomes its number, a port naming no
    // port drops the node.
    {"text_port_becomes_integer",
     R"({"protocol":"ss","server":"s","server_port":" 8388 ","uuid":"pw"})",
     R"({"type":"shadowsocks","tag":"T","server":"s","server_port":8388,"method":"aes-256-gcm",
         "password":"pw"})"},
    {"port_out_of_range", R"({"protocol":"ss","server":"s","server_port":70000,"uuid":"pw"})", "none"},
    {"port_zero", R"({"protocol":"ss","server":"s","server_port":0,"uuid":"pw"})", "none"},
    {"port_not_a_number", R"({"protocol":"ss","server":"s","server_port":"https","uuid":"pw"})", "none"},
    // The engine refuses the whole document for one of these values, so the
    // node is dropped instead.
    {"reality_key_not_32_bytes",
     R"({"protocol":"vless","server":"a","uuid":"u","reality_pubkey":"abc+def/ghi="})", "none"},
    {"reality_key_one_character_short",
     R"({"protocol":"vless","server":"a","uuid":"u","reality_pubkey":"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh"})",
     "none"},
    {"reality_key_outside_the_alphabet",
     R"({"protocol":"vless","server":"a","uuid":"u","reality_pubkey":"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh."})",
     "none"},
    {"reality_short_id_of_odd_length",
     R"({"protocol":"vless","server":"a","uuid":"u","reality_pubkey":"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8",
         "reality_short_id":"abc"})",
     "none"},
    {"hysteria2_obfs_the_engine_does_not_know",
     R"({"protocol":"hysteria2","server":"h","uuid":"pw","obfs":"gost","obfs_password":"op"})", "none"},
    {"shadowsocks_ccm_cipher_from_clash", R"({"protocol":"ss","server":"s","uuid":"pw","cipher":"aes-128-ccm"})",
     "none"},
    {"shadowsocks_cipher_in_upper_case", R"({"protocol":"ss","server":"s","uuid":"pw","cipher":"AES-256-GCM"})",
     "none"},
    {"shadowsocks_2022_cipher",
     R"({"protocol":"ss","server":"s","server_port":1,"uuid":"pw","cipher":"2022-blake3-aes-128-gcm"})",
     R"({"type":"shadowsocks","tag":"T","server":"s","server_port":1,"method":"2022-blake3-aes-128-gcm",
         "password":"pw"})"},
    {"shadowsocks_legacy_cipher",
     R"({"protocol":"ss","server":"s","server_port":1,"uuid":"pw","cipher":"rc4-md5"})",
     R"({"type":"shadowsocks","tag":"T","server":"s","server_port":1,"method":"rc4-md5","password":"pw"})"},
    {"null_port_defaults", R"({"protocol":"ss","server":"s","server_port":null,"uuid":"pw"})",
     R"({"type":"shadowsocks","tag":"T","server":"s","server_port":443,"method":"aes-256-gcm",
         "password":"pw"})"},
};

// Empty because it only binds the parameter type for TEST_P. GoogleTest builds a new object for
// every row, so no state passes from one row to the next.
class ConversionTable : public ::testing::TestWithParam<ConversionCase> {};

// Handles both outcomes of a row: either no outbound at all or exactly the expected one. The check
// that the input stayed the same follows both branches, so it covers dropped nodes too.
TEST_P(ConversionTable, GivesTheExpectedOutbound)
{
    const auto &c = GetParam();
    const NodeRecord node = Json::parse(c.node);
    // Copied before the call, so that the last check has the original contents to compare with.
    const NodeRecord before = node;
    // The tag comes from the caller and not from the node, which is why the expected objects carry
    // "tag":"T" though no node mentions it.
    const auto out = OutboundConverter::nodeToOutbound("T", node);
    // Wrapped in std::string because comparing two const char pointers would compare addresses,
    // not text. The word must be caught here, as none is not valid JSON and could not be parsed
    // below.
    if (std::string(c.expected) == "none") {
        // On failure the message shows the outbound that was built for a node that should have
        // been dropped.
        EXPECT_FALSE(out.has_value()) << (out ? out->dump() : std::string());
    } else {
        // ASSERT and not EXPECT: it leaves the test at once, so the next line never dereferences
        // an empty result.
        ASSERT_TRUE(out.has_value());
        // Parsing and dumping the expected text again removes the line breaks and indentation of
        // the raw literals, so rows can be laid out freely. A member too many counts as a failure
        // just like a missing one, for example an insecure entry set to false.
        EXPECT_EQ(dumped(*out), dumped(Json::parse(c.expected)));
    }
    EXPECT_EQ(dumped(node), dumped(before)) << "the conversion must not change the node";
}

// Turns the rows into separate tests, with names such as
// Nodes/ConversionTable.GivesTheExpectedOutbound/port_zero, so one row can be run alone with a
// filter and a failing row does not hide the others.
INSTANTIATE_TEST_SUITE_P(Nodes, ConversionTable, ::testing::ValuesIn(kConversionCases),
                         [](const auto &info) { return std::string(info.param.name); });

// Same layout as ConversionCase, but expected is always an object: there is no none here, because
// the transport builder gives a result for every row, even for a blank path.
struct WsCase {
    const char *name;
    // Holds only the fields that matter to the transport: ws_path, ws_host and sni. A row without
    // ws_path expects the path "/".
    const char *node;
    const char *expected;
};

// The query is split at &, and an ed item with a positive number moves into max_early_data, in
// upper or lower case. For "/p?ed=100&&ED=200&x" both ed items leave the path, the later 200 wins,
// the empty item vanishes and "/p?x" remains. Values such as 0, abc or -5 are no early data and
// stay where they were. The question mark goes when no item is left, and an empty path becomes
// "/". Without ws_host and sni there is no Host header; the server name is not used instead, as
// vmess_tls_ws_free_scraped shows.
const std::vector<WsCase> kWsCases = {
    {"only_ed_query_removed", R"({"ws_path":"/ws?ed=2048"})",
     R"({"type":"ws","path":"/ws","max_early_data":2048,"early_data_header_name":"Sec-WebSocket-Protocol"})"},
    {"ed_zero_stays_in_path", R"({"ws_path":"/ws?ed=0"})", R"({"type":"ws","path":"/ws?ed=0"})"},
    {"path_that_is_only_the_query", R"({"ws_path":"?ed=2048"})",
     R"({"type":"ws","path":"/","max_early_data":2048,"early_data_header_name":"Sec-WebSocket-Protocol"})"},
    {"other_items_kept_in_order", R"({"ws_path":"/p?a=1&ed=2560&b"})",
     R"({"type":"ws","path":"/p?a=1&b","max_early_data":2560,"early_data_header_name":"Sec-WebSocket-Protocol"})"},
    {"later_ed_replaces_earlier_name_in_any_case", R"({"ws_path":"/p?ed=100&&ED=200&x"})",
     R"({"type":"ws","path":"/p?x","max_early_data":200,"early_data_header_name":"Sec-WebSocket-Protocol"})"},
    {"non_numeric_ed_stays", R"({"ws_path":"/p?ed=abc&ed=-5"})", R"({"type":"ws","path":"/p?ed=abc&ed=-5"})"},
    {"item_with_empty_name_stays", R"({"ws_path":"/p?=2048"})", R"({"type":"ws","path":"/p?=2048"})"},
    {"empty_items_dropped", R"({"ws_path":"/p?&&"})", R"({"type":"ws","path":"/p"})"},
    {"blank_path_is_root", R"({"ws_path":"   "})", R"({"type":"ws","path":"/"})"},
    {"host_from_ws_host_before_sni", R"({"ws_host":" h ","sni":"s"})",
     R"({"type":"ws","path":"/","headers":{"Host":"h"}})"},
    {"host_falls_back_to_sni", R"({"ws_host":"  ","sni":" s "})",
     R"({"type":"ws","path":"/","headers":{"Host":"s"}})"},
};

// A class of its own because the parameter type differs from that of ConversionTable, and
// GoogleTest ties one parameter type to a fixture.
class WsTable : public ::testing::TestWithParam<WsCase> {};

TEST_P(WsTable, BuildsTheTransport)
{
    const auto &c = GetParam();
    // Calls the builder directly, without protocol, server or credential, so a failure here points
    // at path or host handling and not at the rest of the node conversion.
    EXPECT_EQ(dumped(OutboundConverter::buildWsTransport(Json::parse(c.node))), dumped(Json::parse(c.expected)));
}

// Gives the rows names of the form Paths/WsTable.BuildsTheTransport/ed_zero_stays_in_path. The
// prefix keeps them apart from the Nodes group in the test output.
INSTANTIATE_TEST_SUITE_P(Paths, WsTable, ::testing::ValuesIn(kWsCases),
                         [](const auto &info) { return std::string(info.param.name); });

// Names are matched after trimming and lowering the case, so " Safari " gives safari and "IOS"
// gives ios. Whatever is not recognised gives chrome, so the caller gets a usable name for blank,
// null or boolean input as well.
TEST(NormalizeFingerprint, KeepsKnownNamesAndFallsBackToChrome)
{
    // The inputs are Json and not strings because the value type matters: the number 360 must give
    // the same name as the text "360", while true and null (a default Json) fall back to chrome.
    const std::vector<std::pair<Json, std::string>> cases = {
        {Json("chrome"), "chrome"},     {Json(" Safari "), "safari"}, {Json("IOS"), "ios"},
        {Json("360"), "360"},           {Json(360), "360"},           {Json("randomized"), "randomized"},
        {Json("edge"), "edge"},         {Json("qq"), "qq"},           {Json("random"), "random"},
        {Json("android"), "android"},   {Json("firefox"), "firefox"}, {Json("chrome_120"), "chrome"},
        {Json(""), "chrome"},           {Json(), "chrome"},           {Json(true), "chrome"},
    };
    // EXPECT lets the loop go on after a mismatch, so one run reports all failing pairs. The
    // dumped value tells which pair it was, and its quotes separate the text "360" from the number
    // 360.
    for (const auto &[value, expected] : cases)
        EXPECT_EQ(OutboundConverter::normalizeFingerprint(value), expected) << value.dump();
}

} // namespace
