#pragma once

#include <QString>

namespace velto {

class AccountIdentity;

// The account figures the account dialog's lines are made from, copied out of
// the identity so the texts can be worked out (and tested) without it.
struct AccountFigures {
    QString tier = QStringLiteral("free");
    QString vipExpiresAt;
    double creditBalance = 0;
    double usedProxyMb = 0;
    double remainingSharedMb = 500;
    bool hasTicket = false;
    int ticketHoursLeft = 0;
    bool verified = false;

    static AccountFigures of(const AccountIdentity &identity);
};

// The account dialog's tier, credit, quota and ticket lines, in the language
// in use. A remaining quota of 999999 MB or more counts as VIP whatever the
// tier says: the control plane sends it for unlimited accounts.
class AccountSummary {
public:
    static constexpr double kUnlimitedQuotaMb = 999999.0;

    explicit AccountSummary(AccountFigures figures) : m_figures(std::move(figures)) {}
    static AccountSummary ofIdentity(const AccountIdentity &identity);

    const AccountFigures &figures() const { return m_figures; }

    bool isVip() const;
    QString tierText() const;
    // "Tier: ..." and "Credits: ... VT" as the card's row shows them.
    QString tierLine() const;
    QString creditsLine() const;
    QString quotaText() const;
    // Blue when there is shared quota to use, amber otherwise.
    bool hasSharedQuota() const;
    QString ticketText() const;
    // Green when verified, grey otherwise.
    bool ticketVerified() const { return m_figures.verified; }

private:
    AccountFigures m_figures;
};

} // namespace velto
