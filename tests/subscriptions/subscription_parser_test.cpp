/*
 * Checks how subscription text of unknown format becomes a list of nodes, and how an alias pattern
 * then narrows that list. Most tests compare only the tags of the result, since each sample below
 * yields one node with its own tag and so shows which format was recognised. The later tests feed
 * oversized or broken input and accept any number of nodes, as long as each one can be written out
 * again.
 */
#include "app/subscriptions/alias_filter.h"
#include "app/subscriptions/subscription_parser.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <gtest/gtest.h>

using namespace velto;

namespace {

std::string base64(const std::string &text)
{
    return QByteArray::fromStdString(text).toBase64().toStdString();
}

const std::string kVless = "vless://11111111-2222-3333-4444-555555555555@v.example:443?security=tls#V";
const std::string kTrojan = "trojan://pw@t.example:443#T";
const std::string kClash = "proxies:\n  - {name: C, type: trojan, server: c.example, password: pw}\n";
const std::string kSingBox =
    R"({"outbounds":[{"type":"trojan","tag":"S","server":"s.example","server_port":443,"password":"pw"}]})";

// A node without a tag reads as an empty string, so it still takes a place in the compared list.
std::vector<std::string> tagsOf(const NodeList &nodes)
{
    std::vector<std::string> tags;
    for (const auto &n : nodes)
        tags.push_back(n.value("tag", ""));
    return tags;
}

NodeRecord tagged(const std::string &tag)
{
    return NodeRecord{{"tag", tag}};
}

} // namespace

