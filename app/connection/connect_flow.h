#pragma once

#include "app/core/node_record.h"
#include "app/engine/core_config_builder.h"

#include <QCoroTask>
#include <QString>
#include <QStringList>
#include <utility>

namespace velto {

class HomeState;

// The connect button's one operation: takes the connection down, or builds
// it up (pool choice, fetch, probing, at most two attempts inside a
// deadline, the last start on backup nodes).
class ConnectFlow {
public:
    explicit ConnectFlow(HomeState &state) : m_state(state) {}

    QCoro::Task<> toggleConnection();
    // Starts the engine with `pool` and returns the verification result.
    QCoro::Task<bool> connectWithPool(NodePool pool, bool useBackupGroup = true);
    // Never fails: a failed fetch gives the region's health candidates.
    QCoro::Task<std::pair<QString, NodeList>> fetchRegionNodes(QString regionCode);
    bool filterNodesByExitMode(const NodeRecord &node) const;
    NodeList filterNodesByExitMode(const NodeList &nodes) const;
    QStringList regionsToFetch() const;

    // Backup nodes met by the reconnect, read by connectWithPool.
    NodeList reconnectBackups;

private:
    HomeState &m_state;
};

} // namespace velto
