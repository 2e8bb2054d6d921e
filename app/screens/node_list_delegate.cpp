/*
 * Lays out, draws and hit-tests one node card. Painting and mouse handling both take their
 * rectangles from partsOf(), so a click meets what was drawn as long as both see the same row
 * rectangle and chip content. The row is read straight from a NodeListModel, not through data()
 * roles, and under another kind of model nothing is painted. Clicks leave as signals with the row
 * number; the model is not changed here.
 */
#include "app/screens/node_list_delegate.h"

#include "app/screens/latency_chip.h"
#include "app/screens/node_list_model.h"
#include "app/ui/drawn_text.h"
#include "app/ui/toggle_switch.h"
#include "app/ui/icon_font.h"
#include "app/ui/theme.h"

#include <QMouseEvent>
#include <QPainter>

namespace velto {

namespace {
constexpr int kCardPad = 12;
constexpr int kSideMargin = 16;
constexpr int kBadgeHeight = 18;
constexpr int kBadgePad = 6;
constexpr int kDeleteSize = 32;
constexpr int kPartGap = 8;
} // namespace

// The fonts are fetched once here, not for each row. m_secondaryFont also measures the chip in
// partsOf(), so a chip is sized and drawn in the same font.
NodeListDelegate::NodeListDelegate(bool withDelete, QObject *parent)
    : QStyledItemDelegate(parent), m_withDelete(withDelete)
{
    m_nameFont = Theme::font(TextRole::Body);
    m_nameFont.setWeight(QFont::DemiBold);
    m_secondaryFont = Theme::font(TextRole::Secondary);
}

// Places the parts from the right edge inwards (delete, switch, chip) and leaves the rest to the
// text. The chip is sized from its present content, so the text may get more or less room when a
// test starts or ends.
NodeListDelegate::Parts NodeListDelegate::partsOf(const QRect &rowRect, const QModelIndex &index) const
{
    Parts parts;
    parts.card = rowRect.adjusted(kSideMargin, kCardGap / 2, -kSideMargin, -kCardGap / 2);
    const QRect inner = parts.card.adjusted(kCardPad, 0, -kCardPad / 2, 0);
    // `right` is the last pixel still free, as QRect::right() is left + width - 1; hence the + 1
    // where a part's left edge is worked out. In a row 400 px wide at x = 0 the card spans 16 to
    // 383 and `inner` ends at 377, so the delete button spans 346 to 377 and the switch ends at
    // 342.
    int right = inner.right();
    if (m_withDelete) {
        parts.remove = QRect(right - kDeleteSize + 1, inner.center().y() - kDeleteSize / 2, kDeleteSize, kDeleteSize);
        right = parts.remove.left() - kPartGap / 2;
    }
    parts.toggle = QRect(right - ToggleSwitch::kWidth + 1, inner.center().y() - ToggleSwitch::kHeight / 2,
                         ToggleSwitch::kWidth, ToggleSwitch::kHeight);
    right = parts.toggle.left() - kPartGap;
    const auto *model = qobject_cast<const NodeListModel *>(index.model());
    const LatencyChipContent chip = model ? model->chipOf(index.row()) : LatencyChipContent{};
    const QSize chipSize = LatencyChip::sizeFor(chip, m_secondaryFont);
    parts.chip = QRect(right - chipSize.width() + 1, inner.center().y() - chipSize.height() / 2, chipSize.width(),
                       chipSize.height());
    right = parts.chip.left() - kPartGap;
    // In a very narrow row the text shrinks to nothing, never to a negative width; the controls
    // keep their sizes.
    parts.text = QRect(inner.left(), inner.top(), std::max(0, right - inner.left()), inner.height());
    return parts;
}

void NodeListDelegate::paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const
{
    const auto *model = qobject_cast<const NodeListModel *>(index.model());
    if (!model)
        return;
    const NodeListModel::Row &row = model->row(index.row());
    const Parts parts = partsOf(option.rect, index);

    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    painter->setPen(QPen((option.state & QStyle::State_HasFocus) ? Theme::colour(ThemeColour::Blue) : Theme::divider(),
                         Theme::kTileBorderPx));
    painter->setBrush(Theme::surface());
    // A pen is centred on its path, so the half-pixel inset keeps a 1 px border inside the card
    // and on whole pixels.
    painter->drawRoundedRect(QRectF(parts.card).adjusted(0.5, 0.5, -0.5, -0.5), Theme::kCornerRadius,
                             Theme::kCornerRadius);

    // Name and badge on the first line, the address on the second.
    const QColor textColour = row.enabled ? Theme::text() : Theme::withAlpha(Theme::text(), Theme::kDimmedOpacity);
    const QFontMetrics nameMetrics(m_nameFont);
    const QFontMetrics smallMetrics(m_secondaryFont);
    const int lineGap = 4;
    // Both lines are centred as one block: with line heights of 20 and 16 px the block is 40 px,
    // and in the 56 px card it starts 8 px below the top.
    const int block = nameMetrics.height() + lineGap + smallMetrics.height();
    const int top = parts.text.top() + (parts.text.height() - block) / 2;
    const QRect nameLine(parts.text.left(), top, parts.text.width(), nameMetrics.height());

    const int badgeTextWidth = smallMetrics.horizontalAdvance(row.badge);
    // The badge gets at most half of the text width, and the name what remains. With 200 px of
    // text room and a badge text of 40 px, the badge is 52 px wide and the name has 140 px.
    const int badgeWidth = std::min(badgeTextWidth + 2 * kBadgePad, parts.text.width() / 2);
    const int nameRoom = std::max(0, parts.text.width() - badgeWidth - kPartGap);
    // Shortened here only to measure it: the badge follows the name as shown, while drawElided()
    // is given the full name and the same room.
    const QString name = nameMetrics.elidedText(row.name, Qt::ElideRight, nameRoom);
    painter->setFont(m_nameFont);
    painter->setPen(textColour);
    DrawnText::drawElided(*painter, QRect(nameLine.left(), nameLine.top(), nameRoom, nameLine.height()),
                          Qt::AlignLeft | Qt::AlignVCenter, row.name);

    const int badgeLeft = nameLine.left() + nameMetrics.horizontalAdvance(name) + kPartGap;
    const QRect badge(badgeLeft, nameLine.center().y() - kBadgeHeight / 2 + 1, badgeWidth, kBadgeHeight);
    const QColor accent = Theme::colour(ThemeColour::Blue);
    painter->setPen(Qt::NoPen);
    painter->setBrush(Theme::tint(accent));
    painter->drawRoundedRect(badge, 4, 4);
    painter->setFont(m_secondaryFont);
    painter->setPen(accent);
    DrawnText::drawElided(*painter, badge.adjusted(kBadgePad, 0, -kBadgePad, 0), Qt::AlignCenter, row.badge);

    const QRect addressLine(parts.text.left(), nameLine.bottom() + 1 + lineGap, parts.text.width(),
                            smallMetrics.height());
    painter->setPen(Theme::secondaryText());
    DrawnText::drawElided(*painter, addressLine, Qt::AlignLeft | Qt::AlignVCenter, row.address);

    LatencyChip::paint(*painter, parts.chip, model->chipOf(index.row()), m_secondaryFont, m_angle);
    ToggleSwitch::paint(*painter, parts.toggle, row.enabled);
    if (m_withDelete) {
        const QPixmap bin = iconPixmap(QStringLiteral("delete"), Theme::kSmallIconPx, Theme::colour(ThemeColour::Red),
                                       painter->device() ? painter->device()->devicePixelRatioF() : 1.0);
        // The centre of a rect of even width is rounded down, for 346 to 377 to 361. The + 1 makes
        // up for it: an icon of 20 px would span 352 to 371, with 6 px free on either side.
        const QRect iconRect(parts.remove.center().x() - Theme::kSmallIconPx / 2 + 1,
                             parts.remove.center().y() - Theme::kSmallIconPx / 2 + 1, Theme::kSmallIconPx,
                             Theme::kSmallIconPx);
        painter->drawPixmap(iconRect, bin);
    }
    painter->restore();
}

QSize NodeListDelegate::sizeHint(const QStyleOptionViewItem &option, const QModelIndex &) const
{
    // The height includes kCardGap, which partsOf() takes off again as 4 px above and 4 px below
    // the card.
    return QSize(option.rect.width(), kRowHeight);
}

// Signals go out on release only; a press or double-click on a control is merely claimed. Qt
// delivers a double-click as press, release, double-click, release, so it can report two clicks.
bool NodeListDelegate::editorEvent(QEvent *event, QAbstractItemModel *model, const QStyleOptionViewItem &option,
                                   const QModelIndex &index)
{
    if (event->type() != QEvent::MouseButtonRelease && event->type() != QEvent::MouseButtonPress
        && event->type() != QEvent::MouseButtonDblClick)
        return QStyledItemDelegate::editorEvent(event, model, option, index);
    auto *mouse = static_cast<QMouseEvent *>(event);
    if (mouse->button() != Qt::LeftButton)
        return false;
    const Parts parts = partsOf(option.rect, index);
    const QPoint pos = mouse->position().toPoint();
    // The switch reacts 4 px beyond its sides and 8 px above and below. The same margins are used
    // on release and have to match, or a press would be claimed without its click being reported.
    // On the right they reach the first column of the delete button (342 + 4 = 346), which counts
    // as the switch because that is tested first.
    const bool onControl = parts.chip.contains(pos) || parts.toggle.adjusted(-4, -8, 4, 8).contains(pos)
                           || (m_withDelete && parts.remove.contains(pos));
    if (event->type() != QEvent::MouseButtonRelease)
        return onControl; // the press on a control does not select the row
    const auto *nodes = qobject_cast<const NodeListModel *>(model);
    if (!nodes)
        return false;
    if (parts.chip.contains(pos)) {
        // A chip that cannot be tapped still uses up the click, without a signal.
        if (nodes->chipOf(index.row()).tappable)
            emit chipClicked(index.row());
        return true;
    }
    if (parts.toggle.adjusted(-4, -8, 4, 8).contains(pos)) {
        // Sends the wanted state, the opposite of the shown one; the switch looks the same until
        // the receiver updates the model.
        emit switchToggled(index.row(), !nodes->row(index.row()).enabled);
        return true;
    }
    if (m_withDelete && parts.remove.contains(pos)) {
        emit deleteClicked(index.row());
        return true;
    }
    return false;
}

} // namespace velto
