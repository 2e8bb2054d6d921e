/*
 * Races subscription fetches, and the first decoding of a large stored list, against what a user
 * does meanwhile, and checks that neither side's change is lost. The race tests store a group,
 * start an update on a loopback server that answers late, act on the real pages during the delay,
 * then compare page, store and disk. Their waits go through one helper that samples each group's
 * update time on every turn, so a time that goes back is noticed along the way. The first-load
 * tests write the list straight into the preference file, act while it is still being decoded and
 * read the file back. Pending writes have to be finished or flushed before the file is compared.
 */
#include "tests/screens/sub_page_fixture.h"

#include "app/platform/preference_store.h"
#include "app/screens/subscription_group_detail_page.h"
#include "app/screens/subscription_group_editor_page.h"
#include "app/screens/node_list_view.h"
#include "app/screens/subscription_group_card.h"
#include "app/screens/subscriptions_page.h"
#include "app/subscriptions/subscription_page_actions.h"
#include "support/sanitizer_build.h"
#include "support/switch_http_server.h"
#include "support/run_task.h"
#include "support/async_test.h"
#include "app/platform/detached.h"

#include "app/ui/title_bar.h"
#include "app/ui/toggle_switch.h"

#include <QLineEdit>
#include <QPushButton>
#include <QPlainTextEdit>
#include <QRegularExpression>
#include <QToolButton>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <map>

using namespace subtest;
using velto::testing::SwitchHttpServer;
using velto::testing::runTask;

namespace {

// How the update that races the user's action starts.
enum class Update { OnOpening, RefreshAll };
// What the user does while it runs.
enum class Action { DetailBack, DetailSwitch, EditorFilter, PasteLinks, DeleteGroup };

// One race. The name ends up in the test's own name through the generator at the end of the suite,
// so it must be unique and hold only letters, digits and underscores, as GoogleTest requires.
struct Row {
    const char *name;
    Update update;
    Action action;
};

// A subscription whose every answer takes a while and names the request it
// answers in each tag, so a test can tell fetched nodes from stored ones and
// one fetch from another. The node keys stay the same from fetch to fetch.
// The update's request (the first) is answered last: the editor's own fetch
// with new options lands before it, whose old-option nodes must then be
// dropped.
constexpr int kAnswerDelayMs = 1200;
// Two requests sent close together are thus answered about 1,000 ms apart and in reverse order:
// the second after 200 ms, the first after 1,200 ms.
constexpr int kLaterAnswerDelayMs = 200;

// For request 0 the tags are HK1-r0, HK2-r0 and JP1-r0. The filter HK leaves two of them and JP
// leaves one, which are the node counts the tests expect. The part "-r" marks a fetched node,
// since the stored tags end in "-stored" and do not contain it.
QByteArray bodyFor(int request)
{
    const std::string n = std::to_string(request);
    return QByteArray::fromStdString("trojan://pw-hk1@127.0.0.1:1001#HK1-r" + n + "\n"
                                     + "trojan://pw-hk2@127.0.0.1:1002#HK2-r" + n + "\n"
                                     + "trojan://pw-jp1@127.0.0.1:1003#JP1-r" + n + "\n");
}

// Holds the server, the page and the update times seen so far. The class also serves a plain
// TEST_F further down, where no parameter is set, so nothing in this fixture may call GetParam;
// only the parameterised test body does.
class SubscriptionUpdateRacesTest : public SubPageTest, public ::testing::WithParamInterface<Row> {
protected:
    void SetUp() override
    {
        SubPageTest::SetUp();
        // A fatal failure in SetUp keeps the test body from running, so no test goes on with a
        // server that does not listen.
        ASSERT_TRUE(server.start());
        server.setHandler([](const SwitchHttpServer::Request &, int index) {
            auto reply = SwitchHttpServer::status(200, bodyFor(index));
            reply.delayMs = index == 0 ? kAnswerDelayMs : kLaterAnswerDelayMs;
            return reply;
        });
    }

    // Without a point the click goes to the widget's centre. QPoint::isNull is also true for (0,
    // 0), so that corner cannot be asked for.
    void click(QWidget *widget, QPoint at = {})
    {
        QTest::mouseClick(widget, Qt::LeftButton, {}, at.isNull() ? widget->rect().center() : at);
    }

