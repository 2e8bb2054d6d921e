/*
 * Measures and draws a rounded button with an optional icon, wrapped text and an optional arrow.
 * Sizing and painting take leadingWidth() and trailingWidth() off the chip's width and let TextFit
 * break the text in the rest, so heightForWidth() agrees with the lines paintEvent() draws.
 * Setters that change the space needed call updateGeometry() as well as update(); those that only
 * change the look just repaint.
 */
#include "app/ui/chip.h"

#include "app/ui/drawn_text.h"
#include "app/ui/icon_font.h"
#include "app/ui/text_fit.h"

#include <QKeyEvent>
#include <QPainter>
#include <QStyleOptionFocusRect>

#include <algorithm>
#include <cmath>

namespace velto {

namespace {
constexpr int kSidePad = 12;
constexpr int kGap = 6;
constexpr int kArrowPx = 18;
constexpr int kVerticalPad = 6;
// The widest a chip insists on for one word of its text.
constexpr int kLongestUnbrokenWord = 160;
} // namespace

Chip::Chip(QWidget *parent) : QAbstractButton(parent), m_colour(Theme::colour(ThemeColour::Blue, Surface::Dark))
{
    setFocusPolicy(Qt::StrongFocus);
    setCursor(Qt::PointingHandCursor);
    setFont(Theme::font(TextRole::Body));
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
}

void Chip::setIconName(const QString &name)
{
    m_iconName = name;
    updateGeometry();
    update();
}

void Chip::setColour(const QColor &colour)
{
    m_colour = colour;
    update();
}

void Chip::setSurface(Surface surface)
{
    m_surface = surface;
    update();
}

void Chip::setShowsArrow(bool shows)
{
    m_showsArrow = shows;
    updateGeometry();
    update();
}

void Chip::setChoice(bool choice)
{
    m_choice = choice;
    update();
}

void Chip::setSelected(bool selected)
{
    m_selected = selected;
    setProperty("selected", selected);
    update();
}

int Chip::leadingWidth() const
{
    // With an 18 px icon this is 12 + 18 + 6 = 36, without one 12.
    return kSidePad + (m_iconName.isEmpty() ? 0 : Theme::kChipIconPx + kGap);
}

int Chip::trailingWidth() const
{
    // Half a gap sets the arrow off from the text: 3 + 18 + 12 = 33, or 12 without an arrow.
    return (m_showsArrow ? kGap / 2 + kArrowPx : 0) + kSidePad;
}

int Chip::textWidthFor(int chipWidth) const
{
    // At least 1, so a chip narrower than its icon and padding still asks TextFit for a positive
    // width.
    return std::max(1, chipWidth - leadingWidth() - trailingWidth());
}

QSize Chip::sizeHint() const
{
    const int textWidth = int(std::ceil(TextFit::width(text(), font())));
    const int w = leadingWidth() + textWidth + trailingWidth();
    return QSize(w, heightForWidth(w));
}

QSize Chip::minimumSizeHint() const
{
    // Never narrower than its widest word, so a word is never broken inside
    // ("应用", "アプリ"); a very long word (a node name) is elided instead
    // from this width on.
    const int word = std::min(TextFit::widestWord(text(), font()), kLongestUnbrokenWord);
    // The cap holds for the text alone: with neither icon nor arrow the minimum is at most 12 +
    // 160 + 12 = 184.
    return QSize(leadingWidth() + word + trailingWidth(), heightForWidth(leadingWidth() + word + trailingWidth()));
}

int Chip::heightForWidth(int width) const
{
    const int textHeight = TextFit::height(text(), font(), textWidthFor(width), Theme::kChipMaxLines);
    // With a chip height of 32, text up to 20 px high stays within the floor; 36 px of text gives
    // 36 + 12 = 48.
    return std::max(Theme::kChipHeight, textHeight + 2 * kVerticalPad);
}

int Chip::tallestHeight() const
{
    const int textHeight = Theme::kChipMaxLines * QFontMetrics(font()).lineSpacing();
    return std::max(Theme::kChipHeight, textHeight + 2 * kVerticalPad);
}

QStringList Chip::visibleLines() const
{
    return TextFit::lines(text(), font(), textWidthFor(width()), Theme::kChipMaxLines);
}

void Chip::changeEvent(QEvent *event)
{
    if (event->type() == QEvent::FontChange)
        updateGeometry();
    QAbstractButton::changeEvent(event);
}

void Chip::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // Half a pixel in on each side, so a 1 px pen centred on the outline fills whole pixels and is
    // not clipped at the edge.
    const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    // The cap gives a one-line chip round ends, while a taller one keeps those same corners
    // instead of turning into an oval.
    const qreal radius = std::min<qreal>(box.height() / 2.0, Theme::kChipHeight / 2.0);
    const bool tinted = !m_choice || m_selected;
    // Pressed wins over hover and focus, which win over the resting fill. An unselected choice is
    // transparent at rest and gets only 0.08 of its colour on hover, against 0.2 for a tinted
    // chip, so it does not look selected under the pointer.
    QColor fill = tinted ? Theme::tint(m_colour) : Qt::transparent;
    if (isDown())
        fill = Theme::withAlpha(m_colour, 0.24);
    else if (underMouse() || hasFocus())
        fill = Theme::withAlpha(m_colour, tinted ? 0.2 : 0.08);
    p.setBrush(fill);
    const QColor border = tinted ? m_colour
                                 : (m_surface == Surface::Dark ? Theme::homeOutline() : Theme::divider());
    p.setPen(QPen(border, hasFocus() ? 2.0 : 1.0));
    p.drawRoundedRect(box, radius, radius);

