/*
 * Works the subscriptions page in a real window with mouse clicks and key presses and compares
 * what it shows with the store and, in places, with the file on disk. Tests fill the store before
 * they open the page, because the page reads it while loading; the open helper returns once that
 * list is in. After an action they turn the event loop until a snack bar, a stored value or a
 * widget state shows that it has taken effect. Fetches and connection tests go to servers on the
 * loopback address. Tests that reopen the page close the earlier one first, as the fixture follows
 * a single page.
 */
#include "tests/screens/sub_page_fixture.h"

#include "app/screens/subscription_group_detail_page.h"
#include "app/screens/subscription_group_editor_page.h"
#include "app/screens/node_list_model.h"
#include "app/screens/node_list_view.h"
#include "app/ui/fit_label.h"
#include "app/ui/text_fit.h"
#include "app/ui/toggle_switch.h"
#include "app/screens/subscription_group_card.h"
#include "app/screens/subscriptions_page.h"
#include "app/subscriptions/subscription_page_actions.h"
#include "support/switch_http_server.h"

#include "app/platform/detached.h"
#include "app/platform/preference_store.h"
#include "support/async_test.h"

#include <QClipboard>
#include <QHash>
#include <QPointer>
#include <QFile>
#include <csignal>
#include <sys/resource.h>
#include <QDateTime>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTabBar>
#include <QToolButton>

using namespace subtest;
using velto::testing::SwitchHttpServer;

namespace {

// Follows one page at a time: opening again replaces the pointer, so pointers to widgets of the
// earlier page must not be used after that.
class SubscriptionsPageTest : public SubPageTest {
protected:
    // Returns when the stored list is loaded. With many groups the cards may still be coming at
    // that point, so a test that needs them all waits for their count.
    SubscriptionsPage *open()
    {
        page = new SubscriptionsPage(engine(), subscriptions(), fetchLimits);
        closed = false;
        runDetachedOpen();
        EXPECT_TRUE(waitUntil([&] { return !page->isLoading(); }));
        return page;
    }
    // Keeps the outcome instead of waiting for the push to end, since the test has to go on while
    // the page is open.
    void runDetachedOpen()
    {
        auto out = awaitOutcome(root->navigator()->pushForResult(page));
        outcome = out;
    }
    // Either the list or the empty hint shows that the tab is up, so this works with and without
    // manual nodes.
    void showManualTab()
    {
        page->setCurrentTab(SubscriptionsPage::ManualTab);
        EXPECT_TRUE(waitUntil([&] { return page->manualList()->isVisible() || page->manualEmptyHint()->isVisible(); }));
    }
    // A missing point, or (0, 0), which QPoint also counts as null, means the centre. Rows of a
    // list are hit by passing the list's viewport and the centre of a rectangle the list reports.
    void click(QWidget *widget, QPoint at = {})
    {
        QTest::mouseClick(widget, Qt::LeftButton, {}, at.isNull() ? widget->rect().center() : at);
    }
    // Returns before the import has ended, so callers wait for a snack bar. The ASSERTs leave only
    // this helper: when no dialog comes, the caller goes on and fails at its own wait.
    void paste(const QString &text, const QString &screenshot = {})
    {
        click(page->pasteButton());
        ModalDialog *dialog = openDialog();
        ASSERT_NE(dialog, nullptr);
        auto *edit = dialog->findChild<QPlainTextEdit *>();
        ASSERT_NE(edit, nullptr);
        edit->setPlainText(text);
        if (!screenshot.isEmpty())
            grab(page, screenshot);
        click(dialog->actions().last());
    }

    SubscriptionsPage *page = nullptr;
    bool closed = false;
    std::shared_ptr<PageOutcome> outcome;
};

QString tabText(SubscriptionsPage *page, int tab)
{
    return page->tabBar()->tabText(tab);
}

} // namespace

TEST_F(SubscriptionsPageTest, EmptyStoreShowsBothEmptyStatesAndZeroCounts)
{
    open();
    EXPECT_EQ(tabText(page, 0), velto::tr("sub_tab_subscriptions") + QStringLiteral(" (0)"));
    EXPECT_EQ(tabText(page, 1), velto::tr("sub_tab_manual") + QStringLiteral(" (0)"));
    EXPECT_TRUE(page->emptyGroupsHint()->isVisible());
    EXPECT_TRUE(page->emptyAddButton()->isVisible());
    EXPECT_EQ(page->useDescription()->text(), velto::tr("sub_use_desc", {{QStringLiteral("n"), QStringLiteral("0")}}));
    EXPECT_FALSE(page->useSwitch()->isChecked());
    EXPECT_TRUE(page->refreshAllButton()->isVisible());
    EXPECT_FALSE(page->testAllButton()->isVisible());
    EXPECT_EQ(page->addButton()->toolTip(), velto::tr("sub_add_group"));
    expectAccessibleNames(page);
    grab(page, QStringLiteral("subscriptions_empty_en"));

    // The header follows the tab: Refresh all belongs to the groups, Test all to the manual nodes,
    // and the add button's tool tip changes from adding a group to pasting links.
    showManualTab();
    EXPECT_TRUE(page->manualEmptyHint()->isVisible());
    EXPECT_TRUE(page->testAllButton()->isVisible());
    EXPECT_FALSE(page->refreshAllButton()->isVisible());
    EXPECT_EQ(page->addButton()->toolTip(), velto::tr("sub_paste_btn"));
    // Test all without manual nodes does nothing and says nothing.
    click(page->testAllButton());
    // Nothing may start: time for a test run or a message to show.
    spinEventLoop(std::chrono::milliseconds(50));
    EXPECT_FALSE(page->isTestingAll());
    EXPECT_TRUE(snacks.isEmpty());
    expectAccessibleNames(page);
}

