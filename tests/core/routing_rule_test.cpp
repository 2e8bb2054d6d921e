/*
 * Checks how a routing rule is read from JSON, written back and copied with changes. Reading
 * accepts two key styles and tolerates missing or odd values, while writing uses one style in a
 * fixed order. The round trip ties both directions together, so a field added to only one of them
 * can lose its value.
 */
#include "app/core/routing_rule.h"

#include <gtest/gtest.h>

using namespace velto;

namespace {
Json parse(const char *text) { return Json::parse(text); }
} // namespace

// A camel-case key wins by being present, not by having content: the empty "appName" is kept and
// "Other" from "name" is ignored.
TEST(RoutingRule, SnakeCaseReadsLikeCamelCaseAndCamelWins)
{
    const RoutingRule snake = routingRuleFromJson(parse(R"({"id":"p1","rule_type":"domain","name":"Mail",
        "package_name":"com.mail","process_name":"Mail.app","ip_cidrs":["1.2.3.4/32"],"target_region":"JP"})"));
    const RoutingRule camel = routingRuleFromJson(parse(R"({"id":"p1","ruleType":"domain","appName":"Mail",
        "packageName":"com.mail","processName":"Mail.app","ipCidrs":["1.2.3.4/32"],"targetRegion":"JP"})"));
    EXPECT_EQ(snake, camel);

    const RoutingRule both = routingRuleFromJson(parse(R"({"appName":"","name":"Other","targetRegion":"direct",
        "target_region":"US"})"));
    EXPECT_EQ(both.appName, "");
    EXPECT_EQ(both.targetRegion, "direct");
}

// A missing or null "enabled" reads as true, but the string "true" reads as false because only a
// JSON boolean counts. The other two flags start as false. A number given as the type becomes
// text, so 7 reads as "7".
TEST(RoutingRule, ReadingDefaultsAndFlags)
{
    struct Case {
        const char *json;
        bool enabled, isPreset, userModified;
        const char *ruleType, *target;
    };
    const Case cases[] = {
        {R"({})", true, false, false, "app", "auto"},
        {R"({"enabled":false})", false, false, false, "app", "auto"},
        {R"({"enabled":"true"})", false, false, false, "app", "auto"},
        {R"({"enabled":null,"isPreset":true,"userModified":"true"})", true, true, false, "app", "auto"},
        {R"({"ruleType":7,"targetRegion":"hk"})", true, false, false, "7", "hk"},
    };
    for (const auto &c : cases) {
        const RoutingRule r = routingRuleFromJson(parse(c.json));
        EXPECT_EQ(r.enabled, c.enabled) << c.json;
        EXPECT_EQ(r.isPreset, c.isPreset) << c.json;
        EXPECT_EQ(r.userModified, c.userModified) << c.json;
        EXPECT_EQ(r.ruleType, QString::fromUtf8(c.ruleType)) << c.json;
        EXPECT_EQ(r.targetRegion, QString::fromUtf8(c.target)) << c.json;
    }
}

// Blank entries are dropped and the number 5 becomes "5". The "ipCidrs" value here is a string and
// not a list, so the list under "ip_cidrs" is used instead.
TEST(RoutingRule, ListsAreTrimmedAndKeepOrderAndDuplicates)
{
    const RoutingRule r = routingRuleFromJson(
        parse(R"({"domains":["  a.com ","",5,"a.com"],"ipCidrs":"10.0.0.0/8","ip_cidrs":[" 1.1.1.1 "]})"));
    EXPECT_EQ(r.domains, (QStringList{"a.com", "5", "a.com"}));
    EXPECT_EQ(r.ipCidrs, (QStringList{"1.1.1.1"}));
}

TEST(RoutingRule, WritesElevenCamelKeysInOrderAndRoundTrips)
{
    RoutingRule r;
    r.id = QStringLiteral("local_1700000000000");
    r.ruleType = QStringLiteral("ip");
    r.appName = QStringLiteral("LAN");
    r.ipCidrs = {QStringLiteral("192.168.0.0/16")};
    r.targetRegion = QStringLiteral("direct");
    r.userModified = true;
    const Json j = routingRuleToJson(r);
    // The keys are collected by iteration, so their order is checked too; sorted by name,
    // "appName" would come first.
    std::vector<std::string> keys;
    for (auto it = j.begin(); it != j.end(); ++it)
        keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "ruleType", "appName", "packageName", "processName", "domains",
                                              "ipCidrs", "targetRegion", "enabled", "isPreset", "userModified"}));
    EXPECT_EQ(routingRuleFromJson(j), r);
    EXPECT_EQ(routingRulesFromJsonText(routingRulesToJsonText({r, r})), (RoutingRuleList{r, r}));
}

// Fields left unset in the changes keep their value, as the id does here. The modified flag is an
// argument of its own and can be turned off as well as on.
TEST(RoutingRule, CopyWithAlwaysTakesTheGivenUserModified)
{
    RoutingRule r;
    r.id = QStringLiteral("preset-1");
    r.userModified = true;
    RoutingRuleChanges toPreset;
    toPreset.isPreset = true;
    const RoutingRule reset = routingRuleCopyWith(r, false, toPreset);
    EXPECT_FALSE(reset.userModified);
    EXPECT_TRUE(reset.isPreset);
    EXPECT_EQ(reset.id, r.id);

    RoutingRuleChanges retarget;
    retarget.targetRegion = QStringLiteral("SG");
    const RoutingRule edited = routingRuleCopyWith(reset, true, retarget);
    EXPECT_TRUE(edited.userModified);
    EXPECT_TRUE(edited.isPreset);
    EXPECT_EQ(edited.targetRegion, "SG");
}

// Text that does not parse, or whose top level is not an array, gives an empty list and no error.
// Inside an array, entries that are not objects are skipped, so only one of the three remains.
TEST(RoutingRule, StoredListToleratesGarbage)
{
    EXPECT_TRUE(routingRulesFromJsonText("not json").empty());
    EXPECT_TRUE(routingRulesFromJsonText("{\"id\":1}").empty());
    EXPECT_EQ(routingRulesFromJsonText("[1, {\"id\":\"x\"}, null]").size(), 1u);
}
