#include "app/connection/exit_modes.h"

#include "app/connection/failover_controller.h"
#include "app/connection/home_state.h"
#include "app/control_plane/account_identity.h"
#include "app/core/text_table.h"
#include "app/platform/clock.h"
#include "app/platform/preference_store.h"

#include <QDateTime>

namespace velto {

namespace {

const QString kTierVip = QStringLiteral("vip");
const QString kTierBanned = QStringLiteral("banned");
const QString kVipTierResidential = QStringLiteral("residential");

std::optional<QDateTime> parseExpiry(const QString &text)
{
    for (const auto format : {Qt::ISODateWithMs, Qt::ISODate, Qt::RFC2822Date}) {
        const QDateTime parsed = QDateTime::fromString(text, format);
        if (parsed.isValid())
            return parsed;
    }
    return std::nullopt;
}

} // namespace

AccountEntitlement AccountEntitlement::of(const AccountIdentity &identity)
{
    return {identity.tier(), identity.vipTier(), identity.vipExpiresAt(), identity.creditBalance(),
            identity.remainingSharedMb()};
}

bool ExitModes::canUsePaidPool(const AccountEntitlement &account, qint64 nowMs)
{
    if (account.tier == kTierBanned)
        return false;
    if (account.tier == kTierVip) {
        const QString expiry = account.vipExpiresAt.trimmed();
        if (expiry.isEmpty())
            return true;
        const auto parsed = parseExpiry(expiry);
        if (!parsed || parsed->toMSecsSinceEpoch() > nowMs)
            return true;
        if (account.creditBalance > 0)
            return true;
    }
    return account.remainingSharedMb > 0;
}

bool ExitModes::residentialAllowed(const AccountEntitlement &account)
{
    if (account.tier == kTierVip)
        return account.vipTier == kVipTierResidential || account.creditBalance > 0;
    return account.remainingSharedMb > 0;
}

AccountEntitlement ExitModes::entitlement() const
{
    const auto &read = m_state.services().entitlement;
    return read ? read() : AccountEntitlement::of(*m_state.services().identity);
}

bool ExitModes::canUsePaidPool() const
{
    return canUsePaidPool(entitlement(), Clock::nowMs());
}

bool ExitModes::residentialAllowed() const
{
    return residentialAllowed(entitlement());
}

QCoro::Task<> ExitModes::setExitMode(QString mode)
{
    if (mode == exit_mode::kResidentialOnly && !residentialAllowed()) {
        if (m_state.isMounted() && m_state.screenHooks())
            m_state.screenHooks()->showSnackBar(velto::tr("exit_mode_res_locked"), SnackKind::Failure);
        co_return;
    }
    // The store writes synchronously; a failure throws before the state changes.
    auto &prefs = PreferenceStore::instance();
    prefs.setString(settings_key::kExitMode, mode);
    prefs.setBool(settings_key::kFreePoolOnly, mode == exit_mode::kFreeOnly);
    // The state holds what is stored, screen or not; only telling the
    // screen waits for one.
    m_state.exitMode = mode;
    if (m_state.isMounted())
        m_state.notifyChanged();
    // A running connection follows the new mode at once. Anywhere else (no
    // connection, a connect, reconnect or reload under way, the user's stop)
    // the choice is only stored: the next connect uses it, and nothing
    // started here may touch the engine a stop is taking down.
    if (m_state.phaseIn(phases::kReconnectable) && m_state.engineState() == EngineState::Started)
        m_state.startInRun(m_state.failover().reconnectWithFreshNodes(), "EXIT_MODE");
}

QCoro::Task<> ExitModes::refreshCustomPoolSummary()
{
    HomeStateServices &services = m_state.services();
    const ScopeGuard life = m_state.stateGuard();
    const bool useCustom = co_await services.loadUseCustomPool();
    if (life.isStale())
        co_return;
    const int count = co_await services.loadCustomPoolCount();
    if (life.isStale())
        co_return;
    m_state.update([&] {
        m_state.useCustomPool = useCustom;
        m_state.customNodeCount = count;
    });
}

} // namespace velto
