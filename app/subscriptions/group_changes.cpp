#include "app/subscriptions/group_changes.h"

#include "app/platform/background_work.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

namespace velto {

FetchOptions fetchOptionsOf(const SubscriptionGroup &group)
{
    return FetchOptions{group.url.trimmed(), group.aliasRegexFilter.trimmed(), group.allowInsecureHttp,
                        group.customHeadersJson.trimmed(), group.userAgent.trimmed()};
}

NodeList nodesKeepingSwitches(const NodeList &fetched, const NodeList &current)
{
    std::unordered_set<std::string> off;
    for (const NodeRecord &node : current) {
        if (!nodeFlagNotFalse(node, "enabled"))
            off.insert(nodeKey(node));
    }
    NodeList out = fetched;
    if (off.empty())
        return out;
    for (NodeRecord &node : out) {
        if (off.count(nodeKey(node)))
            node["enabled"] = false;
    }
    return out;
}

namespace {

GroupNodes keptSwitches(const GroupNodes &fetched, const GroupNodes &current)
{
    // Nothing switched off: the fetched list is shared as it is.
    const bool anyOff = std::any_of(current.begin(), current.end(),
                                    [](const NodeRecord &n) { return !nodeFlagNotFalse(n, "enabled"); });
    if (!anyOff)
        return fetched;
    return nodesKeepingSwitches(fetched, current);
}

SubscriptionGroup *groupWithId(SubscriptionGroupList &groups, const QString &id)
{
    const auto it = std::find_if(groups.begin(), groups.end(), [&id](const SubscriptionGroup &g) { return g.id == id; });
    return it == groups.end() ? nullptr : &*it;
}

} // namespace

bool mergeFetchedNodes(SubscriptionGroup &group, const FetchedGroupNodes &fetched)
{
    if (group.id != fetched.id || fetchOptionsOf(group) != fetched.options)
        return false;
    if (fetched.fetchedAtMs < group.updatedAtMs)
        return false;
    group.nodes = keptSwitches(fetched.nodes, group.nodes);
    group.updatedAtMs = fetched.fetchedAtMs;
    return true;
}

int mergeFetchedNodes(SubscriptionGroupList &groups, const std::vector<FetchedGroupNodes> &fetched)
{
    int merged = 0;
    for (const FetchedGroupNodes &update : fetched) {
        if (SubscriptionGroup *group = groupWithId(groups, update.id); group && mergeFetchedNodes(*group, update))
            ++merged;
    }
    return merged;
}

bool applyDetailChanges(SubscriptionGroupList &groups, const GroupDetailChanges &changes)
{
    SubscriptionGroup *group = groupWithId(groups, changes.groupId);
    if (!group)
        return false;
    if (changes.refreshed)
        mergeFetchedNodes(*group, *changes.refreshed);
    if (changes.switches.empty())
        return true;
    // The last switch of a node holds.
    std::unordered_map<std::string, bool> wanted;
    for (const auto &[key, value] : changes.switches)
        wanted[key] = value;
    bool anyChange = false;
    for (const NodeRecord &node : group->nodes) {
        const auto it = wanted.find(nodeKey(node));
        if (it != wanted.end() && nodeFlagNotFalse(node, "enabled") != it->second) {
            anyChange = true;
            break;
        }
    }
    if (!anyChange)
        return true;
    for (NodeRecord &node : group->nodes.edit()) {
        const auto it = wanted.find(nodeKey(node));
        if (it != wanted.end())
            node["enabled"] = it->second;
    }
    return true;
}

int applyEditorChanges(SubscriptionGroupList &groups, const GroupEditorChanges &changes)
{
    SubscriptionGroup record = changes.fields;
    SubscriptionGroup *current = changes.isNew ? nullptr : groupWithId(groups, record.id);
    if (current) {
        // The card's switch and the nodes may have changed while the editor
        // was open; those are not the editor's to set.
        record.enabled = current->enabled;
        record.nodes = current->nodes;
        record.updatedAtMs = current->updatedAtMs;
    }
    if (changes.fetched) {
        const FetchedGroupNodes &fetched = *changes.fetched;
        const bool newerLanded = current && fetchOptionsOf(*current) == fetched.options
            && current->updatedAtMs > fetched.fetchedAtMs;
        if (!newerLanded) {
            record.nodes = keptSwitches(fetched.nodes, current ? current->nodes : GroupNodes{});
            record.updatedAtMs = std::max(record.updatedAtMs, fetched.fetchedAtMs);
        }
    }
    if (current) {
        *current = std::move(record);
        return int(current - groups.data());
    }
    groups.insert(groups.begin(), std::move(record));
    return 0;
}

SubscriptionChange mergeChange(std::vector<FetchedGroupNodes> fetched, std::shared_ptr<int> merged)
{
    auto shared = std::make_shared<const std::vector<FetchedGroupNodes>>(std::move(fetched));
    return [shared, merged](SubscriptionGroupList &groups) {
        const int count = mergeFetchedNodes(groups, *shared);
        if (merged)
            *merged += count;
    };
}

QFuture<NodeList> copyNodesInBackground(std::shared_ptr<const NodeList> nodes)
{
    return runInBackground([nodes = std::move(nodes)]() mutable {
        // Let go of the list before the copy is reported: the page then
        // finds its group's list held by the group alone.
        const std::shared_ptr<const NodeList> read = std::move(nodes);
        return read ? NodeList(*read) : NodeList{};
    });
}

bool installNodeCopy(SubscriptionGroupList &groups, const QString &id, const std::shared_ptr<const NodeList> &was,
                     NodeList &&copy)
{
    for (SubscriptionGroup &group : groups) {
        if (group.id != id)
            continue;
        if (group.nodes.shared() != was)
            return false;
        group.nodes = GroupNodes(std::move(copy));
        return true;
    }
    return false;
}

} // namespace velto
