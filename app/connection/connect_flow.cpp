#include "app/connection/connect_flow.h"

#include "app/connection/home_state.h"

namespace velto {

QCoro::Task<> ConnectFlow::toggleConnection()
{
    co_return;
}

QCoro::Task<bool> ConnectFlow::connectWithPool(NodePool, bool)
{
    co_return false;
}

QCoro::Task<std::pair<QString, NodeList>> ConnectFlow::fetchRegionNodes(QString regionCode)
{
    co_return std::make_pair(regionCode, NodeList{});
}

bool ConnectFlow::filterNodesByExitMode(const NodeRecord &) const
{
    return true;
}

NodeList ConnectFlow::filterNodesByExitMode(const NodeList &nodes) const
{
    return nodes;
}

QStringList ConnectFlow::regionsToFetch() const
{
    return m_state.selectedRegions;
}

} // namespace velto
