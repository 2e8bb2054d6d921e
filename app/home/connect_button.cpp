#include "app/home/connect_button.h"

#include "app/ui/drawn_text.h"
#include "app/ui/icon_font.h"
#include "app/ui/theme.h"

#include <QFocusEvent>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>
#include <QVariantAnimation>
#include <algorithm>

namespace velto {

namespace {

// Room around the circle: the ring and its gap, or the glow, whichever is wider.
int outerMargin()
{
    return std::max(Theme::kRingGap + Theme::kRingWidth, Theme::kGlowRadius);
}

// Space between the power icon and the label.
constexpr int kIconLabelGap = 6;
// Depth: a soft shadow under the circle, a light rim along its top, and
// a lighter fill under the pointer; pressed, the circle sinks by a pixel.
constexpr qreal kShadowOffset = 4;
constexpr qreal kShadowAlpha = 0.45;
constexpr qreal kRimAlpha = 0.35;
constexpr qreal kPressedSink = 1.5;

} // namespace

ConnectButton::ConnectButton(QWidget *parent)
    : QAbstractButton(parent)
{
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
    setAttribute(Qt::WA_Hover);
    setFixedSize(sizeHint());
    setAttribute(Qt::WA_TranslucentBackground);
    m_turn = new QVariantAnimation(this);
    m_turn->setStartValue(0.0);
    m_turn->setEndValue(360.0);
    m_turn->setDuration(int(Theme::kRingTurn.count()));
    m_turn->setLoopCount(-1);
    connect(m_turn, &QVariantAnimation::valueChanged, this, [this](const QVariant &value) {
        m_angle = value.toReal();
        update();
    });
}

QSize ConnectButton::sizeHint() const
{
    const int side = Theme::kConnectDiameter + 2 * outerMargin();
    return {side, side};
}

void ConnectButton::setDisplay(HomeDisplayState display, double progress, const QString &label)
{
    const bool changedAny = display != m_display || progress != m_progress || label != text();
    m_display = display;
    m_progress = progress;
    setText(label);
    setAccessibleName(label);
    updateSpin();
    if (changedAny)
        update();
}

QColor ConnectButton::colour() const
{
    switch (m_display) {
    case HomeDisplayState::Connected:
        return Theme::colour(ThemeColour::Green, Surface::Dark);
    case HomeDisplayState::Busy:
    case HomeDisplayState::Verifying:
        return Theme::colour(ThemeColour::Amber, Surface::Dark);
    case HomeDisplayState::Idle:
        break;
    }
    // The deeper of the two grey-blues: it carries a white label, so the
    // idle button reads as a button to press, not as a disabled one.
    return Theme::colour(ThemeColour::GreyBlue, Surface::Light);
}

QColor ConnectButton::labelColour() const
{
    return Theme::textOn(isDown() ? Theme::pressed(colour()) : colour());
}

bool ConnectButton::ringVisible() const
{
    return HomeActions::isBusy(m_display);
}

bool ConnectButton::ringDeterminate() const
{
    return ringVisible() && m_progress > 0.0 && m_progress < 1.0;
}

bool ConnectButton::isSpinning() const
{
    return m_turn->state() == QAbstractAnimation::Running;
}

void ConnectButton::updateSpin()
{
    const bool spin = ringVisible() && !ringDeterminate() && isVisible();
    if (spin && m_turn->state() != QAbstractAnimation::Running)
        m_turn->start();
    else if (!spin && m_turn->state() == QAbstractAnimation::Running)
        m_turn->stop();
}

void ConnectButton::showEvent(QShowEvent *event)
{
    QAbstractButton::showEvent(event);
    updateSpin();
}

void ConnectButton::hideEvent(QHideEvent *event)
{
    QAbstractButton::hideEvent(event);
    updateSpin();
}

void ConnectButton::focusInEvent(QFocusEvent *event)
{
    m_keyboardFocus = event->reason() == Qt::TabFocusReason || event->reason() == Qt::BacktabFocusReason;
    QAbstractButton::focusInEvent(event);
}

void ConnectButton::focusOutEvent(QFocusEvent *event)
{
    m_keyboardFocus = false;
    QAbstractButton::focusOutEvent(event);
}

QRectF ConnectButton::circleRect() const
{
    const qreal d = Theme::kConnectDiameter;
    return QRectF((width() - d) / 2.0, (height() - d) / 2.0, d, d);
}

bool ConnectButton::hitButton(const QPoint &pos) const
{
    const QRectF circle = circleRect();
    const QPointF delta = QPointF(pos) - circle.center();
    const qreal r = circle.width() / 2.0;
    return delta.x() * delta.x() + delta.y() * delta.y() <= r * r;
}

void ConnectButton::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF circle = circleRect();
    const QColor base = colour();

