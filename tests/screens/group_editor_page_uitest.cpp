/*
 * Fills in the page for adding or editing a subscription group, saves, and checks the group that
 * comes back. With updating on, saving first fetches the address from a local HTTP server, and the
 * page closes only if usable nodes arrive; a failure shows a snack and leaves the page open with
 * its entries. With updating off, it closes without a request and keeps the stored nodes. A page
 * left with the back button finishes without a value, so the tests look both at whether the
 * outcome is done and at what it holds.
 */
#include "tests/screens/sub_page_fixture.h"

#include "app/screens/subscription_group_editor_page.h"
#include "app/ui/title_bar.h"
#include "app/ui/toggle_switch.h"
#include "app/screens/subscription_group_variant.h"
#include "support/switch_http_server.h"

#include <QAbstractItemView>
#include <QComboBox>
#include <QLineEdit>
#include <QToolButton>

using namespace subtest;
using velto::testing::SwitchHttpServer;

namespace {

// Opens one editor at a time; the page and its outcome belong to the latest open.
class GroupEditorPageTest : public SubPageTest {
protected:
    // Without an existing group the page starts a new one. The tags are the node names offered in
    // the two proxy boxes.
    SubscriptionGroupEditorPage *open(std::optional<SubscriptionGroup> existing, QStringList tags = {})
    {
        page = new SubscriptionGroupEditorPage(engine(), std::move(existing), std::move(tags), fetchLimits);
        outcome = awaitOutcome(root->navigator()->pushForResult(page));
        EXPECT_TRUE(waitUntil([&] { return root->navigator()->top() == page && page->isVisible(); }));
        return page;
    }
    void click(QWidget *widget) { QTest::mouseClick(widget, Qt::LeftButton, {}, widget->rect().center()); }
    // Waits for the page to close, so call it only after a save that should succeed. It gives
    // nullopt when the page closed without a value.
    std::optional<SubscriptionGroup> savedGroup()
    {
        EXPECT_TRUE(waitUntil([&] { return outcome->done; }));
        if (!outcome->value || !outcome->value->canConvert<GroupEditorChanges>())
            return std::nullopt;
        return outcome->value->value<GroupEditorChanges>().fields;
    }

    SubscriptionGroupEditorPage *page = nullptr;
    std::shared_ptr<PageOutcome> outcome;
};

} // namespace

TEST_F(GroupEditorPageTest, EmptyUrlIsRefusedBeforeAnythingElse)
{
    open(std::nullopt);
    // What a new group starts with: updating on, an interval of 1440, and both automatic updates
    // and plain HTTP off.
    EXPECT_EQ(page->intervalField()->text(), QStringLiteral("1440"));
    EXPECT_TRUE(page->enableUpdateSwitch()->isChecked());
    EXPECT_FALSE(page->autoUpdateSwitch()->isChecked());
    EXPECT_FALSE(page->allowHttpSwitch()->isChecked());
    // Blanks alone count as an empty address.
    page->urlField()->setText(QStringLiteral("   "));
    click(page->saveButton());
    ASSERT_TRUE(sawSnack(velto::tr("sub_url_required")));
    EXPECT_FALSE(page->isSaving());
    EXPECT_FALSE(outcome->done);
    expectAccessibleNames(page);
}

TEST_F(GroupEditorPageTest, FetchWithoutNodesKeepsThePageOpenAndBackStoresNothing)
{
    SwitchHttpServer server;
    ASSERT_TRUE(server.start());
    const QByteArray body = QByteArray::fromStdString(trojanLink(1, "HK") + "\n");
    server.setHandler([&](const SwitchHttpServer::Request &, int) { return SwitchHttpServer::status(200, body); });
    open(std::nullopt);
    page->urlField()->setText(server.url(QStringLiteral("/s")));
    // The server's one node is called HK, so this filter drops it: the fetch itself succeeds, but
    // no node is left.
    page->aliasFilterField()->setText(QStringLiteral("^JP$"));
    // The local server speaks plain HTTP, so without this switch the fetch would be refused before
    // the filter came into play.
    click(page->allowHttpSwitch());
    click(page->saveButton());
    ASSERT_TRUE(sawSnack(velto::tr("sub_import_fail") + QStringLiteral(": Exception: ") + velto::tr("sub_no_valid_nodes")));
    EXPECT_FALSE(outcome->done);
    EXPECT_FALSE(page->isSaving());
    EXPECT_EQ(page->aliasFilterField()->text(), QStringLiteral("^JP$")) << "everything entered stays";

    // Without "allow insecure HTTP" the fetcher's refusal shows the same way.
    click(page->allowHttpSwitch());
    // The click above turned the switch off again, so the same address now fails for another
    // reason.
    click(page->saveButton());
    ASSERT_TRUE(sawSnack(velto::tr("sub_import_fail") + QStringLiteral(": Exception: ")
                         + QString::fromLatin1(kSubscriptionInsecureHttpText)));

    click(page->titleBar()->backButton());
    ASSERT_TRUE(waitUntil([&] { return outcome->done; }));
    // Done but without a value: this is how a caller tells going back from saving.
    EXPECT_FALSE(outcome->value.has_value());
}

