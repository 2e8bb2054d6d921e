/*
 * Exercises parseShareLink, which turns a vless, trojan, hysteria2, vmess or ss link into an
 * ordered node record, or gives nothing for a link it cannot use. Each scheme has a test that pins
 * the complete key list through keysOf and then the values, while tables cover single fields and
 * refused links. The base64 helper encodes payloads on the spot, so the vmess and ss cases stay
 * readable as plain text. The credential ends up under "uuid" whether the link carries a UUID, an
 * id or a password. The last test pins the key form that the vless cases expect for pbk.
 */
#include "app/subscriptions/share_link_parser.h"
#include "app/subscriptions/subscription_parser.h"

#include <QByteArray>
#include <gtest/gtest.h>

using namespace velto;

namespace {

// The two flags are independent: one picks the alphabet, where URL-safe writes - and _ for + and
// /, and the other keeps or drops the trailing equals signs. The defaults give the standard padded
// form, so the standard unpadded form needs all three arguments, as in base64(text, false, false).
std::string base64(const std::string &text, bool urlSafe = false, bool padded = true)
{
    QByteArray::Base64Options options = urlSafe ? QByteArray::Base64UrlEncoding : QByteArray::Base64Encoding;
    if (!padded)
        options |= QByteArray::OmitTrailingEquals;
    return QByteArray::fromStdString(text).toBase64(options).toStdString();
}

// Lists the keys in iteration order, so comparing with a literal list fails on a missing key, an
// extra key and a changed order alike.
std::vector<std::string> keysOf(const NodeRecord &node)
{
    std::vector<std::string> keys;
    for (auto it = node.begin(); it != node.end(); ++it)
        keys.push_back(it.key());
    return keys;
}

const std::string kUuid = "b831381d-6324-4d53-ad4f-8cda48b30811";

} // namespace

TEST(ShareLinkParser, VlessRealityLinkGivesEveryKeyInOrder)
{
    const auto node = parseShareLink(
        "vless://" + kUuid
        + "@Example.COM:8443?encryption=none&flow=xtls-rprx-vision&security=reality&sni=www.apple.com"
          "&fp=safari&pbk=abc%2Bdef%2F%3D&sid=6ba8&type=tcp#HK%20Node%20%F0%9F%87%AD%F0%9F%87%B0");
    ASSERT_TRUE(node);
    // The shape of the record does not depend on the transport: the WebSocket and gRPC keys are
    // there although the link says type=tcp, and "insecure" is there although the link does not
    // mention it.
    EXPECT_EQ(keysOf(*node),
              (std::vector<std::string>{"tag", "country_code", "protocol", "server", "server_port", "uuid", "flow",
                                        "security", "transport_type", "ws_path", "ws_host", "grpc_service_name", "sni",
                                        "reality_pubkey", "reality_short_id", "fingerprint", "insecure",
                                        "source_type", "ip_type"}));
    EXPECT_EQ((*node)["tag"], "HK Node \xF0\x9F\x87\xAD\xF0\x9F\x87\xB0");
    EXPECT_EQ((*node)["country_code"], "CUSTOM");
    EXPECT_EQ((*node)["server"], "example.com");
    EXPECT_EQ((*node)["server_port"], 8443);
    EXPECT_EQ((*node)["uuid"], kUuid);
    EXPECT_EQ((*node)["flow"], "xtls-rprx-vision");
    EXPECT_EQ((*node)["security"], "reality");
    EXPECT_EQ((*node)["sni"], "www.apple.com");
    // The parameter abc%2Bdef%2F%3D decodes to abc+def/=, then + becomes -, / becomes _ and the
    // trailing = is dropped.
    EXPECT_EQ((*node)["reality_pubkey"], "abc-def_");
    EXPECT_EQ((*node)["reality_short_id"], "6ba8");
    EXPECT_EQ((*node)["fingerprint"], "safari");
    EXPECT_EQ((*node)["insecure"], false);
    EXPECT_EQ((*node)["source_type"], "custom_local");
    EXPECT_EQ((*node)["ip_type"], "custom");
}

// One link and one field it must yield. The expected value is JSON, so a row also fixes the type:
// the number 443 does not equal the string "443". The name becomes part of the test's name, so it
// must be unique and made of letters and digits.
struct VlessCase {
    const char *name;
    std::string link;
    const char *key;
    nlohmann::ordered_json expected;
};

// GoogleTest finds this overload through the namespace of VlessCase, so the two must stay in the
// same one. Without it, a failing parameter would be printed as raw bytes.
void PrintTo(const VlessCase &c, std::ostream *os)
{
    *os << c.name;
}

