#pragma once

#include "app/core/node_record.h"

#include <QCoroTask>
#include <QString>
#include <QVariantMap>

namespace velto {

class HomeState;
enum class AppLifecycleState;

// Reactions to the engine's status events, the health and rotation timers
// of a running connection, and the application's lifecycle.
class ConnectionSupervisor {
public:
    explicit ConnectionSupervisor(HomeState &state) : m_state(state) {}

    void onEngineStatus(const QVariantMap &event);
    void armHealthTimers();
    void onHealthTick();
    bool isTrafficIdle() const;
    void didChangeAppLifecycleState(AppLifecycleState lifecycle);
    void onLifecycleResumedCheck();
    QString connectedNodeLabel(const QString &region, const NodeRecord &node) const;
    QString routingModeLabel() const;
    static bool isFallbackNode(const NodeRecord &node);

private:
    HomeState &m_state;
};

} // namespace velto
