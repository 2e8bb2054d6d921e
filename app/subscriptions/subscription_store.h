#pragma once

#include "app/core/node_record.h"
#include "app/subscriptions/subscription_group.h"

#include <QCoroTask>
#include <QFuture>

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

namespace velto {

using SubscriptionGroupList = std::vector<SubscriptionGroup>;

inline constexpr auto kSubscriptionsKey = "velto_custom_subscriptions_v1";
inline constexpr auto kUseCustomPoolKey = "velto_use_custom_pool_v1";

// How long quitting waits for the last saves to be encoded and written.
inline constexpr std::chrono::milliseconds kQuitWriteLimit{5000};

// The store is the one owner of the group list in memory. While someone
// works on the groups (an open page, a change, a save under way) there is
// one decoded list, shared by all of them; once nobody holds it, it is let
// go of and only the custom pool's size is kept. Absent, malformed or
// mistyped stored text reads as no groups; an unreadable stored value is
// first moved aside ("<key>.corrupt" next to its file), so the next save does
// not overwrite the only copy.
//
// Pages, the fetcher and the auto-update never store a whole list of their
// own: they hand the store a change, which is applied to the one list as it
// is then (after the first load, when that is still under way) and saved.
// Saves are encoded on a worker and reach the preference store in the order
// made; a failed write is reported to whoever made the change.

// The one list, loaded (on a worker) when nobody holds it yet. Only the
// store changes it; holders see every change.
QCoro::Task<std::shared_ptr<const SubscriptionGroupList>> holdSubscriptions();

// A change to the groups, applied on the UI thread to the list as it is.
using SubscriptionChange = std::function<void(SubscriptionGroupList &)>;
// Applies `change` once the list has loaded and starts the save. The future
// gives the failure text of the write that stores the change (empty once
// stored); `writtenOrThrow` turns it into an exception.
QCoro::Task<QFuture<QString>> changeSubscriptions(SubscriptionChange change);
// Applies `change` at once to the list held now, without saving it yet: a
// burst of changes is stored by the save that follows (the next change, or
// saveHeldSubscriptions). False, and nothing applied, when no list is held.
bool changeHeldSubscriptions(const SubscriptionChange &change);
// Saves the list as it is (after changes applied without saving).
QCoro::Task<QFuture<QString>> saveHeldSubscriptions();
// Waits for a change's write; throws VeltoError when it failed.
QCoro::Task<> writtenOrThrow(QFuture<QString> written);
// Whether the list is decoded and held (a change applies at once).
bool subscriptionsLoaded();

// A copy of the groups (node lists shared with the store's list).
QCoro::Task<SubscriptionGroupList> loadSubscriptions();
// Replaces the whole list and awaits its write; throws VeltoError when the
// write failed (the list in memory stays the one given).
QCoro::Task<> saveSubscriptions(SubscriptionGroupList groups);

// At quit: waits at most `limit` for the saves under way to be encoded and
// for every large value to reach its file. False when something was left.
bool finishPendingWrites(std::chrono::milliseconds limit = kQuitWriteLimit);

// The custom pool switch; absent (or not a boolean) means off.
QCoro::Task<bool> loadUseCustomPool();
QCoro::Task<> setUseCustomPool(bool value);

// Copies of the enabled nodes of the enabled groups, group order then node
// order, the first node of each node key only.
QCoro::Task<NodeList> loadCustomPoolNodes();
// The size of that pool, without a decoded list kept for it: counted when
// the list is decoded or saved, and kept.
QCoro::Task<int> loadCustomPoolCount();

// The stored text of a list and back; the text is the JSON array of the
// groups' fifteen-member objects. Unreadable text decodes as no groups.
QString encodeSubscriptions(const SubscriptionGroupList &groups);
SubscriptionGroupList decodeSubscriptions(const QString &stored);

// The same operations without the event loop, for callers that are not
// coroutines.
SubscriptionGroupList readStoredSubscriptions();
void writeStoredSubscriptions(const SubscriptionGroupList &groups);
NodeList customPoolNodesOf(const SubscriptionGroupList &groups);
int customPoolCountOf(const SubscriptionGroupList &groups);

// Forgets the list, the saves under way and the count, as a new process
// would (tests that restart the program in place).
void resetSubscriptionStoreForTesting();

} // namespace velto
