#pragma once

#include <QCoroTask>
#include <QString>

namespace velto {

class HomeState;

// The exit mode and the account's entitlement to the paid pools.
class ExitModes {
public:
    explicit ExitModes(HomeState &state) : m_state(state) {}

    QCoro::Task<> setExitMode(QString mode);
    bool canUsePaidPool() const;
    // Whether the residential exit may be chosen now.
    bool residentialAllowed() const;

private:
    HomeState &m_state;
};

} // namespace velto
