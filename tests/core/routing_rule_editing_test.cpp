/*
 * Checks how typed text and taps become changes to a list of routing rules. The parsing and editor
 * tests call static functions on raw input, while the others build a RoutingRuleEditing from a
 * rule list and the selected regions, act on it, and read workingRules() back. Rules are found by
 * id alone, so several tests use repeated or unknown ids to pin down which entry changes and when
 * a call returns false. The small builders at the top keep the expected lists short.
 */
#include "app/core/routing_rule_editing.h"

#include <gtest/gtest.h>

using namespace velto;
using Input = RoutingRuleEditing::EditorInput;

namespace {

// The name is set to the id, and the fields that are not parameters keep the defaults of
// RoutingRule. A test that needs domains, addresses or a disabled rule sets them on the result.
RoutingRule rule(const char *id, const char *type, const char *target = "auto", bool preset = false)
{
    RoutingRule r;
    r.id = QString::fromUtf8(id);
    r.ruleType = QString::fromUtf8(type);
    r.appName = r.id;
    r.targetRegion = QString::fromUtf8(target);
    r.isPreset = preset;
    return r;
}

// Order and repeated ids are kept, so one comparison checks both which rules are present and where
// they stand.
QStringList ids(const RoutingRuleList &rules)
{
    QStringList out;
    for (const auto &r : rules)
        out << r.id;
    return out;
}

} // namespace

