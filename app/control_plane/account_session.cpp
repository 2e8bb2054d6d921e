/*
 * Runs the account dialog's server work as coroutines and keeps the flags its widgets show.
 * verifyOnOpen, refreshVerification, importSeed and redeem follow one pattern: copy what the call
 * needs into locals, raise a progress flag, call update() so the dialog redraws, await the server
 * work, then report the outcome only if the session still exists and is mounted. Account changes
 * reach the opener through notifyChanged, result texts go out through showMessage.
 */
#include "app/control_plane/account_session.h"

#include "app/control_plane/account_identity.h"
#include "app/control_plane/payment_texts.h"
#include "app/control_plane/payments_api_client.h"
#include "app/core/text_table.h"
#include "app/platform/velto_error.h"

#include <optional>

namespace velto {

namespace {

// The null test has to come first: the session may be destroyed during an await, and isMounted()
// needs a live object. A session without a mounted check counts as shown.
bool stillShown(const QPointer<AccountSession> &session)
{
    return session && session->isMounted();
}

} // namespace

AccountSession::AccountSession(AccountIdentity &identity, ControlPlaneApi controlPlane, QString regionCode,
                               std::function<void()> onChanged, QObject *parent)
    : QObject(parent), m_identity(&identity), m_controlPlane(std::move(controlPlane)), m_regionCode(std::move(regionCode)), m_onChanged(std::move(onChanged))
{
}

QString AccountSession::seedBoxText() const
{
    if (m_seedVisible)
        return m_identity->seedHex();
    return QString(kHiddenSeedDots, QChar(0x2022));
}

void AccountSession::toggleSeedVisible()
{
    m_seedVisible = !m_seedVisible;
    update();
}

void AccountSession::toggleImportOpen()
{
    m_importOpen = !m_importOpen;
    update();
}

void AccountSession::toggleRedeemOpen()
{
    m_redeemOpen = !m_redeemOpen;
    update();
}

void AccountSession::notifyChanged()
{
    if (isMounted() && m_onChanged)
        m_onChanged();
}

QCoro::Task<> AccountSession::verifyOnOpen()
{
    QPointer<AccountSession> self(this);
    // Locals live in the coroutine frame, so they stay valid if the session is destroyed while the
    // server call is pending; members would not.
    const QString region = m_regionCode;
    AccountIdentity &identity = *m_identity;
    const ControlPlaneApi controlPlane = m_controlPlane;
    m_openingVerification = true;
    update();
    const bool ok = co_await identity.verifyWithServer(controlPlane, region);
    if (!self)
        co_return;
    // Cleared even when the dialog is unmounted, as the session object still exists here; only the
    // redraw and the callback need it shown.
    m_openingVerification = false;
    if (!stillShown(self))
        co_return;
    update();
    if (ok)
        notifyChanged();
}

QCoro::Task<> AccountSession::refreshVerification()
{
    QPointer<AccountSession> self(this);
    const QString region = m_regionCode;
    AccountIdentity &identity = *m_identity;
    const ControlPlaneApi controlPlane = m_controlPlane;
    // Makes keySwitchAllowed() false, so importSeed() returns at once until this is reset.
    m_busy = true;
    update();
    const bool ok = co_await identity.verifyWithServer(controlPlane, region);
    if (!stillShown(self))
        co_return;
    m_busy = false;
    update();
    // Called whether or not the verification succeeded, unlike in verifyOnOpen; the result only
    // picks the message.
    notifyChanged();
    showMessage(velto::tr(ok ? "verify_ok" : "verify_offline"));
}

QCoro::Task<> AccountSession::importSeed()
{
    if (!keySwitchAllowed())
        co_return;
    QPointer<AccountSession> self(this);
    const QString region = m_regionCode;
    AccountIdentity &identity = *m_identity;
    const ControlPlaneApi controlPlane = m_controlPlane;
    const QString text = m_importText.trimmed();
    m_busy = true;
    update();
    // The failure leaves the try block as text, so the mounted check and the busy reset below
    // serve both outcomes.
    std::optional<QString> failure;
    try {
        co_await identity.importIdentitySeed(controlPlane, text, region);
    } catch (const std::exception &e) {
        // The format error's text names no digit of what was pasted.
        failure = errorDisplayText(e);
    }
    if (!stillShown(self))
        co_return;
    m_busy = false;
    if (failure) {
        update();
        showMessage(velto::tr("import_fail", {{QStringLiteral("err"), *failure}}));
        co_return;
    }
    // Only success closes and empties the import field; after a failure the pasted text stays in
    // it.
    m_importOpen = false;
    m_importText.clear();
    update();
    notifyChanged();
    showMessage(velto::tr("import_ok", {{QStringLiteral("id"), identity.shortIdentityLabel()}}));
}

QCoro::Task<> AccountSession::redeem()
{
    const QString code = m_redeemText.trimmed();
    if (code.isEmpty())
        co_return;
    QPointer<AccountSession> self(this);
    const QString region = m_regionCode;
    AccountIdentity &identity = *m_identity;
    const ControlPlaneApi controlPlane = m_controlPlane;
    m_redeeming = true;
    update();

    std::optional<QString> failure;
    try {
        const Json reply = co_await PaymentsApiClient::redeemCode(identity, controlPlane, code, region);
        auto account = reply.find("account");
        // An account object in the reply is applied directly, otherwise the server is asked to
        // verify. Both come before the mounted check, so the identity is updated even if the
        // dialog has closed meanwhile.
        if (account != reply.end() && account->is_object())
            identity.applyAccountUpdate(*account);
        else
            co_await identity.verifyWithServer(controlPlane, region);
        if (!stillShown(self))
            co_return;
        // The form is reset before the reward is presented, so the used code is already gone while
        // the reward dialog is open.
        m_redeeming = false;
        m_redeemText.clear();
        m_redeemOpen = false;
        update();
        notifyChanged();
        // The presenter's coroutine may still be running when the session is destroyed; this copy
        // keeps the callable and its captures alive until it completes.
        const RewardPresenter present = m_presentReward;
        if (present) {
            const RedeemReward reward = RedeemReward::fromReply(reply);
            QCoro::Task<> shown = present(reward);
            co_await std::move(shown);
        }
    } catch (const std::exception &e) {
        failure = PaymentTexts::shownFailure(e);
    }
    if (!failure || !stillShown(self))
        co_return;
    m_redeeming = false;
    update();
    showMessage(*failure);
}

void AccountSession::update()
{
    if (isMounted())
        emit changed();
}

void AccountSession::showMessage(const QString &text)
{
    if (m_showMessage && isMounted())
        m_showMessage(text);
}

} // namespace velto
