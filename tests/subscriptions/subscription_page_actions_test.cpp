/*
 * Checks what the subscription page does to in-memory group lists: counting and indexing nodes,
 * importing pastes, switching and deleting nodes, formatting texts, and reading the group editor's
 * form. The helpers below build small groups, and the tests then pass them to the functions
 * directly and compare the changed list or the returned value. Indices are positions in the list
 * as passed, so a deletion shifts the later ones. The GroupEditorSave tests at the end differ:
 * they run an asynchronous save to completion and need an application, temporary preferences and a
 * clock they can set.
 */
#include "app/platform/velto_error.h"
#include "app/platform/clock.h"
#include "app/subscriptions/group_editor_form.h"
#include "app/subscriptions/subscription_page_actions.h"
#include "support/dev_service_fixture.h"
#include "support/test_environment.h"

#include <QDateTime>
#include <gtest/gtest.h>

using namespace velto;

namespace {

// The "enabled" key is written only when a value is passed, so a test can tell a node that was
// never switched from one switched on or off. Two calls with the same server differ at most in tag
// and switch unless a uuid is given.
NodeRecord node(const std::string &server, const std::string &tag = "n", std::optional<bool> enabled = std::nullopt,
                const std::string &uuid = "pw")
{
    NodeRecord n{{"tag", tag}, {"protocol", "trojan"}, {"server", server}, {"server_port", 443}, {"uuid", uuid}};
    if (enabled)
        n["enabled"] = *enabled;
    return n;
}

// The id doubles as the name. Update flags, interval and time keep the struct's own defaults, so
// tests that depend on them set them afterwards.
SubscriptionGroup group(const QString &id, const QString &url, NodeList nodes, bool enabled = true)
{
    SubscriptionGroup g;
    g.id = id;
    g.name = id;
    g.url = url;
    g.enabled = enabled;
    g.nodes = std::move(nodes);
    return g;
}

// Reduces a list to its servers so that one assertion covers order, count and duplicates. Each
// node must hold a string under "server".
std::vector<std::string> servers(const NodeList &nodes)
{
    std::vector<std::string> out;
    for (const auto &n : nodes)
        out.push_back(n["server"].get<std::string>());
    return out;
}

} // namespace

TEST(SubscriptionPageViews, BlankUrlCountsAsManualAndEveryUrlLessGroupFeedsTheManualTab)
{
    const SubscriptionGroupList groups = {
        group("a", "https://a.example/sub", {node("a1")}),
        group("blank", "   ", {node("b1"), node("b2")}),
        group("c", "https://c.example/sub", {}),
        group("manual_nodes_bucket", "", {node("m1")}),
    };
    // Group 2 is listed although it has no nodes: having a URL is enough.
    EXPECT_EQ(subscriptionGroupIndices(groups), (std::vector<int>{0, 2}));
    // Each entry pairs the group's index in the full list with the node's index in that group. The
    // second URL-less group therefore shows up as {3, 0}, not as {1, 0} of a filtered list.
    EXPECT_EQ(manualNodeEntries(groups),
              (std::vector<ManualNodeEntry>{{1, 0}, {1, 1}, {3, 0}}));
    // The manual id wins over an earlier URL-less group.
    EXPECT_EQ(manualGroupIndex(groups), 3);
    SubscriptionGroupList withoutBucket(groups.begin(), groups.begin() + 3);
    // With the bucket id gone, the first URL-less group stands in, here the one at index 1 whose
    // URL is only spaces.
    EXPECT_EQ(manualGroupIndex(withoutBucket), 1);
    EXPECT_EQ(manualGroupIndex({}), std::nullopt);
}

TEST(SubscriptionPageViews, EnabledCountSkipsDisabledGroupsAndNodesButCountsEqualNodesTwice)
{
    const SubscriptionGroupList groups = {
        group("a", "https://a", {node("x"), node("x"), node("off", "n", false)}),
        group("b", "", {node("x"), node("y", "n", true)}),
        group("c", "https://c", {node("z")}, false),
    };
    // Group a gives two (the equal x nodes both count, "off" does not), b gives two, and the
    // disabled c gives none: 2 + 2 = 4. A node without an "enabled" key counts as enabled.
    EXPECT_EQ(enabledNodeCount(groups), 4);
    EXPECT_EQ(enabledNodeCount(SubscriptionGroupList{}), 0);
    // Enabled nodes over all nodes of that one group.
    EXPECT_EQ(groupCardStatusLine(groups[0]), QStringLiteral("2/3"));
}