// A URL of nothing but spaces counts as none, so there are two URL groups and two manual nodes.
// The switch card counts the nodes of enabled groups of both kinds: 2 from Remote and 2 from Blank
// make 4, and the node of the group that is off is left out.
TEST_F(SubscriptionsPageTest, BlankUrlCountsAsManualAndTheSwitchCardCountsEnabledNodes)
{
    store({makeGroup("s1", "Remote", "https://sub.example/a", {linkNode(trojanLink(1, "r1")), linkNode(trojanLink(2, "r2"))}),
           makeGroup("blank", "Blank", "   ", {linkNode(trojanLink(3, "b1")), linkNode(trojanLink(4, "b2"))}),
           makeGroup("off", "Off", "https://sub.example/b", {linkNode(trojanLink(5, "o1"))}, false)});
    // Set before the page is made, so the switch has to come up checked from the stored value.
    QCoro::waitFor(subscriptions().setUseCustomPool(true));
    open();
    EXPECT_EQ(tabText(page, 0), velto::tr("sub_tab_subscriptions") + QStringLiteral(" (2)"));
    EXPECT_EQ(tabText(page, 1), velto::tr("sub_tab_manual") + QStringLiteral(" (2)"));
    // Remote and Off have cards; Blank appears only through its rows on the other tab.
    ASSERT_EQ(page->groupCards().size(), 2);
    EXPECT_EQ(page->groupCards()[0]->statusLabel()->text(), QStringLiteral("2/2"));
    EXPECT_TRUE(page->useSwitch()->isChecked());
    EXPECT_EQ(page->useDescription()->text(), velto::tr("sub_use_desc", {{QStringLiteral("n"), QStringLiteral("4")}}));
    showManualTab();
    EXPECT_EQ(page->manualList()->nodes()->rowCount(), 2);
    EXPECT_EQ(page->manualList()->nodes()->row(0).name, QStringLiteral("b1"));

    // The switch is stored at once.
    click(page->useSwitch());
    ASSERT_TRUE(waitUntil([&] { return !page->useCustomPool(); }));
    // The wait looked at the page's own value; this reads the store's.
    EXPECT_FALSE(QCoro::waitFor(subscriptions().loadUseCustomPool()));
}

// The group is off at first. A tap on the switch of row 1, node b, turns the group on and only
// that node off, so that a stays in use.
TEST_F(SubscriptionsPageTest, SwitchingAManualNodeOffSwitchesItsGroupOn)
{
    store({makeGroup(QString::fromLatin1(kManualGroupId), "Manual", "", {linkNode(trojanLink(1, "a")), linkNode(trojanLink(2, "b"))},
                     false)});
    open();
    showManualTab();
    NodeListView *list = page->manualList();
    click(list->viewport(), list->switchRect(1).center());
    ASSERT_TRUE(waitUntil([&] { return stored().size() == 1 && stored()[0].enabled; }));
    const SubscriptionGroup g = stored()[0];
    EXPECT_EQ(g.nodes[1]["enabled"], false);
    // The untouched node gains no field: a single switch does not write to its neighbours.
    EXPECT_FALSE(g.nodes[0].contains("enabled"));
    EXPECT_FALSE(list->nodes()->row(1).enabled);
}

TEST_F(SubscriptionsPageTest, SingleEditsShowWhatTheWholePageShownAnewWould)
{
    // Switches and deletes update only their row, card and counts; a row
    // left pointing at the wrong node would make the next tap change
    // another node than the one the user sees.
    store({makeGroup(QString::fromLatin1(kManualGroupId), "Manual", "",
                     {linkNode(trojanLink(1, "a")), linkNode(trojanLink(2, "b")), linkNode(trojanLink(3, "c")),
                      linkNode(trojanLink(4, "d"))},
                     false),
           makeGroup("blank", "Blank", " ", {linkNode(trojanLink(5, "x")), linkNode(trojanLink(6, "y"))}),
           makeGroup("s1", "Remote", "https://sub.example/a", {linkNode(trojanLink(7, "r1")), linkNode(trojanLink(8, "r2"))})});
    open();
    showManualTab();
    NodeListView *list = page->manualList();
    // Builds the rows anew from the page's groups and compares them one by one with those on show,
    // then does the same for the tab count, the description and the card. Index 2 is the URL group
    // in every step, because none of the edits empties a group and so none is removed. The ASSERTs
    // inside leave only this lambda.
    auto expectShownAsRebuilt = [&](const char *step) {
        const SubscriptionGroupList &groups = page->groups();
        const auto rows = NodeListModel::rowsOfManualEntries(groups, manualNodeEntries(groups));
        ASSERT_EQ(list->nodes()->rowCount(), int(rows.size())) << step;
        for (int i = 0; i < int(rows.size()); ++i)
            EXPECT_EQ(list->nodes()->row(i), rows[size_t(i)]) << step << " row " << i;
        EXPECT_EQ(tabText(page, 1),
                  velto::tr("sub_tab_manual") + QStringLiteral(" (%1)").arg(manualNodeEntries(groups).size()))
            << step;
        EXPECT_EQ(page->useDescription()->text(),
                  velto::tr("sub_use_desc", {{QStringLiteral("n"), QString::number(enabledNodeCount(groups))}}))
            << step;
        ASSERT_EQ(page->groupCards().size(), 1) << step;
        EXPECT_EQ(page->groupCards()[0]->statusLabel()->text(), groupCardStatusLine(groups[2])) << step;
        EXPECT_TRUE(waitUntil([&] { return stored() == page->groups(); })) << step;
    };
    expectShownAsRebuilt("opened");

    // The rows are a, b, c, d, x, y. Row 1 is b, so a, c, d, x, y remain.
    click(list->viewport(), list->deleteRect(1).center());
    ASSERT_TRUE(waitUntil([&] { return page->groups()[0].nodes.size() == 3; }));
    expectShownAsRebuilt("b deleted");

    // Row 1 is now c, which moved from index 2 of its group to 1. A row that still held the old
    // index would switch d instead.
    click(list->viewport(), list->switchRect(1).center());
    ASSERT_TRUE(waitUntil([&] { return page->groups()[0].enabled; }));
    EXPECT_EQ(nodeText(page->groups()[0].nodes[1], "tag"), "c");
    EXPECT_FALSE(nodeFlagNotFalse(page->groups()[0].nodes[1], "enabled"));
    expectShownAsRebuilt("c switched off, its group on");

    // Row 2 is d, which leaves a, c, x, y.
    click(list->viewport(), list->deleteRect(2).center());
    ASSERT_TRUE(waitUntil([&] { return page->groups()[0].nodes.size() == 2; }));
    EXPECT_EQ(nodeText(page->groups()[0].nodes[1], "tag"), "c");
    expectShownAsRebuilt("d deleted");

    // Row 2 is now x, the first node of the second group. The row has to lead to group 1, node 0,
    // and not to a place in the manual group, which has only two nodes left.
    click(list->viewport(), list->deleteRect(2).center());
    ASSERT_TRUE(waitUntil([&] { return page->groups()[1].nodes.size() == 1; }));
    EXPECT_EQ(nodeText(page->groups()[1].nodes[0], "tag"), "y");
    expectShownAsRebuilt("x of the second URL-less group deleted");

    // The index counts all groups, not cards: the URL group is the third group but the first card.
    QCoro::waitFor(page->setGroupEnabled(2, false));
    expectShownAsRebuilt("the URL group switched off");
}

