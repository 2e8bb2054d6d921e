#pragma once

#include "app/core/node_record.h"
#include "app/subscriptions/subscription_group.h"

#include <QCoroTask>
#include <vector>

namespace velto {

using SubscriptionGroupList = std::vector<SubscriptionGroup>;

inline constexpr auto kSubscriptionsKey = "velto_custom_subscriptions_v1";
inline constexpr auto kUseCustomPoolKey = "velto_use_custom_pool_v1";

// The stored groups, read afresh on every call. Absent, malformed or mistyped
// stored text reads as no groups (the next save replaces it).
QCoro::Task<SubscriptionGroupList> loadSubscriptions();
// Replaces the whole stored list.
QCoro::Task<> saveSubscriptions(SubscriptionGroupList groups);

// The custom pool switch; absent (or not a boolean) means off.
QCoro::Task<bool> loadUseCustomPool();
QCoro::Task<> setUseCustomPool(bool value);

// Copies of the enabled nodes of the enabled groups, group order then node
// order, the first node of each node key only.
QCoro::Task<NodeList> loadCustomPoolNodes();

// The same operations without the event loop, for callers that are not
// coroutines.
SubscriptionGroupList readStoredSubscriptions();
void writeStoredSubscriptions(const SubscriptionGroupList &groups);
NodeList customPoolNodesOf(const SubscriptionGroupList &groups);

} // namespace velto
