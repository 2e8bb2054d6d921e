/*
 * Keeps the node rows of a list and reports their changes to the views. The static builders turn
 * groups into rows, which setRows(), updateRows() or spliceRows() then take in. Latency results
 * and running tests are held apart by node key, so they outlast the rows and show up again when a
 * row with that key returns. refreshKey() finds a key's rows through an index rebuilt on demand;
 * code that adds, removes, moves or rekeys rows must set m_rowsByKeyStale, or the wrong rows are
 * refreshed.
 */
#include "app/screens/node_list_model.h"

#include "app/core/json.h"

#include <algorithm>
#include <iterator>

namespace velto {

namespace {

NodeListModel::Row rowOf(const NodeRecord &node, int subIndex, int nodeIndex, bool withSni)
{
    NodeListModel::Row row;
    row.subIndex = subIndex;
    row.nodeIndex = nodeIndex;
    row.name = nodeDisplayName(node);
    row.badge = protocolLabel(node);
    row.address = nodeAddressLine(node, withSni);
    row.key = nodeKey(node);
    row.enabled = nodeFlagNotFalse(node, "enabled");
    return row;
}

// Rows that show the same: their place in the group list may have moved
// (a node deleted before them) without anything on screen changing.
bool sameShown(const NodeListModel::Row &a, const NodeListModel::Row &b)
{
    return a.enabled == b.enabled && a.key == b.key && a.name == b.name && a.address == b.address
        && a.badge == b.badge;
}

} // namespace

NodeListModel::NodeListModel(QObject *parent)
    : QAbstractListModel(parent)
{
}

// Every row gets subIndex 0, so here it does not tell which group is shown; nodeIndex is the place
// within `group`.
std::vector<NodeListModel::Row> NodeListModel::rowsOfGroup(const SubscriptionGroup &group, bool withSni)
{
    std::vector<Row> rows;
    rows.reserve(group.nodes.size());
    for (int k = 0; k < int(group.nodes.size()); ++k)
        rows.push_back(rowOf(group.nodes[size_t(k)], 0, k, withSni));
    return rows;
}

// The indices of the entries are used unchecked, so `entries` must have been worked out from these
// same `groups`.
std::vector<NodeListModel::Row> NodeListModel::rowsOfManualEntries(const SubscriptionGroupList &groups,
                                                                   const std::vector<ManualNodeEntry> &entries)
{
    std::vector<Row> rows;
    rows.reserve(entries.size());
    for (const ManualNodeEntry &e : entries)
        rows.push_back(rowOf(groups[size_t(e.subIndex)].nodes[size_t(e.nodeIndex)], e.subIndex, e.nodeIndex, false));
    return rows;
}

std::vector<NodeListModel::Row> NodeListModel::rowsOfManualGroup(const SubscriptionGroup &group, int subIndex,
                                                                 int first, int count)
{
    const int size = int(group.nodes.size());
    // Clamping `first` before `end` is worked out keeps end - first from going negative, which
    // reserve() would see as a huge size. With 5 nodes, first 3 and count 4 give nodes 3 and 4;
    // first 9 gives no rows.
    first = std::clamp(first, 0, size);
    const int end = count < 0 ? size : std::min(size, first + count);
    std::vector<Row> rows;
    rows.reserve(size_t(end - first));
    for (int k = first; k < end; ++k)
        rows.push_back(rowOf(group.nodes[size_t(k)], subIndex, k, false));
    return rows;
}

void NodeListModel::setRows(std::vector<Row> rows)
{
    beginResetModel();
    m_rows = std::move(rows);
    // Marked before endResetModel(), because slots run inside that call and may come back to this
    // model.
    m_rowsByKeyStale = true;
    endResetModel();
}

// Equal nodes share a key, so one key can lead to several rows. The reference is to the member
// itself, whose contents and iterators last only until the next rebuild.
const std::unordered_multimap<std::string, int> &NodeListModel::rowsByKey() const
{
    if (m_rowsByKeyStale) {
        m_rowsByKey.clear();
        m_rowsByKey.reserve(m_rows.size());
        for (int i = 0; i < int(m_rows.size()); ++i)
            m_rowsByKey.emplace(m_rows[size_t(i)].key, i);
        m_rowsByKeyStale = false;
    }
    return m_rowsByKey;
}

void NodeListModel::spliceRows(int first, int count, std::vector<Row> rows)
{
    // Out-of-range arguments are cut to the rows there are. With first 4 and count 3, five new
    // rows replace rows 4 to 6 and insert 7 and 8; one new row replaces row 4 and removes 5 and 6.
    first = std::clamp(first, 0, int(m_rows.size()));
    count = std::clamp(count, 0, int(m_rows.size()) - first);
    const int added = int(rows.size());
    const int same = std::min(count, added);
    // Rows in the same places change in place (the view keeps what it
    // shows there); the rest are removed or inserted after them.
    for (int k = 0; k < same; ++k)
        m_rows[size_t(first + k)] = std::move(rows[size_t(k)]);
    m_rowsByKeyStale = true;
    if (same > 0)
        emit dataChanged(index(first), index(first + same - 1));
    if (count > added) {
        // Qt wants the last row inclusive and the call made before the rows change, while erase()
        // takes an exclusive end; that is why only this line has the - 1.
        beginRemoveRows({}, first + same, first + count - 1);
        m_rows.erase(m_rows.begin() + first + same, m_rows.begin() + first + count);
        endRemoveRows();
    } else if (added > count) {
        beginInsertRows({}, first + same, first + added - 1);
        m_rows.insert(m_rows.begin() + first + same, std::make_move_iterator(rows.begin() + same),
                      std::make_move_iterator(rows.end()));
        endInsertRows();
    }
}

// Sends no signal, as neither index is drawn, and leaves the key index valid, as keys and row
// positions stay. The range is cut to the list: first -2 with count 5 touches rows 0 to 2.
void NodeListModel::moveRowsToGroup(int first, int count, int subIndex, int nodeShift)
{
    const int end = std::min(int(m_rows.size()), first + count);
    for (int i = std::max(0, first); i < end; ++i) {
        m_rows[size_t(i)].subIndex = subIndex;
        m_rows[size_t(i)].nodeIndex += nodeShift;
    }
}

// Compares the lists from both ends and treats what lies between as the change. From A B C D to A
// B X C D, prefix and suffix are 2, the old middle is empty and the new one holds X, so one row is
// inserted at 2.
void NodeListModel::updateRows(std::vector<Row> rows)
{
    const size_t oldSize = m_rows.size();
    const size_t newSize = rows.size();
    size_t prefix = 0;
    while (prefix < oldSize && prefix < newSize && sameShown(m_rows[prefix], rows[prefix]))
        ++prefix;
    size_t suffix = 0;
    // Limited to what the prefix left over, so that no row is counted twice. From A A to A the
    // prefix is 1 and the suffix 0, and row 1 is removed.
    while (suffix < oldSize - prefix && suffix < newSize - prefix
           && sameShown(m_rows[oldSize - 1 - suffix], rows[newSize - 1 - suffix]))
        ++suffix;
    const size_t oldMiddle = oldSize - prefix - suffix;
    const size_t newMiddle = newSize - prefix - suffix;
    auto reindex = [this] { m_rowsByKeyStale = true; };
    if (oldMiddle == 0 && newMiddle == 0) {
        m_rows = std::move(rows); // indices may have moved
        reindex();
        return;
    }
    // Runs of equal length are reported as changed in place, even if their rows have nothing in
    // common.
    if (oldMiddle == newMiddle) {
        m_rows = std::move(rows);
        reindex();
        emit dataChanged(index(int(prefix)), index(int(prefix + newMiddle - 1)));
        return;
    }
    if (oldMiddle == 0) {
        beginInsertRows({}, int(prefix), int(prefix + newMiddle - 1));
        // The whole list is swapped, not just the run inserted: the rows at both ends show the
        // same but may carry new indices. To the view this equals an insertion.
        m_rows = std::move(rows);
        reindex();
        endInsertRows();
        return;
    }
    if (newMiddle == 0) {
        beginRemoveRows({}, int(prefix), int(prefix + oldMiddle - 1));
        m_rows = std::move(rows);
        reindex();
        endRemoveRows();
        return;
    }
    // Both middles hold rows but differ in number, which no single insert, removal or change
    // describes.
    setRows(std::move(rows));
}

std::optional<int> NodeListModel::rowFor(int subIndex, int nodeIndex) const
{
    for (int i = 0; i < int(m_rows.size()); ++i) {
        if (m_rows[size_t(i)].subIndex == subIndex && m_rows[size_t(i)].nodeIndex == nodeIndex)
            return i;
    }
    return std::nullopt;
}

bool NodeListModel::removeNodeRow(int subIndex, int nodeIndex)
{
    const std::optional<int> found = rowFor(subIndex, nodeIndex);
    if (!found)
        return false;
    beginRemoveRows({}, *found, *found);
    m_rows.erase(m_rows.begin() + *found);
    m_rowsByKeyStale = true;
    // A group's rows stand together: only those after the removed one move.
    for (size_t i = size_t(*found); i < m_rows.size() && m_rows[i].subIndex == subIndex; ++i) {
        if (m_rows[i].nodeIndex > nodeIndex)
            --m_rows[i].nodeIndex;
    }
    endRemoveRows();
    return true;
}

void NodeListModel::setRowEnabled(int row, bool enabled)
{
    if (row < 0 || row >= int(m_rows.size()))
        return;
    m_rows[size_t(row)].enabled = enabled;
    const QModelIndex at = index(row);
    emit dataChanged(at, at);
}

// A result is stored even if no row has the key at the moment.
void NodeListModel::setLatency(const std::string &key, int result)
{
    m_latency[key] = result;
    refreshKey(key);
}

// testingChanged goes out only when the first test starts or the last one ends. The set does not
// count: a key marked twice is cleared by a single call with false.
void NodeListModel::setTesting(const std::string &key, bool testing)
{
    const bool before = anyTesting();
    if (testing)
        m_testing.insert(key);
    else
        m_testing.erase(key);
    refreshKey(key);
    if (before != anyTesting())
        emit testingChanged(anyTesting());
}

std::optional<int> NodeListModel::latencyOf(const std::string &key) const
{
    const auto it = m_latency.find(key);
    if (it == m_latency.end())
        return std::nullopt;
    return it->second;
}

// `row` must be a valid row, as it is not checked.
LatencyChipContent NodeListModel::chipOf(int row) const
{
    const std::string &key = m_rows[size_t(row)].key;
    return latencyChipContent(latencyOf(key), isTesting(key));
}

void NodeListModel::refreshKey(const std::string &key)
{
    // A slot of dataChanged must not change the rows and cause a rebuild during this loop:
    // clearing the map would invalidate the iterators in use.
    const auto [begin, end] = rowsByKey().equal_range(key);
    for (auto it = begin; it != end; ++it) {
        const QModelIndex at = index(it->second);
        emit dataChanged(at, at);
    }
}

int NodeListModel::rowCount(const QModelIndex &parent) const
{
    // The list is flat, so a valid parent has no children.
    return parent.isValid() ? 0 : int(m_rows.size());
}

QVariant NodeListModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.row() >= int(m_rows.size()))
        return {};
    const Row &row = m_rows[size_t(index.row())];
    switch (role) {
    case Qt::DisplayRole:
    case NameRole:
        return row.name;
    case Qt::AccessibleTextRole:
        return row.name + QStringLiteral(", ") + row.badge + QStringLiteral(", ") + row.address;
    case Qt::AccessibleDescriptionRole:
        return chipOf(index.row()).text;
    case BadgeRole:
        return row.badge;
    case AddressRole:
        return row.address;
    case EnabledRole:
        return row.enabled;
    case KeyRole:
        return QString::fromStdString(row.key);
    case SubIndexRole:
        return row.subIndex;
    case NodeIndexRole:
        return row.nodeIndex;
    default:
        return {};
    }
}

} // namespace velto