// A manual group that loses its last node goes as a whole. The next paste makes a new one under
// the same fixed id, at the end of the list behind s1, with the translated tab name as its name.
TEST_F(SubscriptionsPageTest, DeletingTheLastManualNodeRemovesTheGroupAndTheNextPasteAppendsANewOne)
{
    store({makeGroup(QString::fromLatin1(kManualGroupId), "Manual", "", {linkNode(trojanLink(1, "only"))}),
           makeGroup("s1", "Remote", "https://sub.example/a", {linkNode(trojanLink(2, "r"))})});
    open();
    showManualTab();
    NodeListView *list = page->manualList();
    click(list->viewport(), list->deleteRect(0).center());
    ASSERT_TRUE(waitUntil([&] { return stored().size() == 1; }));
    EXPECT_EQ(stored()[0].id, QStringLiteral("s1"));
    EXPECT_TRUE(page->manualEmptyHint()->isVisible());

    const std::string link = trojanLink(9, "again");
    // The same link twice. No node was there to compare with, so both stay and the message counts
    // 2.
    paste(QString::fromStdString(link + "\n" + link));
    ASSERT_TRUE(sawSnack(velto::tr("sub_import_ok", {{QStringLiteral("n"), QStringLiteral("2")}})));
    const SubscriptionGroupList after = stored();
    ASSERT_EQ(after.size(), 2u);
    EXPECT_EQ(after[1].id, QString::fromLatin1(kManualGroupId));
    EXPECT_EQ(after[1].name, velto::tr("sub_tab_manual"));
    EXPECT_EQ(after[1].nodes.size(), 2u) << "a new manual group keeps the paste as it came";
}

// The second link differs from the stored one only in its tag and still counts as known. The
// message gives the number of links read, 2, although the group's node count does not change.
TEST_F(SubscriptionsPageTest, PastingKnownNodesAddsNothingButRenewsTheGroup)
{
    // A fixed time lets the renewal be checked exactly: from 5 to 1'000'000.
    Clock::setForTesting(1'000'000);
    SubscriptionGroup manual =
        makeGroup(QString::fromLatin1(kManualGroupId), "Manual", "", {linkNode(trojanLink(1, "a")), linkNode(trojanLink(2, "b"))}, false);
    manual.updatedAtMs = 5;
    store({manual});
    open();
    showManualTab();
    paste(QString::fromStdString(trojanLink(1, "a") + "\n" + trojanLink(2, "renamed")));
    ASSERT_TRUE(sawSnack(velto::tr("sub_import_ok", {{QStringLiteral("n"), QStringLiteral("2")}})));
    const SubscriptionGroup g = stored()[0];
    EXPECT_EQ(g.nodes.size(), 2u);
    // The group was stored switched off; a paste turns it on even when it brings no new node.
    EXPECT_TRUE(g.enabled);
    EXPECT_EQ(g.updatedAtMs, 1'000'000);

    // A new link goes in front.
    paste(QString::fromStdString(trojanLink(7, "new")), QStringLiteral("subscriptions_paste_dialog_en"));
    // Texts already seen stay in `snacks`. The 1 in this message differs from the 2 of the first
    // paste, so the earlier message cannot end this wait.
    ASSERT_TRUE(sawSnack(velto::tr("sub_import_ok", {{QStringLiteral("n"), QStringLiteral("1")}})));
    EXPECT_EQ(stored()[0].nodes.size(), 3u);
    EXPECT_EQ(page->manualList()->nodes()->row(0).name, QStringLiteral("new"));

    // Text without a node stores nothing and says so in red.
    paste(QStringLiteral("hello"));
    ASSERT_TRUE(sawSnack(velto::tr("sub_no_valid_nodes")));
    EXPECT_EQ(stored()[0].nodes.size(), 3u);
}

// Neither group can be updated: one has updates turned off, the other has no URL. The page has to
// say so and must not stay in its refreshing state.
TEST_F(SubscriptionsPageTest, RefreshAllWithNothingUpdatableSaysSo)
{
    SubscriptionGroup g = makeGroup("s1", "Remote", "https://sub.example/a", {});
    g.enableUpdate = false;
    store({g, makeGroup("m", "Manual", "", {linkNode(trojanLink(1, "a"))})});
    open();
    click(page->refreshAllButton());
    ASSERT_TRUE(sawSnack(velto::tr("sub_no_updatable_groups")));
    EXPECT_FALSE(page->isRefreshingAll());
}

// One group is answered and one refused. The message counts only what was updated, one group with
// two nodes, and does not mention the refusal.
TEST_F(SubscriptionsPageTest, RefreshAllReportsUpdatedGroupsAndKeepsAChangeMadeMeanwhile)
{
    SwitchHttpServer server;
    ASSERT_TRUE(server.start());
    const QByteArray body = QByteArray::fromStdString(trojanLink(11, "f1") + "\n" + trojanLink(12, "f2") + "\n");
    server.setHandler([&](const SwitchHttpServer::Request &request, int) {
        // The delay leaves time to use the switch before the nodes arrive. Without it the change
        // could come after the fetch and would show nothing about the two together.
        if (request.target == "/ok") {
            auto reply = SwitchHttpServer::status(200, body);
            reply.delayMs = 300;
            return reply;
        }
        return SwitchHttpServer::status(403);
    });
    store({makeGroup("ok", "Fine", server.url(QStringLiteral("/ok")), {linkNode(trojanLink(1, "old"))}),
           makeGroup("bad", "Refused", server.url(QStringLiteral("/bad")), {linkNode(trojanLink(2, "kept"))})});
    open();
    click(page->refreshAllButton());
    // Checked without turning the loop after the click: the state is set at once, and the add
    // button is locked along with it.
    ASSERT_TRUE(page->isRefreshingAll());
    EXPECT_FALSE(page->addButton()->isEnabled());
    // Switched off while its fetch runs: both the switch and the nodes stay.
    ASSERT_EQ(page->groupCards().size(), 2);
    click(page->groupCards()[0]->enabledSwitch());
    ASSERT_TRUE(sawSnack(velto::tr("sub_refresh_all_ok", {{QStringLiteral("g"), QStringLiteral("1")},
                                                          {QStringLiteral("n"), QStringLiteral("2")}})));
    EXPECT_FALSE(page->isRefreshingAll());
    EXPECT_TRUE(page->addButton()->isEnabled());
    const SubscriptionGroupList after = stored();
    ASSERT_EQ(after.size(), 2u);
    // Off comes from the click and the two nodes come from the fetch. Storing the group as it was
    // when the fetch began would have switched it on again.
    EXPECT_FALSE(after[0].enabled);
    ASSERT_EQ(after[0].nodes.size(), 2u);
    EXPECT_GT(after[0].updatedAtMs, 0);
    EXPECT_EQ(after[1].nodes.size(), 1u) << "a failing group stays as it was";
    EXPECT_EQ(page->groups(), after);
}