TEST(SubscriptionParser, DetectionOrder)
{
    struct Case {
        const char *name;
        std::string text;
        std::vector<std::string> tags;
    };
    const std::vector<Case> cases = {
        {"blank", "   \r\n\t ", {}},
        {"sing-box", "  " + kSingBox + "\n", {"S"}},
        {"bare outbound list", "[" + nlohmann::json::parse(kSingBox)["outbounds"][0].dump() + "]", {"S"}},
        {"clash", kClash, {"C"}},
        {"links with CRLF and blank lines", kVless + "\r\n\r\n" + kTrojan + "\r\n", {"V", "T"}},
        {"base64 links", base64(kVless + "\n" + kTrojan), {"V", "T"}},
        {"base64 wrapped in lines", [] {
             // Breaks the encoded text after 20 characters, so it decodes only if line breaks
             // inside it are skipped.
             std::string b = base64(kVless + "\n" + kTrojan);
             return b.substr(0, 20) + "\n" + b.substr(20);
         }(), {"V", "T"}},
        {"base64 sing-box", base64("\n " + kSingBox), {"S"}},
        {"base64 clash", base64("mixed-port: 1\n" + kClash), {"C"}},
        {"base64 of plain words", base64("hello world"), {}},
        {"JSON without outbounds falls to links", R"({"a": 1})", {}},
        {"JSON of unsupported outbounds", R"({"outbounds":[{"type":"direct"}]})", {}},
        {"malformed JSON then links", "{" + kVless, {}},
        {"clash with nothing usable falls to links", "proxies:\n" + kTrojan, {"T"}},
        {"link text never base64-decoded as a whole", base64(kVless) + "\nxx://y", {}},
        {"lines without a scheme are skipped", "hello\n" + kTrojan + "\nworld", {"T"}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(tagsOf(parseSubscriptionText(c.text)), c.tags) << c.name;
}

TEST(SubscriptionParser, ClashDetectionNeedsLineStart)
{
    EXPECT_TRUE(textLooksLikeClash("proxies:"));
    EXPECT_TRUE(textLooksLikeClash("a: 1\nproxies  :\n"));
    EXPECT_TRUE(textLooksLikeClash("a: 1\r\nproxies:\n"));
    // The gap between the word and the colon may even be a line break. Indentation, a prefix, a
    // capital letter or a missing colon each prevent a match.
    EXPECT_TRUE(textLooksLikeClash("proxies\n:"));
    EXPECT_FALSE(textLooksLikeClash("  proxies:"));
    EXPECT_FALSE(textLooksLikeClash("my-proxies: 1"));
    EXPECT_FALSE(textLooksLikeClash("Proxies:"));
    EXPECT_FALSE(textLooksLikeClash("proxies"));
}

TEST(SubscriptionParser, LenientBase64)
{
    EXPECT_EQ(decodeBase64Lenient("aGVsbG8gd29ybGQ="), "hello world");
    // Whitespace is skipped wherever it stands, and the missing "=" at the end is tolerated.
    EXPECT_EQ(decodeBase64Lenient("aGVsbG8g\r\n d29y bGQ"), "hello world");
    EXPECT_EQ(decodeBase64Lenient("-_8"), "\xef\xbf\xbd\xef\xbf\xbd");  // URL-safe bytes fb ff: not UTF-8
    EXPECT_EQ(decodeBase64Lenient(""), "");
    // A refusal is distinct from the empty text that empty input gives. Padding may only stand at
    // the end, and a lone character carries 6 bits, too few for a byte.
    EXPECT_FALSE(decodeBase64Lenient("abc!"));
    EXPECT_FALSE(decodeBase64Lenient("ab=c"));
    EXPECT_FALSE(decodeBase64Lenient("a"));
    EXPECT_FALSE(decodeBase64Lenient("abcd=efg"));
}

TEST(SubscriptionParser, AliasFilter)
{
    const NodeList nodes = {tagged("HK-01"), tagged("Tokyo JP"), tagged("US 3"), NodeRecord{{"server", "x"}}};
    // The pattern is trimmed, ignores case and may match anywhere in the tag. Untrimmed, " hk"
    // would miss "HK-01" and "jp " would miss "Tokyo JP".
    EXPECT_EQ(tagsOf(applyAliasFilter(nodes, " hk|jp ")), (std::vector<std::string>{"HK-01", "Tokyo JP"}));
    // A pattern that does not compile filters nothing, just like a blank one.
    EXPECT_EQ(applyAliasFilter(nodes, "(").size(), nodes.size());
    EXPECT_EQ(applyAliasFilter(nodes, "   ").size(), nodes.size());
    // The node without a tag is matched as if its tag were empty.
    EXPECT_EQ(tagsOf(applyAliasFilter(nodes, "^$")), (std::vector<std::string>{""}));
    // A pattern that backtracks badly on a long tag ends without a match.
    const NodeList hostile = {tagged(std::string(5000, 'a') + "!")};
    // The closing "!" rules out a match, so an empty result is right whether the search finishes
    // or gives up.
    EXPECT_TRUE(applyAliasFilter(hostile, "^(a+)+$").empty());
}

TEST(SubscriptionParser, HostileInputGivesNodesOrNothing)
{
    // Deep nesting, long runs of one character, stray bytes and cut-off escapes. The string with a
    // zero byte inside needs its explicit length, or it would end there.
    std::vector<std::string> inputs = {
        std::string(100000, '['),
        std::string(100000, '{'),
        "{\"outbounds\":" + std::string(50000, '[') + std::string(50000, ']') + "}",
        std::string("\xff\xfe\x00\x01vless://", 13) + "@h",
        "vless://\xff\xfe@h.example#\xc3",
        "proxies:\n" + std::string(1 << 20, 'x'),
        "proxies:\n- {" + std::string(100000, '{') + "}",
        "proxies:\n- {" + std::string(100000, '\'') + "}",
        std::string(1 << 20, 'A'),
        "ss://" + std::string(1 << 16, '@'),
        "vless://u@h?" + std::string(1 << 16, '&') + "#%",
        "vmess://" + base64(std::string(1000, '[')),
        "trojan://%@h",
        std::string(1 << 16, '\n') + kTrojan,
    };
    for (const auto &text : inputs) {
        const auto nodes = parseSubscriptionText(text);
        for (const auto &node : nodes) {
            // Writing JSON throws on invalid UTF-8 by default, so this also shows that the stored
            // strings were repaired.
            EXPECT_NO_THROW((void)node.dump());
            EXPECT_EQ(node.value("country_code", ""), "CUSTOM");
        }
    }
    // Invalid UTF-8 in a usable link reads as replacement characters.
    const auto nodes = parseSubscriptionText("trojan://pw@h.example#bad\xc3");
    // Stops the test before nodes[0] is read from an empty list. The lone byte c3 opens a two-byte
    // sequence that never ends, and becomes one replacement character.
    ASSERT_EQ(nodes.size(), 1u);
    EXPECT_EQ(nodes[0]["tag"], "bad\xef\xbf\xbd");
}

// Inputs the fuzzer once found troublesome are kept here and read on every run.
TEST(SubscriptionParser, FuzzRegressionInputs)
{
    // The folder's path is fixed at compile time, so the source tree must still be in place when
    // the test runs.
    const QDir dir(QStringLiteral(VELTO_SOURCE_DIR "/tests/subscriptions/fuzz_regressions"));
    for (const auto &name : dir.entryList(QDir::Files)) {
        QFile file(dir.filePath(name));
        ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << name.toStdString();
        const auto nodes = parseSubscriptionText(file.readAll().toStdString());
        // No particular nodes are expected, only that parsing returns and each result can be
        // written out.
        for (const auto &node : nodes)
            EXPECT_NO_THROW((void)node.dump()) << name.toStdString();
    }
}
