#pragma once

#include "app/core/node_record.h"
#include "app/screens/node_list_model.h"
#include "app/subscriptions/subscription_store.h"
#include "app/ui/mounted_guard.h"
#include "app/ui/retranslatable.h"

#include <QCoroTask>
#include <QWidget>

#include <memory>
#include <optional>

class QFrame;
class QLabel;
class QPushButton;
class QStackedWidget;
class QTabBar;
class QToolButton;
class QVBoxLayout;

namespace velto {

struct FetchedGroupNodes;
class Navigator;
class NodeListView;
class TitleBar;
class ToggleSwitch;
class SubscriptionGroupCard;

// Where the user manages the custom pool: the groups fetched from URLs, the
// manual group of pasted links, and the switch that makes a connect use the
// custom pool. Every change goes to the page's copy of the group list and
// then the whole list is stored at once. A single switch or delete updates
// only what it changes on screen: with tens of thousands of nodes, showing
// every row and card anew took longer than a frame.
class SubscriptionsPage : public QWidget, public Retranslatable {
    Q_OBJECT
public:
    enum Tab { GroupsTab = 0, ManualTab = 1 };

    // Starts loading (and the automatic update) at once.
    explicit SubscriptionsPage(QWidget *parent = nullptr);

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
    void buildUi();
    // Shows the whole page anew; `manualRows` and `enabledNodes` are the
    // manual list's rows and the enabled node count when already worked out
    // (on a worker, for a list just loaded).
    void rebuild(std::optional<std::vector<NodeListModel::Row>> manualRows = std::nullopt,
                 std::optional<int> enabledNodes = std::nullopt);
    // The tab counts and the switch card's node count, from the list and
    // m_enabledNodes as they are.
    void showCounts();
    // Merges fetched nodes into their group as it is now (the merge rule
    // decides) and shows it on that group's card and in the counts. False
    // when the group did not take them.
    bool mergeAndShow(const FetchedGroupNodes &fetched);
    void rebuildActions();
    void rebuildGroupCards();
    // Adds the cards of `ids` from `from` on, a few per turn, while no later
    // rebuild has started (`build`).
    void addGroupCards(std::vector<QString> ids, size_t from, quint64 build);
    void rebuildManual(std::optional<std::vector<NodeListModel::Row>> rows = std::nullopt);
    std::optional<int> indexOfGroup(const QString &id) const;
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
    // Nodes a connect would use (enabledNodeCount of m_groups): set by
    // rebuild(), moved by the single edits that skip it.
    int m_enabledNodes = 0;
    // Counts the rebuilds of the group cards; cards still to be added for an
    // older one are not.
    quint64 m_cardBuild = 0;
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
QCoro::Task<> openSubscriptionsPage(Navigator &navigator);

} // namespace velto