TEST_F(SubscriptionsPageTest, RefreshAllFailureTexts)
{
    SwitchHttpServer server;
    ASSERT_TRUE(server.start());
    const QByteArray body = QByteArray::fromStdString(trojanLink(11, "f1") + "\n");
    server.setHandler([&](const SwitchHttpServer::Request &request, int) {
        if (request.target == "/nodes")
            return SwitchHttpServer::status(200, body);
        return SwitchHttpServer::status(403);
    });
    // Every fetch gives no node (the alias filter removes them all), and one
    // fails: the failure is shown.
    SubscriptionGroup filtered = makeGroup("f", "Filtered", server.url(QStringLiteral("/nodes")), {});
    // Matches neither tag the server sends, so the fetch succeeds and still leaves no node.
    filtered.aliasRegexFilter = QStringLiteral("^nothing$");
    store({filtered, makeGroup("bad", "Refused", server.url(QStringLiteral("/bad")), {})});
    open();
    click(page->refreshAllButton());
    ASSERT_TRUE(sawSnack(velto::tr("sub_import_fail") + QStringLiteral(": Exception: Subscription returned HTTP 403")));

    // Without a failure the text says no node was found.
    store({filtered});
    // The store was changed behind this page, so it is closed and a new one loads the shorter
    // list. Without the refused group no failure is left to show.
    root->navigator()->close(page);
    open();
    click(page->refreshAllButton());
    ASSERT_TRUE(sawSnack(velto::tr("sub_import_fail") + QStringLiteral(": ") + velto::tr("sub_no_valid_nodes")));
}

// One node for each kind of result: a listening port gives a time above 0, a missing server gives
// -1, and the UDP node gets -2. The message counts -2 as reachable, so it says 2 of 3.
TEST_F(SubscriptionsPageTest, TestAllMeasuresEveryManualNodeAndCountsUdpAsReachable)
{
    QTcpServer listening;
    // Port 0 lets the system pick a free port, which the node then takes from the server. Nothing
    // here speaks the node's protocol: an open port is all that `up` offers.
    ASSERT_TRUE(listening.listen(QHostAddress::LocalHost, 0));
    const NodeRecord up = linkNode(trojanLink(listening.serverPort(), "up"));
    // A node without a server fails at once (a dead port would hold its
    // slice for the whole connect limit).
    NodeRecord down = linkNode(trojanLink(1, "down"));
    down["server"] = " ";
    const NodeRecord udp = linkNode("hy2://pw@localhost:443?sni=localhost#udp");
    store({makeGroup(QString::fromLatin1(kManualGroupId), "Manual", "", {up, down, udp})});
    open();
    showManualTab();
    click(page->testAllButton());
    ASSERT_TRUE(sawSnack(velto::tr("sub_test_done", {{QStringLiteral("ok"), QStringLiteral("2")},
                                                     {QStringLiteral("total"), QStringLiteral("3")}})));
    NodeListModel *model = page->manualList()->nodes();
    // A missing result becomes 0 here and fails the comparison like a wrong one.
    EXPECT_GT(model->latencyOf(nodeKey(up)).value_or(0), 0);
    EXPECT_EQ(model->latencyOf(nodeKey(down)), -1);
    EXPECT_EQ(model->latencyOf(nodeKey(udp)), -2);
    EXPECT_EQ(model->chipOf(2).text, QStringLiteral("UDP"));
    EXPECT_EQ(model->chipOf(1).text, velto::tr("sub_test_timeout"));

    // A single test through the chip shows a spinner, then the result.
    NodeListView *list = page->manualList();
    // The two checks that follow run before the loop turns again, because a connection to a local
    // port may be finished within a few turns and take the spinner with it.
    click(list->viewport(), list->chipRect(0).center());
    EXPECT_TRUE(model->isTesting(nodeKey(up)));
    EXPECT_TRUE(model->chipOf(0).spinner);
    ASSERT_TRUE(waitUntil([&] { return !model->isTesting(nodeKey(up)); }));
    EXPECT_GT(model->latencyOf(nodeKey(up)).value_or(0), 0);
}

// Until the user leaves, the change lives only in the detail page's own group; it reaches the
// store on the way back. The test therefore looks at the store both before and after.
TEST_F(SubscriptionsPageTest, DetailPageChangesReachTheStoreWhenTheUserLeaves)
{
    store({makeGroup("s1", "Remote", "https://sub.example/a", {linkNode(trojanLink(1, "a")), linkNode(trojanLink(2, "b"))})});
    open();
    ASSERT_EQ(page->groupCards().size(), 1);
    click(page->groupCards()[0]->viewNodesLink());
    ASSERT_TRUE(waitUntil([&] { return qobject_cast<SubscriptionGroupDetailPage *>(root->navigator()->top()); }));
    auto *detail = qobject_cast<SubscriptionGroupDetailPage *>(root->navigator()->top());
    NodeListView *list = detail->nodeList();
    // A row must be laid out inside the viewport first, or the click on its rectangle would miss
    // it.
    ASSERT_TRUE(waitUntil([&] {
        return detail->isVisible() && list->viewport()->rect().contains(list->switchRect(0).center());
    }));
    click(list->viewport(), list->switchRect(0).center());
    EXPECT_EQ(detail->group().nodes[0]["enabled"], false);
    EXPECT_TRUE(stored()[0].nodes[0].is_object() && !stored()[0].nodes[0].contains("enabled"))
        << "nothing is stored before the page is left";
    // Goes to the widget that has the focus, or to the window when none has, so that the key takes
    // the way a real key press would.
    QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : window.get(), Qt::Key_Escape);
    ASSERT_TRUE(waitUntil([&] { return stored()[0].nodes[0].contains("enabled"); }));
    EXPECT_EQ(stored()[0].nodes[0]["enabled"], false);
    EXPECT_TRUE(stored()[0].enabled) << "the detail page leaves the group switch alone";
    EXPECT_EQ(root->navigator()->top(), page);
}

