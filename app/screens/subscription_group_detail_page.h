#pragma once

#include "app/core/node_record.h"
#include "app/subscriptions/group_changes.h"
#include "app/subscriptions/subscription_fetcher.h"
#include "app/subscriptions/subscription_group.h"
#include "app/ui/mounted_guard.h"
#include "app/ui/navigable_page.h"
#include "app/ui/retranslatable.h"

#include <QCoroTask>
#include <QWidget>

class QLabel;
class QStackedWidget;
class QToolButton;

namespace velto {

class EmptyState;
class EngineService;
class NodeListView;
class TitleBar;

// The nodes of one subscription group: switch nodes on or off, measure
// them one by one or all together, re-fetch the group from its URL. Works
// on its own copy of the group and, whenever the user leaves (back arrow,
// Escape), hands back what the user did there (node switches by node, the
// nodes a refresh fetched): the subscriptions page applies that to the group
// as it is stored by then, so an update that landed meanwhile is kept.
class SubscriptionGroupDetailPage : public QWidget, public NavigablePage, public Retranslatable {
    Q_OBJECT
public:
    // Fetches and latency tests go through the engine of `engine`, which
    // outlives the page; a quit while it is open stores what the user did
    // here through `subscriptions`. `fetchLimits`: those of a refresh (the
    // built-in ones unless a test hands in shorter ones).
    SubscriptionGroupDetailPage(const EngineService &engine, SubscriptionStore &subscriptions, SubscriptionGroup group,
                                SubscriptionFetchLimits fetchLimits = {}, QWidget *parent = nullptr);

    const SubscriptionGroup &group() const { return m_group; }
    const GroupDetailChanges &changes() const { return m_changes; }
    bool isRefreshing() const { return m_refreshing; }
    bool isTestingAll() const { return m_testingAll; }

    // Closes the page with its changes.
    bool handleBack() override;
    void retranslateUi() override;

    QCoro::Task<> testOneNode(NodeRecord node);
    QCoro::Task<> refreshGroupFromUrl();
    QCoro::Task<> testAllGroupNodes();
    void setNodeEnabled(int nodeIndex, bool value);

    TitleBar *titleBar() const { return m_bar; }
    QToolButton *testAllButton() const { return m_testAll; }
    QToolButton *refreshButton() const { return m_refresh; }
    QLabel *urlLabel() const { return m_url; }
    QLabel *summaryLabel() const { return m_summary; }
    QLabel *emptyLabel() const { return m_empty; }
    NodeListView *nodeList() const { return m_list; }

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    void rebuildHeader();
    void rebuildRows();
    void setRefreshing(bool refreshing);
    void setTestingAll(bool testing);
    void keepChangesForQuit();

    const EngineService &m_engine;
    SubscriptionGroup m_group;
    SubscriptionFetchLimits m_fetchLimits;
    GroupDetailChanges m_changes;
    // What the user did here, stored by a quit while the page is open.
    UnsavedSubscriptionChange m_unsaved;
    MountedGuard m_guard;
    bool m_refreshing = false;
    bool m_testingAll = false;
    TitleBar *m_bar = nullptr;
    QToolButton *m_testAll = nullptr;
    QToolButton *m_refresh = nullptr;
    QLabel *m_url = nullptr;
    QLabel *m_summary = nullptr;
    EmptyState *m_emptyState = nullptr;
    QLabel *m_empty = nullptr; // its text
    QStackedWidget *m_body = nullptr;
    NodeListView *m_list = nullptr;
};

} // namespace velto
