#include "app/connection/failover_controller.h"

#include "app/connection/home_state.h"

namespace velto {

QCoro::Task<> FailoverController::probeTunnel() { co_return; }
QCoro::Task<> FailoverController::failoverToNextNode() { co_return; }
QCoro::Task<> FailoverController::reconnectWithFreshNodes() { co_return; }
QCoro::Task<> FailoverController::idleReloadPublicPool(NodePool) { co_return; }
QCoro::Task<> FailoverController::refreshNodePool() { co_return; }
void FailoverController::onRotationTick() {}

} // namespace velto