TEST(PasteImport, WithoutManualGroupAppendsOneHoldingThePasteAsItCame)
{
    SubscriptionGroupList groups = {group("a", "https://a", {node("a1")})};
    const NodeList pasted = {node("p1"), node("p1")};
    // The only group has a URL, so it cannot take the paste and a new group is appended. The two
    // equal nodes both survive here, unlike in an import into an existing manual group.
    const auto outcome = importPastedNodesInto(groups, pasted, 1234, QStringLiteral("Manual Nodes"));
    EXPECT_EQ(outcome.reported, 2);
    ASSERT_EQ(groups.size(), 2u);
    const SubscriptionGroup &m = groups.back();
    EXPECT_EQ(m.id, QString::fromLatin1(kManualGroupId));
    EXPECT_EQ(m.name, QStringLiteral("Manual Nodes"));
    EXPECT_TRUE(m.url.isEmpty());
    EXPECT_EQ(m.updatedAtMs, 1234);
    EXPECT_EQ(servers(m.nodes), (std::vector<std::string>{"p1", "p1"}));
    EXPECT_FALSE(m.enableUpdate);
    EXPECT_FALSE(m.autoUpdate);
    EXPECT_EQ(m.autoUpdateIntervalMin, 1440);
}

TEST(PasteImport, IntoManualGroupNewNodesGoFirstInReversePasteOrderOnce)
{
    SubscriptionGroupList groups = {group("manual_nodes_bucket", "", {node("old")}, false)};
    // Traced in paste order: p1 is new and goes to the front, "old" is already there, p2 goes in
    // front of p1, and the second p1 is now known. That leaves p2, p1, old, with two added.
    const NodeList pasted = {node("p1"), node("old"), node("p2"), node("p1")};
    const auto outcome = importPastedNodesInto(groups, pasted, 99, QStringLiteral("x"));
    EXPECT_EQ(outcome.added, 2);
    EXPECT_EQ(outcome.reported, 2);
    EXPECT_EQ(servers(groups[0].nodes), (std::vector<std::string>{"p2", "p1", "old"}));
    // The group started disabled; importing switches it on.
    EXPECT_TRUE(groups[0].enabled);
    EXPECT_EQ(groups[0].updatedAtMs, 99);
}