    if (glowVisible()) {
        const qreal r = circle.width() / 2.0 + Theme::kGlowRadius;
        QRadialGradient glow(circle.center(), r);
        const qreal inner = (circle.width() / 2.0) / r;
        glow.setColorAt(0.0, Theme::withAlpha(base, 0.45));
        glow.setColorAt(inner, Theme::withAlpha(base, 0.35));
        glow.setColorAt(1.0, Theme::withAlpha(base, 0.0));
        p.setPen(Qt::NoPen);
        p.setBrush(glow);
        p.drawEllipse(circle.center(), r, r);
    }

    // A raised disc: a shadow beneath, a shade, a light rim; lighter
    // under the pointer, darker and sunk while pressed.
    const bool down = isDown();
    const bool hover = !down && underMouse();
    if (!glowVisible()) {
        const QRectF shadow = circle.translated(0, down ? kShadowOffset / 2 : kShadowOffset);
        QRadialGradient fall(shadow.center(), shadow.width() / 2.0 + kShadowOffset);
        fall.setColorAt(0.0, Theme::withAlpha(Qt::black, kShadowAlpha));
        fall.setColorAt(shadow.width() / (shadow.width() + 2 * kShadowOffset), Theme::withAlpha(Qt::black, kShadowAlpha));
        fall.setColorAt(1.0, Theme::withAlpha(Qt::black, 0.0));
        p.setPen(Qt::NoPen);
        p.setBrush(fall);
        p.drawEllipse(shadow.center(), shadow.width() / 2.0 + kShadowOffset, shadow.height() / 2.0 + kShadowOffset);
    }
    const QRectF disc = down ? circle.translated(0, kPressedSink) : circle;
    QColor fill = down ? Theme::pressed(base) : base;
    if (hover)
        fill = fill.lighter(kHoverLighter);
    // Lit from above: the fill at the top, a shade darker at the bottom.
    QLinearGradient shade(disc.topLeft(), disc.bottomLeft());
    shade.setColorAt(0.0, fill);
    shade.setColorAt(1.0, down ? fill : fill.darker(kShadeDarker));
    p.setPen(QPen(Theme::withAlpha(fill.lighter(150), kRimAlpha), 1.5));
    p.setBrush(shade);
    p.drawEllipse(disc.adjusted(0.75, 0.75, -0.75, -0.75));
    if (hasFocus() && m_keyboardFocus) {
        p.setPen(QPen(Theme::withAlpha(Theme::homeText(), 0.6), 2));
        p.setBrush(Qt::NoBrush);
        p.drawEllipse(disc.adjusted(3, 3, -3, -3));
    }

    if (ringVisible()) {
        const qreal offset = Theme::kRingGap + Theme::kRingWidth / 2.0;
        const QRectF ring = circle.adjusted(-offset, -offset, offset, offset);
        // The track, faint, so a fraction reads against the whole.
        p.setBrush(Qt::NoBrush);
        p.setPen(QPen(Theme::withAlpha(base, 0.22), Theme::kRingWidth, Qt::SolidLine, Qt::FlatCap));
        p.drawEllipse(ring);
        p.setPen(QPen(base, Theme::kRingWidth, Qt::SolidLine, Qt::RoundCap));
        if (ringDeterminate()) {
            // From twelve o'clock, clockwise.
            p.drawArc(ring, 90 * 16, -int(m_progress * 360.0 * 16));
        } else {
            p.drawArc(ring, int((90 - m_angle) * 16), -Theme::kRingArcDegrees * 16);
        }
    }

    // Power icon over the label, centred together, in the ink that reads
    // best on this fill (white on amber or light green would not).
    const QColor ink = labelColour();
    const QFont labelFont = Theme::font(TextRole::ConnectLabel);
    const QFontMetricsF fm(labelFont);
    const qreal maxLabelWidth = circle.width() - 2 * Theme::kPad;
    const QString label = fm.elidedText(text(), Qt::ElideRight, maxLabelWidth);
    const qreal blockHeight = Theme::kConnectIconPx + kIconLabelGap + fm.height();
    const qreal top = disc.center().y() - blockHeight / 2.0;
    const QPixmap power = iconPixmap(QStringLiteral("power_settings_new"), Theme::kConnectIconPx, ink, devicePixelRatioF());
    p.drawPixmap(QPointF(circle.center().x() - Theme::kConnectIconPx / 2.0, top), power);
    p.setFont(labelFont);
    p.setPen(ink);
    const QRectF labelRect(circle.left() + Theme::kPad, top + Theme::kConnectIconPx + kIconLabelGap, maxLabelWidth,
                           fm.height());
    DrawnText::draw(p, labelRect, Qt::AlignHCenter | Qt::AlignVCenter, label);
}

} // namespace velto
