#pragma once

#include <QCoroTask>
#include <QString>

namespace velto {

class AccountIdentity;
class HomeState;

// The account figures the entitlement tests read, taken from the identity
// at the moment of the test (apart so the rules can be tested alone).
struct AccountEntitlement {
    QString tier;
    QString vipTier;
    QString vipExpiresAt;
    double creditBalance = 0;
    double remainingSharedMb = 0;

    static AccountEntitlement of(const AccountIdentity &identity);
};

// The exit mode and the account's entitlement to the paid pools.
class ExitModes {
public:
    explicit ExitModes(HomeState &state) : m_state(state) {}

    // Stores the mode (refusing a locked residential exit with a snack bar)
    // and moves a running connection to it. A failed write throws before
    // the state changes.
    QCoro::Task<> setExitMode(QString mode);
    bool canUsePaidPool() const;
    // Whether the residential exit may be chosen now.
    bool residentialAllowed() const;

    // Re-reads the custom pool switch and the number of custom nodes.
    QCoro::Task<> refreshCustomPoolSummary();

    // The rules themselves.
    static bool canUsePaidPool(const AccountEntitlement &account, qint64 nowMs);
    static bool residentialAllowed(const AccountEntitlement &account);

private:
    AccountEntitlement entitlement() const;

    HomeState &m_state;
};

} // namespace velto
