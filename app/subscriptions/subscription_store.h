#pragma once

#include "app/core/node_record.h"
#include "app/subscriptions/subscription_group.h"

#include <QCoroTask>
#include <vector>

namespace velto {

using SubscriptionGroupList = std::vector<SubscriptionGroup>;

inline constexpr auto kSubscriptionsKey = "velto_custom_subscriptions_v1";
inline constexpr auto kUseCustomPoolKey = "velto_use_custom_pool_v1";

// The stored groups. Absent, malformed or mistyped stored text reads as no
// groups (the next save replaces it). The text is decoded on a worker thread
// once; later loads share the decoded list until the stored value changes,
// and a load after a save sees the saved list at once.
QCoro::Task<SubscriptionGroupList> loadSubscriptions();
// Replaces the whole stored list: the text is encoded on a worker thread and
// written by the preference store off the UI thread; of saves that overlap,
// the last one started is the one stored.
QCoro::Task<> saveSubscriptions(SubscriptionGroupList groups);

// The custom pool switch; absent (or not a boolean) means off.
QCoro::Task<bool> loadUseCustomPool();
QCoro::Task<> setUseCustomPool(bool value);

// Copies of the enabled nodes of the enabled groups, group order then node
// order, the first node of each node key only.
QCoro::Task<NodeList> loadCustomPoolNodes();

// The stored text of a list and back; the text is the JSON array of the
// groups' fifteen-member objects. Unreadable text decodes as no groups.
QString encodeSubscriptions(const SubscriptionGroupList &groups);
SubscriptionGroupList decodeSubscriptions(const QString &stored);

// The same operations without the event loop, for callers that are not
// coroutines.
SubscriptionGroupList readStoredSubscriptions();
void writeStoredSubscriptions(const SubscriptionGroupList &groups);
NodeList customPoolNodesOf(const SubscriptionGroupList &groups);

} // namespace velto
