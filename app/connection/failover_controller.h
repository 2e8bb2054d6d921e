#pragma once

#include "app/engine/core_config_builder.h"

#include <QCoroTask>

namespace velto {

class HomeState;

// Keeps a running tunnel working: tunnel probes, failover with its
// escalation, reconnects with fresh nodes, the idle reload of a fresh public
// pool and the periodic pool refresh.
class FailoverController {
public:
    explicit FailoverController(HomeState &state) : m_state(state) {}

    QCoro::Task<> probeTunnel();
    QCoro::Task<> failoverToNextNode();
    QCoro::Task<> reconnectWithFreshNodes();
    QCoro::Task<> idleReloadPublicPool(NodePool freshPool);
    QCoro::Task<> refreshNodePool();
    void onRotationTick();

private:
    HomeState &m_state;
};

} // namespace velto
