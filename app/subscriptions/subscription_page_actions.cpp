/*
 * Derives what the subscription pages show from a group list and applies their edits to it. A
 * non-blank URL makes a group a fetched one; the others supply the manual nodes, and several
 * functions rest on that one test. Nodes are addressed by plain indices, so the edits check the
 * bounds before they touch anything. Changes to a group's nodes pass through GroupNodes::edit(),
 * so copies taken earlier keep their old list. Latency probes run as one batch whose results line
 * up with the nodes.
 */
#include "app/subscriptions/subscription_page_actions.h"

#include "app/core/json.h"
#include "app/subscriptions/node_latency_probe.h"

#include <QDateTime>

#include <algorithm>
#include <iterator>
#include <unordered_set>

namespace velto {

namespace {

// The sign is tested before callers convert to size_t, where -1 would turn into a huge index.
bool validIndex(const SubscriptionGroupList &groups, int subIndex)
{
    return subIndex >= 0 && subIndex < int(groups.size());
}

bool validNode(const SubscriptionGroup &group, int nodeIndex)
{
    return nodeIndex >= 0 && nodeIndex < int(group.nodes.size());
}

QString trimmedNodeText(const NodeRecord &node, const char *key)
{
    return qstr(nodeText(node, key)).trimmed();
}

} // namespace

bool isSubscriptionGroup(const SubscriptionGroup &group)
{
    return !group.url.trimmed().isEmpty();
}

std::vector<int> subscriptionGroupIndices(const SubscriptionGroupList &groups)
{
    std::vector<int> indices;
    for (int i = 0; i < int(groups.size()); ++i) {
        if (isSubscriptionGroup(groups[size_t(i)]))
            indices.push_back(i);
    }
    return indices;
}

// Entries are positions, not references, so they must be gathered again once groups or nodes are
// added or removed. A manual group of two nodes, a URL group and a manual group of one node give
// (0,0), (0,1) and (2,0).
std::vector<ManualNodeEntry> manualNodeEntries(const SubscriptionGroupList &groups)
{
    std::vector<ManualNodeEntry> entries;
    for (int i = 0; i < int(groups.size()); ++i) {
        const SubscriptionGroup &group = groups[size_t(i)];
        if (isSubscriptionGroup(group))
            continue;
        for (int k = 0; k < int(group.nodes.size()); ++k)
            entries.push_back(ManualNodeEntry{i, k});
    }
    return entries;
}

// Looks at the node switches alone; the overload for the whole list is the one that leaves out
// groups switched off.
int enabledNodeCount(const SubscriptionGroup &group)
{
    return int(std::count_if(group.nodes.begin(), group.nodes.end(),
                             [](const NodeRecord &node) { return nodeFlagNotFalse(node, "enabled"); }));
}

int enabledNodeCount(const SubscriptionGroupList &groups)
{
    int count = 0;
    for (const SubscriptionGroup &group : groups) {
        if (group.enabled)
            count += enabledNodeCount(group);
    }
    return count;
}

// Two passes let the id win over position: with a URL-less group at 0 and the manual id at 2, the
// answer is 2. The id is accepted without looking at the URL.
std::optional<int> manualGroupIndex(const SubscriptionGroupList &groups)
{
    for (int i = 0; i < int(groups.size()); ++i) {
        if (groups[size_t(i)].id == QLatin1String(kManualGroupId))
            return i;
    }
    for (int i = 0; i < int(groups.size()); ++i) {
        if (!isSubscriptionGroup(groups[size_t(i)]))
            return i;
    }
    return std::nullopt;
}

PasteImportOutcome importPastedNodesInto(SubscriptionGroupList &groups, const NodeList &pasted, qint64 nowMs,
                                         const QString &manualGroupName)
{
    const std::optional<int> manual = manualGroupIndex(groups);
    if (!manual) {
        SubscriptionGroup group;
        group.id = QString::fromLatin1(kManualGroupId);
        group.name = manualGroupName;
        group.enabled = true;
        group.updatedAtMs = nowMs;
        group.nodes = pasted;
        // Together with the empty URL this keeps the new group out of refreshAllTargets.
        group.enableUpdate = false;
        group.autoUpdate = false;
        group.autoUpdateIntervalMin = kDefaultAutoUpdateIntervalMin;
        group.allowInsecureHttp = false;
        groups.push_back(std::move(group));
        return PasteImportOutcome{int(pasted.size()), int(pasted.size())};
    }

    SubscriptionGroup &group = groups[size_t(*manual)];
    // Seeded with the group's own keys and extended by each pasted one, so a single insert rejects
    // both known nodes and repeats within the paste. With A in the group, pasting B, A, C, B
    // collects B, C and leaves the list as C, B, A.
    std::unordered_set<std::string> keys;
    for (const NodeRecord &node : group.nodes)
        keys.insert(nodeKey(node));
    // New nodes go in front; collected in paste order, then reversed once
    // instead of inserting at the front of a long list node by node.
    NodeList fresh;
    for (const NodeRecord &node : pasted) {
        if (keys.insert(nodeKey(node)).second)
            fresh.push_back(node);
    }
    const int added = int(fresh.size());
    std::reverse(fresh.begin(), fresh.end());
    // In front of the group's own list (edit() gives it one first when a
    // save or a page still reads it): the old nodes are moved, not copied.
    if (added > 0) {
        // Asked for only when something is added, because edit() copies the whole list if another
        // holder shares it.
        NodeList &list = group.nodes.edit();
        list.insert(list.begin(), std::make_move_iterator(fresh.begin()), std::make_move_iterator(fresh.end()));
    }
    // Applies even when every pasted node was already known.
    group.enabled = true;
    group.updatedAtMs = nowMs;
    // Three pasted nodes that are all known give reported 3 and added 0.
    return PasteImportOutcome{added > 0 ? added : int(pasted.size()), added};
}

// Works on a full copy and leaves the input alone; an index out of range returns that copy
// unchanged.
NodeList nodesWithEnabled(const NodeList &nodes, int nodeIndex, bool value)
{
    NodeList list = nodes;
    if (nodeIndex >= 0 && nodeIndex < int(list.size())) {
        NodeRecord node = list[size_t(nodeIndex)];
        node["enabled"] = value;
        list[size_t(nodeIndex)] = std::move(node);
    }
    return list;
}

bool setManualNodeEnabled(SubscriptionGroupList &groups, int subIndex, int nodeIndex, bool value)
{
    // The group index has to be checked first, since validNode needs an existing group to look
    // into.
    if (!validIndex(groups, subIndex) || !validNode(groups[size_t(subIndex)], nodeIndex))
        return false;
    SubscriptionGroup &group = groups[size_t(subIndex)];
    // edit() gives the group a list of its own first when a save or another
    // page still reads the old one.
    group.nodes.edit()[size_t(nodeIndex)]["enabled"] = value;
    group.enabled = true;
    return true;
}

bool deleteManualNode(SubscriptionGroupList &groups, int subIndex, int nodeIndex)
{
    if (!validIndex(groups, subIndex) || !validNode(groups[size_t(subIndex)], nodeIndex))
        return false;
    SubscriptionGroup &group = groups[size_t(subIndex)];
    if (group.nodes.size() == 1) {
        // Erasing the group ends the life of the reference above and moves every later group down
        // by one, so nothing may use either the reference or old indices after this.
        groups.erase(groups.begin() + subIndex);
        return true;
    }
    NodeList &list = group.nodes.edit();
    list.erase(list.begin() + nodeIndex);
    return true;
}

// The copy shares its node list with the input at first, so edit() always finds a second holder
// and duplicates the list before the write. The input group therefore keeps its old switch value.
SubscriptionGroup groupWithNodeEnabled(const SubscriptionGroup &group, int nodeIndex, bool value)
{
    SubscriptionGroup copy = group;
    if (validNode(group, nodeIndex))
        copy.nodes.edit()[size_t(nodeIndex)]["enabled"] = value;
    return copy;
}

QStringList collectNodeTags(const SubscriptionGroupList &groups)
{
    QStringList tags;
    // The set answers whether a tag was seen without searching the growing list for each node.
    QSet<QString> seen;
    for (const SubscriptionGroup &group : groups) {
        for (const NodeRecord &node : group.nodes) {
            const QString tag = trimmedNodeText(node, "tag");
            if (!tag.isEmpty() && !seen.contains(tag)) {
                seen.insert(tag);
                tags.push_back(tag);
            }
        }
    }
    // Code-unit order, whatever the locale.
    std::sort(tags.begin(), tags.end());
    return tags;
}

QString protocolLabel(const NodeRecord &node)
{
    const QString protocol = qstr(nodeText(node, "protocol")).toUpper();
    const QString security = qstr(nodeText(node, "security")).toUpper();
    const QString transport = qstr(nodeText(node, "transport_type")).toUpper();
    // Tested before the transport, so REALITY hides it: a VLESS node with REALITY over gRPC reads
    // "VLESS · REALITY". Upper-casing beforehand makes these comparisons ignore case.
    if (security == QLatin1String("REALITY"))
        return protocol + QStringLiteral(" · REALITY");
    if (transport.isEmpty() || transport == QLatin1String("TCP") || transport == QLatin1String("UDP"))
        return protocol;
    return protocol + QStringLiteral(" · ") + transport;
}

QString formatUpdatedAt(qint64 epochMs)
{
    // A group that was never updated holds 0, which would otherwise show as a date in 1970.
    if (epochMs < 1)
        return {};
    return QDateTime::fromMSecsSinceEpoch(epochMs).toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm"));
}

QString nodeDisplayName(const NodeRecord &node)
{
    return qstr(nodeText(node, "tag", "Node"));
}

QString nodeAddressLine(const NodeRecord &node, bool withSni)
{
    const QString server = qstr(nodeText(node, "server"));
    QString line = server + QLatin1Char(':') + qstr(nodeText(node, "server_port"));
    if (withSni) {
        const QString sni = trimmedNodeText(node, "sni");
        if (!sni.isEmpty() && sni != server)
            line += QStringLiteral(" · ") + sni;
    }
    return line;
}

QString groupCardStatusLine(const SubscriptionGroup &group)
{
    QString line = formatUpdatedAt(group.updatedAtMs);
    // The separator belongs to the date, so a group without one shows just "3/5".
    if (!line.isEmpty())
        line += QStringLiteral(" · ");
    return line + QString::number(enabledNodeCount(group)) + QLatin1Char('/') + QString::number(group.nodes.size());
}

// Ids and URLs are copied, so the targets stay usable if the list changes during the fetches. The
// group's enabled switch plays no part here.
std::vector<RefreshTarget> refreshAllTargets(const SubscriptionGroupList &groups)
{
    std::vector<RefreshTarget> targets;
    for (const SubscriptionGroup &group : groups) {
        if (group.enableUpdate && isSubscriptionGroup(group))
            targets.push_back(RefreshTarget{group.id, group.url});
    }
    return targets;
}

bool latencyCountsReachable(int result)
{
    // Zero and negative results count as unreachable, except the UDP-only marker, which is
    // compared by name.
    return result > 0 || result == kLatencyUdpOnly;
}

// Nodes and engine are taken by value because the coroutine can outlive the caller's objects.
// Nothing here limits the batch, so its size is the caller's choice.
QCoro::Task<std::vector<int>> probeNodesTogether(NodeList nodes, EngineSession engine)
{
    // QCoro tasks start at once: all probes run before the first is awaited.
    std::vector<QCoro::Task<int>> running;
    running.reserve(nodes.size());
    for (NodeRecord &node : nodes)
        running.push_back(probeNodeLatency(std::move(node), engine));
    std::vector<int> results;
    results.reserve(running.size());
    // Awaiting in list order keeps result i with node i even when a later probe finishes first.
    // The wait is about as long as the slowest probe, not the sum of all.
    for (auto &task : running)
        results.push_back(co_await std::move(task));
    co_return results;
}

} // namespace velto
