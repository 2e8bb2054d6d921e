#include "app/screens/subscriptions_page.h"

#include "app/core/text_table.h"
#include "app/engine/engine_service.h"
#include "app/platform/background_work.h"
#include "app/platform/clock.h"
#include "app/platform/detached.h"
#include "app/platform/next_turn.h"
#include "app/platform/velto_error.h"
#include "app/screens/subscription_group_detail_page.h"
#include "app/screens/subscription_group_editor_page.h"
#include "app/screens/node_list_model.h"
#include "app/screens/node_list_view.h"
#include "app/ui/light_page_frame.h"
#include "app/ui/title_bar.h"
#include "app/ui/toggle_switch.h"
#include "app/screens/subscription_group_card.h"
#include "app/screens/subscription_group_variant.h"
#include "app/subscriptions/group_changes.h"
#include "app/subscriptions/node_latency_probe.h"
#include "app/subscriptions/subscription_fetcher.h"
#include "app/subscriptions/subscription_page_actions.h"
#include "app/subscriptions/subscription_parser.h"
#include "app/ui/busy_spinner.h"
#include "app/ui/button_factory.h"
#include "app/ui/empty_state.h"
#include "app/ui/fit_label.h"
#include "app/ui/inline_spinner.h"
#include "app/ui/modal_dialog.h"
#include "app/ui/navigator.h"
#include "app/ui/snack_bar.h"
#include "app/ui/theme.h"

#include <QApplication>
#include <QPointer>
#include <QCoroFuture>
#include <QClipboard>
#include <QFrame>
#include <QHash>
#include <QSet>
#include <QHBoxLayout>
#include <QLabel>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QScrollArea>
#include <QStackedWidget>
#include <QTabBar>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <memory>

