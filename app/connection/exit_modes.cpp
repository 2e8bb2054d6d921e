#include "app/connection/exit_modes.h"

#include "app/connection/home_state.h"

namespace velto {

QCoro::Task<> ExitModes::setExitMode(QString mode)
{
    m_state.update([&] { m_state.exitMode = mode; });
    co_return;
}

bool ExitModes::canUsePaidPool() const
{
    return true;
}

bool ExitModes::residentialAllowed() const
{
    return true;
}

} // namespace velto
