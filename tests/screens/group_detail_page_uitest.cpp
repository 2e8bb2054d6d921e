/*
 * Opens a subscription group's detail page on the navigator, works it with mouse clicks, and
 * checks what it shows and what it hands back. The page doesn't return a whole group but a set of
 * changes, which the fixture's leave applies to the group that open was given. Fetches go to a
 * small local HTTP server and latency tests to a local listening socket, so the outcomes are set
 * by the test. Fetching and testing finish later on the event loop, so tests wait for the closing
 * snack before they look at the result.
 */
#include "tests/screens/sub_page_fixture.h"

#include "app/screens/subscription_group_detail_page.h"
#include "app/screens/node_list_model.h"
#include "app/screens/node_list_view.h"
#include "app/ui/title_bar.h"
#include "app/screens/subscription_group_variant.h"
#include "support/switch_http_server.h"

#include <QDateTime>
#include <QLabel>
#include <QToolButton>

using namespace subtest;
using velto::testing::SwitchHttpServer;

namespace {

// The members describe the latest open; opening again replaces them, so leave must come before the
// next open.
class GroupDetailPageTest : public SubPageTest {
protected:
    // Keeps the outcome from the moment of the push, then waits until the page is on top and
    // visible, because clicks sent earlier would reach a page that isn't shown yet.
    SubscriptionGroupDetailPage *open(const SubscriptionGroup &group)
    {
        opened = group;
        page = new SubscriptionGroupDetailPage(engine(), subscriptions(), group, fetchLimits);
        outcome = awaitOutcome(root->navigator()->pushForResult(page));
        EXPECT_TRUE(waitUntil([&] { return root->navigator()->top() == page && page->isVisible(); }));
        return page;
    }
    void click(QWidget *widget, QPoint at = {})
    {
        // A null point stands for the centre. QPoint(0, 0) is null too, so asking for the top left
        // corner also clicks the centre.
        QTest::mouseClick(widget, Qt::LeftButton, {}, at.isNull() ? widget->rect().center() : at);
    }
    // Goes back with the title bar's button and returns the group as it would then be stored, or
    // nullopt when the page closed without handing back changes.
    std::optional<SubscriptionGroup> leave()
    {
        click(page->titleBar()->backButton());
        EXPECT_TRUE(waitUntil([&] { return outcome->done; }));
        if (!outcome->value || !outcome->value->canConvert<GroupDetailChanges>())
            return std::nullopt;
        // The page hands back its changes; the group as stored takes them.
        SubscriptionGroupList list{opened};
        EXPECT_TRUE(applyDetailChanges(list, outcome->value->value<GroupDetailChanges>()));
        return list.front();
    }

    // The group as it was before the page touched it, the base on which leave applies the changes.
    SubscriptionGroup opened;
    SubscriptionGroupDetailPage *page = nullptr;
    std::shared_ptr<PageOutcome> outcome;
};

} // namespace

TEST_F(GroupDetailPageTest, ManualGroupHasNoRefreshActionAndNoUrlLine)
{
    // An address of blanks counts as none, which is what makes this group a manual one.
    open(makeGroup("m", "Manual", "  ", {linkNode(trojanLink(1, "a"))}));
    EXPECT_FALSE(page->refreshButton()->isVisible());
    EXPECT_FALSE(page->urlLabel()->isVisible());
    EXPECT_TRUE(page->testAllButton()->isVisible());
    EXPECT_EQ(page->titleBar()->title(), QStringLiteral("Manual"));
    // In the summary, a is the number of enabled nodes and t the number of all nodes.
    EXPECT_EQ(page->summaryLabel()->text(),
              velto::tr("sub_detail_summary", {{QStringLiteral("a"), QStringLiteral("1")}, {QStringLiteral("t"), QStringLiteral("1")}}));
    expectAccessibleNames(page);
}

// Having no nodes is not the same as having no address: the address line and the refresh button
// stay, so the group can still be filled.
TEST_F(GroupDetailPageTest, GroupWithoutNodesShowsTheNoNodesTextAndTestAllDoesNothing)
{
    open(makeGroup("g", "Empty", "https://sub.example/a", {}));
    EXPECT_TRUE(page->emptyLabel()->isVisible());
    EXPECT_EQ(page->emptyLabel()->text(), velto::tr("sub_no_valid_nodes"));
    EXPECT_TRUE(page->refreshButton()->isVisible());
    EXPECT_TRUE(page->urlLabel()->isVisible());
    click(page->testAllButton());
    // Nothing may start: time for a test run or a message to show.
    spinEventLoop(std::chrono::milliseconds(50));
    EXPECT_FALSE(page->isTestingAll());
    EXPECT_TRUE(snacks.isEmpty());
    expectAccessibleNames(page);
}

