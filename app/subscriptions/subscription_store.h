#pragma once

#include "app/core/node_record.h"
#include "app/subscriptions/subscription_group.h"

#include <QCoroTask>
#include <QFuture>
#include <QObject>
#include <QStringList>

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

// A change to the groups, applied on the UI thread to the list as it is.
using SubscriptionChange = std::function<void(SubscriptionGroupList &)>;

// What quitting could store.
struct PendingWritesReport {
    // Everything handed to the store is on disk.
    bool written = true;
    // What was not stored, and why (log texts).
    QStringList failures;

    explicit operator bool() const { return written; }
};

struct SubscriptionStoreState;

// The store is the one owner of the group list in memory. While someone
// works on the groups (an open page, a change, a save under way) there is
// one decoded list, shared by all of them; once nobody holds it, it is let
// go of and only the custom pool's size is kept.
//
// Absent stored text reads as no groups. Malformed or mistyped text is
// corrupt: it reads as no groups, and its file is first kept aside
// ("<file>.corrupt-<time>" next to it), so the next save does not overwrite
// the only copy. Stored text that cannot be read at all (an open or read
// error, a link, not a regular file, a decode that failed) is not "no
// groups": the list is not loaded, every load fails with the reason, every
// change is refused, nothing is written over it, and the next load tries
// again.
//
// Pages, the fetcher and the auto-update never store a whole list of their
// own: they hand the store a change, which is applied to the one list as it
// is then (after the first load, when that is still under way) and saved.
// Saves are encoded on a worker and reach the preference store in the order
// made; a failed write is reported to whoever made the change.
//
// The application builds one among its services (AppServices) and hands it
// to whoever works on the groups; tests build their own. Its state is shared
// with the loads and saves under way, which keep it to their end: a save
// finishing after the store object has gone is still written (the quit
// sequence finishes them within a bound before that).
class SubscriptionStore : public QObject {
    Q_OBJECT
public:
    explicit SubscriptionStore(QObject *parent = nullptr);
    ~SubscriptionStore() override;
    SubscriptionStore(const SubscriptionStore &) = delete;
    SubscriptionStore &operator=(const SubscriptionStore &) = delete;

    // The one list, loaded (on a worker) when nobody holds it yet. Only the
    // store changes it; holders see every change.
    QCoro::Task<std::shared_ptr<const SubscriptionGroupList>> holdSubscriptions();

    // Applies `change` once the list has loaded and starts the save. The
    // future gives the failure text of the write that stores the change
    // (empty once stored); `writtenOrThrow` turns it into an exception.
    QCoro::Task<QFuture<QString>> changeSubscriptions(SubscriptionChange change);
    // Applies `change` at once to the list held now, without saving it yet:
    // a burst of changes is stored by the save that follows (the next
    // change, or saveHeldSubscriptions). False, and nothing applied, when no
    // list is held.
    bool changeHeldSubscriptions(const SubscriptionChange &change);
    // Saves the list as it is (after changes applied without saving).
    QCoro::Task<QFuture<QString>> saveHeldSubscriptions();
    // Whether the list is decoded and held (a change applies at once).
    bool subscriptionsLoaded() const;
    // Why the stored list could not be read at the last load, in the
    // system's words; empty when it was read (or no load has ended yet).
    // While it is set the list is not loaded and changes are refused.
    QString subscriptionsUnreadable() const;

    // A copy of the groups (node lists shared with the store's list).
    QCoro::Task<SubscriptionGroupList> loadSubscriptions();
    // Replaces the whole list and awaits its write; throws VeltoError when
    // the write failed (the list in memory stays the one given).
    QCoro::Task<> saveSubscriptions(SubscriptionGroupList groups);

    // At quit, within `limit`: changes still waiting for the first load are
    // applied once it has decoded, changes made without a save yet (a burst
    // of merges, a page's unsaved changes) are saved, the saves under way
    // are encoded and every large value is written to its file; a write
    // that failed is tried once more.
    PendingWritesReport finishPendingWrites(std::chrono::milliseconds limit = kQuitWriteLimit);

    // The custom pool switch; absent (or not a boolean) means off.
    QCoro::Task<bool> loadUseCustomPool();
    QCoro::Task<> setUseCustomPool(bool value);

    // Copies of the enabled nodes of the enabled groups, group order then
    // node order, the first node of each node key only.
    QCoro::Task<NodeList> loadCustomPoolNodes();
    // The size of that pool, without a decoded list kept for it: counted
    // when the list is decoded or saved, and kept.
    QCoro::Task<int> loadCustomPoolCount();

    // The same operations without the event loop, for callers that are not
    // coroutines.
    SubscriptionGroupList readStoredSubscriptions() const;
    void writeStoredSubscriptions(const SubscriptionGroupList &groups);

signals:
    // A change landed in the one list (a merge from a page closed
    // meanwhile, the auto-update, another page), or the stored list turned
    // out unreadable.
    void changed();

private:
    friend class UnsavedSubscriptionChange;
    std::shared_ptr<SubscriptionStoreState> m_state;
};

// Waits for a change's write; throws VeltoError when it failed.
QCoro::Task<> writtenOrThrow(QFuture<QString> written);

// A change someone holds without having handed it to `store` yet (a page
// that hands back what the user did when it closes): quitting first applies
// it to the list and stores it. Applying it more than once must give the
// same list. Ends with the object (or with the store's state).
class UnsavedSubscriptionChange {
public:
    explicit UnsavedSubscriptionChange(SubscriptionStore &store);
    ~UnsavedSubscriptionChange();
    UnsavedSubscriptionChange(const UnsavedSubscriptionChange &) = delete;
    UnsavedSubscriptionChange &operator=(const UnsavedSubscriptionChange &) = delete;

    // The change as it is now, replacing the one set before.
    void set(SubscriptionChange change);
    void clear();

private:
    std::weak_ptr<SubscriptionStoreState> m_state;
    quint64 m_id;
};

// The stored text of a list and back; the text is the JSON array of the
// groups' fifteen-member objects. Unreadable text decodes as no groups.
QString encodeSubscriptions(const SubscriptionGroupList &groups);
SubscriptionGroupList decodeSubscriptions(const QString &stored);

// The custom pool of a list and its size, without the store.
NodeList customPoolNodesOf(const SubscriptionGroupList &groups);
int customPoolCountOf(const SubscriptionGroupList &groups);

} // namespace velto
