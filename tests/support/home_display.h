#pragma once

#include "app/connection/home_state.h"
#include "support/connection_phase.h"

#include <functional>

namespace velto::testing {

// The home screen's fields as an idle start leaves them (nothing runs, the
// automatic exit, smart routing, Hong Kong chosen), for tests that then set
// one display state by hand.
inline void resetHomeDisplay(HomeState &s)
{
    putConnection(s, ConnectionPhase::Idle, EngineState::Stopped);
    s.connectProgress = 0;
    s.exitMode = QStringLiteral("auto");
    s.routingMode = QStringLiteral("smart");
    s.useCustomPool = false;
    s.customNodeCount = 0;
    s.connectedOnCustomPool = false;
    s.routeLabel.clear();
    s.speedTestLabel.clear();
    s.selectedRegions = {QStringLiteral("HK")};
    s.aliveNodes.clear();
    s.statusText = TextRef::key("status_idle");
}

} // namespace velto::testing