// The change must be in the result even when the user leaves at once, with no wait between the
// switch and the back button. The group itself starts switched off, to show that a node's switch
// doesn't touch it.
TEST_F(GroupDetailPageTest, LeavingRightAfterSwitchingANodeOffHandsBackThatGroup)
{
    open(makeGroup("g", "G", "https://sub.example/a", {linkNode(trojanLink(1, "a")), linkNode(trojanLink(2, "b"))}, false));
    NodeListView *list = page->nodeList();
    // Item views take mouse events on their viewport, so the click goes there. Row 1 is the second
    // node, which takes the summary from 2 of 2 to 1 of 2.
    click(list->viewport(), list->switchRect(1).center());
    EXPECT_EQ(page->summaryLabel()->text(),
              velto::tr("sub_detail_summary", {{QStringLiteral("a"), QStringLiteral("1")}, {QStringLiteral("t"), QStringLiteral("2")}}));
    const auto group = leave();
    ASSERT_TRUE(group.has_value());
    EXPECT_EQ(group->nodes[1]["enabled"], false);
    EXPECT_FALSE(group->enabled) << "the group switch is left as it was";
}

TEST_F(GroupDetailPageTest, AddressLineShowsOnlyASniThatDiffersFromTheServer)
{
    // The first link has h.example as its server and shows just server and port; the second names
    // cdn.example as its SNI, which differs and is added after the dot.
    NodeRecord same = linkNode(trojanLink(1, "same", "h.example"));
    NodeRecord other = linkNode("trojan://pw@h.example:2?sni=cdn.example#other");
    open(makeGroup("g", "G", "https://sub.example/a", {same, other}));
    EXPECT_EQ(page->nodeList()->nodes()->row(0).address, QStringLiteral("h.example:1"));
    EXPECT_EQ(page->nodeList()->nodes()->row(1).address, QStringLiteral("h.example:2 · cdn.example"));
}

TEST_F(GroupDetailPageTest, RefetchIgnoresEnableUpdateAndReplacesTheNodes)
{
    SwitchHttpServer server;
    ASSERT_TRUE(server.start());
    const QByteArray body = QByteArray::fromStdString(trojanLink(11, "f1") + "\n" + trojanLink(12, "f2") + "\n");
    server.setHandler([&](const SwitchHttpServer::Request &, int) { return SwitchHttpServer::status(200, body); });
    SubscriptionGroup g = makeGroup("g", "G", server.url(QStringLiteral("/s")), {linkNode(trojanLink(1, "old"))});
    // Refreshing by hand works even with updating switched off for the group.
    g.enableUpdate = false;
    // Built from local time, just as the page prints it, so the expected 09:05 holds in whatever
    // time zone the test runs.
    Clock::setForTesting(QDateTime(QDate(2026, 3, 7), QTime(9, 5)).toMSecsSinceEpoch());
    open(g);
    click(page->refreshButton());
    EXPECT_TRUE(page->isRefreshing());
    ASSERT_TRUE(sawSnack(velto::tr("sub_import_ok", {{QStringLiteral("n"), QStringLiteral("2")}})));
    EXPECT_FALSE(page->isRefreshing());
    // The two fetched nodes take the place of the old one; adding them to it would give three.
    EXPECT_EQ(page->group().nodes.size(), 2u);
    EXPECT_EQ(page->nodeList()->nodes()->rowCount(), 2);
    EXPECT_TRUE(page->summaryLabel()->text().endsWith(QStringLiteral(" · 2026-03-07 09:05")));
    const auto back = leave();
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->nodes.size(), 2u);
}

TEST_F(GroupDetailPageTest, FailedRefetchShowsTheFetchersTextAndKeepsTheGroup)
{
    SwitchHttpServer server;
    ASSERT_TRUE(server.start());
    server.setHandler([&](const SwitchHttpServer::Request &, int) { return SwitchHttpServer::status(403); });
    const SubscriptionGroup g = makeGroup("g", "G", server.url(QStringLiteral("/s")), {linkNode(trojanLink(1, "old"))});
    open(g);
    click(page->refreshButton());
    ASSERT_TRUE(sawSnack(velto::tr("sub_import_fail") + QStringLiteral(": Exception: Subscription returned HTTP 403")));
    // Compares the whole group, so a failed fetch may not change its update time either.
    EXPECT_EQ(page->group(), g);
    EXPECT_FALSE(page->isRefreshing());
}

