#pragma once

#include "app/core/json.h"

#include <QCoroTask>
#include <QString>
#include <chrono>
#include <map>
#include <optional>

namespace velto {

class HomeState;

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

    QCoro::Task<bool> verifyConnection(int runGeneration);
    // Reads the node in use and sets the connected state, while the run of
    // runGeneration is current. tagIndex: the copy the verification took.
    QCoro::Task<> applyVerifiedRoute(int ms, bool fallbackGroup, int runGeneration, Json tagIndex);
    // One timed reachability check: elapsed milliseconds when reachable.
    QCoro::Task<std::optional<int>> measureCheckLatency(std::chrono::milliseconds timeLimit, QString label);
    QCoro::Task<bool> hotSwitchOutbound(QString group);
    QCoro::Task<bool> switchInPlace();

    // The member the engine measured fastest (the first of equal delays, in
    // tag-index order), with the number of measured members per region.
    struct FastestMember {
        QString tag;
        int delayMs = 0;
    };
    static std::optional<FastestMember> pickFastest(const Json &tagIndex, const Json &delays,
                                                    std::map<QString, int> *countsPerRegion = nullptr);

    // Tests point the controller calls at a stand-in (empty: the engine's).
    static void setControllerBaseForTesting(const QString &base);

private:
    // The group traffic runs through now.
    QString activeGroup(bool split) const;
    bool runCurrent(int runGeneration) const;

    HomeState &m_state;
};

} // namespace velto
