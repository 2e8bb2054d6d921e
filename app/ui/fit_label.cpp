#include "app/ui/fit_label.h"

#include "app/ui/drawn_text.h"
#include "app/ui/text_fit.h"

#include <QEvent>
#include <QFontMetrics>
#include <QPainter>
#include <QStyle>

#include <algorithm>
#include <cmath>

namespace velto {

FitLabel::FitLabel(const QString &text, Mode mode, int maxLines, QWidget *parent)
    : QLabel(text, parent), m_mode(mode), m_maxLines(maxLines)
{
    setTextFormat(Qt::PlainText);
    // Reads as a wrapping label to whoever asks (the painting is ours).
    setWordWrap(mode == Mode::Wrap);
    QSizePolicy policy = sizePolicy();
    policy.setHorizontalPolicy(QSizePolicy::Preferred);
    policy.setHeightForWidth(mode == Mode::Wrap);
    setSizePolicy(policy);
}

void FitLabel::setMode(Mode mode)
{
    m_mode = mode;
    setWordWrap(mode == Mode::Wrap);
    QSizePolicy policy = sizePolicy();
    policy.setHeightForWidth(mode == Mode::Wrap);
    setSizePolicy(policy);
    updateGeometry();
    update();
}

void FitLabel::setMaxLines(int maxLines)
{
    m_maxLines = maxLines;
    updateGeometry();
    update();
}

int FitLabel::contentWidth(int width) const
{
    const QMargins m = contentsMargins();
    return std::max(0, width - m.left() - m.right() - 2 * margin());
}

QStringList FitLabel::linesFor(int width) const
{
    if (text().isEmpty() || width <= 0)
        return {};
    if (m_mode == Mode::Elide)
        return {TextFit::elided(QString(text()).replace(QLatin1Char('\n'), QLatin1Char(' ')), font(), width)};
    return TextFit::lines(text(), font(), width, m_maxLines);
}

QStringList FitLabel::visibleLines() const
{
    return linesFor(contentWidth(width()));
}

bool FitLabel::isElided() const
{
    const QStringList shown = visibleLines();
    return !shown.isEmpty() && shown.constLast().endsWith(QChar(0x2026)) && !text().endsWith(QChar(0x2026));
}

int FitLabel::heightForWidth(int width) const
{
    const QMargins m = contentsMargins();
    const int lines = std::max<qsizetype>(1, linesFor(contentWidth(width)).size());
    return lines * fontMetrics().lineSpacing() + m.top() + m.bottom() + 2 * margin();
}

QSize FitLabel::sizeHint() const
{
    const QMargins m = contentsMargins();
    const int extra = m.left() + m.right() + 2 * margin();
    int w = 0;
    for (const QString &line : text().split(QLatin1Char('\n')))
        w = std::max(w, int(std::ceil(TextFit::width(line, font()))));
    w += extra;
    if (m_mode == Mode::Wrap)
        return {w, heightForWidth(w)};
    return {w, fontMetrics().height() + m.top() + m.bottom() + 2 * margin()};
}

QSize FitLabel::minimumSizeHint() const
{
    const QMargins m = contentsMargins();
    const int extra = m.left() + m.right() + 2 * margin();
    if (m_mode == Mode::Elide) {
        const int w = std::min(int(std::ceil(TextFit::width(text(), font()))),
                               fontMetrics().horizontalAdvance(QStringLiteral("W…")));
        return {w + extra, fontMetrics().height() + m.top() + m.bottom() + 2 * margin()};
    }
    const int w = TextFit::widestWord(text(), font()) + extra;
    return {w, heightForWidth(w)};
}

void FitLabel::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    drawFrame(&p);
    const QRect area = contentsRect().adjusted(margin(), margin(), -margin(), -margin());
    const QStringList shown = linesFor(area.width());
    const QFontMetrics fm(font());
    const int blockHeight = int(shown.size()) * fm.lineSpacing();
    int y = area.top();
    const Qt::Alignment align = QStyle::visualAlignment(layoutDirection(), alignment());
    if (align & Qt::AlignVCenter)
        y = area.top() + (area.height() - blockHeight) / 2;
    else if (align & Qt::AlignBottom)
        y = area.bottom() + 1 - blockHeight;
    p.setFont(font());
    p.setPen(palette().color(isEnabled() ? QPalette::Active : QPalette::Disabled, foregroundRole()));
    for (const QString &line : shown) {
        DrawnText::draw(p, QRect(area.left(), y, area.width(), fm.lineSpacing()),
                        int(align & Qt::AlignHorizontal_Mask) | Qt::AlignVCenter | Qt::TextSingleLine, line);
        y += fm.lineSpacing();
    }
}

void FitLabel::changeEvent(QEvent *event)
{
    QLabel::changeEvent(event);
    if (event->type() == QEvent::FontChange)
        updateGeometry();
}

} // namespace velto
