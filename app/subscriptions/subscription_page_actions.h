#pragma once

#include "app/core/node_record.h"
#include "app/engine/engine_session.h"
#include "app/subscriptions/subscription_group.h"
#include "app/subscriptions/subscription_store.h"

#include <QCoroTask>
#include <QString>
#include <QStringList>

#include <optional>
#include <vector>

namespace velto {

// The views and edits behind the subscription pages. Pages hold the group
// list as values: every edit here builds new records and new node lists and
// never changes a node map in place, since the maps may be shared with a
// list another coroutine still reads.

// Test all measures this many nodes at once, slice after slice.
inline constexpr int kLatencyTestSliceSize = 8;

// A node of a URL-less group, addressed by its place in the list.
struct ManualNodeEntry {
    int subIndex = 0;
    int nodeIndex = 0;

    bool operator==(const ManualNodeEntry &) const = default;
};

// Whether a group is fed from a URL (a URL of blanks counts as none).
bool isSubscriptionGroup(const SubscriptionGroup &group);

// Indices of the URL groups, in list order.
std::vector<int> subscriptionGroupIndices(const SubscriptionGroupList &groups);
// Every node of every URL-less group, list order then node order.
std::vector<ManualNodeEntry> manualNodeEntries(const SubscriptionGroupList &groups);
// Nodes not switched off in groups not switched off; equal nodes count twice.
int enabledNodeCount(const SubscriptionGroupList &groups);
// Nodes of one group not switched off.
int enabledNodeCount(const SubscriptionGroup &group);
// The manual group: the first with the manual id, else the first URL-less one.
std::optional<int> manualGroupIndex(const SubscriptionGroupList &groups);

struct PasteImportOutcome {
    // The number the "imported" message names: the nodes added, or the
    // nodes parsed when none was new.
    int reported = 0;
    int added = 0;
};

// Puts pasted nodes into the manual group. Without one, a new manual group
// named `manualGroupName` holding the nodes as pasted is appended; otherwise
// nodes with an unknown key go to the front (in reverse paste order, a key
// pasted twice once) and the group is switched on and stamped with nowMs.
PasteImportOutcome importPastedNodesInto(SubscriptionGroupList &groups, const NodeList &pasted, qint64 nowMs,
                                         const QString &manualGroupName);

// A node list with element `nodeIndex` replaced by a copy whose `enabled`
// is `value`.
NodeList nodesWithEnabled(const NodeList &nodes, int nodeIndex, bool value);
// The manual tab's node switch: also switches the node's group on, so the
// node the user just chose takes part in the pool. False for a stale index.
bool setManualNodeEnabled(SubscriptionGroupList &groups, int subIndex, int nodeIndex, bool value);
// Removes one node; a group left without nodes is removed with it. False
// for a stale index.
bool deleteManualNode(SubscriptionGroupList &groups, int subIndex, int nodeIndex);
// The detail page's node switch: the group's own switch stays as it is.
SubscriptionGroup groupWithNodeEnabled(const SubscriptionGroup &group, int nodeIndex, bool value);

// Sorted distinct non-empty trimmed tags of all nodes (alias choices).
QStringList collectNodeTags(const SubscriptionGroupList &groups);
// "VLESS · REALITY", "VMESS · WS", "HYSTERIA2".
QString protocolLabel(const NodeRecord &node);
// Local "yyyy-MM-dd HH:mm"; empty below 1.
QString formatUpdatedAt(qint64 epochMs);
// The tag, "Node" when absent.
QString nodeDisplayName(const NodeRecord &node);
// server:port, and " · " with the SNI when `withSni` and the SNI is set and
// differs from the server.
QString nodeAddressLine(const NodeRecord &node, bool withSni);
// The card line of a URL group: "<updated> · <enabled>/<all>".
QString groupCardStatusLine(const SubscriptionGroup &group);

// Ids (with the URL as fetched) of the groups refresh all fetches.
struct RefreshTarget {
    QString id;
    QString url;
};
std::vector<RefreshTarget> refreshAllTargets(const SubscriptionGroupList &groups);

// Whether a latency result counts as reachable in a test-all summary.
bool latencyCountsReachable(int result);

// Measures the nodes at once against the engine `engine` describes and gives
// their results in the same order.
QCoro::Task<std::vector<int>> probeNodesTogether(NodeList nodes, EngineSession engine);

} // namespace velto
