#pragma once

#include "app/core/node_record.h"
#include "app/screens/node_list_model.h"
#include "app/subscriptions/subscription_fetcher.h"
#include "app/subscriptions/subscription_store.h"
#include "app/ui/mounted_guard.h"
#include "app/ui/retranslatable.h"

#include <QCoroTask>
#include <QWidget>

#include <memory>
#include <optional>
#include <vector>

class QFrame;
class QLabel;
class QPushButton;
class QStackedWidget;
class QTabBar;
class QToolButton;
class QVBoxLayout;

namespace velto {

class EngineService;
struct FetchedGroupNodes;
class Navigator;
class NodeListView;
class TitleBar;
class ToggleSwitch;
class SubscriptionGroupCard;

// Where the user manages the custom pool: the groups fetched from URLs, the
// manual group of pasted links, and the switch that makes a connect use the
// custom pool. Every change goes to the store's one list as a change and
// the list is stored. The page shows only what a change touched, whoever
// made it (the page, the automatic update, a page closed meanwhile): with
// tens of thousands of nodes, showing every row and card anew took longer
// than a frame. Each tab keeps its view; switching tabs only shows it.
class SubscriptionsPage : public QWidget, public Retranslatable {
    Q_OBJECT
public:
    enum Tab { GroupsTab = 0, ManualTab = 1 };

    // Starts loading (and the automatic update) at once. Fetches and latency
    // tests go through the engine of `engine`, which outlives the page; the
    // groups are those of `subscriptions`, which outlives it too. Its
    // fetches, and those of the pages it opens, keep to `fetchLimits` (the
    // built-in ones unless a test hands in shorter ones).
    SubscriptionsPage(const EngineService &engine, SubscriptionStore &subscriptions,
                      SubscriptionFetchLimits fetchLimits = {}, QWidget *parent = nullptr);

    // The store's one list, as the page shows it; empty while loading.
    const SubscriptionGroupList &groups() const;
    bool isLoading() const { return m_loading; }
    bool useCustomPool() const { return m_useCustomPool; }
    bool isRefreshingAll() const { return m_refreshingAll; }
    bool isTestingAll() const { return m_testingAll; }
    int currentTab() const;
    void setCurrentTab(int tab);

    QCoro::Task<> loadSubscriptionsPage();
    QCoro::Task<> onUseCustomPoolSwitch(bool value);
    QCoro::Task<> importPastedNodes();
    QCoro::Task<> editGroup(std::optional<int> index = std::nullopt,
                            std::optional<SubscriptionGroup> existing = std::nullopt);
    QCoro::Task<> openGroupDetail(int index);
    QCoro::Task<> setGroupEnabled(int index, bool value);
    QCoro::Task<> deleteGroup(int index);
    void copyGroupUrl(const QString &url);
    QCoro::Task<> refreshAllGroups();
    QCoro::Task<> testAllManualNodes();
    QCoro::Task<> testOneNode(NodeRecord node);
    QCoro::Task<> setGroupNodeEnabled(int subIndex, int nodeIndex, bool value);
    QCoro::Task<> deleteGroupNode(int subIndex, int nodeIndex);

    void retranslateUi() override;

    // The parts tests and screenshots look at.
    TitleBar *titleBar() const { return m_bar; }
    QToolButton *addButton() const { return m_add; }
    QToolButton *testAllButton() const { return m_testAll; }
    QToolButton *refreshAllButton() const { return m_refreshAll; }
    QTabBar *tabBar() const { return m_tabs; }
    ToggleSwitch *useSwitch() const { return m_useSwitch; }
    QLabel *useDescription() const { return m_useDesc; }
    QFrame *switchCard() const { return m_switchCard; }
    QLabel *emptyGroupsHint() const { return m_emptyHint; }
    QPushButton *emptyAddButton() const { return m_emptyAdd; }
    QList<SubscriptionGroupCard *> groupCards() const;
    QPushButton *pasteButton() const { return m_paste; }
    QLabel *manualEmptyHint() const { return m_manualHint; }
    NodeListView *manualList() const { return m_manualList; }

private:
    // What the page shows of one group: enough to tell, when the list has
    // changed, whether its card or its rows show something else now.
    struct ShownGroup {
        QString id;
        bool subscription = false;
        // The node list shown. The same list object holds the same nodes
        // unless this page changed it in place (and then updated this
        // record). Held weakly: it keeps no list alive and makes no edit
        // copy the nodes.
        std::weak_ptr<const NodeList> nodes;
        int nodeCount = 0;
        // Of the group's own nodes, whatever its switch.
        int enabledNodes = 0;
        // The group without its nodes: what its card shows besides counts.
        SubscriptionGroup fields;
    };
    static ShownGroup shownOf(const SubscriptionGroup &group, int enabledNodes);
    static bool sameNodes(const ShownGroup &shown, const SubscriptionGroup &group);