namespace velto {

namespace {

QString labelStyle(const QColor &colour)
{
    return QStringLiteral("color: %1; background: transparent; border: none;").arg(Theme::cssColour(colour));
}

QString tabBarStyle()
{
    return QStringLiteral("QTabBar { background: %1; }"
                          "QTabBar::tab { background: transparent; color: %2; padding: 10px 12px; border: none;"
                          " border-bottom: 2px solid transparent; }"
                          "QTabBar::tab:selected { color: %3; border-bottom: 2px solid %3; font-weight: 600; }")
        .arg(Theme::cssColour(Theme::surface()), Theme::cssColour(Theme::secondaryText()),
             Theme::cssColour(Theme::colour(ThemeColour::Blue)));
}

// The dialog that asks for pasted links; true only for Import, which first
// puts the entered text into `entered` (the dialog deletes itself once closed).
ModalDialog *makePasteDialog(QWidget *context, const std::shared_ptr<QString> &entered)
{
    auto *dialog = new ModalDialog(context);
    dialog->setTitle(velto::tr("sub_paste_title"));
    auto *label = new QLabel(velto::tr("sub_field_manual_links"));
    label->setFont(Theme::font(TextRole::Secondary));
    label->setWordWrap(true);
    label->setStyleSheet(labelStyle(Theme::secondaryText()));
    dialog->bodyLayout()->addWidget(label);
    auto *edit = new QPlainTextEdit;
    edit->setObjectName(QStringLiteral("pasteLinksText"));
    edit->setAccessibleName(velto::tr("sub_field_manual_links"));
    edit->setPlaceholderText(QStringLiteral("vless:// · vmess:// · trojan:// · ss:// · hy2:// · YAML · JSON"));
    edit->setFont(Theme::font(TextRole::Monospace));
    edit->setFixedHeight(edit->fontMetrics().lineSpacing() * 6 + 2 * Theme::kPadSmall + 4);
    dialog->bodyLayout()->addWidget(edit);
    auto *cancel = dialog->addAction(velto::tr("cancel"), ModalDialog::ActionStyle::Text);
    auto *import = dialog->addAction(velto::tr("sub_import_btn"), ModalDialog::ActionStyle::Filled);
    QObject::connect(cancel, &QPushButton::clicked, dialog, [dialog] { dialog->finish(false); });
    QObject::connect(import, &QPushButton::clicked, dialog, [dialog, edit, entered] {
        *entered = edit->toPlainText();
        dialog->finish(true);
    });
    return dialog;
}

ModalDialog *makeDeleteDialog(QWidget *context, const QString &name)
{
    auto *dialog = new ModalDialog(context);
    dialog->setTitle(velto::tr("sub_delete_title"));
    dialog->addParagraph(velto::tr("sub_delete_confirm", {{QStringLiteral("name"), name}}));
    auto *cancel = dialog->addAction(velto::tr("cancel"), ModalDialog::ActionStyle::Text);
    auto *remove = dialog->addAction(velto::tr("delete"), ModalDialog::ActionStyle::Filled,
                                     Theme::colour(ThemeColour::Red));
    QObject::connect(cancel, &QPushButton::clicked, dialog, [dialog] { dialog->finish(false); });
    QObject::connect(remove, &QPushButton::clicked, dialog, [dialog] { dialog->finish(true); });
    return dialog;
}

// Started outside the coroutine: a closure built inside a co_await
// expression may be destroyed twice (GCC 12).
QFuture<NodeList> parsePastedText(std::string text)
{
    return runInBackground([text = std::move(text)] { return parseSubscriptionText(text, kMaxSubscriptionNodes); });
}

// What the page shows of a list just loaded and takes long to work out:
// with ten thousand pasted nodes the manual rows' texts took tens of
// milliseconds, and counting the enabled nodes of fifty full groups more.
struct LoadedView {
    std::vector<NodeListModel::Row> manualRows;
    // Per group, in list order, whatever the group's switch.
    std::vector<int> enabledByGroup;
};

QFuture<LoadedView> loadedViewInBackground(SubscriptionGroupList groups)
{
    return runInBackground([groups = std::move(groups)]() mutable {
        // Let go of the shared node lists before the result is reported, so
        // the page holds them alone once it resumes.
        const SubscriptionGroupList read = std::move(groups);
        LoadedView view{NodeListModel::rowsOfManualEntries(read, manualNodeEntries(read)), {}};
        view.enabledByGroup.reserve(read.size());
        for (const SubscriptionGroup &group : read)
            view.enabledByGroup.push_back(enabledNodeCount(group));
        return view;
    });
}

// Lines the page's title may take beside the title bar's actions.
constexpr int kTitleLines = 2;

// Group cards made in one turn of the event loop: fifty at once held the
// UI thread for up to a tenth of a second. The first turn's fill a window.
constexpr size_t kGroupCardsPerTurn = 6;

// Rounds of copying a group's nodes on a worker before an edit changes them
// in place (see ownNodesOf).
constexpr int kOwnNodesRounds = 3;

bool isTrue(const std::optional<QVariant> &answer)
{
    return answer && answer->typeId() == QMetaType::Bool && answer->toBool();
}

// The group with `id` in a list, the first of that id.
const SubscriptionGroup *groupWithId(const SubscriptionGroupList &groups, const QString &id)
{
    for (const SubscriptionGroup &group : groups) {
        if (group.id == id)
            return &group;
    }
    return nullptr;
}

} // namespace

SubscriptionsPage::SubscriptionsPage(const EngineService &engine, SubscriptionStore &subscriptions,
                                     SubscriptionFetchLimits fetchLimits, QWidget *parent)
    : QWidget(parent), m_engine(engine), m_subscriptions(subscriptions), m_fetchLimits(fetchLimits), m_guard(this)
{
    buildUi();
    retranslateUi();
    // Changes made elsewhere (a page closed meanwhile, the auto-update)
    // land in the list this page shows.
    connect(&m_subscriptions, &SubscriptionStore::changed, this, [this] {
        if (m_ownChange)
            return;
        if (m_loading)
            m_changedWhileLoading = true;
        else
            syncWithList();
    });
    runDetached(loadSubscriptionsPage(), "SUBPAGE");
}

void SubscriptionsPage::buildUi()
{
    const LightPageFrame frame = LightPageFrame::build(this);
    QVBoxLayout *layout = frame.column;
    m_bar = frame.titleBar;
    // Beside its actions the title takes two lines in the smallest window,
    // broken between its words, never cut.
    if (auto *title = qobject_cast<FitLabel *>(m_bar->titleLabel())) {
        title->setMode(FitLabel::Mode::Wrap);
        title->setMaxLines(kTitleLines);
    }
    m_add = ButtonFactory::icon(QStringLiteral("add"), QString(), Surface::Light, m_bar);
    connect(m_add, &QToolButton::clicked, this, [this] {
        if (currentTab() == ManualTab)
            runDetached(importPastedNodes(), "SUBPAGE");
        else
            runDetached(editGroup(), "SUBPAGE");
    });
    m_testAll = ButtonFactory::icon(QStringLiteral("speed"), QString(), Surface::Light, m_bar);
    new InlineSpinner(m_testAll, InlineSpinner::Replace::Icon, Theme::colour(ThemeColour::Blue));
    connect(m_testAll, &QToolButton::clicked, this, [this] { runDetached(testAllManualNodes(), "SUBPAGE"); });
    m_refreshAll = ButtonFactory::icon(QStringLiteral("refresh"), QString(), Surface::Light, m_bar);
    new InlineSpinner(m_refreshAll, InlineSpinner::Replace::Icon, Theme::colour(ThemeColour::Blue));
    connect(m_refreshAll, &QToolButton::clicked, this, [this] { runDetached(refreshAllGroups(), "SUBPAGE"); });
    m_bar->addAction(m_add);
    m_bar->addAction(m_testAll);
    m_bar->addAction(m_refreshAll);

    m_tabs = new QTabBar(this);
    m_tabs->addTab(QString());
    m_tabs->addTab(QString());
    m_tabs->setExpanding(true);
    m_tabs->setDrawBase(false);
    m_tabs->setElideMode(Qt::ElideRight);
    m_tabs->setStyleSheet(tabBarStyle());
    // Each tab's view is kept up to date while hidden: a switch only shows it.
    connect(m_tabs, &QTabBar::currentChanged, this, [this] { showTab(); });
    layout->addWidget(m_tabs);
    auto *rule = new QFrame(this);
    rule->setFixedHeight(1);
    rule->setStyleSheet(QStringLiteral("background: %1;").arg(Theme::cssColour(Theme::divider())));
    layout->addWidget(rule);

    m_body = new QStackedWidget(this);
    m_loadingView = new QWidget(m_body);
    auto *loadingLayout = new QVBoxLayout(m_loadingView);
    loadingLayout->addStretch(1);
    loadingLayout->addWidget(new BusySpinner(m_loadingView, 32, Theme::colour(ThemeColour::Blue)), 0, Qt::AlignCenter);
    loadingLayout->addStretch(1);
    m_body->addWidget(m_loadingView);

    m_content = new QWidget(m_body);
    auto *contentLayout = new QVBoxLayout(m_content);
    contentLayout->setContentsMargins(0, Theme::kPad, 0, 0);
    contentLayout->setSpacing(Theme::kPadSmall);

    // The switch card.
    m_switchCard = new QFrame(m_content);
    m_switchCard->setObjectName(QStringLiteral("useCard"));
    auto *cardRow = new QHBoxLayout(m_switchCard);
    cardRow->setContentsMargins(Theme::kPad, Theme::kPadSmall + 4, Theme::kPad, Theme::kPadSmall + 4);
    cardRow->setSpacing(Theme::kPadSmall + 4);
    auto *cardTexts = new QVBoxLayout;
    cardTexts->setSpacing(2);
    // Wrapped between words: "サブスクリプション" or "不上传" never come
    // apart in a narrow window.
    const auto cardLabel = [this](TextRole role, const QColor &colour) {
        auto *label = new FitLabel(m_switchCard);
        label->setFont(Theme::font(role));
        QPalette pal = label->palette();
        pal.setColor(QPalette::WindowText, colour);
        label->setPalette(pal);
        return label;
    };
    m_useTitle = cardLabel(TextRole::Body, Theme::text());
    QFont titleFont = m_useTitle->font();
    titleFont.setWeight(QFont::DemiBold);
    m_useTitle->setFont(titleFont);
    m_useDesc = cardLabel(TextRole::Secondary, Theme::secondaryText());
    cardTexts->addWidget(m_useTitle);
    cardTexts->addWidget(m_useDesc);
    cardRow->addLayout(cardTexts, 1);
    m_useSwitch = new ToggleSwitch(m_switchCard);
    connect(m_useSwitch, &ToggleSwitch::clicked, this,
            [this](bool checked) { runDetached(onUseCustomPoolSwitch(checked), "SUBPAGE"); });
    cardRow->addWidget(m_useSwitch, 0, Qt::AlignVCenter);
    auto *cardHolder = new QHBoxLayout;
    cardHolder->setContentsMargins(Theme::kPad, 0, Theme::kPad, 0);
    cardHolder->addWidget(m_switchCard);
    contentLayout->addLayout(cardHolder);

    m_tabViews = new QStackedWidget(m_content);

    // Groups tab: the empty state or the cards.
    m_groupsView = new QStackedWidget(m_tabViews);
    auto *emptyGroups = new EmptyState(QStringLiteral("rss_feed"), m_groupsView);
    m_emptyGroups = emptyGroups;
    m_emptyHint = emptyGroups->textLabel();
    m_emptyAdd = emptyGroups->setAction(QString(), QStringLiteral("add"));
    connect(m_emptyAdd, &QPushButton::clicked, this, [this] { runDetached(editGroup(), "SUBPAGE"); });
    m_groupsView->addWidget(m_emptyGroups);
    auto *scroll = new QScrollArea(m_groupsView);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_cardsHolder = new QWidget;
    m_cardsHolder->setAutoFillBackground(true);
    m_cardsHolder->setPalette(palette());
    m_cardsLayout = new QVBoxLayout(m_cardsHolder);
    m_cardsLayout->setContentsMargins(Theme::kPad, Theme::kPadSmall / 2, Theme::kPad, Theme::kPad);
    m_cardsLayout->setSpacing(Theme::kPadSmall);
    m_cardsLayout->addStretch(1);
    scroll->setWidget(m_cardsHolder);
    m_groupsView->addWidget(scroll);
    m_tabViews->addWidget(m_groupsView);

    // Manual tab: the paste button, then the hint or the node list.
    auto *manual = new QWidget(m_tabViews);
    auto *manualLayout = new QVBoxLayout(manual);
    manualLayout->setContentsMargins(0, 0, 0, 0);
    manualLayout->setSpacing(Theme::kPadSmall / 2);
    m_paste = ButtonFactory::outlined(QString(), Surface::Light, manual);
    ButtonFactory::setLeadingIcon(m_paste, QStringLiteral("content_paste"), Theme::colour(ThemeColour::Blue));
    connect(m_paste, &QPushButton::clicked, this, [this] { runDetached(importPastedNodes(), "SUBPAGE"); });
    auto *pasteRow = new QHBoxLayout;
    pasteRow->setContentsMargins(Theme::kPad, 0, Theme::kPad, 0);
    pasteRow->addWidget(m_paste);
    manualLayout->addLayout(pasteRow);
    m_manualView = new QStackedWidget(manual);
    // The paste button above is this empty list's action.
    auto *manualEmpty = new EmptyState(QStringLiteral("link"), m_manualView);
    m_manualHint = manualEmpty->textLabel();
    m_manualView->addWidget(manualEmpty);
    m_manualList = new NodeListView(m_engine, true, m_manualView);
    connect(m_manualList, &NodeListView::chipClicked, this, [this](int row) {
        const auto &r = m_manualList->nodes()->row(row);
        if (r.subIndex < int(groups().size()) && r.nodeIndex < int(groups()[size_t(r.subIndex)].nodes.size()))
            runDetached(testOneNode(groups()[size_t(r.subIndex)].nodes[size_t(r.nodeIndex)]), "SUBPAGE");
    });
    connect(m_manualList, &NodeListView::switchToggled, this, [this](int row, bool value) {
        const auto &r = m_manualList->nodes()->row(row);
        runDetached(setGroupNodeEnabled(r.subIndex, r.nodeIndex, value), "SUBPAGE");
    });
    connect(m_manualList, &NodeListView::deleteClicked, this, [this](int row) {
        const auto &r = m_manualList->nodes()->row(row);
        runDetached(deleteGroupNode(r.subIndex, r.nodeIndex), "SUBPAGE");
    });
    m_manualView->addWidget(m_manualList);
    manualLayout->addWidget(m_manualView, 1);
    m_tabViews->addWidget(manual);

    contentLayout->addWidget(m_tabViews, 1);
    m_body->addWidget(m_content);
    layout->addWidget(m_body, 1);
}

int SubscriptionsPage::currentTab() const
{
    return m_tabs->currentIndex();
}

void SubscriptionsPage::setCurrentTab(int tab)
{
    m_tabs->setCurrentIndex(tab);
}

void SubscriptionsPage::retranslateUi()
{
    m_bar->setTitle(velto::tr("sub_groups_title"));
    m_bar->retranslate();
    ButtonFactory::setIconTooltip(m_testAll, velto::tr("sub_test_all"));
    ButtonFactory::setIconTooltip(m_refreshAll, velto::tr("sub_refresh_all"));
    m_useTitle->setText(velto::tr("sub_use_toggle"));
    m_useSwitch->setAccessibleName(velto::tr("sub_use_toggle"));
    m_emptyHint->setText(velto::tr("sub_empty_hint"));
    m_emptyAdd->setText(velto::tr("sub_add_group"));
    m_paste->setText(velto::tr("sub_paste_btn"));
    m_manualHint->setText(velto::tr("sub_manual_empty_hint"));
    m_manualList->setAccessibleName(velto::tr("sub_tab_manual"));
    rebuild();
}

void SubscriptionsPage::showCounts()
{
    int groupCount = 0;
    int manualCount = 0;
    int enabledNodes = 0;
    for (const ShownGroup &shown : m_shown) {
        if (shown.subscription)
            ++groupCount;
        else
            manualCount += shown.nodeCount;
        if (shown.fields.enabled)
            enabledNodes += shown.enabledNodes;
    }
    m_tabs->setTabText(GroupsTab, velto::tr("sub_tab_subscriptions") + QStringLiteral(" (%1)").arg(groupCount));
    m_tabs->setTabText(ManualTab, velto::tr("sub_tab_manual") + QStringLiteral(" (%1)").arg(manualCount));
    m_useDesc->setText(velto::tr("sub_use_desc", {{QStringLiteral("n"), QString::number(enabledNodes)}}));
}

void SubscriptionsPage::showSwitchCard()
{
    m_useSwitch->setChecked(m_useCustomPool);
    const QColor border = m_useCustomPool ? Theme::colour(ThemeColour::Blue) : Theme::divider();
    m_switchCard->setStyleSheet(
        QStringLiteral("QFrame#useCard { background: %1; border: %4px solid %2; border-radius: %3px; }")
            .arg(Theme::cssColour(Theme::surface()), Theme::cssColour(border))
            .arg(Theme::kCornerRadius)
            .arg(m_useCustomPool ? Theme::kSelectedTileBorderPx : Theme::kTileBorderPx));
}

void SubscriptionsPage::showTab()
{
    m_tabViews->setCurrentIndex(currentTab());
    rebuildActions();
}

SubscriptionsPage::ShownGroup SubscriptionsPage::shownOf(const SubscriptionGroup &group, int enabledNodes)
{
    ShownGroup shown;
    shown.id = group.id;
    shown.subscription = isSubscriptionGroup(group);
    shown.nodes = group.nodes.shared();
    shown.nodeCount = int(group.nodes.size());
    shown.enabledNodes = enabledNodes;
    shown.fields = group;
    shown.fields.nodes = GroupNodes();
    return shown;
}

bool SubscriptionsPage::sameNodes(const ShownGroup &shown, const SubscriptionGroup &group)
{
    const std::shared_ptr<const NodeList> now = group.nodes.shared();
    // The same list object (not merely one at the same address: the weak
    // reference keeps a freed list's identity apart from a new one's).
    return !shown.nodes.owner_before(now) && !now.owner_before(shown.nodes) && shown.nodeCount == int(group.nodes.size());
}

void SubscriptionsPage::rebuild(std::optional<std::vector<NodeListModel::Row>> manualRows,
                                std::optional<std::vector<int>> enabledByGroup)
{
    m_body->setCurrentWidget(m_loading ? m_loadingView : m_content);
    const SubscriptionGroupList &list = groups();
    const bool counted = enabledByGroup && enabledByGroup->size() == list.size();
    m_shown.clear();
    m_shown.reserve(list.size());
    for (size_t i = 0; i < list.size(); ++i)
        m_shown.push_back(shownOf(list[i], counted ? (*enabledByGroup)[i] : enabledNodeCount(list[i])));
    showCounts();
    showSwitchCard();
    showTab();
    rebuildGroupCards();
    rebuildManual(std::move(manualRows));
}

void SubscriptionsPage::syncWithList(const QString &touched, const std::optional<Prepended> &prepended)
{
    if (m_loading)
        return;
    const SubscriptionGroupList &list = groups();
    std::vector<ShownGroup> before = std::move(m_shown);
    // Groups are matched by id; of equal ids (never made by the program)
    // the first shown matches the first in the list.
    QHash<QString, int> shownAt;
    for (int k = int(before.size()) - 1; k >= 0; --k)
        shownAt.insert(before[size_t(k)].id, k);
    std::vector<bool> changed(list.size(), true);
    std::vector<bool> nodesChanged(list.size(), true);
    m_shown.clear();
    m_shown.reserve(list.size());
    for (size_t i = 0; i < list.size(); ++i) {
        const SubscriptionGroup &group = list[i];
        const auto at = shownAt.find(group.id);
        const ShownGroup *was = at == shownAt.end() ? nullptr : &before[size_t(*at)];
        if (at != shownAt.end())
            shownAt.erase(at);
        const bool same = was && group.id != touched && sameNodes(*was, group);
        m_shown.push_back(shownOf(group, same ? was->enabledNodes : enabledNodeCount(group)));
        nodesChanged[i] = !same;
        changed[i] = !same || !(was->fields == m_shown.back().fields) || was->subscription != m_shown.back().subscription;
    }
    syncGroupCards(changed);
    syncManualRows(before, nodesChanged, prepended);
    showCounts();
}

void SubscriptionsPage::syncGroupCards(const std::vector<bool> &changed)
{
    const SubscriptionGroupList &list = groups();
    const std::vector<int> indices = subscriptionGroupIndices(list);
    if (m_cardsPending) {
        // Cards are still being made, each showing its group as it is when
        // made: for the same groups only the cards made so far are shown
        // anew; for others the cards are made anew.
        bool sameGroups = indices.size() == m_cardIds.size();
        for (size_t k = 0; sameGroups && k < indices.size(); ++k)
            sameGroups = list[size_t(indices[k])].id == m_cardIds[k];
        if (!sameGroups) {
            rebuildGroupCards();
            return;
        }
        for (SubscriptionGroupCard *card : groupCards()) {
            const std::optional<int> at = indexOfGroup(card->groupId());
            if (at && changed[size_t(*at)])
                card->setGroup(list[size_t(*at)]);
        }
        return;
    }
    m_groupsView->setCurrentIndex(indices.empty() ? 0 : 1);
    const QList<SubscriptionGroupCard *> cards = groupCards();
    QHash<QString, SubscriptionGroupCard *> byId;
    for (auto it = cards.rbegin(); it != cards.rend(); ++it)
        byId.insert((*it)->groupId(), *it);
    int missing = 0;
    for (const int i : indices)
        missing += byId.contains(list[size_t(i)].id) ? 0 : 1;
    if (missing > int(kGroupCardsPerTurn)) {
        rebuildGroupCards();
        return;
    }
    QList<SubscriptionGroupCard *> order;
    order.reserve(qsizetype(indices.size()));
    for (const int i : indices) {
        const SubscriptionGroup &group = list[size_t(i)];
        SubscriptionGroupCard *card = byId.take(group.id);
        if (!card)
            card = makeCard(group);
        else if (changed[size_t(i)])
            card->setGroup(group);
        order.push_back(card);
    }
    for (SubscriptionGroupCard *gone : std::as_const(byId)) {
        m_cardsLayout->removeWidget(gone);
        gone->hide();
        // Out of the list at once; deleted later, as its own signal may be
        // the one that led here.
        gone->setParent(nullptr);
        gone->deleteLater();
    }
    if (order == groupCards())
        return;
    // A group came or the order changed: the cards are laid out again in
    // list order (the same card objects, before the closing stretch).
    for (SubscriptionGroupCard *card : order)
        m_cardsLayout->removeWidget(card);
    for (SubscriptionGroupCard *card : order) {
        m_cardsLayout->insertWidget(m_cardsLayout->count() - 1, card);
        card->show();
    }
}

void SubscriptionsPage::syncManualRows(const std::vector<ShownGroup> &before, const std::vector<bool> &nodesChanged,
                                       const std::optional<Prepended> &prepended)
{
    const SubscriptionGroupList &list = groups();
    NodeListModel *model = m_manualList->nodes();
    struct Segment {
        QString id;
        int rows = 0;
    };
    std::vector<Segment> old;
    int oldRows = 0;
    for (const ShownGroup &shown : before) {
        if (!shown.subscription) {
            old.push_back({shown.id, shown.nodeCount});
            oldRows += shown.nodeCount;
        }
    }
    if (oldRows != model->rowCount()) {
        // The rows are not those of the list last shown: all made anew.
        rebuildManual();
        return;
    }
    QSet<QString> manualIds;
    for (const SubscriptionGroup &group : list) {
        if (!isSubscriptionGroup(group))
            manualIds.insert(group.id);
    }
    int row = 0;
    size_t o = 0;
    const auto dropGone = [&] {
        while (o < old.size() && !manualIds.contains(old[o].id)) {
            model->spliceRows(row, old[o].rows, {});
            ++o;
        }
    };
    for (int i = 0; i < int(list.size()); ++i) {
        const SubscriptionGroup &group = list[size_t(i)];
        if (isSubscriptionGroup(group))
            continue;
        dropGone();
        const int count = int(group.nodes.size());
        if (o < old.size() && old[o].id == group.id) {
            const int added = prepended && prepended->id == group.id ? prepended->count : -1;
            if (added >= 0 && count == old[o].rows + added) {
                // Only the rows of the new nodes are made; the old nodes
                // follow them in their order.
                model->moveRowsToGroup(row, old[o].rows, i, added);
                model->spliceRows(row, 0, NodeListModel::rowsOfManualGroup(group, i, 0, added));
            } else if (nodesChanged[size_t(i)]) {
                model->spliceRows(row, old[o].rows, NodeListModel::rowsOfManualGroup(group, i));
            } else {
                model->moveRowsToGroup(row, count, i);
            }
            ++o;
        } else {
            model->spliceRows(row, 0, NodeListModel::rowsOfManualGroup(group, i));
        }
        manualIds.remove(group.id);
        row += count;
    }
    model->spliceRows(row, model->rowCount() - row, {});
    m_manualView->setCurrentIndex(model->rowCount() == 0 ? 0 : 1);
}

bool SubscriptionsPage::mergeAndShow(const FetchedGroupNodes &fetched)
{
    const std::optional<int> at = indexOfGroup(fetched.id);
    if (!at)
        return false;
    // Into the store's list at once; the save follows the burst.
    bool took = false;
    m_ownChange = true;
    m_subscriptions.changeHeldSubscriptions(
        [&](SubscriptionGroupList &list) { took = mergeFetchedNodes(list[size_t(*at)], fetched); });
    m_ownChange = false;
    if (took)
        syncWithList();
    return took;
}

void SubscriptionsPage::rebuildActions()
{
    const bool manualTab = currentTab() == ManualTab;
    ButtonFactory::setIconTooltip(m_add, velto::tr(manualTab ? "sub_paste_btn" : "sub_add_group"));
    // Nothing to act on until the list has loaded: the page shows its
    // loading state meanwhile.
    m_add->setEnabled(!m_refreshingAll && !m_loading);
    m_testAll->setEnabled(!m_loading);
    m_refreshAll->setEnabled(!m_loading);
    m_testAll->setVisible(manualTab);
    m_refreshAll->setVisible(!manualTab);
}

QList<SubscriptionGroupCard *> SubscriptionsPage::groupCards() const
{
    // In the order shown.
    QList<SubscriptionGroupCard *> cards;
    for (int i = 0; i < m_cardsLayout->count(); ++i) {
        if (auto *card = qobject_cast<SubscriptionGroupCard *>(m_cardsLayout->itemAt(i)->widget()))
            cards.push_back(card);
    }
    return cards;
}

const SubscriptionGroupList &SubscriptionsPage::groups() const
{
    static const SubscriptionGroupList none;
    return m_list ? *m_list : none;
}

std::optional<int> SubscriptionsPage::indexOfGroup(const QString &id) const
{
    for (int i = 0; i < int(groups().size()); ++i) {
        if (groups()[size_t(i)].id == id)
            return i;
    }
    return std::nullopt;
}

void SubscriptionsPage::rebuildGroupCards()
{
    const quint64 build = ++m_cardBuild;
    m_cardsPending = false;
    const std::vector<int> indices = subscriptionGroupIndices(groups());
    m_groupsView->setCurrentIndex(indices.empty() ? 0 : 1);
    const QList<SubscriptionGroupCard *> cards = groupCards();
    // The same groups in the same order: each card shows its group anew in
    // place, so a card being pressed while an update lands stays usable.
    bool sameGroups = int(cards.size()) == int(indices.size());
    for (int k = 0; sameGroups && k < int(indices.size()); ++k)
        sameGroups = cards[k]->groupId() == groups()[size_t(indices[size_t(k)])].id;
    if (sameGroups) {
        for (int k = 0; k < int(indices.size()); ++k)
            cards[k]->setGroup(groups()[size_t(indices[size_t(k)])]);
        return;
    }
    for (SubscriptionGroupCard *card : cards) {
        m_cardsLayout->removeWidget(card);
        card->hide();
        // Out of the list at once; deleted later, as its own signal may be
        // the one that led here.
        card->setParent(nullptr);
        card->deleteLater();
    }
    std::vector<QString> ids;
    ids.reserve(indices.size());
    for (const int i : indices)
        ids.push_back(groups()[size_t(i)].id);
    m_cardIds = ids;
    addGroupCards(std::move(ids), 0, build);
}

SubscriptionGroupCard *SubscriptionsPage::makeCard(const SubscriptionGroup &group)
{
    auto *card = new SubscriptionGroupCard(group, m_cardsHolder);
    // Cards find their group by id when pressed: the list may have changed
    // since the card was made.
    connect(card, &SubscriptionGroupCard::detailsRequested, this, [this, card] {
        if (const auto at = indexOfGroup(card->groupId()))
            runDetached(openGroupDetail(*at), "SUBPAGE");
    });
    connect(card, &SubscriptionGroupCard::copyRequested, this, [this, card] {
        if (const auto at = indexOfGroup(card->groupId()))
            copyGroupUrl(groups()[size_t(*at)].url);
    });
    connect(card, &SubscriptionGroupCard::editRequested, this, [this, card] {
        if (const auto at = indexOfGroup(card->groupId()))
            runDetached(editGroup(*at, groups()[size_t(*at)]), "SUBPAGE");
    });
    connect(card, &SubscriptionGroupCard::deleteRequested, this, [this, card] {
        if (const auto at = indexOfGroup(card->groupId()))
            runDetached(deleteGroup(*at), "SUBPAGE");
    });
    connect(card, &SubscriptionGroupCard::enabledToggled, this, [this, card](bool value) {
        if (const auto at = indexOfGroup(card->groupId()))
            runDetached(setGroupEnabled(*at, value), "SUBPAGE");
    });
    return card;
}

void SubscriptionsPage::addGroupCards(std::vector<QString> ids, size_t from, quint64 build)
{
    const size_t end = std::min(ids.size(), from + kGroupCardsPerTurn);
    for (size_t k = from; k < end; ++k) {
        // Each group as it is now: a single edit may have changed or removed
        // it since the rebuild listed it.
        const std::optional<int> at = indexOfGroup(ids[k]);
        if (!at)
            continue;
        // After the cards already there, before the closing stretch.
        m_cardsLayout->insertWidget(m_cardsLayout->count() - 1, makeCard(groups()[size_t(*at)]));
    }
    m_cardsPending = end < ids.size();
    if (m_cardsPending) {
        QTimer::singleShot(0, this, [this, ids = std::move(ids), end, build]() mutable {
            if (build == m_cardBuild)
                addGroupCards(std::move(ids), end, build);
        });
    }
}

void SubscriptionsPage::rebuildManual(std::optional<std::vector<NodeListModel::Row>> rows)
{
    const std::vector<ManualNodeEntry> entries = manualNodeEntries(groups());
    if (!rows)
        rows = NodeListModel::rowsOfManualEntries(groups(), entries);
    m_manualView->setCurrentIndex(entries.empty() ? 0 : 1);
    // A switch or a delete must not throw the user back to the top.
    const int scrolled = m_manualList->verticalScrollBar()->value();
    const QModelIndex current = m_manualList->currentIndex();
    m_manualList->nodes()->updateRows(std::move(*rows));
    if (current.isValid() && current.row() < int(entries.size()))
        m_manualList->setCurrentIndex(m_manualList->nodes()->index(std::min(current.row(), int(entries.size()) - 1)));
    m_manualList->verticalScrollBar()->setValue(scrolled);
}

QCoro::Task<QFuture<QString>> SubscriptionsPage::change(SubscriptionChange change)
{
    // With the list loaded the store applies the change before this call
    // returns, so its notice is the page's own.
    m_ownChange = true;
    QCoro::Task<QFuture<QString>> applying = m_subscriptions.changeSubscriptions(std::move(change));
    m_ownChange = false;
    QFuture<QString> written = co_await std::move(applying);
    co_return written;
}

QCoro::Task<> SubscriptionsPage::reportWrite(QFuture<QString> written)
{
    const MountedGuard guard = m_guard;
    try {
        co_await writtenOrThrow(std::move(written));
    } catch (const VeltoError &e) {
        // The list shown stays the user's; only the disk lags behind.
        if (guard)
            showSnackBar(this, errorDisplayText(e), SnackStyle::Error);
    }
}

void SubscriptionsPage::setRefreshingAll(bool value)
{
    m_refreshingAll = value;
    InlineSpinner::of(m_refreshAll)->setBusy(value);
    rebuildActions();
}

void SubscriptionsPage::setTestingAll(bool value)
{
    m_testingAll = value;
    InlineSpinner::of(m_testAll)->setBusy(value);
}

namespace {

// Logs the failed write of a change made for a page that has gone.
QCoro::Task<> logFailedWrite(QFuture<QString> written)
{
    try {
        co_await writtenOrThrow(std::move(written));
    } catch (const VeltoError &e) {
        vlog("SUBPAGE", e.message());
    }
}

// Drops fetched node lists on the release thread.
void releaseFetched(std::vector<FetchedGroupNodes> fetched)
{
    auto held = std::make_shared<std::vector<FetchedGroupNodes>>(std::move(fetched));
    releaseInBackground([held = std::move(held)]() mutable { held.reset(); });
}

} // namespace

QCoro::Task<> SubscriptionsPage::loadSubscriptionsPage()
{
    const MountedGuard guard = m_guard;
    // What is merged once the page has gone still goes to the store, while
    // it lives.
    const QPointer<SubscriptionStore> store(&m_subscriptions);
    std::shared_ptr<const SubscriptionGroupList> list;
    try {
        list = co_await store->holdSubscriptions();
    } catch (const std::exception &) {
        // Unreadable is not "no groups": the page says so and, still loading,
        // offers nothing that would write over them. Opening it again retries.
        if (guard) {
            const QString reason = m_subscriptions.subscriptionsUnreadable();
            auto *why = new QLabel(velto::tr("sub_list_unreadable", {{QStringLiteral("reason"), reason}}), m_loadingView);
            why->setObjectName(QStringLiteral("subListUnreadable"));
            why->setWordWrap(true);
            why->setAlignment(Qt::AlignCenter);
            static_cast<QVBoxLayout *>(m_loadingView->layout())->insertWidget(1, why);
            m_loadingView->findChild<BusySpinner *>()->hide();
        }
        co_return;
    }
    if (!store)
        co_return;
    const bool flag = co_await store->loadUseCustomPool();
    if (!guard)
        co_return;
    QFuture<LoadedView> viewWork = loadedViewInBackground(*list);
    LoadedView view = co_await takenResult(std::move(viewWork));
    if (!guard)
        co_return;
    m_list = std::move(list);
    m_useCustomPool = flag;
    m_loading = false;
    if (m_changedWhileLoading)
        rebuild(); // the rows worked out above miss a change made meanwhile
    else
        rebuild(std::move(view.manualRows), std::move(view.enabledByGroup));

    // The automatic update fetches from the list as loaded; each result is
    // put into the list as it is when the fetches are done, under the merge
    // rule, so nothing the user changed meanwhile is overwritten.
    std::vector<FetchedGroupNodes> fetched =
        co_await fetchDueSubscriptions(groups(), Clock::nowMs(), m_engine.session().mixedPort, m_fetchLimits);
    // One group a turn: fifty groups of a thousand nodes merged at once held
    // the UI thread past 50 ms. Each merge applies to the list as it is then.
    int merged = 0;
    for (size_t k = 0; k < fetched.size(); ++k) {
        if (k > 0)
            co_await nextTurn();
        if (!guard) {
            // The page has gone: the rest still reaches the store's list,
            // and the store saves what this page merged so far with it.
            std::vector<FetchedGroupNodes> rest(fetched.begin() + std::ptrdiff_t(k), fetched.end());
            if (!store)
                co_return;
            SubscriptionChange edit = mergeChange(std::move(rest));
            QCoro::Task<QFuture<QString>> applying = store->changeSubscriptions(std::move(edit));
            QFuture<QString> written = co_await std::move(applying);
            co_await logFailedWrite(std::move(written));
            co_return;
        }
        merged += mergeAndShow(fetched[k]) ? 1 : 0;
    }
    // The fetched nodes were copied into their groups: fifty thousand of
    // them freed here at once held the UI thread.
    releaseFetched(std::move(fetched));
    if (merged == 0 || !store)
        co_return;
    QFuture<QString> written = co_await store->saveHeldSubscriptions();
    if (guard)
        co_await reportWrite(std::move(written));
    else
        co_await logFailedWrite(std::move(written));
}

QCoro::Task<> SubscriptionsPage::onUseCustomPoolSwitch(bool value)
{
    const MountedGuard guard = m_guard;
    co_await m_subscriptions.setUseCustomPool(value);
    if (!guard)
        co_return;
    m_useCustomPool = value;
    showSwitchCard();
}

QCoro::Task<> SubscriptionsPage::importPastedNodes()
{
    const MountedGuard guard = m_guard;
    const auto entered = std::make_shared<QString>();
    auto *dialog = makePasteDialog(this, entered);
    dialog->open();
    if (auto *edit = dialog->findChild<QPlainTextEdit *>(QStringLiteral("pasteLinksText")))
        edit->setFocus();
    const std::optional<QVariant> answer = co_await dialog->result();
    if (!isTrue(answer) || !guard)
        co_return;
    // A large paste is parsed on a worker thread; the window stays live.
    const std::string text = entered->toStdString();
    QFuture<NodeList> parsing = parsePastedText(text);
    NodeList nodes = co_await takenResult(std::move(parsing));
    if (!guard)
        co_return;
    if (nodes.size() > kMaxSubscriptionNodes) {
        showSnackBar(this,
                     velto::tr("sub_import_fail") + QStringLiteral(": ")
                         + QString::fromUtf8(kSubscriptionTooManyNodesText).arg(kMaxSubscriptionNodes),
                     SnackStyle::Error);
        co_return;
    }
    if (nodes.empty()) {
        showSnackBar(this, velto::tr("sub_no_valid_nodes"), SnackStyle::Error);
        co_return;
    }
    // New nodes go in front of the manual group's own list, made on a
    // worker when a save still reads the one it has.
    if (const std::optional<int> manual = manualGroupIndex(groups())) {
        const QString manualId = groups()[size_t(*manual)].id;
        co_await ownNodesOf(manualId);
        if (!guard)
            co_return;
    }
    // Into the store's list as it is when the change applies (after the
    // first load, when that still runs).
    auto pasted = std::make_shared<const NodeList>(std::move(nodes));
    struct Imported {
        PasteImportOutcome outcome;
        int reported = 0;
        std::optional<Prepended> prepended;
    };
    auto outcome = std::make_shared<Imported>();
    const qint64 now = Clock::nowMs();
    const QString manualName = velto::tr("sub_tab_manual");
    SubscriptionChange edit = [pasted, outcome, now, manualName](SubscriptionGroupList &list) {
        const std::optional<int> manual = manualGroupIndex(list);
        const QString id = manual ? list[size_t(*manual)].id : QString();
        outcome->outcome = importPastedNodesInto(list, *pasted, now, manualName);
        outcome->reported = outcome->outcome.reported;
        // Into an existing group the new nodes go in front of the old ones.
        if (manual)
            outcome->prepended = Prepended{id, outcome->outcome.added};
    };
    QCoro::Task<QFuture<QString>> applying = change(std::move(edit));
    QFuture<QString> written = co_await std::move(applying);
    if (!guard)
        co_return;
    syncWithList({}, outcome->prepended);
    showSnackBar(this, velto::tr("sub_import_ok", {{QStringLiteral("n"), QString::number(outcome->reported)}}));
    co_await reportWrite(std::move(written));
}

QCoro::Task<> SubscriptionsPage::editGroup(std::optional<int> index, std::optional<SubscriptionGroup> existing)
{
    Navigator *navigator = Navigator::of(this);
    if (!navigator)
        co_return;
    const MountedGuard guard = m_guard;
    auto *editor =
        new SubscriptionGroupEditorPage(m_engine, std::move(existing), velto::collectNodeTags(groups()), m_fetchLimits);
    const std::optional<QVariant> result = co_await navigator->pushForResult(editor);
    if (!result || !result->canConvert<GroupEditorChanges>() || !guard)
        co_return;
    // Applied to the group as it is now (its id finds it even when the list
    // moved), not to the copy the editor started from.
    (void)index;
    auto changes = std::make_shared<const GroupEditorChanges>(result->value<GroupEditorChanges>());
    auto count = std::make_shared<qsizetype>(0);
    SubscriptionChange edit = [changes, count](SubscriptionGroupList &list) {
        const int at = applyEditorChanges(list, *changes);
        *count = list[size_t(at)].nodes.size();
    };
    QCoro::Task<QFuture<QString>> applying = change(std::move(edit));
    QFuture<QString> written = co_await std::move(applying);
    if (!guard)
        co_return;
    syncWithList();
    showSnackBar(this, velto::tr("sub_import_ok", {{QStringLiteral("n"), QString::number(*count)}}));
    co_await reportWrite(std::move(written));
}

QCoro::Task<> SubscriptionsPage::openGroupDetail(int index)
{
    Navigator *navigator = Navigator::of(this);
    if (!navigator || index < 0 || index >= int(groups().size()))
        co_return;
    const MountedGuard guard = m_guard;
    auto *detail = new SubscriptionGroupDetailPage(m_engine, m_subscriptions, groups()[size_t(index)], m_fetchLimits);
    const std::optional<QVariant> result = co_await navigator->pushForResult(detail);
    if (!result || !result->canConvert<GroupDetailChanges>() || !guard)
        co_return;
    // Only what the user did there is applied, to the group as it is now:
    // an update that landed while the page was open stays.
    auto changes = std::make_shared<const GroupDetailChanges>(result->value<GroupDetailChanges>());
    if (changes->isEmpty() || !indexOfGroup(changes->groupId))
        co_return;
    // Switches are made in place, in a node list of the group's own.
    if (!changes->switches.empty() && !(co_await ownNodesOf(changes->groupId)))
        co_return;
    if (!guard)
        co_return;
    SubscriptionChange edit = [changes](SubscriptionGroupList &list) {
        applyDetailChanges(list, *changes);
    };
    QCoro::Task<QFuture<QString>> applying = change(std::move(edit));
    QFuture<QString> written = co_await std::move(applying);
    if (!guard)
        co_return;
    syncWithList(changes->groupId);
    co_await reportWrite(std::move(written));
}

QCoro::Task<> SubscriptionsPage::setGroupEnabled(int index, bool value)
{
    if (index < 0 || index >= int(groups().size()))
        co_return;
    const MountedGuard guard = m_guard;
    const QString id = groups()[size_t(index)].id;
    const bool was = groups()[size_t(index)].enabled;
    SubscriptionChange edit = [index, id, value](SubscriptionGroupList &list) {
        if (index < int(list.size()) && list[size_t(index)].id == id)
            list[size_t(index)] = copyGroupWith(list[size_t(index)], std::nullopt, std::nullopt, value);
    };
    QCoro::Task<QFuture<QString>> applying = change(std::move(edit));
    QFuture<QString> written = co_await std::move(applying);
    if (!guard)
        co_return;
    (void)was;
    syncWithList();
    co_await reportWrite(std::move(written));
}

QCoro::Task<> SubscriptionsPage::deleteGroup(int index)
{
    if (index < 0 || index >= int(groups().size()))
        co_return;
    const MountedGuard guard = m_guard;
    const QString id = groups()[size_t(index)].id;
    auto *dialog = makeDeleteDialog(this, groups()[size_t(index)].name);
    dialog->open();
    const std::optional<QVariant> answer = co_await dialog->result();
    if (!isTrue(answer) || !guard)
        co_return;
    // Only the group the user confirmed is removed, even when the list
    // changed while the dialog was open.
    if (index >= int(groups().size()) || groups()[size_t(index)].id != id)
        co_return;
    SubscriptionChange edit = [index, id](SubscriptionGroupList &list) {
        if (index < int(list.size()) && list[size_t(index)].id == id)
            list.erase(list.begin() + index);
    };
    QCoro::Task<QFuture<QString>> applying = change(std::move(edit));
    QFuture<QString> written = co_await std::move(applying);
    if (!guard)
        co_return;
    syncWithList();
    co_await reportWrite(std::move(written));
}

void SubscriptionsPage::copyGroupUrl(const QString &url)
{
    auto *mime = new QMimeData;
    mime->setText(url);
    QApplication::clipboard()->setMimeData(mime);
    showSnackBar(this, velto::tr("sub_url_copied"));
}

QCoro::Task<> SubscriptionsPage::refreshAllGroups()
{
    if (m_refreshingAll)
        co_return;
    const MountedGuard guard = m_guard;
    const QPointer<SubscriptionStore> store(&m_subscriptions);
    // While the list loads there is nothing to refresh yet: the store's list
    // is awaited, so the fetches start from every stored group.
    if (!m_list) {
        std::shared_ptr<const SubscriptionGroupList> loaded = co_await store->holdSubscriptions();
        if (!guard)
            co_return;
        if (!m_list)
            m_list = std::move(loaded);
    }
    const std::vector<RefreshTarget> targets = refreshAllTargets(groups());
    if (targets.empty()) {
        showSnackBar(this, velto::tr("sub_no_updatable_groups"));
        co_return;
    }
    setRefreshingAll(true);
    // Each group's options are read when its fetch starts, from the list as
    // it is then (the page's while it is shown, else the list as refresh all
    // found it); its nodes go into the store's list as it is when they
    // arrive, and only while the group still has those options.
    const SubscriptionGroupList snapshot = groups();
    // The fetches go on once the page has gone: with these limits, through
    // the engine service (which outlives the page).
    const SubscriptionFetchLimits limits = m_fetchLimits;
    const EngineService *engine = &m_engine;
    std::vector<FetchedGroupNodes> pending;
    std::optional<QFuture<QString>> written;
    int updated = 0;
    int total = 0;
    QString lastFailure;
    for (const RefreshTarget &target : targets) {
        const SubscriptionGroup *found = groupWithId(guard ? groups() : snapshot, target.id);
        if (!found || !found->enableUpdate || !isSubscriptionGroup(*found))
            continue;
        const FetchOptions options = fetchOptionsOf(*found);
        const QString id = found->id;
        try {
            NodeList nodes = co_await fetchSubscriptionWith(options, engine->session().mixedPort, limits);
            if (nodes.empty())
                continue;
            const int count = int(nodes.size());
            FetchedGroupNodes entry{id, options, std::move(nodes), Clock::nowMs()};
            if (!guard) {
                pending.push_back(std::move(entry));
                continue;
            }
            if (mergeAndShow(entry)) {
                ++updated;
                total += count;
                written = co_await m_subscriptions.saveHeldSubscriptions();
            }
        } catch (const std::exception &e) {
            lastFailure = errorDisplayText(e);
        }
    }

    if (!guard) {
        // The page has gone: the nodes still reach the store's one list,
        // which a page opened since shows and saves.
        if (!pending.empty() && store) {
            SubscriptionChange edit = mergeChange(std::move(pending));
            QCoro::Task<QFuture<QString>> applying = store->changeSubscriptions(std::move(edit));
            QFuture<QString> merged = co_await std::move(applying);
            co_await logFailedWrite(std::move(merged));
        }
        co_return;
    }
    setRefreshingAll(false);
    syncWithList();
    if (updated == 0) {
        const QString reason = lastFailure.isNull() ? velto::tr("sub_no_valid_nodes") : lastFailure;
        showSnackBar(this, velto::tr("sub_import_fail") + QStringLiteral(": ") + reason, SnackStyle::Error);
    } else {
        showSnackBar(this, velto::tr("sub_refresh_all_ok", {{QStringLiteral("g"), QString::number(updated)},
                                                            {QStringLiteral("n"), QString::number(total)}}));
    }
    if (written)
        co_await reportWrite(std::move(*written));
}

QCoro::Task<> SubscriptionsPage::testAllManualNodes()
{
    if (m_testingAll)
        co_return;
    const std::vector<ManualNodeEntry> entries = manualNodeEntries(groups());
    if (entries.empty())
        co_return;
    const MountedGuard guard = m_guard;
    NodeList nodes;
    nodes.reserve(entries.size());
    for (const ManualNodeEntry &e : entries)
        nodes.push_back(groups()[size_t(e.subIndex)].nodes[size_t(e.nodeIndex)]);
    setTestingAll(true);
    int ok = 0;
    for (size_t start = 0; start < nodes.size(); start += kLatencyTestSliceSize) {
        const size_t end = std::min(nodes.size(), start + kLatencyTestSliceSize);
        NodeList slice(nodes.begin() + std::ptrdiff_t(start), nodes.begin() + std::ptrdiff_t(end));
        const std::vector<int> results = co_await probeNodesTogether(slice, m_engine.session());
        if (!guard)
            co_return;
        for (size_t i = 0; i < results.size(); ++i) {
            if (latencyCountsReachable(results[i]))
                ++ok;
            m_manualList->nodes()->setLatency(nodeKey(slice[i]), results[i]);
        }
    }
    setTestingAll(false);
    showSnackBar(this, velto::tr("sub_test_done", {{QStringLiteral("ok"), QString::number(ok)},
                                                   {QStringLiteral("total"), QString::number(nodes.size())}}));
}

QCoro::Task<> SubscriptionsPage::testOneNode(NodeRecord node)
{
    return m_manualList->testNode(std::move(node));
}

QCoro::Task<bool> SubscriptionsPage::ownNodesOf(QString id)
{
    const MountedGuard guard = m_guard;
    // A few rounds at most: a save started meanwhile may share the new copy
    // again; after that the edit copies for itself.
    for (int round = 0; round < kOwnNodesRounds; ++round) {
        const std::optional<int> at = indexOfGroup(id);
        if (!at)
            co_return false;
        std::shared_ptr<const NodeList> shared = groups()[size_t(*at)].nodes.shared();
        // Held by the group and by `shared` alone: the page's own.
        if (!shared || shared.use_count() <= 2)
            co_return true;
        QFuture<NodeList> copying = copyNodesInBackground(shared);
        NodeList copy = co_await takenResult(std::move(copying));
        if (!guard)
            co_return false;
        bool installed = false;
        m_ownChange = true;
        m_subscriptions.changeHeldSubscriptions([&](SubscriptionGroupList &list) {
            installed = installNodeCopy(list, id, shared, std::move(copy));
        });
        m_ownChange = false;
        shared.reset();
        if (installed) {
            // The same nodes in another list object: nothing to show anew.
            if (const std::optional<int> now = indexOfGroup(id); now && size_t(*now) < m_shown.size())
                m_shown[size_t(*now)].nodes = groups()[size_t(*now)].nodes.shared();
        } else {
            syncWithList();
        }
    }
    co_return indexOfGroup(id).has_value();
}

QCoro::Task<> SubscriptionsPage::setGroupNodeEnabled(int subIndex, int nodeIndex, bool value)
{
    if (subIndex < 0 || subIndex >= int(groups().size()))
        co_return;
    const MountedGuard guard = m_guard;
    const QString id = groups()[size_t(subIndex)].id;
    if (!(co_await ownNodesOf(id)) || !guard)
        co_return;
    // The list may have moved while the copy was made: the group is found
    // by id, the node by its place when the user switched it.
    const std::optional<int> at = indexOfGroup(id);
    if (!at)
        co_return;
    subIndex = *at;
    const SubscriptionGroup &before = groups()[size_t(subIndex)];
    const bool nodeWasOn = nodeIndex >= 0 && nodeIndex < int(before.nodes.size())
        && nodeFlagNotFalse(before.nodes[size_t(nodeIndex)], "enabled");
    auto done = std::make_shared<bool>(false);
    SubscriptionChange edit = [subIndex, nodeIndex, value, id, done](SubscriptionGroupList &list) {
        if (subIndex < int(list.size()) && list[size_t(subIndex)].id == id)
            *done = setManualNodeEnabled(list, subIndex, nodeIndex, value);
    };
    QCoro::Task<QFuture<QString>> applying = change(std::move(edit));
    QFuture<QString> written = co_await std::move(applying);
    if (!guard || !*done)
        co_return;
    const std::optional<int> row = m_manualList->nodes()->rowFor(subIndex, nodeIndex);
    const SubscriptionGroup &group = groups()[size_t(subIndex)];
    if (row && !isSubscriptionGroup(group) && size_t(subIndex) < m_shown.size()
        && m_shown[size_t(subIndex)].id == id && sameNodes(m_shown[size_t(subIndex)], group)) {
        // Changed in place: only its row and the counts show it. The switch
        // also turns the group on.
        ShownGroup &shown = m_shown[size_t(subIndex)];
        shown.enabledNodes += int(value) - int(nodeWasOn);
        shown.fields.enabled = group.enabled;
        m_manualList->nodes()->setRowEnabled(*row, value);
        showCounts();
    } else {
        syncWithList(id);
    }
    co_await reportWrite(std::move(written));
}

QCoro::Task<> SubscriptionsPage::deleteGroupNode(int subIndex, int nodeIndex)
{
    if (subIndex < 0 || subIndex >= int(groups().size()))
        co_return;
    const MountedGuard guard = m_guard;
    const QString id = groups()[size_t(subIndex)].id;
    if (!(co_await ownNodesOf(id)) || !guard)
        co_return;
    const std::optional<int> at = indexOfGroup(id);
    if (!at)
        co_return;
    subIndex = *at;
    const SubscriptionGroup &before = groups()[size_t(subIndex)];
    const bool lastOfGroup = before.nodes.size() == 1;
    const bool nodeWasOn = nodeIndex >= 0 && nodeIndex < int(before.nodes.size())
        && nodeFlagNotFalse(before.nodes[size_t(nodeIndex)], "enabled");
    auto done = std::make_shared<bool>(false);
    SubscriptionChange edit = [subIndex, nodeIndex, id, done](SubscriptionGroupList &list) {
        if (subIndex < int(list.size()) && list[size_t(subIndex)].id == id)
            *done = deleteManualNode(list, subIndex, nodeIndex);
    };
    QCoro::Task<QFuture<QString>> applying = change(std::move(edit));
    QFuture<QString> written = co_await std::move(applying);
    if (!guard || !*done)
        co_return;
    // A group left without nodes goes with its last one, and the groups
    // after it move: the list is shown as it is then.
    const bool inPlace = !lastOfGroup && size_t(subIndex) < m_shown.size() && m_shown[size_t(subIndex)].id == id
        && !isSubscriptionGroup(groups()[size_t(subIndex)]);
    if (inPlace && m_manualList->nodes()->removeNodeRow(subIndex, nodeIndex)) {
        ShownGroup &shown = m_shown[size_t(subIndex)];
        shown.nodeCount -= 1;
        shown.enabledNodes -= int(nodeWasOn);
        showCounts();
    } else {
        syncWithList(lastOfGroup ? QString() : id);
    }
    co_await reportWrite(std::move(written));
}

QCoro::Task<> openSubscriptionsPage(Navigator &navigator, const EngineService &engine,
                                    SubscriptionStore &subscriptions)
{
    co_await navigator.pushForResult(new SubscriptionsPage(engine, subscriptions));
}

} // namespace velto
