#pragma once

#include "app/control_plane/control_plane_api.h"
#include "app/control_plane/redeem_reward.h"
#include "app/ui/retranslatable.h"

#include <QCoroTask>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>

class QBoxLayout;
class QLabel;
class QLineEdit;
class QPushButton;

namespace velto {

class AccountIdentity;
class AccountSession;
class FitLabel;
class ModalDialog;
class MonoTextBox;
class TintedCard;

// The account dialog's content: the identity card with tier, credits, quota
// and ticket, top-up, redeem and history, the seed backup and the seed
// import. It shows the AccountSession's state and hands every press to it.
// Every text comes from its key (and the identity's figures) each time it is
// shown, so a language change while the dialog is open re-labels it in
// place, the dialog's title and actions included.
class AccountDialog : public QWidget, public Retranslatable {
    Q_OBJECT
public:
    // Object names of the controls (tests and outside drivers find them so).
    static constexpr const char *kCopyKeyButton = "acctCopyKeyButton";
    static constexpr const char *kVerifyButton = "acctVerifyButton";
    static constexpr const char *kRechargeButton = "acctRechargeButton";
    static constexpr const char *kRedeemToggle = "acctRedeemToggle";
    static constexpr const char *kRedeemInput = "acctRedeemInput";
    static constexpr const char *kRedeemButton = "acctRedeemButton";
    static constexpr const char *kHistoryButton = "acctHistoryButton";
    static constexpr const char *kSeedBox = "acctSeedBox";
    static constexpr const char *kShowSeedButton = "acctShowSeedButton";
    static constexpr const char *kCopySeedButton = "acctCopySeedButton";
    static constexpr const char *kImportToggle = "acctImportToggle";
    static constexpr const char *kImportInput = "acctImportInput";
    static constexpr const char *kImportButton = "acctImportButton";
    static constexpr const char *kCloseButton = "acctCloseButton";
    static constexpr const char *kIdentityLabel = "acctIdentityLabel";
    static constexpr const char *kTierLine = "acctTierLine";
    static constexpr const char *kCreditsLine = "acctCreditsLine";
    static constexpr const char *kQuotaLine = "acctQuotaLine";
    static constexpr const char *kTicketLine = "acctTicketLine";

    // Builds the dialog over the window of `anyWidgetInWindow` and shows it;
    // a tap outside closes it. It deletes itself once closed. The identity is
    // the account shown; it outlives the dialog.
    static ModalDialog *show(QWidget *anyWidgetInWindow, AccountIdentity &identity, ControlPlaneApi controlPlane,
                             QString regionCode, std::function<void()> onChanged);
    static AccountDialog *of(ModalDialog *dialog);

    AccountDialog(ModalDialog *dialog, AccountIdentity &identity, ControlPlaneApi controlPlane, QString regionCode,
                  std::function<void()> onChanged);

    AccountSession *session() const { return m_session; }
    ModalDialog *dialog() const { return m_dialog; }

    // Shows the session's and the identity's state.
    void refresh();
    // Sets every fixed text from its key, then the state's texts (refresh).
    void retranslateUi() override;
    void copyValue(const QString &text, const QString &label);
    QCoro::Task<> openPayments(bool showHistory);
    QCoro::Task<> showRedeemReward(RedeemReward reward);

protected:
    void changeEvent(QEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    void build();
    // The two seed buttons side by side while both labels fit on one line
    // at half the width, else one above the other.
    void arrangeSeedButtons();
    // The tier and the credits side by side while both fit on one line
    // there, else the credits under the tier.
    void arrangeFigures();
    bool isMounted() const;

    QPointer<ModalDialog> m_dialog;
    AccountSession *m_session = nullptr;

    // Fixed texts, set from their keys by retranslateUi.
    QLabel *m_subtitle = nullptr;
    QPushButton *m_close = nullptr;
    FitLabel *m_warning = nullptr;
    QPushButton *m_copyKey = nullptr;
    QPushButton *m_recharge = nullptr;
    QPushButton *m_history = nullptr;
    FitLabel *m_seedTitle = nullptr;
    QPushButton *m_copySeed = nullptr;

    TintedCard *m_identityCard = nullptr;
    QLabel *m_shield = nullptr;
    QLabel *m_identityLabel = nullptr;
    FitLabel *m_tierLine = nullptr;
    QLabel *m_creditsLine = nullptr;
    FitLabel *m_quotaLine = nullptr;
    FitLabel *m_ticketLine = nullptr;
    QPushButton *m_verifyButton = nullptr;
    QPushButton *m_redeemToggle = nullptr;
    QWidget *m_redeemBox = nullptr;
    QLineEdit *m_redeemInput = nullptr;
    QPushButton *m_redeemButton = nullptr;
    MonoTextBox *m_seedBox = nullptr;
    QPushButton *m_showSeedButton = nullptr;
    QBoxLayout *m_seedButtons = nullptr;
    QBoxLayout *m_figuresRow = nullptr;
    QPushButton *m_importToggle = nullptr;
    QWidget *m_importBox = nullptr;
    QLineEdit *m_importInput = nullptr;
    QPushButton *m_importButton = nullptr;
};

// The settings page's entry point: loads the identity, then (while `parent`
// is still shown) shows the account dialog over its window and completes
// when it has closed. `onChanged` runs whenever the account may have changed.
// regionCode goes out with verifications and redeem requests: the first
// selected region, or "HK".
QCoro::Task<> openAccountDialog(QWidget *parent, AccountIdentity &identity, ControlPlaneApi controlPlane,
                                std::function<void()> onChanged,
                                QString regionCode = QStringLiteral("HK"));

} // namespace velto
