/*
 * Shows one group's nodes from the page's own copy, m_group, and records what the user does in
 * m_changes. Switching a node and refreshing both change m_group, add to m_changes and then call
 * keepChangesForQuit, so that a quit finds the same changes that handleBack would hand over.
 * Refresh and latency tests are coroutines: each copies m_guard before it suspends and checks it
 * before it touches the page again. Latency results go to the list model alone and are not part of
 * the changes handed back.
 */
#include "app/screens/subscription_group_detail_page.h"

#include "app/engine/engine_service.h"
#include "app/core/text_table.h"
#include "app/platform/clock.h"
#include "app/platform/detached.h"
#include "app/platform/velto_error.h"
#include "app/screens/node_list_model.h"
#include "app/screens/node_list_view.h"
#include "app/ui/light_page_frame.h"
#include "app/ui/title_bar.h"
#include "app/screens/subscription_group_variant.h"
#include "app/subscriptions/node_latency_probe.h"
#include "app/subscriptions/subscription_fetcher.h"
#include "app/subscriptions/subscription_page_actions.h"
#include "app/ui/button_factory.h"
#include "app/ui/empty_state.h"
#include "app/ui/inline_spinner.h"
#include "app/ui/navigator.h"
#include "app/ui/snack_bar.h"
#include "app/ui/text_fit.h"
#include "app/ui/theme.h"

#include <QFrame>
#include <QLabel>
#include <QStackedWidget>
#include <QToolButton>
#include <QVBoxLayout>

