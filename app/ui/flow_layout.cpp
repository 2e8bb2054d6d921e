/*
 * Wraps child items into rows and owns them from addItem() until takeAt() hands them back or the
 * destructor deletes them. Measuring and placing share arrange(): heightForWidth() and lineCount()
 * run it without moving anything, setGeometry() runs it with apply set. The height reported for a
 * width therefore follows the same wrapping as the real placement. Items that report themselves
 * empty, such as hidden widgets, take no room and no gap.
 */
#include "app/ui/flow_layout.h"

#include <QWidget>

#include <algorithm>

namespace velto {

FlowLayout::FlowLayout(QWidget *parent, int spacing) : QLayout(parent), m_gap(spacing)
{
    setContentsMargins(0, 0, 0, 0);
}

FlowLayout::~FlowLayout()
{
    // takeAt() returns null once the list is empty, which ends the loop.
    while (QLayoutItem *item = takeAt(0))
        delete item;
}

void FlowLayout::addItem(QLayoutItem *item)
{
    m_items.append(item);
}

QLayoutItem *FlowLayout::takeAt(int index)
{
    if (index < 0 || index >= m_items.size())
        return nullptr;
    return m_items.takeAt(index);
}

QSize FlowLayout::sizeHint() const
{
    // One line: the widest the row ever wants.
    int w = 0;
    int h = 0;
    for (QLayoutItem *item : m_items) {
        if (item->isEmpty())
            continue;
        const QSize s = item->sizeHint();
        // The gap goes before each item but the first: widths 40 and 60 with a gap of 8 give 40,
        // then 108.
        w += s.width() + (w > 0 ? m_gap : 0);
        h = std::max(h, s.height());
    }
    const QMargins m = contentsMargins();
    return QSize(w + m.left() + m.right(), h + m.top() + m.bottom());
}

QSize FlowLayout::minimumSize() const
{
    // Never asks for more width than its widest item: the rest wraps.
    QSize size;
    for (QLayoutItem *item : m_items)
        if (!item->isEmpty())
            size = size.expandedTo(item->minimumSize());
    const QMargins m = contentsMargins();
    return size + QSize(m.left() + m.right(), m.top() + m.bottom());
}

void FlowLayout::setGeometry(const QRect &rect)
{
    QLayout::setGeometry(rect);
    arrange(rect, true);
}

int FlowLayout::lineCount(int width) const
{
    int lines = 0;
    arrange(QRect(0, 0, width, 0), false, &lines);
    return lines;
}

int FlowLayout::arrange(const QRect &rect, bool apply, int *lines) const
{
    const QMargins m = contentsMargins();
    const QRect area = rect.adjusted(m.left(), m.top(), -m.right(), -m.bottom());
    // At least 1, so a rectangle narrower than the margins still yields a positive item width.
    const int room = std::max(1, area.width());
    int x = area.x();
    int y = area.y();
    int lineHeight = 0;
    int lineNumber = 0;
    for (QLayoutItem *item : m_items) {
        if (item->isEmpty())
            continue;
        const int w = std::min(item->sizeHint().width(), room);
        const int h = item->hasHeightForWidth() ? item->heightForWidth(w) : item->sizeHint().height();
        // The first item of a line never wraps, so no line stays empty. With room 100 and gap 8, a
        // 60 wide item leaves x at 68; a 40 wide one would end at 108 and moves down.
        if (x > area.x() && x + w > area.x() + room) {
            x = area.x();
            y += lineHeight + m_gap;
            lineHeight = 0;
        }
        if (x == area.x())
            ++lineNumber;
        if (apply)
            item->setGeometry(QRect(x, y, w, h));
        x += w + m_gap;
        lineHeight = std::max(lineHeight, h);
    }
    if (lines)
        *lines = lineNumber;
    // y started below the top margin, so the result already includes it; only the bottom one is
    // added.
    return y + lineHeight - rect.y() + m.bottom();
}

} // namespace velto