    void buildUi();
    // Shows the whole page anew; `manualRows` and `enabledByGroup` are the
    // manual list's rows and each group's enabled node count when already
    // worked out (on a worker, for a list just loaded).
    void rebuild(std::optional<std::vector<NodeListModel::Row>> manualRows = std::nullopt,
                 std::optional<std::vector<int>> enabledByGroup = std::nullopt);
    // Shows the list as it is now where it differs from what is shown: the
    // cards and rows of the groups that changed, came or went, and the
    // counts. `touched` names a group this page changed in place (its node
    // list is the same object with other contents); `prepended`, nodes put
    // in front of a group's nodes as they were (a paste), whose other rows
    // then stay.
    struct Prepended {
        QString id;
        int count = 0;
    };
    void syncWithList(const QString &touched = {}, const std::optional<Prepended> &prepended = std::nullopt);
    void syncGroupCards(const std::vector<bool> &changed);
    void syncManualRows(const std::vector<ShownGroup> &before, const std::vector<bool> &nodesChanged,
                        const std::optional<Prepended> &prepended);
    // The tab counts and the switch card's node count, from m_shown.
    void showCounts();
    void showSwitchCard();
    // Shows the current tab's kept view and its actions.
    void showTab();
    // Merges fetched nodes into their group as it is now (the merge rule
    // decides) and shows that group. False when it did not take them.
    bool mergeAndShow(const FetchedGroupNodes &fetched);
    void rebuildActions();
    void rebuildGroupCards();
    SubscriptionGroupCard *makeCard(const SubscriptionGroup &group);
    // Adds the cards of `ids` from `from` on, a few per turn, while no later
    // rebuild has started (`build`).
    void addGroupCards(std::vector<QString> ids, size_t from, quint64 build);
    void rebuildManual(std::optional<std::vector<NodeListModel::Row>> rows = std::nullopt);
    std::optional<int> indexOfGroup(const QString &id) const;
    // Gives the group `id` a node list of its own before this page changes
    // nodes in place: when a save being encoded (or a page) still reads the
    // one it has, the copy is made on a worker instead of by the edit on
    // the UI thread. False when the group is gone.
    QCoro::Task<bool> ownNodesOf(QString id);
    // Hands a change to the store (applied at once to the list the page
    // shows, or once the first load is done) and gives its write.
    QCoro::Task<QFuture<QString>> change(SubscriptionChange change);
    // Shows a failed write of a change; the list shown stays as it is.
    QCoro::Task<> reportWrite(QFuture<QString> written);
    void setRefreshingAll(bool value);
    void setTestingAll(bool value);

    // The store's list, held while the page is shown; the store alone
    // changes it.
    std::shared_ptr<const SubscriptionGroupList> m_list;
    // A change of the page's own is being applied: the store's notice of it
    // needs no rebuild.
    bool m_ownChange = false;
    // A change landed while the first load was still being shown.
    bool m_changedWhileLoading = false;
    // Each group of the list as the page shows it, in list order.
    std::vector<ShownGroup> m_shown;
    // Counts the rebuilds of the group cards; cards still to be added for an
    // older one are not.
    quint64 m_cardBuild = 0;
    // Cards of the last rebuild are still being added, a few per turn, for
    // these groups.
    bool m_cardsPending = false;
    std::vector<QString> m_cardIds;
    const EngineService &m_engine;
    SubscriptionStore &m_subscriptions;
    SubscriptionFetchLimits m_fetchLimits;
    MountedGuard m_guard;
    bool m_useCustomPool = false;
    bool m_loading = true;
    bool m_refreshingAll = false;
    bool m_testingAll = false;

    TitleBar *m_bar = nullptr;
    QToolButton *m_add = nullptr;
    QToolButton *m_testAll = nullptr;
    QToolButton *m_refreshAll = nullptr;
    QTabBar *m_tabs = nullptr;
    QStackedWidget *m_body = nullptr;
    QWidget *m_loadingView = nullptr;
    QWidget *m_content = nullptr;
    QFrame *m_switchCard = nullptr;
    QLabel *m_useTitle = nullptr;
    QLabel *m_useDesc = nullptr;
    ToggleSwitch *m_useSwitch = nullptr;
    QStackedWidget *m_tabViews = nullptr;
    QStackedWidget *m_groupsView = nullptr;
    QWidget *m_emptyGroups = nullptr;
    QLabel *m_emptyHint = nullptr;
    QPushButton *m_emptyAdd = nullptr;
    QWidget *m_cardsHolder = nullptr;
    QVBoxLayout *m_cardsLayout = nullptr;
    QPushButton *m_paste = nullptr;
    QStackedWidget *m_manualView = nullptr;
    QLabel *m_manualHint = nullptr;
    NodeListView *m_manualList = nullptr;
};

// Pushes the subscriptions page and completes once it has closed; callers
// re-read the custom pool switch and size afterwards.
QCoro::Task<> openSubscriptionsPage(Navigator &navigator, const EngineService &engine,
                                    SubscriptionStore &subscriptions);

} // namespace velto