namespace velto {

namespace {

QFrame *makeCard(QWidget *parent)
{
    // The name ties the style to this frame alone; the labels inside are QFrames too and would
    // otherwise get the border.
    auto *card = new QFrame(parent);
    card->setObjectName(QStringLiteral("detailHeaderCard"));
    card->setStyleSheet(QStringLiteral("QFrame#detailHeaderCard { background: %1; border: 1px solid %2; border-radius: %3px; }")
                            .arg(Theme::cssColour(Theme::surface()), Theme::cssColour(Theme::divider()))
                            .arg(Theme::kCornerRadius));
    return card;
}

} // namespace

SubscriptionGroupDetailPage::SubscriptionGroupDetailPage(const EngineService &engine, SubscriptionStore &subscriptions,
                                                         SubscriptionGroup group, SubscriptionFetchLimits fetchLimits,
                                                         QWidget *parent)
    : QWidget(parent), m_engine(engine), m_group(std::move(group)), m_fetchLimits(fetchLimits),
      m_unsaved(subscriptions), m_guard(this)
{
    // The changes travel without the group itself, so they must carry its id from the start, even
    // if nothing is changed later.
    m_changes.groupId = m_group.id;
    const LightPageFrame frame = LightPageFrame::build(this, false);
    QVBoxLayout *layout = frame.column;
    m_bar = frame.titleBar;
    connect(m_bar, &TitleBar::backRequested, this, [this] { handleBack(); });
    m_testAll = ButtonFactory::icon(QStringLiteral("speed"), QString(), Surface::Light, m_bar);
    // The spinner is not kept in a member; setTestingAll finds it again through InlineSpinner::of
    // with the same button. The refresh button works the same way with setRefreshing.
    new InlineSpinner(m_testAll, InlineSpinner::Replace::Icon, Theme::colour(ThemeColour::Blue));
    connect(m_testAll, &QToolButton::clicked, this, [this] { runDetached(testAllGroupNodes(), "SUBPAGE"); });
    m_bar->addAction(m_testAll);
    m_refresh = ButtonFactory::icon(QStringLiteral("refresh"), QString(), Surface::Light, m_bar);
    new InlineSpinner(m_refresh, InlineSpinner::Replace::Icon, Theme::colour(ThemeColour::Blue));
    connect(m_refresh, &QToolButton::clicked, this, [this] { runDetached(refreshGroupFromUrl(), "SUBPAGE"); });
    m_bar->addAction(m_refresh);

    auto *card = makeCard(this);
    auto *cardLayout = new QVBoxLayout(card);
    cardLayout->setContentsMargins(Theme::kPad, Theme::kPadSmall + 4, Theme::kPad, Theme::kPadSmall + 4);
    cardLayout->setSpacing(4);
    m_url = new QLabel(card);
    m_url->setFont(Theme::font(TextRole::Secondary));
    m_url->setTextInteractionFlags(Qt::TextSelectableByMouse);
    m_url->setStyleSheet(QStringLiteral("color: %1;").arg(Theme::cssColour(Theme::colour(ThemeColour::Blue))));
    m_url->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    cardLayout->addWidget(m_url);
    m_summary = new QLabel(card);
    m_summary->setFont(Theme::font(TextRole::Body));
    m_summary->setWordWrap(true);
    m_summary->setStyleSheet(QStringLiteral("color: %1;").arg(Theme::cssColour(Theme::text())));
    cardLayout->addWidget(m_summary);
    auto *cardHolder = new QWidget(this);
    auto *holderLayout = new QVBoxLayout(cardHolder);
    holderLayout->setContentsMargins(Theme::kPad, Theme::kPad, Theme::kPad, Theme::kPadSmall / 2);
    holderLayout->addWidget(card);
    layout->addWidget(cardHolder);

    m_body = new QStackedWidget(this);
    m_list = new NodeListView(m_engine, false, m_body);
    m_list->setAccessibleName(m_group.name);
    connect(m_list, &NodeListView::chipClicked, this, [this](int row) {
        // A row carries the index of its node within m_group. The record is passed on by value, so
        // the test does not depend on m_group.nodes, which a refresh may replace meanwhile.
        const int k = m_list->nodes()->row(row).nodeIndex;
        if (k < int(m_group.nodes.size()))
            runDetached(testOneNode(m_group.nodes[size_t(k)]), "SUBPAGE");
    });
    connect(m_list, &NodeListView::switchToggled, this,
            [this](int row, bool value) { setNodeEnabled(m_list->nodes()->row(row).nodeIndex, value); });
    m_emptyState = new EmptyState(QStringLiteral("cloud_off"), m_body);
    m_empty = m_emptyState->textLabel();
    m_body->addWidget(m_list);
    m_body->addWidget(m_emptyState);
    layout->addWidget(m_body, 1);

    // Needs the widgets created above, the list and the empty state included, so it comes after
    // them. rebuildRows then fills the list and picks which of the two is shown.
    retranslateUi();
    rebuildRows();
}

bool SubscriptionGroupDetailPage::handleBack()
{
    // Without a navigator the page stays open and its changes stay registered in m_unsaved; they
    // are cleared only when they are about to be handed over.
    Navigator *navigator = Navigator::of(this);
    if (!navigator)
        return false;
    m_unsaved.clear(); // handed back now; the opener stores them
    return navigator->close(this, QVariant::fromValue(m_changes));
}

void SubscriptionGroupDetailPage::retranslateUi()
{
    ButtonFactory::setIconTooltip(m_testAll, velto::tr("sub_test_all"));
    // The refresh action has no tooltip; screen readers still get a name.
    m_refresh->setToolTip(QString());
    m_refresh->setAccessibleName(velto::tr("sub_refresh_group"));
    m_bar->retranslate();
    m_empty->setText(velto::tr("sub_no_valid_nodes"));
    rebuildHeader();
    m_list->viewport()->update();
}

void SubscriptionGroupDetailPage::rebuildHeader()
{
    m_bar->setTitle(m_group.name);
    // A group that does not count as a subscription has nothing to fetch, so both the refresh
    // button and the URL line disappear.
    const bool hasUrl = isSubscriptionGroup(m_group);
    m_refresh->setVisible(hasUrl);
    m_url->setVisible(hasUrl);
    if (hasUrl) {
        // Two lines at most, the rest cut with an ellipsis; a URL has no
        // spaces, so the lines break anywhere.
        const int width = std::max(80, this->width() - 4 * Theme::kPad - 2);
        // The width comes from the page, not from the label, which may not be laid out yet. Off it
        // go kPad on both sides of the card, kPad on both sides inside it, hence 4 * kPad, and 2
        // pixels for the left and right border; 80 is the lower limit.
        m_url->setText(TextFit::lines(m_group.url, m_url->font(), width, 2).join(QLatin1Char('\n')));
        m_url->setToolTip(m_group.url);
    }
    QString summary = velto::tr("sub_detail_summary", {{QStringLiteral("a"), QString::number(enabledNodeCount(m_group))},
                                                        {QStringLiteral("t"), QString::number(m_group.nodes.size())}});
    // An empty text means there is no update time to show, and the separating dot is left out with
    // it.
    const QString updated = formatUpdatedAt(m_group.updatedAtMs);
    if (!updated.isEmpty())
        summary += QStringLiteral(" · ") + updated;
    m_summary->setText(summary);
}

void SubscriptionGroupDetailPage::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    // The line breaks of the URL depend on the page's width, so they are worked out again.
    rebuildHeader();
}

// Call this after the set of nodes has changed: it refills the model from m_group, switches
// between list and empty state, and updates the counts in the header.
void SubscriptionGroupDetailPage::rebuildRows()
{
    m_list->nodes()->setRows(NodeListModel::rowsOfGroup(m_group, true));
    // The cast gives both branches the type QWidget *, since the two pointer types have no common
    // type of their own.
    m_body->setCurrentWidget(m_group.nodes.empty() ? static_cast<QWidget *>(m_emptyState) : m_list);
    rebuildHeader();
}

void SubscriptionGroupDetailPage::setNodeEnabled(int nodeIndex, bool value)
{
    if (nodeIndex < 0 || nodeIndex >= int(m_group.nodes.size()))
        return;
    NodeRecord &node = m_group.nodes.edit()[size_t(nodeIndex)];
    node["enabled"] = value;
    // Recorded by key, not by index, because the changes are applied to a list in which the node
    // may stand elsewhere. Entries are appended, so switching a node off and on again leaves two,
    // false and then true, in that order.
    m_changes.switches.emplace_back(nodeKey(node), value);
    keepChangesForQuit();
    m_list->nodes()->setRowEnabled(nodeIndex, value);
    rebuildHeader();
}

