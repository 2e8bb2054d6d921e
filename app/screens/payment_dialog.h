#pragma once

#include "app/control_plane/control_plane_api.h"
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
class ModalDialog;
class MonoTextBox;
class PaymentSession;

// The payment dialog's content: the purchase form (packages, chain, token),
// the order being paid (amount, address, countdown, transaction check), the
// success panel and the payment and redeem history. It shows the
// PaymentSession's state and hands every press to it. Its texts come from
// their keys and the session's data whenever a view is shown, so a language
// change while it is open shows the same view again in the new language.
class PaymentDialog : public QWidget, public Retranslatable {
    Q_OBJECT
public:
    // Object names of the controls (tests and outside drivers find them so).
    static constexpr const char *kHistoryToggle = "payHistoryToggle";
    static constexpr const char *kChangePlanButton = "payChangePlanButton";
    static constexpr const char *kCloseButton = "payCloseButton";
    static constexpr const char *kRetryButton = "payRetryButton";
    static constexpr const char *kDisabledNotice = "payDisabledNotice";
    static constexpr const char *kPackageTile = "payPackageTile";
    static constexpr const char *kChainChip = "payChainChip";
    static constexpr const char *kTokenChip = "payTokenChip";
    static constexpr const char *kErrorText = "payErrorText";
    static constexpr const char *kCreateButton = "payCreateButton";
    static constexpr const char *kCountdown = "payCountdown";
    static constexpr const char *kAmount = "payAmount";
    static constexpr const char *kCopyAmountButton = "payCopyAmountButton";
    static constexpr const char *kAddress = "payAddress";
    static constexpr const char *kCopyAddressButton = "payCopyAddressButton";
    static constexpr const char *kTxInput = "payTxInput";
    static constexpr const char *kVerifyTxButton = "payVerifyTxButton";
    static constexpr const char *kSuccessPanel = "paySuccessPanel";
    static constexpr const char *kHistoryList = "payHistoryList";
    static constexpr const char *kNoHistory = "payNoHistory";
    static constexpr const char *kLoading = "payLoading";

    // Builds the dialog over the window of `anyWidgetInWindow` and shows it; a
    // tap outside does not close it. It deletes itself once closed. The
    // identity is the account that pays; it outlives the dialog.
    static ModalDialog *show(QWidget *anyWidgetInWindow, AccountIdentity &identity, ControlPlaneApi controlPlane,
                             QString region, std::function<void()> onChanged, bool showHistory);
    static PaymentDialog *of(ModalDialog *dialog);

    PaymentDialog(ModalDialog *dialog, AccountIdentity &identity, ControlPlaneApi controlPlane, QString region,
                  std::function<void()> onChanged, bool showHistory);

    PaymentSession *session() const { return m_session; }
    ModalDialog *dialog() const { return m_dialog; }
    // The view on screen (the session's view when last shown).
    QWidget *currentView() const { return m_view; }

    // Shows the session's state; rebuilds the view only when it changed.
    void render();
    void copyValue(const QString &text, const QString &label);
    // The title and the view on screen again, in the current language.
    void retranslateUi() override;

protected:
    void changeEvent(QEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    QWidget *buildLoading();
    QWidget *buildForm();
    QWidget *buildOrder();
    QWidget *buildPaid();
    QWidget *buildHistory();
    void updateOrder();
    void updateCountdown();
    // The transaction input beside its button while its hint shows whole
    // there, else above it at the full width.
    void arrangeTxRow();
    bool isMounted() const;

    QPointer<ModalDialog> m_dialog;
    PaymentSession *m_session = nullptr;
    QLabel *m_subtitle = nullptr;
    QPushButton *m_historyToggle = nullptr;
    QPushButton *m_changePlan = nullptr;
    QPushButton *m_close = nullptr;
    QWidget *m_view = nullptr;
    QString m_viewKey;
    // Below the scrolling view, always in sight: the form's main button, the
    // order view's transaction input and Verify button.
    QWidget *m_pinned = nullptr;

    // The order view's parts that change in place.
    QLabel *m_orderPackage = nullptr;
    QLabel *m_countdown = nullptr;
    QLabel *m_amount = nullptr;
    QLabel *m_network = nullptr;
    MonoTextBox *m_address = nullptr;
    QLabel *m_listening = nullptr;
    QLineEdit *m_txInput = nullptr;
    QWidget *m_txBox = nullptr;
    QBoxLayout *m_txRow = nullptr;
    QPushButton *m_verifyTx = nullptr;
};

// Shows the payment dialog over the window of `parent` and completes when it
// has closed. `onChanged` runs after a paid order has updated the account.
// region goes out with every payments call: the first selected region, or
// "HK". showHistory opens it on the history instead of the purchase form.
QCoro::Task<> openPaymentDialog(QWidget *parent, AccountIdentity &identity, ControlPlaneApi controlPlane, QString region,
                                std::function<void()> onChanged, bool showHistory = false);

} // namespace velto
