/*
 * Draws an on/off switch, either as a checkable button or, through the static paint, inside a
 * rectangle of another widget's painter. Both ways share placeIn for the geometry, so they look
 * alike.
 */
#include "app/ui/toggle_switch.h"

#include "app/ui/theme.h"

#include <QPainter>

namespace velto {

namespace {
constexpr int kThumbInset = 3;
}

ToggleSwitch::ToggleSwitch(QWidget *parent)
    : QAbstractButton(parent)
{
    setCheckable(true);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
    setFixedSize(kWidth, kHeight);
}

QRect ToggleSwitch::placeIn(const QRect &area)
{
    return QRect(area.x() + (area.width() - kWidth) / 2, area.y() + (area.height() - kHeight) / 2, kWidth, kHeight);
}

void ToggleSwitch::paint(QPainter &painter, const QRect &rect, bool on, bool enabled)
{
    const QRect r = placeIn(rect);
    // The painter may belong to a caller that goes on drawing, so its opacity, pen and brush are
    // restored at the end.
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setOpacity(enabled ? 1.0 : Theme::kDisabledOpacity);
    const QColor track = on ? Theme::colour(ThemeColour::Blue) : Theme::withAlpha(Theme::colour(ThemeColour::Grey), 0.45);
    painter.setPen(Qt::NoPen);
    painter.setBrush(track);
    painter.drawRoundedRect(r, r.height() / 2.0, r.height() / 2.0);
    const int d = r.height() - 2 * kThumbInset;
    // QRect::right() is left + width - 1, hence the + 1. At 40 × 22 the thumb is 16 px wide and
    // starts at 3 when off and 21 when on, leaving 3 px either way.
    const int x = on ? r.right() - kThumbInset - d + 1 : r.left() + kThumbInset;
    painter.setBrush(Theme::surface());
    painter.drawEllipse(QRect(x, r.top() + kThumbInset, d, d));
    painter.restore();
}

void ToggleSwitch::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    paint(painter, rect(), isChecked(), isEnabled());
    if (hasFocus()) {
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(QPen(Theme::withAlpha(Theme::colour(ThemeColour::Blue), 0.5), 1.5));
        painter.setBrush(Qt::NoBrush);
        // Insetting by half the 1.5 px pen keeps the whole focus ring inside the widget.
        painter.drawRoundedRect(QRectF(rect()).adjusted(0.75, 0.75, -0.75, -0.75), kHeight / 2.0, kHeight / 2.0);
    }
}

} // namespace velto