void SubscriptionGroupDetailPage::keepChangesForQuit()
{
    // The lambda holds a copy of m_changes as it is now. Later changes are not in it, so this has
    // to be called again after each one.
    m_unsaved.set([changes = m_changes](SubscriptionGroupList &list) { applyDetailChanges(list, changes); });
}

void SubscriptionGroupDetailPage::setRefreshing(bool refreshing)
{
    // The flag stops a second run and the spinner shows the first, so both are set here together.
    m_refreshing = refreshing;
    InlineSpinner::of(m_refresh)->setBusy(refreshing);
}

void SubscriptionGroupDetailPage::setTestingAll(bool testing)
{
    m_testingAll = testing;
    InlineSpinner::of(m_testAll)->setBusy(testing);
}

QCoro::Task<> SubscriptionGroupDetailPage::testOneNode(NodeRecord node)
{
    // No coroutine itself: it hands on the task of the list, which does the measuring.
    return m_list->testNode(std::move(node));
}

QCoro::Task<> SubscriptionGroupDetailPage::refreshGroupFromUrl()
{
    if (m_refreshing || !isSubscriptionGroup(m_group))
        co_return;
    // The page may be destroyed while the fetch is suspended. This copy lives in the coroutine's
    // frame and can still be asked then, unlike m_guard, which goes with the page.
    const MountedGuard guard = m_guard;
    setRefreshing(true);
    // Taken before the fetch and stored with its result, so the changes tell which settings these
    // nodes were fetched with.
    const FetchOptions options = fetchOptionsOf(m_group);
    // A null string means no failure. The test below is isNull, not isEmpty, so an error with an
    // empty text still counts.
    QString failure;
    try {
        NodeList nodes = co_await fetchSubscriptionWith(options, m_engine.session().mixedPort, m_fetchLimits);
        // An empty result leaves m_group and m_changes as they were.
        if (!nodes.empty() && guard) {
            // Counted now because the list is moved from on the next line.
            const int count = int(nodes.size());
            FetchedGroupNodes fetched{m_group.id, options, std::move(nodes), Clock::nowMs()};
            // The merge reads the fetched nodes, so it has to come before they are moved into
            // m_changes. A later refresh overwrites that entry, so just the newest result is
            // handed back.
            mergeFetchedNodes(m_group, fetched);
            m_changes.refreshed = std::move(fetched);
            keepChangesForQuit();
            rebuildRows();
            showSnackBar(this, velto::tr("sub_import_ok", {{QStringLiteral("n"), QString::number(count)}}));
        }
    } catch (const std::exception &e) {
        failure = errorDisplayText(e);
    }
    // From here on members are used again, after success and failure alike, so a destroyed page
    // ends the coroutine first.
    if (!guard)
        co_return;
    if (!failure.isNull())
        showSnackBar(this, velto::tr("sub_import_fail") + QStringLiteral(": ") + failure, SnackStyle::Error);
    setRefreshing(false);
}

QCoro::Task<> SubscriptionGroupDetailPage::testAllGroupNodes()
{
    if (m_testingAll || m_group.nodes.empty())
        co_return;
    const MountedGuard guard = m_guard;
    setTestingAll(true);
    int ok = 0;
    // The size is read again on each pass, because a refresh during the wait may have made the
    // group shorter or longer.
    for (size_t start = 0; start < m_group.nodes.size(); start += kLatencyTestSliceSize) {
        // The slice is copied from the group as it is now: a re-fetch that
        // lands meanwhile is measured from the next slice on.
        const size_t end = std::min(m_group.nodes.size(), start + kLatencyTestSliceSize);
        NodeList slice(m_group.nodes.begin() + std::ptrdiff_t(start), m_group.nodes.begin() + std::ptrdiff_t(end));
        // The slice is moved into the probe, so its keys are collected first. Results come back by
        // position: results[0] belongs to keys[0].
        std::vector<std::string> keys;
        keys.reserve(slice.size());
        for (const NodeRecord &node : slice)
            keys.push_back(nodeKey(node));
        const std::vector<int> results = co_await probeNodesTogether(std::move(slice), m_engine.session());
        if (!guard)
            co_return;
        for (size_t i = 0; i < results.size(); ++i) {
            if (latencyCountsReachable(results[i]))
                ++ok;
            // Addressed by key, since a refresh may have rebuilt the rows while the probe ran and
            // an old row number could point to another node.
            m_list->nodes()->setLatency(keys[i], results[i]);
        }
    }
    setTestingAll(false);
    showSnackBar(this, velto::tr("sub_test_done", {{QStringLiteral("ok"), QString::number(ok)},
                                                   {QStringLiteral("total"), QString::number(m_group.nodes.size())}}));
}

} // namespace velto