TEST_F(GroupEditorPageTest, SuccessfulFetchClosesWithTheFinishedGroup)
{
    SwitchHttpServer server;
    ASSERT_TRUE(server.start());
    const QByteArray body = QByteArray::fromStdString(trojanLink(1, "HK 1") + "\n" + trojanLink(2, "JP 1") + "\n");
    server.setHandler([&](const SwitchHttpServer::Request &, int) { return SwitchHttpServer::status(200, body); });
    // The new group's id and update time both come from the clock, so fixing it makes them known:
    // the id is "sub_" followed by these milliseconds.
    Clock::setForTesting(1'700'000'000'000);
    open(std::nullopt, {QStringLiteral("HK 1"), QStringLiteral("JP 1")});
    // The address, filter and user agent are entered with spaces around them, which must be gone
    // from the saved group.
    page->urlField()->setText(QStringLiteral("  ") + server.url(QStringLiteral("/s")) + QStringLiteral(" "));
    page->aliasFilterField()->setText(QStringLiteral(" HK "));
    page->intervalField()->setText(QStringLiteral("5"));
    page->userAgentField()->setText(QStringLiteral(" MyAgent/1 "));
    click(page->allowHttpSwitch());
    click(page->autoUpdateSwitch());
    // Entry 0 is the choice of no proxy, so entry 2 is the second tag, JP 1. Qt emits activated
    // only when a user picks an entry, not on setCurrentIndex, so the test emits it itself.
    page->frontProxyBox()->setCurrentIndex(2);
    emit page->frontProxyBox()->activated(2);
    click(page->saveButton());
    const auto group = savedGroup();
    ASSERT_TRUE(group.has_value());
    EXPECT_EQ(group->id, QStringLiteral("sub_1700000000000"));
    // No remark was entered, so the host of the address becomes the name.
    EXPECT_EQ(group->name, QStringLiteral("127.0.0.1"));
    EXPECT_EQ(group->url, server.url(QStringLiteral("/s")));
    // The filter HK keeps "HK 1" and drops "JP 1".
    ASSERT_EQ(group->nodes.size(), 1u);
    // An interval of 5 is raised to the minimum of 15.
    EXPECT_EQ(group->autoUpdateIntervalMin, 15);
    EXPECT_TRUE(group->autoUpdate);
    EXPECT_EQ(group->aliasRegexFilter, QStringLiteral("HK"));
    EXPECT_EQ(group->userAgent, QStringLiteral("MyAgent/1"));
    EXPECT_EQ(group->frontProxyAlias, QStringLiteral("JP 1"));
    EXPECT_EQ(group->updatedAtMs, 1'700'000'000'000);
    ASSERT_FALSE(server.requests().isEmpty());
    // The fetch made while saving already uses the user agent just entered, trimmed.
    EXPECT_EQ(server.requests().first().header("User-Agent"), QByteArray("MyAgent/1"));
}

TEST_F(GroupEditorPageTest, EditingWithUpdatingOffKeepsNodesTimeIdAndSwitchWithoutARequest)
{
    SwitchHttpServer server;
    ASSERT_TRUE(server.start());
    SubscriptionGroup existing = makeGroup("sub_1", "Old", server.url(QStringLiteral("/s")), {linkNode(trojanLink(1, "a"))}, false);
    existing.updatedAtMs = 12345;
    existing.autoUpdateIntervalMin = 60;
    existing.frontProxyAlias = QStringLiteral("gone tag");
    open(existing, {QStringLiteral("a")});
    // A stored alias no node bears any more is still offered and selected.
    EXPECT_EQ(page->frontProxyBox()->currentText(), QStringLiteral("gone tag"));
    EXPECT_EQ(page->landingProxyBox()->currentText(), velto::tr("sub_proxy_none"));
    // No proxy, the tag "a", and the stored alias that is no longer among the tags. Without that
    // third entry, saving would lose the alias.
    EXPECT_EQ(page->frontProxyBox()->count(), 3);
    EXPECT_EQ(page->intervalField()->text(), QStringLiteral("60"));
    page->remarkField()->clear();
    // Not a number, so saving falls back to the default of 1440, not to the 60 stored before.
    page->intervalField()->setText(QStringLiteral("soon"));
    // Turns updating off. The server is running all the same, so that the count of 0 connections
    // below proves that no fetch was tried.
    click(page->enableUpdateSwitch());
    click(page->saveButton());
    const auto group = savedGroup();
    ASSERT_TRUE(group.has_value());
    EXPECT_EQ(server.connections(), 0);
    EXPECT_EQ(group->id, QStringLiteral("sub_1"));
    // The page has to carry over the group's own on/off state, which was off before editing.
    EXPECT_FALSE(group->enabled);
    EXPECT_EQ(group->nodes, existing.nodes);
    EXPECT_EQ(group->updatedAtMs, 12345);
    EXPECT_EQ(group->autoUpdateIntervalMin, 1440);
    EXPECT_EQ(group->name, QStringLiteral("127.0.0.1"));
    EXPECT_EQ(group->frontProxyAlias, QStringLiteral("gone tag"));
}