// With updates turned off the save sends no request and reports 0 nodes. The name was left blank,
// so it is taken from the URL's host, new.example.
TEST_F(SubscriptionsPageTest, EditorResultIsStoredInFrontAndDeleteAsksFirst)
{
    store({makeGroup("s1", "Remote", "https://sub.example/a", {linkNode(trojanLink(1, "a"))})});
    open();
    click(page->addButton());
    ASSERT_TRUE(waitUntil([&] { return qobject_cast<SubscriptionGroupEditorPage *>(root->navigator()->top()); }));
    auto *editor = qobject_cast<SubscriptionGroupEditorPage *>(root->navigator()->top());
    editor->urlField()->setText(QStringLiteral("https://new.example/s"));
    click(editor->enableUpdateSwitch()); // off: nothing is fetched
    click(editor->saveButton());
    ASSERT_TRUE(sawSnack(velto::tr("sub_import_ok", {{QStringLiteral("n"), QStringLiteral("0")}})));
    ASSERT_EQ(stored().size(), 2u);
    EXPECT_EQ(stored()[0].name, QStringLiteral("new.example"));
    // The new group is in front, which makes s1 the second card, the one at index 1 below.
    ASSERT_EQ(page->groupCards().size(), 2);

    // Delete: Cancel keeps the group, Delete removes it.
    click(page->groupCards()[1]->deleteButton());
    ModalDialog *dialog = openDialog();
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->titleLabel()->text(), velto::tr("sub_delete_title"));
    // The first action is Cancel; the last one, used further down, deletes.
    click(dialog->actions().first());
    // Cancel removes nothing: time for a wrong save to land.
    spinEventLoop(std::chrono::milliseconds(300));
    EXPECT_EQ(stored().size(), 2u);
    click(page->groupCards()[1]->deleteButton());
    // A new dialog comes with each request, so the pointer to the cancelled one is replaced.
    dialog = openDialog();
    ASSERT_NE(dialog, nullptr);
    click(dialog->actions().last());
    ASSERT_TRUE(waitUntil([&] { return stored().size() == 1; }));
    EXPECT_EQ(stored()[0].name, QStringLiteral("new.example"));

    page->copyGroupUrl(QStringLiteral("https://new.example/s"));
    EXPECT_EQ(QApplication::clipboard()->text(), QStringLiteral("https://new.example/s"));
    ASSERT_TRUE(sawSnack(velto::tr("sub_url_copied")));
}

// Takes pictures of both tabs in four languages with long names, mixed scripts and nodes that are
// switched off. What is in the pictures is not compared; only saving them and closing the page are
// checked.
TEST_F(SubscriptionsPageTest, ScreenshotsInEveryLanguage)
{
    // The clock stands at the same minute as the first group's update time, so a text that depends
    // on either is the same in every run.
    Clock::setForTesting(QDateTime(QDate(2026, 3, 7), QTime(9, 5)).toMSecsSinceEpoch());
    SubscriptionGroup remote = makeGroup("s1", "香港 · Premium relay subscription with a long name",
                                         "https://sub.example.com/api/v1/client/subscribe?token=abcdef0123456789",
                                         {linkNode(trojanLink(1, "HK 01")), linkNode(trojanLink(2, "HK 02"))});
    remote.updatedAtMs = QDateTime(QDate(2026, 3, 7), QTime(9, 5)).toMSecsSinceEpoch();
    remote.nodes.edit()[1]["enabled"] = false;
    SubscriptionGroup second = makeGroup("s2", "Work", "https://example.org/sub", {linkNode(trojanLink(3, "JP"))}, false);
    NodeList manualNodes = {linkNode("vless://11111111-2222-3333-4444-555555555555@vless.example.com:443?security=reality&pbk=abc&sni=www.example.com&type=tcp#東京 リアリティ"),
                            linkNode("hy2://pw@hy.example.com:8443?sni=hy.example.com#UDP node"),
                            linkNode(trojanLink(443, "Trojan WS node with a rather long display name")),
                            linkNode("ss://YWVzLTI1Ni1nY206cGFzcw@ss.example.com:8388#SS")};
    manualNodes[3]["enabled"] = false;
    store({remote, second, makeGroup(QString::fromLatin1(kManualGroupId), "Manual", "", manualNodes)});
    QCoro::waitFor(subscriptions().setUseCustomPool(true));
    for (const QString &lang : {QStringLiteral("en"), QStringLiteral("zh_CN"), QStringLiteral("zh_TW"), QStringLiteral("ja")}) {
        // Set before the page is made, so that its texts come up in this language.
        locale().setLanguageChoiceSilently(lang);
        open();
        grab(page, QStringLiteral("subscriptions_groups_") + lang);
        showManualTab();
        NodeListModel *model = page->manualList()->nodes();
        // Put in by hand, with no test run, to have each kind of chip in the picture: a time, UDP
        // for -2 and a timeout for -1. Each round opens a new page, so this is done again for
        // every language.
        model->setLatency(nodeKey(manualNodes[0]), 87);
        model->setLatency(nodeKey(manualNodes[1]), -2);
        model->setLatency(nodeKey(manualNodes[2]), -1);
        grab(page, QStringLiteral("subscriptions_manual_") + lang);
        root->navigator()->close(page);
        // A depth of 1 means that the closed page has left the navigator, so the next round does
        // not stack a page on top of it.
        ASSERT_TRUE(waitUntil([&] { return root->navigator()->depth() == 1; }));
    }
    locale().setLanguageChoiceSilently(QStringLiteral("en"));
    open();
    expectAccessibleNames(page);
}