// Both parsers get the same text and split it at commas, semicolons and whitespace, dropping empty
// pieces. Only the domain parser lowers case and removes a leading dot: ".OpenAI.com; chatgpt.com"
// gives "openai.com" and "chatgpt.com" as domains, but ".OpenAI.com" and "chatgpt.com" as
// addresses.
TEST(RuleTextParsing, DomainsAndAddresses)
{
    struct Case {
        const char *text;
        QStringList domains;
        QStringList ips;
    };
    const Case cases[] = {
        {".OpenAI.com; chatgpt.com", {"openai.com", "chatgpt.com"}, {".OpenAI.com", "chatgpt.com"}},
        {"a.com,b.com\nc.com  d.com", {"a.com", "b.com", "c.com", "d.com"}, {"a.com", "b.com", "c.com", "d.com"}},
        {" ,, ;\n ", {}, {}},
        {"", {}, {}},
        // One leading dot only; duplicates and order kept.
        {"..x.com, B.com, b.com", {".x.com", "b.com", "b.com"}, {"..x.com", "B.com", "b.com"}},
        // A lone dot is an empty piece once its dot is gone.
        {". ,\tz.org", {"z.org"}, {".", "z.org"}},
        {"10.0.0.1, 192.168.1.0/24;2001:DB8::/32", {"10.0.0.1", "192.168.1.0/24", "2001:db8::/32"},
         {"10.0.0.1", "192.168.1.0/24", "2001:DB8::/32"}},
        // Neither validated nor changed in case.
        {"not-an-ip ABC", {"not-an-ip", "abc"}, {"not-an-ip", "ABC"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(RoutingRuleEditing::parseDomains(QString::fromUtf8(c.text)), c.domains);
        EXPECT_EQ(RoutingRuleEditing::parseIpCidrs(QString::fromUtf8(c.text)), c.ips);
    }
}

// The selected regions come first, then the offered codes not yet listed, then the current target
// if it is still absent. With HK and US selected and "FR" current, the list starts HK, US, goes on
// with SG to KR and ends with FR. The current value is trimmed and put in upper case first, and
// "auto", "direct" or a blank one adds nothing. A region selected twice is listed once.
TEST(RuleTargets, OfferedCodesInTheirOrder)
{
    struct Case {
        QStringList regions;
        const char *current;
        QStringList expected;
    };
    // With no region selected and a current target that adds nothing, the options are exactly this
    // list.
    const QStringList offered = RoutingRuleEditing::kOfferedTargets;
    const Case cases[] = {
        {{"HK", "US"}, "auto", {"HK", "US", "SG", "JP", "TW", "GB", "DE", "KR"}},
        {{"HK", "US"}, "direct", {"HK", "US", "SG", "JP", "TW", "GB", "DE", "KR"}},
        {{}, "auto", offered},
        {{"HK", "US"}, "FR", {"HK", "US", "SG", "JP", "TW", "GB", "DE", "KR", "FR"}},
        {{}, " fr ", {"US", "HK", "SG", "JP", "TW", "GB", "DE", "KR", "FR"}},
        {{}, "jp", offered},
        {{"NL"}, "  ", {"NL", "US", "HK", "SG", "JP", "TW", "GB", "DE", "KR"}},
        {{"NL", "NL"}, "NL", {"NL", "US", "HK", "SG", "JP", "TW", "GB", "DE", "KR"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.current);
        RoutingRuleEditing editing({}, c.regions);
        EXPECT_EQ(editing.targetRegionOptions(QString::fromUtf8(c.current)), c.expected);
    }
}

// No rule means a new one is being made: it starts at the first selected region, or at US when
// none is selected. An existing rule keeps its own target, even "direct", which is not a region
// code.
TEST(RuleTargets, EditorStartsAtTheRulesTargetElseTheFirstRegionElseUS)
{
    EXPECT_EQ(RoutingRuleEditing({}, {"JP", "HK"}).initialEditorTarget(std::nullopt), "JP");
    EXPECT_EQ(RoutingRuleEditing({}, {}).initialEditorTarget(std::nullopt), "US");
    EXPECT_EQ(RoutingRuleEditing({}, {"JP"}).initialEditorTarget(rule("a", "ip", "direct")), "direct");
}

// The input fields are type, name, package, process, domains, addresses and target. A rule is
// refused when the fields its type needs are empty: an app needs a package, process or domain, so
// a name and an address are not enough. A blank name is filled from the first usable field, for an
// app in the order package, process, first domain. The parsed form is used, so ".T.me, x.org"
// gives the name "t.me".
TEST(RuleEditor, RefusalsAndNames)
{
    struct Case {
        const char *what;
        Input input;
        bool saved;
        const char *name;
    };
    const Case cases[] = {
        {"app with only a name", {"app", "Work", "", "", "", "1.2.3.4", "US"}, false, ""},
        {"domain without domains", {"domain", "Work", "com.x", "", " ; ", "", "US"}, false, ""},
        {"ip without addresses", {"ip", "Work", "", "", "a.com", "", "US"}, false, ""},
        {"app named by its package", {"app", " ", " com.tg ", "tg.exe", "t.me", "", "US"}, true, "com.tg"},
        {"app named by its process", {"app", "", "", "tg.exe", "t.me", "", "US"}, true, "tg.exe"},
        {"app named by its first domain", {"app", "", "", "", ".T.me, x.org", "", "US"}, true, "t.me"},
        {"domain named by its field", {"domain", " Intranet ", "", "", "corp.local", "", "US"}, true, "Intranet"},
        {"domain named by its first domain", {"domain", "", "", "", "B.com a.com", "", "US"}, true, "b.com"},
        {"ip named by its first network", {"ip", "", "", "", "", "10.0.0.0/8, 1.1.1.1", "direct"}, true, "10.0.0.0/8"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const auto saved = RoutingRuleEditing::ruleFromEditor(c.input, std::nullopt, 1234);
        // A wrong result ends the test here. A refused input holds no rule, so the name is
        // compared only when there is one.
        ASSERT_EQ(saved.has_value(), c.saved);
        if (saved) {
            EXPECT_EQ(saved->appName, QString::fromUtf8(c.name));
        }
    }
}

// A new rule takes its id from the time passed in, here "local_1700000000123", and is placed
// before the existing rules. Fields that do not belong to the chosen type are still trimmed and
// stored, so switching the type in the editor loses nothing.
TEST(RuleEditor, NewRuleGoesToTheFrontWithEveryFieldWhateverItsType)
{
    RoutingRuleEditing editing({rule("p1", "domain", "auto", true)}, {"HK"});
    // Typed while the type was "app", then switched to "domain": all kept.
    ASSERT_TRUE(editing.saveRuleFromDialog({"domain", "", " com.x ", " x.exe ", ".OPENAI.com; chatgpt.com", "1.1.1.1", "HK"},
                                           std::nullopt, 1700000000123));
    const RoutingRule &r = editing.workingRules().front();
    EXPECT_EQ(r.id, "local_1700000000123");
    EXPECT_EQ(r.ruleType, "domain");
    EXPECT_EQ(r.appName, "openai.com");
    EXPECT_EQ(r.packageName, "com.x");
    EXPECT_EQ(r.processName, "x.exe");
    EXPECT_EQ(r.domains, (QStringList{"openai.com", "chatgpt.com"}));
    EXPECT_EQ(r.ipCidrs, QStringList{"1.1.1.1"});
    EXPECT_EQ(r.targetRegion, "HK");
    EXPECT_TRUE(r.enabled);
    EXPECT_FALSE(r.isPreset);
    EXPECT_TRUE(r.userModified);
    EXPECT_EQ(ids(editing.workingRules()), (QStringList{"local_1700000000123", "p1"}));
}

// The passed rule tells which entry to update, and its place in the list is kept. The time 5 has
// no effect on the id, which stays "p1".
TEST(RuleEditor, EditKeepsIdEnabledAndPresetAndMarksTheRuleModified)
{
    RoutingRule preset = rule("p1", "app", "auto", true);
    // A new rule would be enabled, so a disabled one shows that the flag is carried over and not
    // reset.
    preset.enabled = false;
    RoutingRuleEditing editing({rule("a", "ip"), preset}, {});
    ASSERT_TRUE(editing.saveRuleFromDialog({"domain", "Mine", "", "", "x.com", "", "JP"}, preset, 5));
    const RoutingRule &r = editing.workingRules()[1];
    EXPECT_EQ(r.id, "p1");
    EXPECT_EQ(r.ruleType, "domain");
    EXPECT_EQ(r.appName, "Mine");
    EXPECT_EQ(r.targetRegion, "JP");
    EXPECT_FALSE(r.enabled);
    EXPECT_TRUE(r.isPreset);
    EXPECT_TRUE(r.userModified);

    // The rule was deleted meanwhile: nothing changes.
    RoutingRuleEditing gone({rule("a", "ip")}, {});
    // The edit is not turned into a new rule when its id is no longer in the list.
    EXPECT_FALSE(gone.saveRuleFromDialog({"domain", "Mine", "", "", "x.com", "", "JP"}, preset, 5));
    EXPECT_EQ(ids(gone.workingRules()), QStringList{"a"});
}

// Two rules share the id "a" but differ in type, so the test can tell which of them was changed or
// removed.
TEST(RuleRows, SwitchTargetAndDeleteActOnTheFirstRuleOfTheId)
{
    RoutingRuleEditing editing({rule("a", "app"), rule("b", "ip", "auto", true), rule("a", "domain")}, {});
    ASSERT_TRUE(editing.setRuleEnabled(editing.workingRules()[1], false));
    EXPECT_FALSE(editing.workingRules()[1].enabled);
    EXPECT_TRUE(editing.workingRules()[1].userModified);

    ASSERT_TRUE(editing.setRuleTarget(editing.workingRules()[0], QStringLiteral("JP")));
    EXPECT_EQ(editing.workingRules()[0].targetRegion, "JP");
    EXPECT_TRUE(editing.workingRules()[0].userModified);
    EXPECT_EQ(editing.workingRules()[2].targetRegion, "auto");
    // A null string stands for no choice and is refused, which leaves the target at "JP".
    EXPECT_FALSE(editing.setRuleTarget(editing.workingRules()[0], QString())) << "no value reported";

    // The argument looks like the third entry, but only its id counts: the first "a", of type
    // "app", is removed and the "domain" one remains after "b".
    ASSERT_TRUE(editing.deleteRule(rule("a", "domain")));
    EXPECT_EQ(ids(editing.workingRules()), (QStringList{"b", "a"}));
    EXPECT_EQ(editing.workingRules()[1].ruleType, "domain");
    EXPECT_FALSE(editing.deleteRule(rule("zz", "ip")));
    EXPECT_FALSE(editing.setRuleEnabled(rule("zz", "ip"), true));
}

// The two counts differ on purpose: with "p2" already in the list and p1, p2, p3 arriving,
// received is 3 and appended is 2. New rules go to the end in the order they arrive.
TEST(PresetSync, AppendsOnlyNewIdsAndReportsEveryPresetReceived)
{
    struct Case {
        const char *what;
        QStringList working;
        QStringList presets;
        int appended;
        QStringList after;
    };
    const Case cases[] = {
        {"three with one present", {"local_1", "p2"}, {"p1", "p2", "p3"}, 2, {"local_1", "p2", "p1", "p3"}},
        {"all present", {"p1"}, {"p1"}, 0, {"p1"}},
        {"empty list", {}, {"p1", "p2"}, 2, {"p1", "p2"}},
        {"nothing received", {"a"}, {}, 0, {"a"}},
        // Taken against the list as it was: a repeated preset id is appended twice.
        {"repeated in the reply", {}, {"p1", "p1"}, 2, {"p1", "p1"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        RoutingRuleList working;
        for (const QString &id : c.working) {
            RoutingRule r = rule(id.toUtf8().constData(), "domain");
            // The flag and the JP target set these rules apart from the presets, which carry US.
            // Overwriting "p2" with its preset would therefore fail the comparison at the end of
            // the loop.
            r.userModified = true;
            r.targetRegion = QStringLiteral("JP");
            working.push_back(r);
        }
        RoutingRuleList presets;
        for (const QString &id : c.presets)
            presets.push_back(rule(id.toUtf8().constData(), "domain", "US", true));
        RoutingRuleEditing editing(working, {});
        const auto result = editing.mergeCloudPresets(presets);
        EXPECT_EQ(result.received, c.presets.size());
        EXPECT_EQ(result.appended, c.appended);
        EXPECT_EQ(ids(editing.workingRules()), c.after);
        // Existing rules are never replaced.
        for (size_t i = 0; i < working.size(); ++i)
            EXPECT_EQ(editing.workingRules()[i], working[i]);
    }
}

// The flag of tabCount and tabRules picks the tab: false gives the app rules, true the domain and
// ip rules together. A summary shows at most two domains and adds "…" when there are more, so
// three domains after a package read "org.telegram · t.me, telegram.org…". A rule without any of
// these gives an empty summary, even though it has a name.
TEST(RuleRows, TabsAndSummaries)
{
    RoutingRule app = rule("a", "app");
    app.packageName = QStringLiteral("org.telegram");
    app.domains = QStringList{"t.me", "telegram.org", "tdesktop.com"};
    RoutingRule appTwo = rule("a2", "app");
    appTwo.domains = QStringList{"x.com", "y.com"};
    RoutingRule dom = rule("d", "domain");
    dom.domains = QStringList{"a.com", "b.com"};
    RoutingRule ip = rule("i", "ip");
    ip.ipCidrs = QStringList{"10.0.0.0/8", "1.1.1.1"};
    // The types are mixed here so that each tab also has to keep the order of the working list.
    RoutingRuleEditing editing({dom, app, ip, appTwo, rule("e", "app")}, {});
    EXPECT_EQ(editing.tabCount(false), 3);
    EXPECT_EQ(editing.tabCount(true), 2);
    EXPECT_EQ(ids(editing.tabRules(false)), (QStringList{"a", "a2", "e"}));
    EXPECT_EQ(ids(editing.tabRules(true)), (QStringList{"d", "i"}));

    EXPECT_EQ(RoutingRuleEditing::ruleSummary(app), QStringLiteral("org.telegram · t.me, telegram.org…"));
    EXPECT_EQ(RoutingRuleEditing::ruleSummary(appTwo), QStringLiteral("x.com, y.com"));
    EXPECT_EQ(RoutingRuleEditing::ruleSummary(rule("e", "app")), QString());
    EXPECT_EQ(RoutingRuleEditing::ruleSummary(dom), QStringLiteral("a.com, b.com"));
    EXPECT_EQ(RoutingRuleEditing::ruleSummary(ip), QStringLiteral("10.0.0.0/8, 1.1.1.1"));
}