class VlessFields : public ::testing::TestWithParam<VlessCase> {};

TEST_P(VlessFields, ReadsField)
{
    const auto &c = GetParam();
    const auto node = parseShareLink(c.link);
    ASSERT_TRUE(node) << c.link;
    // The node is const, and nlohmann's const operator[] requires the key to exist, so a row may
    // name only keys that a vless record has.
    EXPECT_EQ((*node)[c.key], c.expected) << c.link;
}

// The rows pin the fallbacks. An empty or absent sni gives way to the host parameter and then to
// the server: ?sni=&host=cdn-host yields cdn-host, a bare @h yields h. A + in a query value
// decodes to a space, which pbk turns into -, so ab+cd ends as ab-cd, while a + in the fragment
// stays. allowInsecure is consulted before insecure, so allowInsecure=0 wins over insecure=1. A
// repeated parameter keeps its last value. The lambda builds each test name from the row's name.
INSTANTIATE_TEST_SUITE_P(
    Cases, VlessFields,
    ::testing::Values(
        VlessCase{"NoPort", "vless://" + kUuid + "@host.example", "server_port", 443},
        VlessCase{"Ipv6Host", "vless://" + kUuid + "@[2001:DB8::1]:443", "server", "2001:db8::1"},
        VlessCase{"Ipv6Port", "vless://" + kUuid + "@[2001:db8::1]:8080", "server_port", 8080},
        VlessCase{"NoFragmentTag", "vless://" + kUuid + "@h.example:1", "tag", "VLESS-h.example"},
        VlessCase{"RawIsTcp", "vless://" + kUuid + "@h?type=RAW", "transport_type", "tcp"},
        VlessCase{"EmptyTypeIsTcp", "vless://" + kUuid + "@h?type=", "transport_type", "tcp"},
        VlessCase{"WsType", "vless://" + kUuid + "@h?type=WS&path=%2Fws%3Fed%3D2048&host=cdn.example",
                  "ws_path", "/ws?ed=2048"},
        VlessCase{"WsHostBecomesSni", "vless://" + kUuid + "@h?type=ws&host=cdn.example", "sni", "cdn.example"},
        VlessCase{"EmptySniFallsToHost", "vless://" + kUuid + "@h?sni=&host=cdn-host", "sni", "cdn-host"},
        VlessCase{"NoSniIsServer", "vless://" + kUuid + "@h", "sni", "h"},
        VlessCase{"GrpcServiceName", "vless://" + kUuid + "@h?type=grpc&serviceName=svc", "grpc_service_name", "svc"},
        VlessCase{"GrpcSnakeName", "vless://" + kUuid + "@h?type=grpc&service_name=svc2", "grpc_service_name",
                  "svc2"},
        VlessCase{"DefaultSecurity", "vless://" + kUuid + "@h", "security", "none"},
        VlessCase{"SecurityLowered", "vless://" + kUuid + "@h?security=%20TLS%20", "security", "tls"},
        VlessCase{"DefaultFingerprint", "vless://" + kUuid + "@h", "fingerprint", "chrome"},
        VlessCase{"PbkSpaceFromForm", "vless://" + kUuid + "@h?pbk=ab+cd", "reality_pubkey", "ab-cd"},
        VlessCase{"PbkUrlSafe", "vless://" + kUuid + "@h?pbk=ab-cd", "reality_pubkey", "ab-cd"},
        VlessCase{"AllowInsecureOne", "vless://" + kUuid + "@h?allowInsecure=1", "insecure", true},
        VlessCase{"AllowInsecureTrueCaps", "vless://" + kUuid + "@h?allowInsecure=TRUE", "insecure", true},
        VlessCase{"InsecureTrue", "vless://" + kUuid + "@h?insecure=true", "insecure", true},
        VlessCase{"AllowInsecureDecidesFirst", "vless://" + kUuid + "@h?allowInsecure=0&insecure=1", "insecure",
                  false},
        VlessCase{"RepeatedParamLastWins", "vless://" + kUuid + "@h?sni=a&sni=b", "sni", "b"},
        VlessCase{"ParamWithoutEquals", "vless://" + kUuid + "@h?flow&sni=x", "flow", ""},
        VlessCase{"FragmentWithSpacesAndEmoji", "vless://" + kUuid + "@h#My Node \xF0\x9F\x9A\x80", "tag",
                  "My Node \xF0\x9F\x9A\x80"},
        VlessCase{"PlusInFragmentStays", "vless://" + kUuid + "@h#a+b", "tag", "a+b"},
        VlessCase{"PercentEncodedUserInfo", "vless://user%40x@h", "uuid", "user@x"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(ShareLinkParser, UnusableLinksGiveNothing)
{
    // The port rows cover both ends of the range and trailing text: 0, 99999 and 44x each refuse
    // the whole link. That differs from a link with no port, which is accepted with 443.
    const std::vector<std::string> links = {
        "vless://@host.example:443",                    // empty user information
        "vless://" + kUuid + "@h?type=xhttp",            // transport the engine lacks
        "vless://" + kUuid + "@h?type=splithttp",
        "vless://" + kUuid + "@:443",                   // empty host
        "vless://" + kUuid + "@h:99999",                // port out of range
        "vless://" + kUuid + "@h:0",
        "vless://" + kUuid + "@h:44x",
        "vless://" + kUuid + "@[2001:db8::1",           // unclosed IPv6 literal
        "vless://" + kUuid + "@ho st",                  // space in host
        "vless://" + kUuid + "@h?sni=%zz",              // malformed escape
        "vless://" + kUuid + "@h#%E0%A4",               // escape that is not UTF-8
        "vless:" + kUuid + "@h",                        // no authority
        "socks5://u:p@h:1080",                          // unsupported scheme
        "trojan://@h:443",
        "hy2://@h:443",
        "",
        "://",
        "vless://",
    };
    for (const auto &link : links)
        EXPECT_FALSE(parseShareLink(link)) << link;
}

TEST(ShareLinkParser, TrojanLink)
{
    // The password p%40ss decodes to p@ss, WS is lowered, and peer supplies the sni because the
    // link has none. Security is "tls" although no parameter says so.
    const auto node = parseShareLink("trojan://p%40ss@t.example:8443?type=WS&peer=peer.example&path=/t#Tro");
    ASSERT_TRUE(node);
    EXPECT_EQ(keysOf(*node),
              (std::vector<std::string>{"tag", "country_code", "protocol", "server", "server_port", "uuid",
                                        "security", "transport_type", "ws_path", "ws_host", "sni", "insecure",
                                        "source_type", "ip_type"}));
    EXPECT_EQ((*node)["tag"], "Tro");
    EXPECT_EQ((*node)["protocol"], "trojan");
    EXPECT_EQ((*node)["uuid"], "p@ss");
    EXPECT_EQ((*node)["security"], "tls");
    EXPECT_EQ((*node)["transport_type"], "ws");
    EXPECT_EQ((*node)["ws_path"], "/t");
    EXPECT_EQ((*node)["sni"], "peer.example");

    // An sni that is present but empty is kept here and peer is not consulted. This differs from
    // vless, where an empty sni moves on to the next source.
    const auto emptySni = parseShareLink("trojan://pw@t.example?sni=&peer=p");
    ASSERT_TRUE(emptySni);
    EXPECT_EQ((*emptySni)["sni"], "");
    EXPECT_EQ((*emptySni)["tag"], "Trojan-t.example");
    EXPECT_EQ((*emptySni)["server_port"], 443);

    // An unescaped "@" in the password: the last one ends the user information.
    const auto atInPassword = parseShareLink("trojan://p@ss@t.example:443");
    ASSERT_TRUE(atInPassword);
    EXPECT_EQ((*atInPassword)["uuid"], "p@ss");
    EXPECT_EQ((*atInPassword)["server"], "t.example");
}

TEST(ShareLinkParser, Hysteria2Link)
{
    // The elements are string literals, so each is made a std::string to allow the concatenation
    // below. All three spellings must end in the protocol name "hysteria2".
    for (const std::string scheme : {"hysteria2", "hy2", "HY2"}) {
        const auto node = parseShareLink(scheme + "://secret@[::1]:4433?sni=&obfs=%20salamander%20&obfs-password=op"
                                                  "&insecure=1#Hy");
        ASSERT_TRUE(node) << scheme;
        EXPECT_EQ(keysOf(*node),
                  (std::vector<std::string>{"tag", "country_code", "protocol", "server", "server_port", "uuid",
                                            "security", "transport_type", "sni", "obfs", "obfs_password",
                                            "insecure", "source_type", "ip_type"}));
        EXPECT_EQ((*node)["protocol"], "hysteria2");
        EXPECT_EQ((*node)["server"], "::1");
        EXPECT_EQ((*node)["server_port"], 4433);
        EXPECT_EQ((*node)["security"], "tls");
        EXPECT_EQ((*node)["transport_type"], "udp");
        // Unlike trojan, an empty sni here falls back to the server, given without its brackets.
        EXPECT_EQ((*node)["sni"], "::1");
        // The value decodes to the word with a space on each side, which are then trimmed.
        EXPECT_EQ((*node)["obfs"], "salamander");
        EXPECT_EQ((*node)["obfs_password"], "op");
        EXPECT_EQ((*node)["insecure"], true);
    }
    // The underscore spelling of the parameter is accepted as well as the hyphenated one.
    const auto snake = parseShareLink("hy2://pw@h?obfs_password=x");
    ASSERT_TRUE(snake);
    EXPECT_EQ((*snake)["obfs_password"], "x");
    EXPECT_EQ((*snake)["tag"], "Hy2-h");
}

TEST(ShareLinkParser, VmessLink)
{
    // The payload carries what has to be normalised: spaces around the name and address, a port
    // given as a string, and upper-case net and tls values.
    const std::string json = R"({"v":"2","ps":" VM 1 ","add":" vm.example ","port":"8080","id":"id-1","aid":"0",)"
                             R"("net":"WS","type":"none","host":"cdn.example","path":"/v","tls":"TLS"})";
    for (const auto &prefix : {"vmess://", "VMESS://", "VMess://"}) {
        for (bool urlSafe : {false, true}) {
            // Passing !urlSafe as the padding flag pairs the standard alphabet with padding and
            // the URL-safe one without, so two rounds cover both usual forms.
            const auto node = parseShareLink(prefix + base64(json, urlSafe, !urlSafe));
            ASSERT_TRUE(node) << prefix;
            EXPECT_EQ(keysOf(*node),
                      (std::vector<std::string>{"tag", "country_code", "protocol", "server", "server_port", "uuid",
                                                "security", "transport_type", "ws_path", "ws_host", "sni",
                                                "source_type", "ip_type"}));
            EXPECT_EQ((*node)["tag"], "VM 1");
            EXPECT_EQ((*node)["server"], "vm.example");
            EXPECT_EQ((*node)["server_port"], 8080);
            EXPECT_EQ((*node)["uuid"], "id-1");
            EXPECT_EQ((*node)["security"], "tls");
            EXPECT_EQ((*node)["transport_type"], "ws");
            EXPECT_EQ((*node)["ws_path"], "/v");
            EXPECT_EQ((*node)["ws_host"], "cdn.example");
            // The payload has no sni, so the host value supplies it.
            EXPECT_EQ((*node)["sni"], "cdn.example");
        }
    }

    // Here the port is a JSON number, and ps, net and tls are left out to show their defaults:
    // VMess- plus the server, "tcp" and "none".
    const auto numeric = parseShareLink("vmess://" + base64(R"({"add":"h","port":443,"id":"x","sni":"s"})"));
    ASSERT_TRUE(numeric);
    EXPECT_EQ((*numeric)["server_port"], 443);
    EXPECT_EQ((*numeric)["tag"], "VMess-h");
    EXPECT_EQ((*numeric)["security"], "none");
    EXPECT_EQ((*numeric)["transport_type"], "tcp");
    EXPECT_EQ((*numeric)["sni"], "s");

    // A port that is not a number falls back to 443, whereas the number 70000 below is out of
    // range and refuses the link. Keep the two cases apart when changing the port code.
    const auto badPort = parseShareLink("vmess://" + base64(R"({"add":"h","port":"auto","id":"x"})"));
    ASSERT_TRUE(badPort);
    EXPECT_EQ((*badPort)["server_port"], 443);

    EXPECT_FALSE(parseShareLink("vmess://" + base64(R"({"add":"h","id":""})")));
    EXPECT_FALSE(parseShareLink("vmess://" + base64(R"({"add":"","id":"x"})")));
    // Well-formed JSON is not enough: the payload must be an object, so an array is refused.
    EXPECT_FALSE(parseShareLink("vmess://" + base64(R"(["add","h"])")));
    EXPECT_FALSE(parseShareLink("vmess://" + base64(R"({"add":"h","id":"x","port":70000})")));
    EXPECT_FALSE(parseShareLink("vmess://not base64 at all!"));
    EXPECT_FALSE(parseShareLink("vmess://" + base64("{broken")));
    // Arrays nested 5000 deep are well-formed JSON, so a syntax error cannot be what refuses them.
    // The parser has to return nothing without running out of stack.
    EXPECT_FALSE(parseShareLink("vmess://" + base64(std::string(5000, '[') + std::string(5000, ']'))));
}

TEST(ShareLinkParser, ShadowsocksForms)
{
    struct Case {
        std::string link;
        std::string cipher, password, server;
        long long port;
        std::string tag;
    };
    // The first colon ends the method and later ones belong to the password, so this gives
    // aes-256-gcm and pa:ss.
    const std::string userB64 = base64("aes-256-gcm:pa:ss");
    const std::vector<Case> cases = {
        // SIP002 with base64 user information, padded and unpadded, URL-safe.
        {"ss://" + base64("aes-256-gcm:pw") + "@s.example:8388#Name", "aes-256-gcm", "pw", "s.example", 8388, "Name"},
        {"ss://" + base64("aes-256-gcm:pw", true, false) + "@s.example:8388#Name", "aes-256-gcm", "pw", "s.example",
         8388, "Name"},
        {"ss://" + userB64 + "@s.example:8388", "aes-256-gcm", "pa:ss", "s.example", 8388, "SS-s.example"},
        // SIP002 with percent-encoded plain user information and plugin parameters.
        {"ss://2022-blake3-aes-128-gcm:p%2Bw%3D@[2001:db8::2]:443/?plugin=obfs-local#  My%20SS  ",
         "2022-blake3-aes-128-gcm", "p+w=", "2001:db8::2", 443, "My SS"},
        {"SS://chacha20-ietf-poly1305:pw@s.example", "chacha20-ietf-poly1305", "pw", "s.example", 443,
         "SS-s.example"},
        // Legacy all-base64 form, with and without padding.
        {"ss://" + base64("aes-128-gcm:secret@legacy.example:8388") + "#Name", "aes-128-gcm", "secret",
         "legacy.example", 8388, "Name"},
        {"ss://" + base64("aes-128-gcm:secret@legacy.example:8388", false, false), "aes-128-gcm", "secret",
         "legacy.example", 8388, "SS-legacy.example"},
        {"ss://" + base64("rc4-md5:p@ss@legacy.example:1") + "#x", "rc4-md5", "p@ss", "legacy.example", 1, "x"},
    };
    for (const auto &c : cases) {
        const auto node = parseShareLink(c.link);
        ASSERT_TRUE(node) << c.link;
        // The key list is the same whichever form the link used. It has "cipher" ahead of "uuid"
        // and, unlike the other schemes, no "sni".
        EXPECT_EQ(keysOf(*node),
                  (std::vector<std::string>{"tag", "country_code", "protocol", "server", "server_port", "cipher",
                                            "uuid", "security", "transport_type", "source_type", "ip_type"}));
        EXPECT_EQ((*node)["protocol"], "shadowsocks") << c.link;
        EXPECT_EQ((*node)["cipher"], c.cipher) << c.link;
        EXPECT_EQ((*node)["uuid"], c.password) << c.link;
        EXPECT_EQ((*node)["server"], c.server) << c.link;
        EXPECT_EQ((*node)["server_port"], c.port) << c.link;
        EXPECT_EQ((*node)["tag"], c.tag) << c.link;
        EXPECT_EQ((*node)["security"], "none");
        EXPECT_EQ((*node)["transport_type"], "tcp");
    }

    // Most rows leave out one required part of the decoded text, such as the method, password or
    // host. The %zz row shows that a bad escape in the tag refuses a link that is otherwise
    // complete.
    const std::vector<std::string> bad = {
        "ss://" + base64(":pw@h:1"),             // empty method
        "ss://" + base64("aes-256-gcm:@h:1"),    // empty password
        "ss://" + base64("aes-256-gcm:pw@:1"),   // empty host
        "ss://" + base64("@h:1"),
        "ss://" + base64("no-colon@h:1"),
        "ss://!!!",                                // neither form
        "ss://" + base64("aes-256-gcm") + "@h:1", // user information without a colon
        "ss://aes-256-gcm:pw@h:1#%zz",             // malformed escape in the tag
        "ss://",
    };
    for (const auto &link : bad)
        EXPECT_FALSE(parseShareLink(link)) << link;
}

TEST(ShareLinkParser, RealityKeyNormalisation)
{
    // Outer spaces are trimmed, + becomes -, / becomes _ and the trailing equals signs go, which
    // leaves ab-c_d.
    EXPECT_EQ(normalizeRealityPublicKey(" ab+c/d== "), "ab-c_d");
    // An inner space stands for a + that query decoding turned into a space, so it also becomes -.
    // Trimming must therefore come before this replacement, or the outer spaces of the case above
    // would turn into dashes.
    EXPECT_EQ(normalizeRealityPublicKey("ab c/d"), normalizeRealityPublicKey("ab-c_d"));
    EXPECT_EQ(normalizeRealityPublicKey(""), "");
}
