/*
 * Turns an identity's account figures into the dialog's texts. AccountFigures::of copies the
 * values out, ofIdentity wraps that copy in an AccountSummary, and the text methods choose a
 * translation key and fill its placeholders. Because the figures are a copy, a later change in the
 * identity shows only in a new summary.
 */
#include "app/control_plane/account_summary.h"

#include "app/control_plane/account_identity.h"
#include "app/core/text_table.h"

namespace velto {

namespace {

// Fixed notation with one digit after the point: 12.34 gives "12.3" and 500 gives "500.0".
QString oneDecimal(double value)
{
    return QString::number(value, 'f', 1);
}

} // namespace

AccountFigures AccountFigures::of(const AccountIdentity &identity)
{
    AccountFigures f;
    f.tier = identity.tier();
    f.vipExpiresAt = identity.vipExpiresAt();
    f.creditBalance = identity.creditBalance();
    f.usedProxyMb = identity.usedProxyMb();
    f.remainingSharedMb = identity.remainingSharedMb();
    // Only the presence of a ticket is kept, not its text.
    f.hasTicket = !identity.sessionTicket().isEmpty();
    f.ticketHoursLeft = identity.ticketHoursLeft();
    f.verified = identity.verified();
    return f;
}

AccountSummary AccountSummary::ofIdentity(const AccountIdentity &identity)
{
    return AccountSummary(AccountFigures::of(identity));
}

bool AccountSummary::isVip() const
{
    // Either condition is enough: tier "free" with 999999 MB left is VIP, with 999998 MB it is
    // not.
    return m_figures.tier == QLatin1String("vip") || m_figures.remainingSharedMb >= kUnlimitedQuotaMb;
}

QString AccountSummary::tierText() const
{
    if (isVip()) {
        if (!m_figures.vipExpiresAt.isEmpty())
            return velto::tr("tier_vip_exp", {{QStringLiteral("exp"), m_figures.vipExpiresAt}});
        return velto::tr("tier_vip");
    }
    if (m_figures.tier == QLatin1String("pro"))
        return velto::tr("tier_pro");
    if (m_figures.tier == QLatin1String("banned"))
        return velto::tr("tier_banned");
    // A tier not matched above, an empty one included, reads as free.
    return velto::tr("tier_free");
}

QString AccountSummary::tierLine() const
{
    return velto::tr("tier_label", {{QStringLiteral("tier"), tierText()}});
}

QString AccountSummary::creditsLine() const
{
    return velto::tr("credits_label", {{QStringLiteral("val"), QString::number(m_figures.creditBalance, 'f', 2)}});
}

QString AccountSummary::quotaText() const
{
    if (isVip())
        return velto::tr("quota_vip", {{QStringLiteral("used"), oneDecimal(m_figures.usedProxyMb)}});
    if (m_figures.tier == QLatin1String("banned"))
        return velto::tr("quota_banned");
    return velto::tr("quota_normal", {{QStringLiteral("rem"), oneDecimal(m_figures.remainingSharedMb)},
                                      {QStringLiteral("used"), oneDecimal(m_figures.usedProxyMb)}});
}

bool AccountSummary::hasSharedQuota() const
{
    if (m_figures.tier == QLatin1String("banned"))
        return false;
    // Tier "vip" passes even with 0 MB left; other tiers need a remainder above zero, so "pro"
    // with 0 gives false.
    return m_figures.tier == QLatin1String("vip") || m_figures.remainingSharedMb > 0;
}

QString AccountSummary::ticketText() const
{
    // A ticket takes precedence; the verified flag decides the text only when there is none.
    if (m_figures.hasTicket)
        return velto::tr("ticket_valid", {{QStringLiteral("h"), QString::number(m_figures.ticketHoursLeft)}});
    return velto::tr(m_figures.verified ? "ticket_verified" : "ticket_ready");
}

} // namespace velto