// Only the first group is automatic, so opening the page must fetch that one without a click. The
// second has a URL on the same server and would get nodes too if it were asked for, so its empty
// list shows that it was not.
TEST_F(SubscriptionsPageTest, OpeningRunsTheDueAutomaticUpdateAndShowsItsNodes)
{
    SwitchHttpServer server;
    ASSERT_TRUE(server.start());
    const QByteArray body = QByteArray::fromStdString(trojanLink(11, "f1") + "\n" + trojanLink(12, "f2") + "\n");
    server.setHandler([&](const SwitchHttpServer::Request &, int) { return SwitchHttpServer::status(200, body); });
    SubscriptionGroup due = makeGroup("due", "Due", server.url(QStringLiteral("/s")), {});
    due.autoUpdate = true;
    SubscriptionGroup manualOnly = makeGroup("never", "Not automatic", server.url(QStringLiteral("/t")), {});
    store({due, manualOnly});
    open();
    // The stored list is in when open() returns, but the fetched nodes may not be, so they get a
    // wait of their own.
    ASSERT_TRUE(waitUntil([&] { return page->groups().size() == 2 && page->groups()[0].nodes.size() == 2; }));
    EXPECT_TRUE(page->groups()[1].nodes.empty());
    EXPECT_EQ(stored()[0].nodes.size(), 2u);
    ASSERT_EQ(page->groupCards().size(), 2);
    EXPECT_TRUE(page->groupCards()[0]->statusLabel()->text().endsWith(QStringLiteral("2/2")));
}

// Many groups: their cards come a few per turn, in the list's order; a
// rebuild while they are still being made (a tab switch shows the page
// anew) starts over and leaves no card twice or missing.
TEST_F(SubscriptionsPageTest, ManyGroupCardsComeInTheListsOrderOnce)
{
    constexpr int kGroups = 20;
    SubscriptionGroupList groups;
    for (int i = 0; i < kGroups; ++i) {
        groups.push_back(makeGroup(QStringLiteral("g%1").arg(i), QStringLiteral("Group %1").arg(i),
                                   QStringLiteral("https://sub.example/%1").arg(i), {linkNode(trojanLink(i + 1, "n"))}));
    }
    store(groups);
    open();
    // Two switches with no turn of the loop between them, straight after opening, so that the page
    // is shown anew while cards may still be outstanding.
    page->setCurrentTab(SubscriptionsPage::ManualTab);
    page->setCurrentTab(SubscriptionsPage::GroupsTab);
    // Waits for at least 20, so that a surplus ends the wait as well; the exact count is checked
    // after the pause.
    ASSERT_TRUE(waitUntil([&] { return page->groupCards().size() >= kGroups; }));
    // No card may come twice: time for a late duplicate to show.
    spinEventLoop(std::chrono::milliseconds(50));
    const QList<SubscriptionGroupCard *> cards = page->groupCards();
    ASSERT_EQ(cards.size(), kGroups);
    for (int i = 0; i < kGroups; ++i)
        EXPECT_EQ(cards[i]->groupId(), QStringLiteral("g%1").arg(i)) << i;
    EXPECT_EQ(tabText(page, 0), velto::tr("sub_tab_subscriptions") + QStringLiteral(" (%1)").arg(kGroups));
}

// A save that cannot be written (here past a file size limit, as on a full
// disk) is shown to the user; the list on the page stays as the user left
// it, and what was stored before stays on disk.
TEST_F(SubscriptionsPageTest, AFailedSaveShowsASnackBarAndKeepsThePage)
{
    // Makes the list far larger than the limit set below: 800 nodes in two groups come to 24,000
    // bytes even at 30 bytes each, against 16,384.
    NodeList nodes;
    for (int n = 0; n < 400; ++n)
        nodes.push_back(linkNode(trojanLink(1000 + n, "node-" + std::to_string(n))));
    store({makeGroup("a", "A", "https://example.invalid/a", nodes), makeGroup("b", "B", "https://example.invalid/b", nodes)});
    // The good list has to be on disk before the limit falls, as the end of the test reads it
    // back.
    PreferenceStore::instance().flush();
    open();
    ASSERT_TRUE(waitUntil([&] { return page->groupCards().size() == 2; }));

    rlimit old{};
    getrlimit(RLIMIT_FSIZE, &old);
    // A write past the file size limit raises SIGXFSZ, which ends the process by default. When it
    // is ignored the write fails with an error instead, and the save can report that.
    const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = old;
    // Only the soft limit is lowered. The hard one keeps its value, so the process may raise the
    // soft limit again afterwards.
    small.rlim_cur = 16 * 1024;
    setrlimit(RLIMIT_FSIZE, &small);
    runDetached(page->setGroupEnabled(1, false), "TEST");
    // Kept in a variable and checked later: an ASSERT here would leave the test with the limit and
    // the ignored signal still in place for whatever runs next.
    const bool shown = waitUntil(
        [&] {
            for (const QString &text : snacks) {
                if (text.contains(QStringLiteral("cannot save subscriptions")))
                    return true;
            }
            return false;
        },
        std::chrono::seconds(10));
    // Must come before the limit is raised again, or a save still under way could succeed after
    // all and put the change on disk.
    velto::testing::waitForBackgroundWork();
    setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, oldHandler);

    EXPECT_TRUE(shown) << snacks.join(QStringLiteral(" | ")).toStdString();
    EXPECT_FALSE(page->groups()[1].enabled) << "the page keeps the user's change";
    EXPECT_FALSE(page->groupCards()[1]->findChild<ToggleSwitch *>()->isChecked());
    // Reads the file itself, since the page holds the change that could not be written.
    QFile file(PreferenceStore::instance().largeValuePath(QString::fromLatin1(kSubscriptionsKey)));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const SubscriptionGroupList disk = decodeSubscriptions(QString::fromUtf8(file.readAll()));
    ASSERT_EQ(disk.size(), 2u);
    // The second group is still on and has all its 400 nodes: the failed write left the older file
    // whole and did not cut it off at the limit.
    EXPECT_TRUE(disk[1].enabled);
    EXPECT_EQ(disk[1].nodes.size(), 400u);
}

