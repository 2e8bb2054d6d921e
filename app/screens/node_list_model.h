#pragma once

#include "app/subscriptions/latency_chip_content.h"
#include "app/subscriptions/subscription_page_actions.h"

#include <QAbstractListModel>

#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace velto {

// The node rows of the subscription pages. Rows hold their display texts,
// worked out once when the rows are set, so painting a row reads no JSON;
// latency results and running tests are kept by node key, shared by rows of
// equal nodes.
class NodeListModel : public QAbstractListModel {
    Q_OBJECT
public:
    enum Role {
        NameRole = Qt::UserRole + 1, // QString
        BadgeRole,                   // QString, the protocol label
        AddressRole,                 // QString
        EnabledRole,                 // bool
        KeyRole,                     // QString, the node key
        SubIndexRole,                // int
        NodeIndexRole,               // int
    };

    struct Row {
        int subIndex = 0;
        int nodeIndex = 0;
        QString name;
        QString badge;
        QString address;
        std::string key;
        bool enabled = true;

        bool operator==(const Row &) const = default;
    };

    explicit NodeListModel(QObject *parent = nullptr);

    // The rows of one group's nodes (the detail page) or of the manual node
    // entries (the subscriptions page).
    static std::vector<Row> rowsOfGroup(const SubscriptionGroup &group, bool withSni);
    static std::vector<Row> rowsOfManualEntries(const SubscriptionGroupList &groups,
                                                const std::vector<ManualNodeEntry> &entries);
    // The manual rows of the URL-less group at `subIndex`, nodes `first` to
    // `first + count` (all from `first` on when count is negative).
    static std::vector<Row> rowsOfManualGroup(const SubscriptionGroup &group, int subIndex, int first = 0,
                                              int count = -1);

    void setRows(std::vector<Row> rows);
    // Replaces the rows with as few model changes as it takes: rows equal at
    // both ends stay, a run of rows added or removed in between is inserted
    // or removed, a run of the same length is changed in place. Only an
    // unrelated list resets the model (the view keeps scroll and selection
    // otherwise).
    void updateRows(std::vector<Row> rows);
    // The row of a group's node, if shown.
    std::optional<int> rowFor(int subIndex, int nodeIndex) const;
    // One row's switch changed; the texts stay.
    void setRowEnabled(int row, bool enabled);
    // A group's node was deleted: its row goes, and the rows after it in
    // that group move up one place in the group. False when not shown.
    bool removeNodeRow(int subIndex, int nodeIndex);
    // Replaces the `count` rows from `first` on with `rows`: rows of one
    // group that changed, went or came, the others left as they are.
    void spliceRows(int first, int count, std::vector<Row> rows);
    // The rows from `first` on, `count` of them, belong to the group now at
    // `subIndex` (groups before it came or went), their nodes `nodeShift`
    // places further on (nodes put before them); nothing shown changes.
    void moveRowsToGroup(int first, int count, int subIndex, int nodeShift = 0);
    const Row &row(int index) const { return m_rows[size_t(index)]; }

    // Latency results and running tests of this page, by node key.
    void setLatency(const std::string &key, int result);
    void setTesting(const std::string &key, bool testing);
    std::optional<int> latencyOf(const std::string &key) const;
    bool isTesting(const std::string &key) const { return m_testing.count(key) > 0; }
    bool anyTesting() const { return !m_testing.empty(); }
    LatencyChipContent chipOf(int row) const;

    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role) const override;

signals:
    void testingChanged(bool anyTesting);

private:
    void refreshKey(const std::string &key);
    // The rows of each key, worked out again only when a latency result
    // needs them after the rows changed: a change of one row would
    // otherwise hash every row's key.
    const std::unordered_multimap<std::string, int> &rowsByKey() const;

    std::vector<Row> m_rows;
    mutable std::unordered_multimap<std::string, int> m_rowsByKey;
    mutable bool m_rowsByKeyStale = true;
    std::unordered_map<std::string, int> m_latency;
    std::unordered_set<std::string> m_testing;
};

} // namespace velto
