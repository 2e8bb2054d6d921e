/*
 * Paints a card's background and outline by hand: the setters store the colours and width and
 * schedule a repaint, and the paint handler reads them at each paint.
 */
#include "app/screens/tinted_card.h"

#include "app/ui/theme.h"

#include <QPainter>

namespace velto {

TintedCard::TintedCard(QWidget *parent)
    : QFrame(parent), m_fill(Theme::surface()), m_border(Theme::divider())
{
    setFrameShape(QFrame::NoFrame);
    setContentsMargins(Theme::kPad - 4, Theme::kPad - 4, Theme::kPad - 4, Theme::kPad - 4);
}

void TintedCard::setFill(const QColor &fill)
{
    m_fill = fill;
    update();
}

void TintedCard::setBorder(const QColor &colour, int width)
{
    m_border = colour;
    m_borderWidth = width;
    update();
}

void TintedCard::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // A pen straddles its path, so the box shrinks by half the width on each side to keep the
    // outline inside the widget: width 3 insets by 1.5, width 0 by nothing.
    const qreal half = m_borderWidth / 2.0;
    const QRectF box = QRectF(rect()).adjusted(half, half, -half, -half);
    p.setBrush(m_fill);
    p.setPen(m_borderWidth > 0 ? QPen(m_border, m_borderWidth) : QPen(Qt::NoPen));
    p.drawRoundedRect(box, Theme::kCornerRadius, Theme::kCornerRadius);
}

} // namespace velto