TEST(PasteImport, KnownNodesAddNothingButSwitchTheGroupOnAndReportTheParsedCount)
{
    SubscriptionGroupList groups = {group("manual_nodes_bucket", "", {node("a"), node("b")}, false)};
    groups[0].updatedAtMs = 5;
    // The first node differs from the stored one in its tag alone and is still taken as known, so
    // the tag does not make a node new. With nothing added, the reported number falls back to the
    // two parsed nodes, while the time still moves from 5 to 77.
    const auto outcome = importPastedNodesInto(groups, {node("a", "other tag"), node("b")}, 77, QStringLiteral("x"));
    EXPECT_EQ(outcome.added, 0);
    EXPECT_EQ(outcome.reported, 2);
    EXPECT_EQ(servers(groups[0].nodes), (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(groups[0].enabled);
    EXPECT_EQ(groups[0].updatedAtMs, 77);
}

TEST(ManualNodeEdits, SwitchingANodeOffSwitchesItsGroupOnWithoutTouchingTheOldMaps)
{
    SubscriptionGroupList groups = {group("m", "", {node("a"), node("b")}, false)};
    // A copy made before the edit. It must still lack "enabled" afterwards, so the edit may not
    // write through to lists handed out earlier.
    const NodeList before = groups[0].nodes;
    ASSERT_TRUE(setManualNodeEnabled(groups, 0, 1, false));
    // Even switching a node off turns its group on.
    EXPECT_TRUE(groups[0].enabled);
    EXPECT_EQ(groups[0].nodes[1]["enabled"], false);
    EXPECT_FALSE(before[1].contains("enabled"));
    // Node index 2 of two nodes and group index 1 of one group are just past the end; both are
    // refused with false.
    EXPECT_FALSE(setManualNodeEnabled(groups, 0, 2, true));
    EXPECT_FALSE(setManualNodeEnabled(groups, 1, 0, true));
}

TEST(ManualNodeEdits, DeletingTheLastNodeRemovesTheGroupAndTheNextPasteMakesANewOneAtTheEnd)
{
    SubscriptionGroupList groups = {group("manual_nodes_bucket", "", {node("a")}), group("s", "https://s", {node("s")})};
    // Removing the last node also removes its group, so "s" moves from index 1 to 0 and indices
    // taken earlier no longer fit.
    ASSERT_TRUE(deleteManualNode(groups, 0, 0));
    ASSERT_EQ(groups.size(), 1u);
    EXPECT_EQ(groups[0].id, QStringLiteral("s"));
    importPastedNodesInto(groups, {node("p")}, 1, QStringLiteral("Manual"));
    ASSERT_EQ(groups.size(), 2u);
    EXPECT_EQ(groups[1].id, QString::fromLatin1(kManualGroupId));

    // While a node remains, the group stays and the following node moves up.
    SubscriptionGroupList two = {group("m", "", {node("a"), node("b")})};
    ASSERT_TRUE(deleteManualNode(two, 0, 0));
    EXPECT_EQ(servers(two[0].nodes), (std::vector<std::string>{"b"}));
}

TEST(DetailNodeSwitch, LeavesTheGroupSwitchAlone)
{
    const SubscriptionGroup g = group("g", "https://g", {node("a")}, false);
    // Works on a copy and returns it, and unlike the manual edit above it leaves a disabled group
    // disabled. An index out of range gives back an equal group.
    const SubscriptionGroup changed = groupWithNodeEnabled(g, 0, false);
    EXPECT_FALSE(changed.enabled);
    EXPECT_EQ(changed.nodes[0]["enabled"], false);
    EXPECT_EQ(groupWithNodeEnabled(g, 5, false), g);
}

TEST(NodeTexts, ProtocolLabelTable)
{
    struct Case {
        NodeRecord node;
        const char *label;
    };
    // The rows show the precedence: reality hides the transport, plain tls is not named so the
    // transport shows, and tcp or udp add nothing. A record without a protocol gives an empty
    // label.
    const std::vector<Case> cases = {
        {{{"protocol", "vless"}, {"security", "reality"}, {"transport_type", "ws"}}, "VLESS · REALITY"},
        {{{"protocol", "vmess"}, {"security", "tls"}, {"transport_type", "ws"}}, "VMESS · WS"},
        {{{"protocol", "trojan"}, {"transport_type", "grpc"}}, "TROJAN · GRPC"},
        {{{"protocol", "hysteria2"}, {"transport_type", "udp"}}, "HYSTERIA2"},
        {{{"protocol", "shadowsocks"}, {"transport_type", "tcp"}}, "SHADOWSOCKS"},
        {{{"protocol", "vless"}}, "VLESS"},
        {NodeRecord::object(), ""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(protocolLabel(c.node), QString::fromUtf8(c.label)) << c.node.dump();
}

TEST(NodeTexts, AddressLineShowsADifferentSniOnly)
{
    NodeRecord n = node("h.example");
    EXPECT_EQ(nodeAddressLine(n, true), QStringLiteral("h.example:443"));
    n["sni"] = "h.example";
    EXPECT_EQ(nodeAddressLine(n, true), QStringLiteral("h.example:443"));
    // The SNI is trimmed before it is shown, and the flag passed as false hides it even when it
    // differs from the server.
    n["sni"] = " cdn.example ";
    EXPECT_EQ(nodeAddressLine(n, true), QStringLiteral("h.example:443 · cdn.example"));
    EXPECT_EQ(nodeAddressLine(n, false), QStringLiteral("h.example:443"));
    EXPECT_EQ(nodeDisplayName(NodeRecord::object()), QStringLiteral("Node"));
}

TEST(NodeTexts, TagsAreTrimmedDistinctSortedByCodeUnit)
{
    const SubscriptionGroupList groups = {group("a", "", {node("1", " b "), node("2", "B"), node("3", "  ")}),
                                          group("b", "https://x", {node("4", "b"), node("5", "a")})};
    // " b " and "b" collapse into one after trimming and the blank tag drops out. "B" comes before
    // "a" because its code unit is smaller (0x42 against 0x61), so the order is not alphabetical
    // regardless of case.
    EXPECT_EQ(collectNodeTags(groups), (QStringList{QStringLiteral("B"), QStringLiteral("a"), QStringLiteral("b")}));
}

TEST(NodeTexts, UpdatedAtIsLocalMinutesOrEmpty)
{
    EXPECT_TRUE(formatUpdatedAt(0).isEmpty());
    EXPECT_TRUE(formatUpdatedAt(-5).isEmpty());
    // Built as local time, so the expected text does not depend on the machine's time zone. The 59
    // seconds are cut off, not rounded up to 09:06.
    const QDateTime local(QDate(2026, 3, 7), QTime(9, 5, 59));
    EXPECT_EQ(formatUpdatedAt(local.toMSecsSinceEpoch()), QStringLiteral("2026-03-07 09:05"));
}

TEST(RefreshAll, TargetsAreUpdatableUrlGroups)
{
    // b drops out for its blank URL and c for its update flag, which leaves a.
    SubscriptionGroupList groups = {group("a", "https://a", {}), group("b", "  ", {}), group("c", "https://c", {})};
    groups[2].enableUpdate = false;
    const auto targets = refreshAllTargets(groups);
    ASSERT_EQ(targets.size(), 1u);
    EXPECT_EQ(targets[0].id, QStringLiteral("a"));
    EXPECT_TRUE(latencyCountsReachable(1));
    // Not a plain sign test: -2 counts as reachable while -1 and 0 do not.
    EXPECT_TRUE(latencyCountsReachable(-2));
    EXPECT_FALSE(latencyCountsReachable(-1));
    EXPECT_FALSE(latencyCountsReachable(0));
}

// ---- the editor's form ---------------------------------------------------------------

TEST(GroupEditorForm, IntervalReadingTable)
{
    // Numbers are read first and then raised to at least 15, so "-3" gives 15. Text that is no
    // whole number, or one too large for 64 bits, gives 1440 instead.
    const std::vector<std::pair<const char *, qint64>> cases = {
        {"60", 60}, {" 30 ", 30}, {"5", 15}, {"-3", 15}, {"", 1440}, {"abc", 1440}, {"12.5", 1440},
        {"99999999999999999999999", 1440},
    };
    for (const auto &[text, minutes] : cases)
        EXPECT_EQ(groupEditorIntervalMinutes(QString::fromLatin1(text)), minutes) << text;
}

TEST(GroupEditorForm, NameFromRemarkElseHostElseSubscription)
{
    EXPECT_EQ(groupEditorName(QStringLiteral(" Mine "), QStringLiteral("https://h.example/x")), QStringLiteral("Mine"));
    EXPECT_EQ(groupEditorName(QString(), QStringLiteral("https://h.example/x?token=1")), QStringLiteral("h.example"));
    // The unclosed bracket makes the URL invalid, which gives the fixed name. The next line's text
    // does parse, but as a path without a host, and gives an empty name.
    EXPECT_EQ(groupEditorName(QString(), QStringLiteral("http://[::1")), QStringLiteral("Subscription"));
    EXPECT_EQ(groupEditorName(QString(), QStringLiteral("no-host-here")), QString());
}

TEST(GroupEditorForm, StoredAliasNoLongerAmongTagsStaysAChoice)
{
    // The empty choice comes first, then the tags, then the value missing from them. "A" is
    // already a tag and is not listed twice.
    const QStringList choices = groupEditorAliasChoices({QStringLiteral("A"), QStringLiteral("B")},
                                                        QStringLiteral("gone"), QStringLiteral("A"));
    EXPECT_EQ(choices, (QStringList{QString(), QStringLiteral("A"), QStringLiteral("B"), QStringLiteral("gone")}));
}

TEST(GroupEditorForm, RecordOfANewAndOfAnEditedGroup)
{
    GroupEditorForm form = groupEditorFormFor(std::nullopt);
    EXPECT_EQ(form.interval, QStringLiteral("1440"));
    EXPECT_TRUE(form.enableUpdate);
    form.url = QStringLiteral("  https://h.example/s  ");
    form.userAgent = QStringLiteral(" ua ");
    form.interval = QStringLiteral("5");
    // The id is built from the last argument, and the name comes from the host because the remark
    // is blank.
    const SubscriptionGroup fresh = groupFromEditorForm(form, std::nullopt, {}, 10, 4242);
    EXPECT_EQ(fresh.id, QStringLiteral("sub_4242"));
    EXPECT_EQ(fresh.url, QStringLiteral("https://h.example/s"));
    EXPECT_EQ(fresh.name, QStringLiteral("h.example"));
    EXPECT_EQ(fresh.userAgent, QStringLiteral("ua"));
    EXPECT_EQ(fresh.autoUpdateIntervalMin, 15);
    EXPECT_TRUE(fresh.enabled);

    SubscriptionGroup existing = group("kept", "https://old", {node("a")}, false);
    const GroupEditorForm filled = groupEditorFormFor(existing);
    EXPECT_EQ(filled.remark, QStringLiteral("kept"));
    // An edit keeps the existing id and its disabled state; 4242 is not used for the id here.
    const SubscriptionGroup edited = groupFromEditorForm(filled, existing, existing.nodes, 7, 4242);
    EXPECT_EQ(edited.id, QStringLiteral("kept"));
    EXPECT_FALSE(edited.enabled);
}

// Members are built before SetUp runs, so the temporary preferences exist before the application
// does.
class GroupEditorSave : public ::testing::Test {
protected:
    void SetUp() override { velto::testing::ensureApp(); }
    // The clock is shared by the whole process, so a time set in one test would otherwise reach
    // the next.
    void TearDown() override { Clock::resetForTesting(); }
    velto::testing::TempPreferences prefs;
    // The engine's mixed port as the saves are handed it: nothing listens.
    velto::testing::RefusingPort noMixedProxy;
    // Must stay below noMixedProxy: members are initialised in the order they are declared.
    const int unusedMixedPort = noMixedProxy.port();
};

TEST_F(GroupEditorSave, UpdatingOffKeepsNodesAndTimeOfAnEditAndStampsANewGroupWithNow)
{
    // Stands for "now" in the save, and shows up both as the new group's time and in its id.
    Clock::setForTesting(5'000'000);
    SubscriptionGroup existing = group("g", "https://unreachable.invalid/s", {node("a")});
    existing.updatedAtMs = 77;
    GroupEditorForm form = groupEditorFormFor(existing);
    // With updating off the edit keeps its old nodes and time, though the address could not be
    // fetched from.
    form.enableUpdate = false;
    const SubscriptionGroup edited = velto::testing::runTask(saveGroupEditorForm(form, existing, unusedMixedPort)).fields;
    EXPECT_EQ(edited.nodes, existing.nodes);
    EXPECT_EQ(edited.updatedAtMs, 77);

    const SubscriptionGroup added = velto::testing::runTask(saveGroupEditorForm(form, std::nullopt, unusedMixedPort)).fields;
    EXPECT_TRUE(added.nodes.empty());
    EXPECT_EQ(added.updatedAtMs, 5'000'000);
    EXPECT_EQ(added.id, QStringLiteral("sub_5000000"));
}

TEST_F(GroupEditorSave, RefusalsOfTheFetcherComeBackAsFailures)
{
    GroupEditorForm form = groupEditorFormFor(std::nullopt);
    form.url = QStringLiteral("ftp://h.example/s");
    // The failure leaves the task as an exception, for an unsupported scheme as well as for a
    // blank URL.
    EXPECT_THROW(velto::testing::runTask(saveGroupEditorForm(form, std::nullopt, unusedMixedPort)), VeltoError);
    form.url = QStringLiteral("   ");
    EXPECT_THROW(velto::testing::runTask(saveGroupEditorForm(form, std::nullopt, unusedMixedPort)), VeltoError);
}
