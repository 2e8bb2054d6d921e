#include "app/connection/connection_supervisor.h"

#include "app/connection/home_state.h"

namespace velto {

void ConnectionSupervisor::onEngineStatus(const QVariantMap &event)
{
    m_state.engineStatus = event.value(QStringLiteral("status")).toString();
    m_state.notifyChanged();
}

void ConnectionSupervisor::armHealthTimers() {}
void ConnectionSupervisor::onHealthTick() {}

bool ConnectionSupervisor::isTrafficIdle() const
{
    return true;
}

void ConnectionSupervisor::didChangeAppLifecycleState(AppLifecycleState) {}
void ConnectionSupervisor::onLifecycleResumedCheck() {}

QString ConnectionSupervisor::connectedNodeLabel(const QString &region, const NodeRecord &) const
{
    return region;
}

QString ConnectionSupervisor::routingModeLabel() const
{
    return m_state.routingMode;
}

bool ConnectionSupervisor::isFallbackNode(const NodeRecord &)
{
    return false;
}

} // namespace velto