    // An unselected choice reads in the secondary text colour (still 4.5:1
    // on its surface), not in a faded primary one.
    const qreal textOpacity = isDimmed() ? Theme::kDimmedOpacity : 1.0;
    const QColor ink = isDimmed() ? Theme::secondaryTextOn(m_surface) : Theme::textOn(m_surface);
    const QColor textColour = Theme::withAlpha(ink, isEnabled() ? 1.0 : Theme::kDisabledOpacity);
    // The icon keeps the chip's colour and dims by alpha, while the text changes to another ink;
    // the arrow follows the text.
    const QColor iconColour = Theme::withAlpha(m_colour, textOpacity);
    int x = kSidePad;
    if (!m_iconName.isEmpty()) {
        const QRect iconRect(x, (height() - Theme::kChipIconPx) / 2, Theme::kChipIconPx, Theme::kChipIconPx);
        IconFont::icon(m_iconName, Theme::kChipIconPx, iconColour).paint(&p, iconRect);
        x += Theme::kChipIconPx + kGap;
    }
    const int textWidth = textWidthFor(width());
    const QStringList lines = visibleLines();
    const QFontMetrics fm(font());
    const int blockHeight = int(lines.size()) * fm.lineSpacing();
    // The lines are centred as one block: two of 16 px in a 48 px chip start at y = 8.
    int y = (height() - blockHeight) / 2;
    p.setPen(textColour);
    p.setFont(font());
    for (const QString &line : lines) {
        DrawnText::draw(p, QRect(x, y, textWidth, fm.lineSpacing()), Qt::AlignLeft | Qt::AlignVCenter, line);
        y += fm.lineSpacing();
    }
    if (m_showsArrow) {
        const QRect arrowRect(width() - kSidePad - kArrowPx, (height() - kArrowPx) / 2, kArrowPx, kArrowPx);
        IconFont::icon(QStringLiteral("arrow_drop_down"), kArrowPx, textColour).paint(&p, arrowRect);
    }
}

void Chip::keyPressEvent(QKeyEvent *event)
{
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        // The event stays accepted, so it does not go on to a dialog, which would take Return for
        // its default button.
        animateClick();
        return;
    }
    QAbstractButton::keyPressEvent(event);
}

} // namespace velto