// In the smallest window the title and the switch card's texts are whole in
// every language: the title wraps between its words when the actions leave
// it too little room, and no text is cut or broken inside a word.
TEST_F(SubscriptionsPageTest, TitleAndSwitchCardFitTheSmallestWindowInEveryLanguage)
{
    window->resize(Theme::kWindowMinimum);
    // The window system may take some turns to apply the size, and all that is measured below
    // depends on it.
    ASSERT_TRUE(waitUntil([&] { return window->size() == Theme::kWindowMinimum; }));
    store({makeGroup("g1", "Group", "https://sub.example/a", {linkNode(trojanLink(1, "a"))})});
    // Follows the visible lines through the full text; `at` is where the next line starts. For
    // "Use my nodes" shown as "Use my" and "nodes", the first line ends at 6 and the space moves
    // `at` to 7, with a space before it: a good break. Shown as "Use my no" and "des", `at` is 9
    // with an "o" before it, and only TextFit could still allow the break. That second rule is
    // needed for Chinese and Japanese, where lines break without spaces.
    const auto breaksBetweenWords = [](const FitLabel *label) {
        const QStringList lines = label->visibleLines();
        qsizetype at = 0;
        for (qsizetype i = 0; i < lines.size(); ++i) {
            // The first line has no break before it, and skipping it also keeps at - 1 from
            // becoming -1.
            if (i > 0 && !label->text().at(at - 1).isSpace() && !TextFit::mayBreakBefore(label->text(), at))
                return false;
            // The search starts from `at`, so a line whose text also occurs earlier is not matched
            // to that earlier place.
            at = label->text().indexOf(lines[i], at) + lines[i].size();
            while (at < label->text().size() && label->text().at(at).isSpace())
                ++at;
        }
        return true;
    };
    for (const QString &lang : {QStringLiteral("en"), QStringLiteral("zh_CN"), QStringLiteral("zh_TW"), QStringLiteral("ja")}) {
        SCOPED_TRACE(lang.toStdString());
        // Chosen before the page is opened, so each round measures a page laid out for its own
        // language.
        locale().setLanguageChoiceSilently(lang);
        open();
        auto *title = qobject_cast<FitLabel *>(page->findChild<QLabel *>(QStringLiteral("pageTitle")));
        auto *desc = qobject_cast<FitLabel *>(page->useDescription());
        ASSERT_NE(title, nullptr);
        ASSERT_NE(desc, nullptr);
        // Shown and laid out; what is measured below decides.
        waitUntil([&] {
            return page->isVisible() && title->height() > 0
                && desc->visibleLines().size() * desc->fontMetrics().lineSpacing() <= desc->contentsRect().height();
        });
        for (const FitLabel *label : {title, desc}) {
            SCOPED_TRACE(label->text().toStdString());
            EXPECT_FALSE(label->isElided());
            EXPECT_TRUE(breaksBetweenWords(label));
            // All lines must fit in the label's height: three lines with a spacing of 20 need at
            // least 60. A text can be complete by its lines and still be cut at the bottom.
            EXPECT_LE(label->visibleLines().size() * label->fontMetrics().lineSpacing(), label->contentsRect().height());
        }
        root->navigator()->close(page);
        ASSERT_TRUE(waitUntil([&] { return root->navigator()->depth() == 1; }));
    }
    locale().setLanguageChoiceSilently(QStringLiteral("en"));
}

namespace {

// A change the store applies for someone else than the page (the automatic
// update, a page closed meanwhile), awaited with its write.
void changeFromElsewhere(SubscriptionStore &store, SubscriptionChange change)
{
    // The inner wait ends when the store has taken the change, the outer one when it is written,
    // so a step starts its checks with both done.
    QCoro::waitFor(writtenOrThrow(QCoro::waitFor(store.changeSubscriptions(std::move(change)))));
}

// The pointer leads into `list` and must not be kept once that list changes. It is null when no
// group has the id; the changes below name ids that are in the list at that step.
SubscriptionGroup *groupIn(SubscriptionGroupList &list, const QString &id)
{
    for (SubscriptionGroup &group : list) {
        if (group.id == id)
            return &group;
    }
    return nullptr;
}

} // namespace