    // Records the update time of every group, on the page and in the store,
    // each time the loop turns.
    void sample()
    {
        // Page and store are tracked in separate maps: one may be a moment ahead of the other,
        // while each taken alone must not go back.
        for (const SubscriptionGroup &g : page->groups())
            expectNotBefore(pageTimes, g);
        for (const SubscriptionGroup &g : stored())
            expectNotBefore(storeTimes, g);
    }
    static void expectNotBefore(std::map<QString, qint64> &seen, const SubscriptionGroup &g)
    {
        // emplace leaves an existing entry alone and says so through `fresh`, so the first sight
        // of a group only records its time. With the times 0, 1700 and 1000 in a row, the second
        // sample passes and the third fails.
        auto [it, fresh] = seen.emplace(g.id, g.updatedAtMs);
        if (!fresh) {
            EXPECT_GE(g.updatedAtMs, it->second) << "updated_at_ms went back for " << g.id.toStdString();
            // Moves on even after a failed check, so one step back is reported once and not again
            // on each later turn.
            it->second = g.updatedAtMs;
        }
    }
    // Samples before it looks at the condition, so the turn that ends the wait is checked too.
    // `page` must be set before the first call, because the sampling reads its groups.
    bool turnUntil(const std::function<bool()> &done, std::chrono::milliseconds limit = std::chrono::seconds(6))
    {
        return waitUntil(
            [&] {
                sample();
                return done();
            },
            limit);
    }
    // A condition that is never met makes the wait last for its whole duration while the sampling
    // goes on. The false it ends with means nothing here.
    void turnFor(std::chrono::milliseconds duration)
    {
        turnUntil([] { return false; }, duration);
    }

    template<typename Page>
    Page *topPage()
    {
        // Set anew in each look: if the limit passes, the last failed cast has left it null.
        // Callers check for that before they use the page.
        Page *found = nullptr;
        turnUntil([&] { return (found = qobject_cast<Page *>(root->navigator()->top())) != nullptr; });
        return found;
    }

