#pragma once

#include "app/control_plane/control_plane_api.h"
#include "app/core/json.h"
#include "app/platform/run_guard.h"

#include <QCoroTask>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <chrono>
#include <functional>
#include <optional>
#include <vector>

namespace velto {

class AccountIdentity;

// The payment dialog's state and work, apart from its widgets: the payment
// configuration and the choices made in it, the order being paid with its
// countdown and polling, the transaction-hash check, and the history.
//
// The dialog mirrors it: changed() asks for a new look, countdownChanged()
// only for the countdown. Work that ends after the dialog has closed (close()
// or the mounted check turning false) changes nothing, except that a paid
// order seen by a poll still updates the account and calls onChanged.
//
// The two timers call countdownTick() and pollTick(); tests call those (and
// pollOrder) directly and move Clock.
//
// Late replies never rewind an order. Polls carry a sequence number and a
// reply applies only when it is newer than the last one applied; an order
// that is paid, expired or cancelled stays so whatever comes later (the
// service never takes an order back to pending, so a terminal reply is never
// outdated). The timer never starts a poll while one for the same order is
// under way; Verify Now starts one at once, newer than any in flight.
class PaymentSession : public QObject {
    Q_OBJECT
public:
    static constexpr std::chrono::seconds kPollInterval{5};
    static constexpr std::chrono::seconds kCountdownInterval{1};
    // The countdown of an order that does not say how long it stays open.
    static constexpr int kDefaultOrderSeconds = 1800;

    enum class View { Loading, History, Form, Order, Paid };

    // The identity's account is the one that pays; it outlives the session.
    PaymentSession(AccountIdentity &identity, ControlPlaneApi controlPlane, QString region, std::function<void()> onChanged, bool showHistory,
                   QObject *parent = nullptr);
    ~PaymentSession() override;

    // "Is the dialog still shown?" (default: always).
    void setMountedCheck(std::function<bool()> mounted) { m_mounted = std::move(mounted); }
    // Where snack bars go.
    void setMessageSink(std::function<void(const QString &)> sink) { m_showMessage = std::move(sink); }

    // Starts the configuration load, and the history load when the dialog was
    // opened for it; neither is awaited.
    void open();
    // The dialog has closed: timers stop, later results are dropped.
    void close();
    bool isOpen() const;

    // ---- state ------------------------------------------------------------------
    View view() const;
    const QString &region() const { return m_region; }
    bool loading() const { return m_loading; }
    bool creating() const { return m_creating; }
    bool verifyingTx() const { return m_verifyingTx; }
    const std::optional<QString> &errorText() const { return m_errorText; }
    bool payEnabled() const { return m_payEnabled; }
    const std::vector<Json> &channels() const { return m_channels; }
    const std::vector<Json> &packages() const { return m_packages; }
    const std::vector<Json> &history() const { return m_history; }
    bool historyShown() const { return m_historyShown; }
    const QString &selectedPackageId() const { return m_selectedPackageId; }
    const QString &selectedChain() const { return m_selectedChain; }
    const QString &selectedToken() const { return m_selectedToken; }
    const std::optional<Json> &order() const { return m_order; }
    // The order's status ("pending" when it has none); empty without an order.
    QString orderStatus() const;
    int remainingSeconds() const { return m_remainingSeconds; }
    const QString &txHashText() const { return m_txHashText; }
    bool pollingActive() const { return m_pollTimer.isActive(); }
    bool countdownActive() const { return m_countdownTimer.isActive(); }
    // The order id the running timers poll.
    const QString &polledOrderId() const { return m_polledOrderId; }
    // Polls of the current order under way.
    int pollsInFlight() const { return m_pollsInFlight; }

    // Whether the form shows the "not configured" notice.
    bool paymentsClosed() const { return !m_payEnabled || m_channels.empty(); }
    QStringList tokensOfSelectedChain() const;

    // ---- what the user does ------------------------------------------------------
    void selectPackage(const QString &packageId);
    void selectChain(const QString &chain);
    void selectToken(const QString &token);
    void setTxHashText(const QString &text) { m_txHashText = text; }
    // Back from the history to the form.
    void showForm();

    QCoro::Task<> loadPaymentConfig();
    QCoro::Task<> loadOrderHistory();
    QCoro::Task<> onCreateOrder();
    void startOrderTimers(const QString &orderId);
    QCoro::Task<> pollOrder(QString orderId);
    QCoro::Task<> onVerifyTx();
    void changePlan();

    // ---- the timers' work --------------------------------------------------------
    // Counts down toward the deadline (by Clock), stopping at 0.
    void countdownTick();
    // Starts a poll of the order unless one is still under way (it answers
    // for this tick).
    void pollTick();

signals:
    void changed();
    void countdownChanged();

private:
    // One poll as started: its place in the sequence and the order run it
    // belongs to (stale once the order is left).
    struct PollStart {
        int sequence = 0;
        RunGuard orderRun;
    };
    // A poll's work, on a session that may be gone by the time the reply
    // comes: a paid order still updates the account and calls onChanged.
    static QCoro::Task<> pollOrderFor(QPointer<PaymentSession> self, AccountIdentity &identity,
                                      ControlPlaneApi controlPlane, QString orderId,
                                      QString region, std::function<void()> onChanged, PollStart start);
    // Applies a poll's reply for the order on screen when it may; true when
    // it did. Never changes an order that is paid, expired or cancelled.
    bool applyPollReply(const QString &orderId, const Json &fresh, int sequence);
    void stopTimers();
    void setRemaining(int seconds);
    void update();
    void showMessage(const QString &text);

    AccountIdentity *m_identity;
    ControlPlaneApi m_controlPlane;
    QString m_region;
    std::function<void()> m_onChanged;
    bool m_showHistoryOnOpen = false;
    std::function<bool()> m_mounted;
    std::function<void(const QString &)> m_showMessage;
    bool m_closed = false;

    bool m_loading = true;
    bool m_creating = false;
    bool m_verifyingTx = false;
    std::optional<QString> m_errorText;
    bool m_payEnabled = true;
    std::vector<Json> m_channels;
    std::vector<Json> m_packages;
    std::vector<Json> m_history;
    bool m_historyShown = false;
    QString m_selectedPackageId;
    QString m_selectedChain;
    QString m_selectedToken;
    std::optional<Json> m_order;
    int m_remainingSeconds = 0;
    qint64 m_deadlineMs = 0;
    QString m_txHashText;

    QTimer m_countdownTimer;
    QTimer m_pollTimer;
    QString m_polledOrderId;
    // A new order run at every new order and Change Plan.
    RunCounter m_orderRuns;
    int m_pollsInFlight = 0;
    int m_pollsStarted = 0;
    int m_newestApplied = 0;
    // Orders whose payment has updated the account, so that two polls that
    // both see it paid update it once.
    QSet<QString> m_accountedOrders;
};

} // namespace velto