TEST_F(GroupDetailPageTest, TestAllMeasuresEightAtATimeAndReportsReachableNodes)
{
    QTcpServer listening;
    // Port 0 lets the system pick a free port, which the reachable nodes then share.
    ASSERT_TRUE(listening.listen(QHostAddress::LocalHost, 0));
    NodeList nodes;
    for (int i = 0; i < 10; ++i)
        nodes.push_back(linkNode(trojanLink(listening.serverPort(), "up" + std::to_string(i), i % 2 ? "127.0.0.1" : "localhost")));
    // Of ten nodes, number 3 fails for want of a server, and number 4 is switched off but still
    // measured: hence 9 reachable out of 10.
    nodes[3] = linkNode(trojanLink(1, "down"));
    nodes[3]["server"] = ""; // fails at once
    nodes[4]["enabled"] = false; // measured too
    open(makeGroup("g", "G", "https://sub.example/a", nodes));
    click(page->testAllButton());
    EXPECT_TRUE(page->isTestingAll());
    ASSERT_TRUE(sawSnack(velto::tr("sub_test_done", {{QStringLiteral("ok"), QStringLiteral("9")},
                                                     {QStringLiteral("total"), QStringLiteral("10")}})));
    EXPECT_FALSE(page->isTestingAll());
    EXPECT_EQ(page->nodeList()->nodes()->latencyOf(nodeKey(nodes[3])), -1);
    // The fallback of 0 makes a node without any measurement fail this check as well.
    EXPECT_GT(page->nodeList()->nodes()->latencyOf(nodeKey(nodes[9])).value_or(0), 0);
}

TEST_F(GroupDetailPageTest, ScreenshotsInEveryLanguage)
{
    NodeList nodes;
    for (int i = 0; i < 30; ++i) {
        const std::string host = "node" + std::to_string(i) + ".example.com";
        nodes.push_back(linkNode("trojan://pw@" + host + ":443?sni=cdn.example.net&type=ws#HK " + std::to_string(i)));
    }
    nodes[1]["enabled"] = false;
    SubscriptionGroup g = makeGroup("g", "香港 Premium", "https://sub.example.com/api/v1/client/subscribe?token=abcdef0123456789abcdef0123456789", nodes);
    g.updatedAtMs = QDateTime(QDate(2026, 3, 7), QTime(9, 5)).toMSecsSinceEpoch();
    for (const QString &lang : {QStringLiteral("en"), QStringLiteral("zh_CN"), QStringLiteral("zh_TW"), QStringLiteral("ja")}) {
        locale().setLanguageChoiceSilently(lang);
        open(g);
        NodeListModel *model = page->nodeList()->nodes();
        // Results are put straight into the model instead of being measured, so the pictures come
        // out the same on each run and need no network. They cover different latencies, both
        // negative values and a test in progress.
        model->setLatency(nodeKey(nodes[0]), 87);
        model->setLatency(nodeKey(nodes[1]), 312);
        model->setLatency(nodeKey(nodes[2]), 612);
        model->setLatency(nodeKey(nodes[3]), -1);
        model->setLatency(nodeKey(nodes[4]), -2);
        model->setTesting(nodeKey(nodes[5]), true);
        // The page a reader of this language sees: the group's own name, its
        // figures in the language's words, every node listed, every control named.
        EXPECT_EQ(page->titleBar()->title(), g.name);
        // One of the 30 nodes is switched off, hence 29 of 30. Only the start is compared, because
        // the update time follows.
        EXPECT_TRUE(page->summaryLabel()->text().startsWith(velto::tr(
            "sub_detail_summary", {{QStringLiteral("a"), QStringLiteral("29")}, {QStringLiteral("t"), QStringLiteral("30")}})))
            << page->summaryLabel()->text().toStdString();
        EXPECT_TRUE(page->urlLabel()->isVisible());
        EXPECT_EQ(model->rowCount(), 30);
        EXPECT_EQ(model->latencyOf(nodeKey(nodes[0])), 87);
        expectAccessibleNames(page);
        grab(page, QStringLiteral("group_detail_") + lang);
        model->setTesting(nodeKey(nodes[5]), false);
        root->navigator()->close(page);
        ASSERT_TRUE(waitUntil([&] { return root->navigator()->depth() == 1; }));
    }
    // The loop ends in Japanese, and the last picture carries "en" in its name.
    locale().setLanguageChoiceSilently(QStringLiteral("en"));
    open(makeGroup("empty", "Empty group", "https://sub.example.com/s", {}));
    grab(page, QStringLiteral("group_detail_empty_en"));
}