// Every change, made on the page or elsewhere, shows on the page as a whole
// new page would show the list, and on disk; but only the cards of the
// groups it names are made anew, the manual rows are never all shown anew,
// and a tab switch shows the view it kept.
TEST_F(SubscriptionsPageTest, ChangesTouchOnlyTheCardsAndRowsTheyName)
{
    // Groups with and without a URL alternate, so a group's index, the position of its card and
    // the number of a manual row differ: s2 is group 3 but card 1. Mixing up two of them then
    // shows.
    store({makeGroup(QString::fromLatin1(kManualGroupId), "Manual", "",
                     {linkNode(trojanLink(1, "a")), linkNode(trojanLink(2, "b")), linkNode(trojanLink(3, "c"))}),
           makeGroup("s1", "One", "https://sub.example/1", {linkNode(trojanLink(11, "r1"))}),
           makeGroup("blank", "Blank", "", {linkNode(trojanLink(4, "x")), linkNode(trojanLink(5, "y"))}),
           makeGroup("s2", "Two", "https://sub.example/2", {linkNode(trojanLink(12, "r2")), linkNode(trojanLink(13, "r3"))}),
           makeGroup("s3", "Three", "https://sub.example/3", {linkNode(trojanLink(14, "r4"))})});
    open();
    ASSERT_TRUE(waitUntil([&] { return page->groupCards().size() == 3; }));
    NodeListView *list = page->manualList();
    int resets = 0;
    // The model sends this signal when all its rows are replaced at once. It is connected after
    // the page has loaded, so the first filling is not counted.
    QObject::connect(list->nodes(), &QAbstractItemModel::modelReset, [&] { ++resets; });
    // A QPointer turns null when its card is deleted. A new card that happens to get the old one's
    // address therefore cannot pass for it.
    QHash<QString, QPointer<SubscriptionGroupCard>> cardOf;
    const auto noteCards = [&] {
        cardOf.clear();
        for (SubscriptionGroupCard *card : page->groupCards())
            cardOf.insert(card->groupId(), card);
    };
    noteCards();

    struct Step {
        const char *name;
        std::function<void()> act;
        // Groups whose card may be new (it came, or its group went).
        QStringList newCards;
    };
    // The steps build on each other, and their order matters: each starts from the groups, the
    // cards and the tab that the one before it left.
    const Step steps[] = {
        {"one URL group's nodes replaced elsewhere",
         [&] {
             // Three nodes take the place of two. The card has to show the new numbers while
             // staying the same widget.
             changeFromElsewhere(subscriptions(), [](SubscriptionGroupList &l) {
                 groupIn(l, "s2")->nodes = NodeList{linkNode(trojanLink(21, "n1")), linkNode(trojanLink(22, "n2")),
                                                    linkNode(trojanLink(23, "n3"))};
             });
         },
         {}},
        {"a URL-less group's nodes replaced elsewhere",
         [&] {
             // The manual rows go from a, b, c, x, y to a, b, c, z, without a reset of the model.
             changeFromElsewhere(subscriptions(), [](SubscriptionGroupList &l) {
                 groupIn(l, "blank")->nodes = NodeList{linkNode(trojanLink(6, "z"))};
             });
         },
         {}},
        {"a group added in front elsewhere",
         [&] {
             changeFromElsewhere(subscriptions(), [](SubscriptionGroupList &l) {
                 // Every other group moves up one index. Cards matched by index instead of by id
                 // would all be made anew here.
                 l.insert(l.begin(), makeGroup("s0", "Zero", "https://sub.example/0", {linkNode(trojanLink(10, "r0"))}));
             });
         },
         {"s0"}},
        {"a group switched off on its card",
         [&] {
             click(cardOf.value("s1")->enabledSwitch());
             // groupIn takes a list that can be written to; the cast serves only the look-up, and
             // nothing is changed through the pointer.
             ASSERT_TRUE(waitUntil([&] { return !groupIn(const_cast<SubscriptionGroupList &>(page->groups()), "s1")->enabled; }));
         },
         {}},
        {"tabs switched there and back",
         [&] {
             page->setCurrentTab(SubscriptionsPage::ManualTab);
             page->setCurrentTab(SubscriptionsPage::GroupsTab);
             // Ends on the manual tab, where the paste and the row click of the next two steps
             // take place.
             page->setCurrentTab(SubscriptionsPage::ManualTab);
         },
         {}},
        {"links pasted",
         [&] {
             paste(QString::fromStdString(trojanLink(7, "p1") + "\n" + trojanLink(8, "p2")));
             ASSERT_TRUE(sawSnack(velto::tr("sub_import_ok", {{QStringLiteral("n"), QStringLiteral("2")}})));
         },
         {}},
        {"a manual node deleted",
         [&] {
             // Taken here because the number of rows depends on the steps before.
             const size_t before = manualNodeEntries(page->groups()).size();
             click(list->viewport(), list->deleteRect(1).center());
             ASSERT_TRUE(waitUntil([&] { return manualNodeEntries(page->groups()).size() == before - 1; }));
         },
         {}},
        {"a group deleted on its card",
         [&] {
             // The cards are on the other tab, so the page has to go back there before one can be
             // clicked.
             page->setCurrentTab(SubscriptionsPage::GroupsTab);
             click(cardOf.value("s2")->deleteButton());
             ModalDialog *dialog = openDialog();
             ASSERT_NE(dialog, nullptr);
             click(dialog->actions().last());
             // s0, s1, s2 and s3 had cards; three are left.
             ASSERT_TRUE(waitUntil([&] { return page->groupCards().size() == 3; }));
         },
         {"s2"}},
        {"a node switched off on the detail page",
         [&] {
             click(cardOf.value("s3")->viewNodesLink());
             ASSERT_TRUE(waitUntil([&] { return qobject_cast<SubscriptionGroupDetailPage *>(root->navigator()->top()); }));
             auto *detail = qobject_cast<SubscriptionGroupDetailPage *>(root->navigator()->top());
             // Gives the detail page time to lay out its rows before the position of a switch is
             // used.
             spinEventLoop(std::chrono::milliseconds(30));
             click(detail->nodeList()->viewport(), detail->nodeList()->switchRect(0).center());
             detail->handleBack();
             ASSERT_TRUE(waitUntil([&] {
                 const SubscriptionGroup *g = groupIn(const_cast<SubscriptionGroupList &>(page->groups()), "s3");
                 return g && !nodeFlagNotFalse(g->nodes[0], "enabled");
             }));
         },
         {}},
    };
    for (const Step &step : steps) {
        SCOPED_TRACE(step.name);
        step.act();
        // An ASSERT inside a step returns from that lambda only. This check is what ends the test
        // instead of running later steps on a wrong state.
        if (::testing::Test::HasFatalFailure())
            return;
        // Shown as a whole new page would show it.
        const SubscriptionGroupList &groups = page->groups();
        const auto rows = NodeListModel::rowsOfManualEntries(groups, manualNodeEntries(groups));
        ASSERT_TRUE(waitUntil([&] { return list->nodes()->rowCount() == int(rows.size()); }));
        for (int i = 0; i < int(rows.size()); ++i)
            EXPECT_EQ(list->nodes()->row(i), rows[size_t(i)]) << "row " << i;
        EXPECT_EQ(page->useDescription()->text(),
                  velto::tr("sub_use_desc", {{QStringLiteral("n"), QString::number(enabledNodeCount(groups))}}));
        EXPECT_EQ(tabText(page, 1),
                  velto::tr("sub_tab_manual") + QStringLiteral(" (%1)").arg(manualNodeEntries(groups).size()));
        // Leads from card positions to group indices. With s0 in front the groups are s0, Manual,
        // s1, blank, s2, s3, so the URL groups are at 0, 2, 4 and 5, and the card at k = 1 belongs
        // to group 2, which is s1.
        const std::vector<int> urlGroups = subscriptionGroupIndices(groups);
        const QList<SubscriptionGroupCard *> cards = page->groupCards();
        ASSERT_EQ(cards.size(), qsizetype(urlGroups.size()));
        for (int k = 0; k < int(urlGroups.size()); ++k) {
            const SubscriptionGroup &group = groups[size_t(urlGroups[size_t(k)])];
            EXPECT_EQ(cards[k]->groupId(), group.id);
            EXPECT_EQ(cards[k]->statusLabel()->text(), groupCardStatusLine(group)) << group.id.toStdString();
            EXPECT_EQ(cards[k]->enabledSwitch()->isChecked(), group.enabled) << group.id.toStdString();
            // The other cards are the very widgets shown before.
            if (!step.newCards.contains(group.id)) {
                // Compares addresses, not contents: a card replaced by an equal one fails here,
                // although it would look the same to the user.
                EXPECT_EQ(cards[k], cardOf.value(group.id).data()) << group.id.toStdString() << " made anew";
            }
        }
        // The count is not set back between steps, so it covers the whole run so far.
        EXPECT_EQ(resets, 0) << "the manual rows were all shown anew";
        // And the disk holds what the page shows.
        EXPECT_TRUE(waitUntil([&] { return stored() == page->groups(); }));
        // Noted after each step, so a card that came in this one has to survive the next.
        noteCards();
    }
}
