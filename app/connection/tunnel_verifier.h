#pragma once

#include "app/core/json.h"
#include "app/engine/engine_session.h"
#include "app/platform/task_scope.h"

#include <QCoroTask>
#include <QString>
#include <chrono>
#include <map>
#include <optional>

namespace velto {

class HomeState;
enum class ConnectionPhase;

// Proves a started engine carries traffic and switches its groups through
// the controller API (always with the controller secret).
//
// Every reachability check is sent through the engine's local mixed port
// (127.0.0.1 at the state's localProxyPort): a check that went straight to
// the check server would call a dead tunnel healthy, and the selector moves
// and the failure counts of failover only mean something when the check
// travels through the outbound in use.
class TunnelVerifier {
public:
    explicit TunnelVerifier(HomeState &state) : m_state(state) {}

    // Every operation takes the run it belongs to and ends at once, false
    // and touching nothing, when that run is no longer current. Each works
    // on the session of the engine the connection started last, copied
    // when it begins.
    QCoro::Task<bool> verifyConnection(ScopeGuard guard);
    // Reads the node in use and sets the connected state, moving from
    // `from` only (the phase the caller runs in); false when the run is no
    // longer current or another operation moved the connection meanwhile.
    QCoro::Task<bool> applyVerifiedRoute(int ms, bool fallbackGroup, ScopeGuard guard, EngineSession session,
                                         ConnectionPhase from);
    // One timed reachability check: elapsed milliseconds when reachable.
    QCoro::Task<std::optional<int>> measureCheckLatency(std::chrono::milliseconds timeLimit, QString label);
    QCoro::Task<bool> hotSwitchOutbound(ScopeGuard guard, QString group);
    QCoro::Task<bool> switchInPlace(ScopeGuard guard);

    // The member the engine measured fastest (the first of equal delays, in
    // tag-index order), with the number of measured members per region.
    struct FastestMember {
        QString tag;
        int delayMs = 0;
    };
    static std::optional<FastestMember> pickFastest(const Json &tagIndex, const Json &delays,
                                                    std::map<QString, int> *countsPerRegion = nullptr);

private:
    // The group traffic runs through now.
    QString activeGroup(bool split) const;
    // Waits `duration`; false when the run is no longer current before or after.
    QCoro::Task<bool> pause(ScopeGuard guard, std::chrono::milliseconds duration);

    HomeState &m_state;
};

} // namespace velto
