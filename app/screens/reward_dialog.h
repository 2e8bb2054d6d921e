#pragma once

#include "app/control_plane/redeem_reward.h"
#include "app/ui/modal_overlay.h"

#include <QCoroTask>
#include <QTimer>

#include <chrono>

namespace velto {

// The reward shown after a code was redeemed: a green-bordered card with a
// check mark, the "redeemed" title, the package name and either the reward
// lines in a green pill or the service's message. It fades in and its
// content scales from 0.9 to 1.0 over a dimmed barrier and closes by itself after three
// seconds, or at once on a tap on the card or the barrier.
class RewardDialog : public ModalOverlay {
    Q_OBJECT
public:
    static constexpr std::chrono::milliseconds kEntry{220};
    static constexpr std::chrono::seconds kAutoCloseAfter{3};
    static constexpr double kStartScale = 0.9;
    static constexpr int kCardWidth = 300;

    RewardDialog(QWidget *anyWidgetInWindow, const RedeemReward &reward);

    // Shows it and completes once it has closed.
    static QCoro::Task<> present(QWidget *anyWidgetInWindow, RedeemReward reward);

    // The three-second timer's work: closes unless already closed.
    void autoClose();
    bool autoCloseArmed() const { return m_autoClose.isActive(); }
    // The scale the card is drawn at: 0.9 as it starts coming in, 1 once in.
    qreal contentScale() const;

protected:
    QRect panelGeometry(qreal progress) const override;
    void paintPanel(QPainter &painter, const QRect &rect) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    class ScaleFade;
    ScaleFade *m_fade = nullptr;
    QTimer m_autoClose;
};

} // namespace velto
