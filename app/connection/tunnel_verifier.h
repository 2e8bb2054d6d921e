#pragma once

#include <QCoroTask>
#include <QString>
#include <chrono>
#include <optional>

namespace velto {

class HomeState;

// Proves a started engine carries traffic and switches its groups through
// the controller API (always with the controller secret).
class TunnelVerifier {
public:
    explicit TunnelVerifier(HomeState &state) : m_state(state) {}

    QCoro::Task<bool> verifyConnection(int runGeneration);
    void applyVerifiedRoute(int ms, bool fallbackGroup);
    QCoro::Task<std::optional<int>> measureCheckLatency(std::chrono::milliseconds timeLimit, QString label);
    QCoro::Task<bool> hotSwitchOutbound(QString group);
    QCoro::Task<bool> switchInPlace();

private:
    HomeState &m_state;
};

} // namespace velto
