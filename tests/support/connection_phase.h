#pragma once

#include "app/connection/home_state.h"

namespace velto::testing {

// Puts the connection where a test starts from, as the operations that lead
// there would have left it: the phase (and with it the flags the screens
// read) and the engine's state.
inline void putConnection(HomeState &s, ConnectionPhase phase, EngineState engine = EngineState::Started)
{
    s.transition(PhaseSet::any(), {phase, engine});
}

// Only the engine's state, as its status events record it.
inline void putEngine(HomeState &s, EngineState engine)
{
    s.transition(PhaseSet::any(), {std::nullopt, engine});
}

} // namespace velto::testing
