#pragma once

#include "app/control_plane/control_plane_api.h"
#include "app/control_plane/redeem_reward.h"

#include <QCoroTask>
#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>

namespace velto {

class AccountIdentity;

// The account dialog's state and work, apart from its widgets: the open and
// shown flags, the two input texts, verification, seed import and redeem.
// changed() asks the dialog to show the state again. Work that ends after the
// dialog has closed changes nothing and tells no one.
//
// The seed itself is never kept here nor written anywhere but the clipboard
// the user asks for; seedBoxText() hands it to the seed box only while shown.
class AccountSession : public QObject {
    Q_OBJECT
public:
    // Shows the reward dialog and completes once it has closed.
    using RewardPresenter = std::function<QCoro::Task<>(RedeemReward)>;
    // What the seed box shows while the seed is hidden.
    static constexpr int kHiddenSeedDots = 64;

    // The identity is the account shown; it outlives the session.
    AccountSession(AccountIdentity &identity, ControlPlaneApi controlPlane, QString regionCode,
                   std::function<void()> onChanged, QObject *parent = nullptr);

    void setMountedCheck(std::function<bool()> mounted) { m_mounted = std::move(mounted); }
    void setMessageSink(std::function<void(const QString &)> sink) { m_showMessage = std::move(sink); }
    void setRewardPresenter(RewardPresenter presenter) { m_presentReward = std::move(presenter); }

    bool isMounted() const { return !m_mounted || m_mounted(); }
    const QString &regionCode() const { return m_regionCode; }
    AccountIdentity &identity() const { return *m_identity; }
    // The control plane its calls go to (handed on to the payment dialog).
    const ControlPlaneApi &controlPlane() const { return m_controlPlane; }

    bool seedVisible() const { return m_seedVisible; }
    bool importOpen() const { return m_importOpen; }
    bool redeemOpen() const { return m_redeemOpen; }
    bool busy() const { return m_busy; }
    bool redeeming() const { return m_redeeming; }
    // The verification started on opening is under way.
    bool openingVerification() const { return m_openingVerification; }
    // Whether the key may be switched now: not while this dialog's own
    // verification (Verify again) or import runs. The opening verification, a
    // redeem and the payments calls are bound to the key they started with
    // and end without effect when it is switched, so they hold nothing up.
    bool keySwitchAllowed() const { return !m_busy; }
    const QString &importText() const { return m_importText; }
    const QString &redeemText() const { return m_redeemText; }
    // The identity's seed while shown, else 64 "•".
    QString seedBoxText() const;

    void toggleSeedVisible();
    void toggleImportOpen();
    void toggleRedeemOpen();
    void setImportText(const QString &text) { m_importText = text; }
    void setRedeemText(const QString &text) { m_redeemText = text; }

    // Calls the opener's onChanged while the dialog is shown; also the way the
    // payment dialog's changes come back.
    void notifyChanged();

    // On opening: a verification; a new look when it ends (the import is
    // allowed again), and onChanged when it succeeded.
    QCoro::Task<> verifyOnOpen();
    QCoro::Task<> refreshVerification();
    // The import field's text, trimmed; a malformed seed changes nothing.
    // Does nothing while the key may not be switched (keySwitchAllowed).
    QCoro::Task<> importSeed();
    QCoro::Task<> redeem();

signals:
    void changed();

private:
    void update();
    void showMessage(const QString &text);

    AccountIdentity *m_identity;
    ControlPlaneApi m_controlPlane;
    QString m_regionCode;
    std::function<void()> m_onChanged;
    std::function<bool()> m_mounted;
    std::function<void(const QString &)> m_showMessage;
    RewardPresenter m_presentReward;

    bool m_seedVisible = false;
    bool m_importOpen = false;
    bool m_redeemOpen = false;
    bool m_busy = false;
    bool m_redeeming = false;
    bool m_openingVerification = false;
    QString m_importText;
    QString m_redeemText;
};

} // namespace velto
