#pragma once

#include "app/core/json.h"
#include "app/core/node_record.h"

#include <QString>
#include <initializer_list>
#include <memory>
#include <optional>

namespace velto {

// A shared node list. The last holder to let go of a large list frees it on
// a worker thread when that holder is the UI thread: freeing tens of
// thousands of node maps (an update replacing every group's nodes, a page
// closing over its list) held the window for tens of milliseconds.
std::shared_ptr<const NodeList> makeSharedNodeList(NodeList nodes);

// A group's node list, shared by every copy of the group: copying a group (or
// a list of 50 groups of 1,000 nodes) copies one pointer, and the pages and
// loaders that only read nodes never copy a node map. A change goes through
// edit(), which first gives this group a list of its own when another copy
// still shares it.
class GroupNodes {
public:
    GroupNodes() = default;
    GroupNodes(NodeList nodes) // NOLINT: a plain list converts
        : m_list(makeSharedNodeList(std::move(nodes)))
    {
    }
    GroupNodes(std::initializer_list<NodeRecord> nodes)
        : m_list(makeSharedNodeList(NodeList(nodes)))
    {
    }

    const NodeList &list() const
    {
        static const NodeList none;
        return m_list ? *m_list : none;
    }
    operator const NodeList &() const { return list(); } // NOLINT
    std::shared_ptr<const NodeList> shared() const { return m_list; }

    size_t size() const { return list().size(); }
    bool empty() const { return list().empty(); }
    NodeList::const_iterator begin() const { return list().begin(); }
    NodeList::const_iterator end() const { return list().end(); }
    const NodeRecord &at(size_t i) const { return list().at(i); }
    const NodeRecord &operator[](size_t i) const { return list()[i]; }
    const NodeRecord &front() const { return list().front(); }
    const NodeRecord &back() const { return list().back(); }

    // The list to change, this group's own.
    NodeList &edit()
    {
        if (!m_list || m_list.use_count() > 1)
            m_list = makeSharedNodeList(m_list ? *m_list : NodeList{});
        return const_cast<NodeList &>(*m_list);
    }
    void push_back(NodeRecord node) { edit().push_back(std::move(node)); }

    bool operator==(const GroupNodes &other) const { return m_list == other.m_list || list() == other.list(); }
    bool operator==(const NodeList &other) const { return list() == other; }

private:
    std::shared_ptr<const NodeList> m_list;
};

// A custom subscription group: one fetched from a URL, or the manual group of
// pasted links. Treated as a value: pages change a group by building a new
// record (copyGroupWith or a complete new one) and replacing the list element.
struct SubscriptionGroup {
    QString id;
    QString name = QStringLiteral("Custom");
    QString url;
    bool enabled = true;
    qint64 updatedAtMs = 0;
    GroupNodes nodes;
    QString userAgent;
    QString customHeadersJson;
    QString aliasRegexFilter;
    bool enableUpdate = true;
    bool autoUpdate = false;
    qint64 autoUpdateIntervalMin = 1440;
    bool allowInsecureHttp = false;
    QString frontProxyAlias;
    QString landingProxyAlias;

    bool operator==(const SubscriptionGroup &) const = default;
};

inline constexpr auto kManualGroupId = "manual_nodes_bucket";
inline constexpr qint64 kMinAutoUpdateIntervalMin = 15;
inline constexpr qint64 kDefaultAutoUpdateIntervalMin = 1440;

// Reads a stored group leniently: absent or mistyped members take their
// defaults, node entries that are not maps are dropped.
SubscriptionGroup subscriptionGroupFromJson(const Json &map);
// The same, taking the node maps over instead of copying them.
SubscriptionGroup subscriptionGroupFromJson(Json &&map);
// The fifteen members in their fixed order; without `withNodes` the
// "nodes" member is an empty list (the store writes the nodes itself).
Json subscriptionGroupToJson(const SubscriptionGroup &group, bool withNodes = true);

// A new record with the given fields replaced and every other one kept.
SubscriptionGroup copyGroupWith(const SubscriptionGroup &group,
                                std::optional<GroupNodes> nodes = std::nullopt,
                                std::optional<qint64> updatedAtMs = std::nullopt,
                                std::optional<bool> enabled = std::nullopt);

} // namespace velto
