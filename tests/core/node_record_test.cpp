/*
 * Checks the helpers that read a node kept as plain JSON: the keys that identify it, the lenient
 * readers with their defaults, and the survival of unknown fields when it is written out and
 * parsed again.
 */
#include "app/core/json.h"
#include "app/core/node_record.h"

#include <gtest/gtest.h>

using namespace velto;

// The node key joins protocol, server, port and uuid with colons; the endpoint key takes server
// and port alone. A missing field and a JSON null both become the text "null", and a port gives
// the same text as number or string. IPv6 addresses get no brackets, so a key cannot be split back
// at its colons.
TEST(NodeRecord, IdentityKeys)
{
    struct Case { const char *json; const char *nodeKey; const char *endpointKey; };
    const Case cases[] = {
        {R"({"protocol":"vless","server":"h.example","server_port":443,"uuid":"u-1"})",
         "vless:h.example:443:u-1", "h.example:443"},
        {R"({"protocol":"vless","server":"h.example","uuid":"u-1"})", "vless:h.example:null:u-1", "h.example:null"},
        {R"({"server":"2001:db8::1","server_port":"8443"})", "null:2001:db8::1:8443:null", "2001:db8::1:8443"},
        {R"({"server":null,"server_port":true})", "null:null:true:null", "null:true"},
    };
    for (const auto &c : cases) {
        const NodeRecord n = Json::parse(c.json);
        EXPECT_EQ(nodeKey(n), c.nodeKey) << c.json;
        EXPECT_EQ(endpointKey(n), c.endpointKey) << c.json;
    }
    // Nodes that differ only by tag share one node key.
    EXPECT_EQ(nodeKey(Json::parse(R"({"tag":"a","protocol":"trojan","server":"s","server_port":1,"uuid":"p"})")),
              nodeKey(Json::parse(R"({"tag":"b","protocol":"trojan","server":"s","server_port":1,"uuid":"p"})")));
}

TEST(NodeRecord, ReadersUseTextFormsAndDefaults)
{
    const NodeRecord n = Json::parse(R"({"server_port":"8443","uuid":123,"insecure":"true","enabled":false,
        "is_fallback":true,"ratio":1.5,"sni":" Upper.Example "})");
    EXPECT_EQ(nodeText(n, "uuid"), "123");
    EXPECT_EQ(nodeText(n, "ratio"), "1.5");
    EXPECT_EQ(jsonTextForm(Json(2.0)), "2.0");
    EXPECT_EQ(jsonTextForm(Json(1e300)), Json(1e300).dump());
    EXPECT_EQ(nodeText(n, "sni"), " Upper.Example ");
    EXPECT_EQ(nodeText(n, "missing", "dflt"), "dflt");
    EXPECT_EQ(nodeInt(n, "server_port", 443), 8443);
    // Text that is not a number gives the default, just as a missing key does.
    EXPECT_EQ(nodeInt(Json::parse(R"({"server_port":"x"})"), "server_port", 443), 443);
    EXPECT_EQ(nodeInt(Json::object(), "server_port", 443), 443);
    EXPECT_FALSE(nodeFlagTrue(n, "insecure"));  // only the boolean true counts
    EXPECT_TRUE(nodeFlagTrue(n, "is_fallback"));
    // This reader is the mirror image of nodeFlagTrue: the boolean false alone turns it off, so a
    // missing key and the text "false" both count as on.
    EXPECT_FALSE(nodeFlagNotFalse(n, "enabled"));
    EXPECT_TRUE(nodeFlagNotFalse(Json::object(), "enabled"));
    EXPECT_TRUE(nodeFlagNotFalse(Json::parse(R"({"enabled":"false"})"), "enabled"));
}

TEST(NodeRecord, UnknownKeysSurviveAPersistRoundTrip)
{
    NodeRecord n = Json::parse(R"({"tag":"OR-JP-1","server":"s","server_port":1,"future_key":{"a":[1,2]},
        "_probe_ms":87})");
    const NodeRecord back = Json::parse(n.dump());
    EXPECT_EQ(back, n);
    EXPECT_TRUE(back["_probe_ms"].is_number_integer());
    // Key order has to survive as well. Sorted keys would put "_probe_ms" first, since the
    // underscore comes before lower-case letters.
    EXPECT_EQ(back.begin().key(), "tag");
}
