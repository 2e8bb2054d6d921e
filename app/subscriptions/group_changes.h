#pragma once

#include "app/core/node_record.h"
#include "app/subscriptions/subscription_group.h"
#include "app/subscriptions/subscription_store.h"

#include <QFuture>
#include <QString>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velto {

// Everything a fetch of a group depends on. Nodes fetched with other options
// (another URL, alias filter, user agent, headers or insecure flag) are not
// the group's nodes any more.
struct FetchOptions {
    QString url;
    QString aliasRegexFilter;
    bool allowInsecureHttp = false;
    QString customHeadersJson;
    QString userAgent;

    bool operator==(const FetchOptions &) const = default;
};

// The options a group is fetched with now (texts trimmed, as the fetcher
// reads them).
FetchOptions fetchOptionsOf(const SubscriptionGroup &group);

// Nodes fetched for the group with `id`, with the options used, at
// `fetchedAtMs`.
struct FetchedGroupNodes {
    QString id;
    FetchOptions options;
    GroupNodes nodes;
    qint64 fetchedAtMs = 0;
};

// Fetched nodes taking over the user's switches: a node switched off in
// `current` stays off in the fetched list (same node key).
NodeList nodesKeepingSwitches(const NodeList &fetched, const NodeList &current);

// Puts fetched nodes into the group as it is now, only while its fetch
// options are still those the nodes were fetched with and no newer fetch
// has landed (updated_at_ms never goes backwards). False when dropped.
bool mergeFetchedNodes(SubscriptionGroup &group, const FetchedGroupNodes &fetched);
// The same for a list, groups matched by id; a group deleted meanwhile stays
// deleted. Returns how many groups took their nodes.
int mergeFetchedNodes(SubscriptionGroupList &groups, const std::vector<FetchedGroupNodes> &fetched);

// The merge as a change for the store: the nodes go into the one list as it
// is when the change applies; `merged`, when given, counts the groups that
// took their nodes.
SubscriptionChange mergeChange(std::vector<FetchedGroupNodes> fetched, std::shared_ptr<int> merged = nullptr);

// What the user did on the detail page: node switches by node identity, in
// the order made, and the nodes a refresh there fetched.
struct GroupDetailChanges {
    QString groupId;
    std::vector<std::pair<std::string, bool>> switches;
    std::optional<FetchedGroupNodes> refreshed;

    bool isEmpty() const { return switches.empty() && !refreshed; }
};

// Applies the detail page's changes to the group as stored now: first the
// refresh (under the merge rule), then every switch to the nodes of its key.
// False when the group is gone.
bool applyDetailChanges(SubscriptionGroupList &groups, const GroupDetailChanges &changes);

// What the editor hands back: the record built from its fields (its nodes
// and update time those it saw), and the nodes it fetched on saving.
struct GroupEditorChanges {
    SubscriptionGroup fields;
    bool isNew = true;
    std::optional<FetchedGroupNodes> fetched;
};

// Applies the editor's changes to the list as it is now: the fields replace
// those of the group of the same id (its switch and nodes as they are now),
// the fetched nodes replace its nodes unless a newer fetch with the same
// options landed meanwhile. A new group, or one deleted meanwhile, goes to
// the front. Returns the group's index.
int applyEditorChanges(SubscriptionGroupList &groups, const GroupEditorChanges &changes);

// A copy of a node list that others still read, made on a worker: copying
// ten thousand node maps took tens of milliseconds on the UI thread.
QFuture<NodeList> copyNodesInBackground(std::shared_ptr<const NodeList> nodes);
// Puts `copy` in place of the node list of the group `id` while that is still
// `was`, so the group's nodes can be changed in place. False when the group
// is gone or its nodes were replaced meanwhile (the copy is dropped).
bool installNodeCopy(SubscriptionGroupList &groups, const QString &id, const std::shared_ptr<const NodeList> &was,
                     NodeList &&copy);

} // namespace velto