TEST_F(GroupEditorPageTest, ScreenshotsInEveryLanguage)
{
    SubscriptionGroup existing = makeGroup("sub_1", "香港 Premium", "https://sub.example.com/api/v1/client/subscribe?token=abc", {});
    existing.customHeadersJson = QStringLiteral("{\"Authorization\": \"Bearer x\"}");
    existing.frontProxyAlias = QStringLiteral("A very long node tag used as the chain entry node");
    for (const QString &lang : {QStringLiteral("en"), QStringLiteral("zh_CN"), QStringLiteral("zh_TW"), QStringLiteral("ja")}) {
        locale().setLanguageChoiceSilently(lang);
        open(existing, {QStringLiteral("HK 1"), QStringLiteral("JP 1")});
        // The group's own values in its fields, the page's words in the
        // language, every control named.
        EXPECT_EQ(page->titleBar()->title(), velto::tr("sub_groups_title"));
        EXPECT_EQ(page->remarkField()->text(), existing.name);
        EXPECT_EQ(page->urlField()->text(), existing.url);
        EXPECT_EQ(page->headersField()->text(), existing.customHeadersJson);
        // The alias isn't among the tags passed in, so this also checks that the box offers it.
        // The entry's data is compared, not the text as drawn.
        EXPECT_EQ(page->frontProxyBox()->currentData().toString(), existing.frontProxyAlias);
        EXPECT_EQ(page->urlField()->accessibleName(), velto::tr("sub_url_label"));
        expectAccessibleNames(page);
        grab(page, QStringLiteral("group_editor_") + lang);
        root->navigator()->close(page);
        ASSERT_TRUE(waitUntil([&] { return root->navigator()->depth() == 1; }));
    }
    // The loop leaves Japanese set; the picture of the new, empty editor is an English one.
    locale().setLanguageChoiceSilently(QStringLiteral("en"));
    open(std::nullopt);
    EXPECT_TRUE(page->remarkField()->text().isEmpty());
    EXPECT_TRUE(page->urlField()->text().isEmpty());
    EXPECT_EQ(page->intervalField()->text(), QStringLiteral("1440"));
    grab(page, QStringLiteral("group_editor_new_en"));
}

TEST_F(GroupEditorPageTest, LongAliasesAreCutWithAnEllipsisAndShownInFullAsTooltip)
{
    const QString longTag = QStringLiteral("HK 香港 Premium relay through a very long chain of words 01 | IPLC | x3 | "
                                           "streaming unlocked | Netflix Disney+ HBO | game acceleration");
    SubscriptionGroup existing = makeGroup("sub_1", "Remote", "https://sub.example/a", {});
    existing.frontProxyAlias = longTag;
    open(existing, {longTag, QStringLiteral("JP 1")});
    // Two texts to tell apart: currentText keeps the whole alias, while shownText is what fits in
    // the box.
    ElidingComboBox *box = page->frontProxyBox();
    // Laid out: the box has its width in the page and elides to it.
    ASSERT_TRUE(waitUntil([&] { return box->shownText().endsWith(QChar(0x2026)); }));
    ASSERT_EQ(box->currentText(), longTag);
    // Narrower than the text, wider than nothing.
    ASSERT_LT(box->width(), box->fontMetrics().horizontalAdvance(longTag));
    EXPECT_TRUE(box->shownText().endsWith(QChar(0x2026))) << box->shownText().toStdString();
    // Without the ellipsis, the rest must be the beginning of the alias: the cut is at the end,
    // not in the middle.
    EXPECT_TRUE(longTag.startsWith(box->shownText().chopped(1)));
    EXPECT_EQ(box->toolTip(), longTag);
    // The entry in the opened list has its own tooltip, since the list cuts long names too.
    EXPECT_EQ(box->itemData(box->currentIndex(), Qt::ToolTipRole).toString(), longTag);
    EXPECT_EQ(box->view()->textElideMode(), Qt::ElideRight);
    // A short choice shows whole.
    box->setCurrentIndex(box->findText(QStringLiteral("JP 1")));
    // Changing the choice must renew both the shown text and the tooltip, or the long alias would
    // stay behind on the short one.
    EXPECT_EQ(box->shownText(), QStringLiteral("JP 1"));
    EXPECT_EQ(box->toolTip(), QStringLiteral("JP 1"));
}
