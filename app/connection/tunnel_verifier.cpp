#include "app/connection/tunnel_verifier.h"

#include "app/connection/home_state.h"

namespace velto {

QCoro::Task<bool> TunnelVerifier::verifyConnection(int)
{
    co_return false;
}

void TunnelVerifier::applyVerifiedRoute(int, bool) {}

QCoro::Task<std::optional<int>> TunnelVerifier::measureCheckLatency(std::chrono::milliseconds, QString)
{
    co_return std::nullopt;
}

QCoro::Task<bool> TunnelVerifier::hotSwitchOutbound(QString)
{
    co_return false;
}

QCoro::Task<bool> TunnelVerifier::switchInPlace()
{
    co_return false;
}

} // namespace velto
