#pragma once

#include "app/connection/home_actions.h"

#include <QAbstractButton>
#include <QColor>

class QVariantAnimation;

namespace velto {

// The home screen's large round button: a circle in the colour of the
// display state with a power icon over its label, a progress ring around it
// while busy (a fraction when the progress lies strictly between 0 and 1,
// otherwise a quarter arc turning once a second) and a soft glow when
// connected. Only the circle takes clicks.
class ConnectButton : public QAbstractButton {
    Q_OBJECT
public:
    // The fill under the pointer, and the shade at the bottom of the disc
    // (QColor::lighter / darker factors); the label reads on both.
    static constexpr int kHoverLighter = 106;
    static constexpr int kShadeDarker = 112;

    explicit ConnectButton(QWidget *parent = nullptr);

    // One call per build of the home screen.
    void setDisplay(HomeDisplayState display, double progress, const QString &label);

    HomeDisplayState display() const { return m_display; }
    QString label() const { return text(); }
    QColor colour() const;
    // The label's and the icon's colour on the current fill.
    QColor labelColour() const;
    bool ringVisible() const;
    // The ring shows a fraction (true) or spins (false); only while visible.
    bool ringDeterminate() const;
    double ringValue() const { return m_progress; }
    bool isSpinning() const;
    bool glowVisible() const { return m_display == HomeDisplayState::Connected; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent *event) override;
    bool hitButton(const QPoint &pos) const override;
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;
    void focusInEvent(QFocusEvent *event) override;
    void focusOutEvent(QFocusEvent *event) override;

private:
    QRectF circleRect() const;
    void updateSpin();

    HomeDisplayState m_display = HomeDisplayState::Idle;
    double m_progress = 0;
    qreal m_angle = 0;
    // The focus ring shows only when the keyboard brought the focus here.
    bool m_keyboardFocus = false;
    QVariantAnimation *m_turn = nullptr;
};

} // namespace velto