    SwitchHttpServer server;
    SubscriptionsPage *page = nullptr;
    std::shared_ptr<PageOutcome> outcome;
    // Newest time seen for each group id. The entry of a deleted group just stays, as the sampling
    // only visits groups that still exist.
    std::map<QString, qint64> pageTimes;
    std::map<QString, qint64> storeTimes;
};

// Three stages for each row: start the update, act while its answer is pending, then let
// everything settle and check. The checks ask for the fetched nodes and the user's change
// together, so writing back a list read before the other side's change fails on one of the two.
TEST_P(SubscriptionUpdateRacesTest, NoFetchedNodeAndNoUserChangeIsLost)
{
    const Row row = GetParam();
    // Stored before the fetch: two HK nodes under the filter HK.
    SubscriptionGroup remote = makeGroup("remote", "Remote", server.url(QStringLiteral("/sub")),
                                         {linkNode("trojan://pw-hk1@127.0.0.1:1001#HK1-stored"),
                                          linkNode("trojan://pw-hk2@127.0.0.1:1002#HK2-stored")});
    remote.aliasRegexFilter = QStringLiteral("HK");
    // An opening update needs a group that is due, hence autoUpdate with the time 0. For Refresh
    // all autoUpdate stays off, so that the click is what starts the request.
    remote.autoUpdate = row.update == Update::OnOpening;
    remote.updatedAtMs = row.update == Update::OnOpening ? 0 : 1'000;
    store({remote});

    page = new SubscriptionsPage(engine(), subscriptions(), fetchLimits);
    outcome = awaitOutcome(root->navigator()->pushForResult(page));
    ASSERT_TRUE(turnUntil([&] { return !page->isLoading(); }));
    if (row.update == Update::RefreshAll)
        click(page->refreshAllButton());
    // The update's request is on its way; the user acts meanwhile.
    ASSERT_TRUE(turnUntil([&] { return server.requests().size() >= 1; }));
    // One stored group with a URL gives one card. The pointer serves for a single click in the
    // cases below and is not kept beyond it.
    ASSERT_EQ(page->groupCards().size(), 1);
    SubscriptionGroupCard *card = page->groupCards()[0];

    switch (row.action) {
    case Action::DetailBack:
    case Action::DetailSwitch: {
        click(card->viewNodesLink());
        auto *detail = topPage<SubscriptionGroupDetailPage>();
        ASSERT_NE(detail, nullptr);
        // Set on the page directly while the answer is still out. The stored and the fetched HK1
        // share their node key, which is what ties this switch to the node that replaces the
        // stored one.
        if (row.action == Action::DetailSwitch)
            detail->setNodeEnabled(0, false); // HK1 off
        // The update lands while the detail page is open.
        turnFor(std::chrono::milliseconds(kAnswerDelayMs + 400));
        // 1,600 ms have passed since the page was opened, more than the answer's 1,200 ms. The
        // detail page is therefore left after the fetched nodes have come in.
        click(detail->titleBar()->backButton());
        ASSERT_TRUE(turnUntil([&] { return root->navigator()->top() == page; }));
        break;
    }
    // Saving with JP in place of HK leads to a second request. Only JP1 of the three answered tags
    // matches, so an HK tag at the end could come only from the older request's nodes or from the
    // stored ones.
    case Action::EditorFilter: {
        click(card->editButton());
        auto *editor = topPage<SubscriptionGroupEditorPage>();
        ASSERT_NE(editor, nullptr);
        editor->aliasFilterField()->setText(QStringLiteral("JP"));
        click(editor->saveButton());
        ASSERT_TRUE(turnUntil([&] { return root->navigator()->top() == page; }));
        break;
    }
    // The paste changes a different group from the one being fetched. It would be lost if the
    // update stored the whole list as it was when the request went out.
    case Action::PasteLinks: {
        page->setCurrentTab(SubscriptionsPage::ManualTab);
        click(page->pasteButton());
        ModalDialog *dialog = openDialog();
        ASSERT_NE(dialog, nullptr);
        dialog->findChild<QPlainTextEdit *>()->setPlainText(QStringLiteral("trojan://pw-m@127.0.0.1:2001#pasted"));
        // The last action confirms the dialog; the first one cancels it.
        click(dialog->actions().last());
        ASSERT_TRUE(turnUntil([&] { return manualNodeEntries(page->groups()).size() == 1; }));
        break;
    }
    // The group goes while its request is out. The answer then finds no group to land in and must
    // not bring the old one back.
    case Action::DeleteGroup: {
        click(card->deleteButton());
        ModalDialog *dialog = openDialog();
        ASSERT_NE(dialog, nullptr);
        click(dialog->actions().last());
        ASSERT_TRUE(turnUntil([&] { return page->groups().empty(); }));
        break;
    }
    }

    // Everything settles: the update's answer and the editor's own fetch.
    const qsizetype requests = row.action == Action::EditorFilter ? 2 : 1;
    // The count rises when a request arrives, not when it is answered. The 1,500 ms that follow
    // outlast the longest delay of 1,200 ms for any request counted here.
    ASSERT_TRUE(turnUntil([&] { return server.requests().size() >= requests && !page->isRefreshingAll(); }));
    turnFor(std::chrono::milliseconds(kAnswerDelayMs + 300));
    // Brings pending writes to the file. Without it the reload further down could read an older
    // list and the second comparison would fail.
    PreferenceStore::instance().flush();

    const SubscriptionGroupList after = stored();
    EXPECT_EQ(page->groups(), after) << "the page shows what is stored";
    // What reached the disk is what the store holds.
    PreferenceStore::instance().reload();
    EXPECT_EQ(stored(), after);

    // Looked up by id, because a paste adds a group and a delete removes one. It stays null when
    // the group is gone.
    const SubscriptionGroup *group = nullptr;
    for (const SubscriptionGroup &g : after) {
        if (g.id == QStringLiteral("remote"))
            group = &g;
    }
    // Null is the wanted result here and the checks below read through the pointer, so this case
    // ends early.
    if (row.action == Action::DeleteGroup) {
        EXPECT_EQ(group, nullptr) << "a deleted group stays deleted";
        return;
    }
    ASSERT_NE(group, nullptr);
    // The fetched nodes are there, and they are those of the group's options.
    const QRegularExpression filter(group->aliasRegexFilter);
    // An empty list would pass the loop below without a single check.
    ASSERT_FALSE(group->nodes.empty());
    // The filter tested is the one now stored in the group: JP after the editor's save, HK in the
    // other cases.
    for (const NodeRecord &node : group->nodes) {
        const QString tag = QString::fromStdString(nodeText(node, "tag"));
        EXPECT_TRUE(tag.contains(QStringLiteral("-r"))) << "stored node left over: " << tag.toStdString();
        EXPECT_TRUE(filter.match(tag).hasMatch()) << tag.toStdString() << " under " << group->aliasRegexFilter.toStdString();
    }
    // The group started at 0 or at 1'000, so a greater time shows for both kinds of update that
    // the fetch was recorded.
    EXPECT_GT(group->updatedAtMs, 1'000);

    switch (row.action) {
    // The answer lists HK1 before HK2, so index 0 is the node switched off. HK2 must still count
    // as on although nobody set its flag.
    case Action::DetailSwitch:
        ASSERT_EQ(group->nodes.size(), 2u);
        EXPECT_FALSE(nodeFlagNotFalse(group->nodes[0], "enabled")) << "the switch made on the detail page";
        EXPECT_TRUE(nodeFlagNotFalse(group->nodes[1], "enabled"));
        break;
    case Action::EditorFilter:
        EXPECT_EQ(group->aliasRegexFilter, QStringLiteral("JP"));
        EXPECT_EQ(group->nodes.size(), 1u);
        break;
    // The pasted node must sit in the manual group, while the fetched group still has exactly its
    // two HK nodes.
    case Action::PasteLinks: {
        const auto manual = manualGroupIndex(after);
        ASSERT_TRUE(manual.has_value());
        ASSERT_EQ(after[size_t(*manual)].nodes.size(), 1u);
        EXPECT_EQ(after[size_t(*manual)].nodes[0]["tag"], "pasted");
        EXPECT_EQ(group->nodes.size(), 2u);
        break;
    }
    // Only DetailBack gets here: nothing was changed, so HK1 and HK2 of the answer remain. A
    // deleted group has returned earlier.
    default:
        EXPECT_EQ(group->nodes.size(), 2u);
        break;
    }
}

// Five actions under each of the two ways to start an update, ten cases in all.
INSTANTIATE_TEST_SUITE_P(
    Races, SubscriptionUpdateRacesTest,
    ::testing::Values(Row{"OpeningUpdateDetailBack", Update::OnOpening, Action::DetailBack},
                      Row{"OpeningUpdateDetailSwitch", Update::OnOpening, Action::DetailSwitch},
                      Row{"OpeningUpdateEditorFilter", Update::OnOpening, Action::EditorFilter},
                      Row{"OpeningUpdatePaste", Update::OnOpening, Action::PasteLinks},
                      Row{"OpeningUpdateDelete", Update::OnOpening, Action::DeleteGroup},
                      Row{"RefreshAllDetailBack", Update::RefreshAll, Action::DetailBack},
                      Row{"RefreshAllDetailSwitch", Update::RefreshAll, Action::DetailSwitch},
                      Row{"RefreshAllEditorFilter", Update::RefreshAll, Action::EditorFilter},
                      Row{"RefreshAllPaste", Update::RefreshAll, Action::PasteLinks},
                      Row{"RefreshAllDelete", Update::RefreshAll, Action::DeleteGroup}),
    [](const ::testing::TestParamInfo<Row> &info) { return std::string(info.param.name); });

// What the user may fire while the first load still decodes the stored
// list (50 groups of 1,000 nodes): each change waits for the list, so page
// and disk end with every stored group plus the change.
enum class LoadAction { Paste, NewGroup, RefreshAll };

class FirstLoadActionsTest : public SubPageTest, public ::testing::WithParamInterface<LoadAction> {
protected:
    // Counts the small first group as well: one group with a single node and 49 groups with 1,000
    // nodes each are stored.
    static constexpr int kGroups = 50;
    static constexpr int kNodes = 1000;
    // Decoding and storing 50,000 nodes: a bound against a hang, wider where
    // the sanitizer slows every step.
    static constexpr std::chrono::seconds kLoadLimit{velto::testing::kUnderAddressSanitizer ? 240 : 60};

    void SetUp() override
    {
        SubPageTest::SetUp();
        ASSERT_TRUE(server.start());
        // Every request gets the same single node, so the tag "fetched" is enough to tell a
        // fetched list from a stored one.
        server.setHandler([](const SwitchHttpServer::Request &, int) {
            return SwitchHttpServer::status(200, "trojan://pw-new@127.0.0.1:3001#fetched\n");
        });
    }

    // The groups after the first, the same text for every case.
    static const QByteArray &laterGroupsText()
    {
        // Built once by the first case that asks for it and reused by later ones in the same
        // process. Nothing that differs between cases may go in here, such as the server's URL,
        // which is why the first group is made elsewhere.
        static const QByteArray text = [] {
            SubscriptionGroupList groups;
            // Starts at 1, as sub_0 belongs to storeBeforeStart.
            for (int g = 1; g < kGroups; ++g) {
                NodeList nodes;
                nodes.reserve(kNodes);
                for (int n = 0; n < kNodes; ++n) {
                    // The remainder keeps the last part of the address between 0 and 249: node 250
                    // gets 0 and node 999 gets 249. The ports from 1000 to 1999 keep the nodes of
                    // a group apart.
                    nodes.push_back(NodeRecord{{"tag", "g" + std::to_string(g) + "-" + std::to_string(n)},
                                               {"protocol", "trojan"},
                                               {"server", "10.1." + std::to_string(g) + "." + std::to_string(n % 250)},
                                               {"server_port", 1000 + n},
                                               {"uuid", "pw"}});
                }
                SubscriptionGroup group = makeGroup(QStringLiteral("sub_%1").arg(g), QStringLiteral("Group %1").arg(g),
                                                    QStringLiteral("https://example.invalid/%1").arg(g), std::move(nodes));
                // Takes these groups out of every update, so Refresh all asks only for sub_0 and
                // the others must keep their 1,000 nodes.
                group.enableUpdate = false;
                groups.push_back(std::move(group));
            }
            return encodeSubscriptions(groups).toUtf8();
        }();
        return text;
    }

    // Stored by an earlier run; this run has not read it yet.
    void storeBeforeStart()
    {
        SubscriptionGroup first = makeGroup(QStringLiteral("sub_0"), QStringLiteral("Group 0"),
                                            server.url(QStringLiteral("/sub")), {linkNode(trojanLink(1001, "old"))});
        QByteArray text = encodeSubscriptions({first}).toUtf8();
        // Joins two encoded arrays as text: the first loses its closing bracket, the second its
        // opening one, and a comma goes between, so [A] and [B,C] become [A,B,C]. This relies on
        // encoded text that starts and ends with exactly those brackets.
        text.chop(1);
        text += ',' + laterGroupsText().mid(1);
        const QString path = PreferenceStore::instance().filePath();
        // QFile creates a missing file but not a missing folder, so the folder has to exist before
        // the open below.
        QDir().mkpath(QFileInfo(PreferenceStore::instance().largeValuePath(QString::fromLatin1(kSubscriptionsKey)))
                          .absolutePath());
        // Written past the preference store, so that no list in memory matches it and the page has
        // to decode the file.
        QFile file(PreferenceStore::instance().largeValuePath(QString::fromLatin1(kSubscriptionsKey)));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(text);
        file.close();
        // A preference store anew over the same file: whatever the test's
        // store read before (the home screen's count) is no longer current.
        PreferenceStore::useFileForTesting(path);
    }

    // Flushes first, then decodes the file itself instead of asking the store, whose answer might
    // come from memory. The check is an EXPECT because an ASSERT cannot be used in a function that
    // returns a value.
    static SubscriptionGroupList onDisk()
    {
        PreferenceStore::instance().flush();
        QFile file(PreferenceStore::instance().largeValuePath(QString::fromLatin1(kSubscriptionsKey)));
        EXPECT_TRUE(file.open(QIODevice::ReadOnly));
        return decodeSubscriptions(QString::fromUtf8(file.readAll()));
    }

    SwitchHttpServer server;
};

// Fires one action during the load and checks it against the whole list. An action applied to the
// still empty list and then saved would wipe out the stored groups.
TEST_P(FirstLoadActionsTest, EveryStoredGroupStaysWithTheChange)
{
    // Must come before the page is made, or its load would find no such list.
    storeBeforeStart();
    auto *page = new SubscriptionsPage(engine(), subscriptions(), fetchLimits);
    auto outcome = awaitOutcome(root->navigator()->pushForResult(page));
    // Time for the page to come up, short against decoding some 49,000 nodes. The next assertion
    // guards that premise: had the load ended already, the rest would prove nothing.
    spinEventLoop(std::chrono::milliseconds(30));
    ASSERT_TRUE(page->isLoading()) << "the stored list is still being decoded";
    // The loading state shows, and the actions wait for the list.
    EXPECT_FALSE(page->addButton()->isEnabled());
    EXPECT_FALSE(page->refreshAllButton()->isEnabled());

    int groupsAfter = kGroups;
    switch (GetParam()) {
    case LoadAction::Paste: {
        // The buttons are disabled during the load, so the page's method is called directly. It
        // runs detached because the test itself has to work the dialog the task waits for.
        runDetached(page->importPastedNodes(), "TEST");
        ModalDialog *dialog = openDialog();
        ASSERT_NE(dialog, nullptr);
        dialog->findChild<QPlainTextEdit *>()->setPlainText(QStringLiteral("trojan://pw-m@127.0.0.1:2001#pasted"));
        QTest::mouseClick(dialog->actions().last(), Qt::LeftButton);
        // All stored groups have a URL, so the pasted node needs a new manual group: 51 in all.
        groupsAfter = kGroups + 1;
        break;
    }
    case LoadAction::NewGroup: {
        runDetached(page->editGroup(), "TEST");
        SubscriptionGroupEditorPage *editor = nullptr;
        ASSERT_TRUE(waitUntil([&] {
            return (editor = qobject_cast<SubscriptionGroupEditorPage *>(root->navigator()->top())) != nullptr;
        }));
        editor->remarkField()->setText(QStringLiteral("Added"));
        editor->urlField()->setText(server.url(QStringLiteral("/new")));
        // The test server speaks plain HTTP, which a new group does not accept until this is on.
        // The click toggles, so the assertion after it also shows that the switch started off.
        QTest::mouseClick(editor->allowHttpSwitch(), Qt::LeftButton, {}, editor->allowHttpSwitch()->rect().center());
        ASSERT_TRUE(editor->allowHttpSwitch()->isChecked());
        QTest::mouseClick(editor->saveButton(), Qt::LeftButton);
        groupsAfter = kGroups + 1;
        break;
    }
    case LoadAction::RefreshAll:
        runDetached(page->refreshAllGroups(), "TEST");
        break;
    }
    EXPECT_TRUE(page->isLoading()) << "the action came before the list";
    // Asks for everything at once: loading over, editor left, refresh ended. The group count is
    // included because the waiting change may be applied a moment after the loading state ends.
    ASSERT_TRUE(waitUntil(
        [&] {
            return !page->isLoading() && root->navigator()->top() == page && !page->isRefreshingAll()
                && int(page->groups().size()) == groupsAfter;
        },
        kLoadLimit));
    // The page's list is handed to the store; its save may still be under
    // way (a slow machine): what is on disk is read once it has ended.
    ASSERT_TRUE(subscriptions().finishPendingWrites(kLoadLimit));

    for (const SubscriptionGroupList &groups : {page->groups(), onDisk()}) {
        ASSERT_EQ(int(groups.size()), groupsAfter);
        int full = 0;
        // Counts the groups with exactly 1,000 nodes. sub_0 has one node and so has an added
        // group, hence 49 for each action.
        for (const SubscriptionGroup &g : groups)
            full += g.nodes.size() == size_t(kNodes) ? 1 : 0;
        EXPECT_EQ(full, kGroups - 1) << "every stored group keeps its nodes";
        switch (GetParam()) {
        case LoadAction::Paste: {
            const auto manual = manualGroupIndex(groups);
            ASSERT_TRUE(manual.has_value());
            EXPECT_EQ(groups[size_t(*manual)].nodes[0]["tag"], "pasted");
            break;
        }
        // A new group goes to the front of the list, and its one node is the server's answer to
        // the fetch that follows the save.
        case LoadAction::NewGroup:
            EXPECT_EQ(groups.front().name, "Added");
            EXPECT_EQ(groups.front().nodes.size(), 1u);
            break;
        case LoadAction::RefreshAll: {
            const SubscriptionGroup *first = nullptr;
            // Found by id, so the check does not depend on the order of the list. The tag must
            // have changed from "old" to "fetched".
            for (const SubscriptionGroup &g : groups)
                first = g.id == QStringLiteral("sub_0") ? &g : first;
            ASSERT_NE(first, nullptr);
            ASSERT_EQ(first->nodes.size(), 1u);
            EXPECT_EQ(first->nodes[0]["tag"], "fetched");
            break;
        }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Actions, FirstLoadActionsTest,
                         ::testing::Values(LoadAction::Paste, LoadAction::NewGroup, LoadAction::RefreshAll),
                         [](const ::testing::TestParamInfo<LoadAction> &info) {
                             switch (info.param) {
                             case LoadAction::Paste:
                                 return std::string("Paste");
                             case LoadAction::NewGroup:
                                 return std::string("NewGroup");
                             case LoadAction::RefreshAll:
                                 return std::string("RefreshAll");
                             }
                             // None of the three values gets here; the line gives the lambda a
                             // result on the path past the switch.
                             return std::string();
                         });

// Refresh all started on a page closed before its fetch answered, then a
// switch on a page opened later: both the fetched nodes and the switch stay.
TEST_F(SubscriptionUpdateRacesTest, AFetchFromAClosedPageThenASwitchOnANewPageKeepBoth)
{
    SubscriptionGroup remote = makeGroup("remote", "Remote", server.url(QStringLiteral("/sub")),
                                         {linkNode("trojan://pw-hk1@127.0.0.1:1001#HK1-stored")});
    // The mark for the wait further down: a greater time means that the fetch has landed.
    remote.updatedAtMs = 1'000;
    SubscriptionGroup other = makeGroup("other", "Other", server.url(QStringLiteral("/other")),
                                        {linkNode("trojan://pw-x@127.0.0.1:1009#X")});
    // Keeps this group out of Refresh all, so the server's first request, the one with the long
    // delay, is the one for `remote`.
    other.enableUpdate = false;
    store({remote, other});

    page = new SubscriptionsPage(engine(), subscriptions(), fetchLimits);
    outcome = awaitOutcome(root->navigator()->pushForResult(page));
    ASSERT_TRUE(turnUntil([&] { return !page->isLoading(); }));
    click(page->refreshAllButton());
    ASSERT_TRUE(turnUntil([&] { return server.requests().size() >= 1; }));
    // Leaves the page soon after the request has arrived, with most of the 1,200 ms still to go,
    // so the fetch has to outlive its page.
    click(page->titleBar()->backButton());
    ASSERT_TRUE(turnUntil([&] { return root->navigator()->top() != page; }));

    auto *second = new SubscriptionsPage(engine(), subscriptions(), fetchLimits);
    auto secondOutcome = awaitOutcome(root->navigator()->pushForResult(second));
    ASSERT_TRUE(turnUntil([&] { return !second->isLoading(); }));
    // The closed page's fetch lands in the list the new page shows.
    ASSERT_TRUE(turnUntil([&] { return second->groups()[0].updatedAtMs > 1'000; }, std::chrono::seconds(8)));
    ASSERT_TRUE(waitUntil([&] { return second->groupCards().size() == 2; }));
    // Changes a group the fetch did not touch. If the new page worked on a list from before the
    // fetch, this save would write the old node back.
    runTask(second->setGroupEnabled(1, false));
    // Lets running work end before the flush, so that a write it still hands over is included.
    velto::testing::waitForBackgroundWork();
    PreferenceStore::instance().flush();

    // What the next run reads: a store of its own over the file anew.
    PreferenceStore::useFileForTesting(PreferenceStore::instance().filePath());
    // This store has nothing of the first one's list in memory, so what it loads comes from the
    // file.
    SubscriptionStore nextRun;
    const SubscriptionGroupList after = runTask(nextRun.loadSubscriptions());
    ASSERT_EQ(after.size(), 2u);
    EXPECT_GT(after[0].updatedAtMs, 1'000);
    EXPECT_TRUE(QString::fromStdString(nodeText(after[0].nodes[0], "tag")).contains(QStringLiteral("-r")));
    EXPECT_FALSE(after[1].enabled);
}

} // namespace
