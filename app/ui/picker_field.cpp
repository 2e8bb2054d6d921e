/*
 * Draws a push button as an outlined field with elided text and an arrow at its end. setValue
 * keeps the shown string as the button's own text and notes whether it is the placeholder, which
 * picks the ink in paintEvent. The size hints and the painting use the same paddings and arrow
 * area.
 */
#include "app/ui/picker_field.h"

#include "app/ui/drawn_text.h"
#include "app/ui/icon_font.h"
#include "app/ui/kit_style.h"
#include "app/ui/theme.h"

#include <QPainter>

#include <algorithm>

namespace velto {

PickerField::PickerField(QWidget *parent) : QPushButton(parent)
{
    setCursor(Qt::PointingHandCursor);
    setFont(Theme::font(TextRole::Body));
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void PickerField::setValue(const QString &value, const QString &placeholder)
{
    m_placeholder = value.isEmpty();
    setText(m_placeholder ? placeholder : value);
    // setText does nothing for an unchanged string, yet the ink must change when a value equals
    // the placeholder shown before.
    update();
}

QSize PickerField::sizeHint() const
{
    const QFontMetrics fm(font());
    const int height = std::max(fm.height() + 2 * KitStyle::kFieldPadY, int(KitStyle::kFieldMinHeight));
    return {KitStyle::kFieldPadX + fm.horizontalAdvance(text()) + KitStyle::kArrowArea, height};
}

QSize PickerField::minimumSizeHint() const
{
    // Room for about six average characters, so a layout may shrink the field below its text,
    // which is then elided.
    return {KitStyle::kFieldPadX + QFontMetrics(font()).averageCharWidth() * 6 + KitStyle::kArrowArea,
            sizeHint().height()};
}

void PickerField::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    QPalette pal = palette();
    pal.setColor(QPalette::Base, Theme::surface());
    // A pressed field looks focused too.
    const bool focused = hasFocus() || isDown();
    KitStyle::paintField(&p, rect(), pal, focused, isEnabled());
    if (underMouse() && isEnabled()) {
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(Theme::withAlpha(Theme::text(), 0.04));
        // Inset by one pixel on each side, to leave the field's edge clear of the hover tint.
        p.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), Theme::kButtonRadius, Theme::kButtonRadius);
    }
    // Ends where the arrow area begins, so long text never runs under the arrow.
    const QRect textRect = rect().adjusted(KitStyle::kFieldPadX, 0, -KitStyle::kArrowArea, 0);
    QColor ink = m_placeholder ? Theme::secondaryText() : Theme::text();
    if (!isEnabled())
        ink = Theme::withAlpha(ink, Theme::kDisabledOpacity);
    p.setPen(ink);
    p.setFont(font());
    DrawnText::drawElided(p, textRect, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, text());
    const QRect arrow(width() - KitStyle::kArrowArea, 0, KitStyle::kArrowArea, height());
    const QRect glyph(arrow.center().x() - KitStyle::kArrowPx / 2, arrow.center().y() - KitStyle::kArrowPx / 2,
                      KitStyle::kArrowPx, KitStyle::kArrowPx);
    IconFont::icon(QStringLiteral("expand_more"), KitStyle::kArrowPx, KitStyle::fieldOutline(pal)).paint(&p, glyph);
}

} // namespace velto
