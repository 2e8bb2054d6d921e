/*
 * Breaks a label's text into lines and paints them, leaving QLabel to store the text, draw the
 * frame and handle other events. heightForWidth(), visibleLines() and paintEvent() all get their
 * lines from linesFor(), which keeps them by width, so what is measured is what is painted. Before
 * kept results are used, refresh() compares the text and font with those of the last layout and
 * drops the results if either changed. The kept values are mutable because the measuring methods
 * are const.
 */
#include "app/ui/fit_label.h"

#include "app/ui/drawn_text.h"
#include "app/ui/text_fit.h"

#include <QClipboard>
#include <QEvent>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QHelpEvent>
#include <QKeyEvent>
#include <QPainter>
#include <QStyle>
#include <QTextBoundaryFinder>
#include <QToolTip>

#include <algorithm>
#include <cmath>

namespace velto {

namespace {

const QChar kEllipsis(0x2026);

// `text` cut at `limit` characters (never inside one) with an ellipsis.
QString cutAt(const QString &text, qsizetype limit)
{
    // The limit counts UTF-16 units, and the ellipsis comes on top of it: a limit of 600 can give
    // 601.
    if (text.size() <= limit)
        return text;
    QTextBoundaryFinder graphemes(QTextBoundaryFinder::Grapheme, text);
    // A limit that falls inside a grapheme moves back to its start, so a surrogate pair or a
    // letter with its combining accent is dropped whole rather than split.
    graphemes.setPosition(limit);
    if (!graphemes.isAtBoundary())
        graphemes.toPreviousBoundary();
    QString cut = text.left(std::max<qsizetype>(0, graphemes.position()));
    while (!cut.isEmpty() && cut.back().isSpace())
        cut.chop(1);
    return cut + kEllipsis;
}

} // namespace

FitLabel::FitLabel(const QString &text, Mode mode, int maxLines, QWidget *parent)
    : QLabel(text, parent), m_mode(mode), m_maxLines(maxLines)
{
    // Keeps QLabel from taking the text for markup, which the layout here would not follow.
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
    // Lines kept for one mode are wrong for the other. With the remembered text cleared, the next
    // refresh() finds a mismatch for any non-empty text and starts afresh.
    m_laidOutText.clear();
    m_laidOutFont = QFont();
    updateGeometry();
    update();
}

void FitLabel::setMaxLines(int maxLines)
{
    m_maxLines = maxLines;
    // The limit affects only the lines; the natural width and the widest run stay valid.
    m_linesByWidth.clear();
    updateGeometry();
    update();
}

TextFit::Breaks FitLabel::breaks() const
{
    if (m_breaksSet)
        return m_breaks;
    return font().weight() >= QFont::DemiBold ? TextFit::Breaks::Words : TextFit::Breaks::Paragraph;
}

void FitLabel::setBreaks(TextFit::Breaks breaks)
{
    m_breaksSet = true;
    m_breaks = breaks;
    m_linesByWidth.clear();
    // The minimum width also depends on the way of breaking, so it is measured again when next
    // asked for.
    m_widestRun = -1;
    updateGeometry();
    update();
}

void FitLabel::refresh() const
{
    // QLabel::setText is not ours to hook: the text is compared instead
    // (a comparison, unlike a layout, costs next to nothing).
    if (m_laidOutText == text() && m_laidOutFont == font()
        && m_laidOutFont.families() == font().families())
        return;
    m_laidOutText = text();
    m_laidOutFont = font();
    m_shown = cutAt(m_laidOutText, kShownLength);
    m_linesByWidth.clear();
    // -1 means not yet measured; sizeHint() and minimumSizeHint() fill these in on demand.
    m_naturalWidth = -1;
    m_widestRun = -1;
}

QString FitLabel::shownText() const
{
    refresh();
    return m_shown;
}

int FitLabel::contentWidth(int width) const
{
    const QMargins m = contentsMargins();
    // Takes off the same margins as paintEvent() does through contentsRect(), so both ask
    // linesFor() for the same width.
    return std::max(0, width - m.left() - m.right() - 2 * margin());
}

QStringList FitLabel::linesFor(int width) const
{
    refresh();
    if (m_shown.isEmpty() || width <= 0)
        return {};
    const auto known = m_linesByWidth.constFind(width);
    if (known != m_linesByWidth.constEnd())
        return *known;
    QStringList lines;
    // Line breaks become spaces first, as this mode draws a single line: "a", a newline and "b"
    // are fitted as "a b".
    if (m_mode == Mode::Elide)
        lines = {TextFit::elided(QString(m_shown).replace(QLatin1Char('\n'), QLatin1Char(' ')), font(), width)};
    else
        lines = TextFit::lines(m_shown, font(), width, m_maxLines, breaks());
    // A label is asked about a handful of widths; a window dragged wider
    // and narrower asks about many, each once.
    constexpr qsizetype kWidthsKept = 16;
    // With 16 widths kept, a 17th empties the table before it goes in, which bounds the memory
    // without tracking which width was used last.
    if (m_linesByWidth.size() >= kWidthsKept)
        m_linesByWidth.clear();
    m_linesByWidth.insert(width, lines);
    return lines;
}

QStringList FitLabel::visibleLines() const
{
    return linesFor(contentWidth(width()));
}

bool FitLabel::isElided() const
{
    const QStringList shown = visibleLines();
    // A cut is told by the ellipsis on the last line. A text that itself ends in one gives false,
    // since its last line looks the same either way.
    return !shown.isEmpty() && shown.constLast().endsWith(kEllipsis) && !text().endsWith(kEllipsis);
}

int FitLabel::heightForWidth(int width) const
{
    const QMargins m = contentsMargins();
    // At least one line, so an empty label keeps its height and the layout does not jump when a
    // text arrives.
    const int lines = std::max<qsizetype>(1, linesFor(contentWidth(width)).size());
    return lines * fontMetrics().lineSpacing() + m.top() + m.bottom() + 2 * margin();
}

QSize FitLabel::sizeHint() const
{
    refresh();
    const QMargins m = contentsMargins();
    const int extra = m.left() + m.right() + 2 * margin();
    if (m_naturalWidth < 0) {
        m_naturalWidth = 0;
        // The widest line counts as the text itself breaks it, rounded up so that a fraction of a
        // pixel does not force a wrap.
        for (const QString &line : m_shown.split(QLatin1Char('\n')))
            m_naturalWidth = std::max(m_naturalWidth, int(std::ceil(TextFit::width(line, font()))));
    }
    const int w = m_naturalWidth + extra;
    if (m_mode == Mode::Wrap)
        return {w, heightForWidth(w)};
    return {w, fontMetrics().height() + m.top() + m.bottom() + 2 * margin()};
}

QSize FitLabel::minimumSizeHint() const
{
    refresh();
    const QMargins m = contentsMargins();
    const int extra = m.left() + m.right() + 2 * margin();
    if (m_mode == Mode::Elide) {
        // A short text asks for no more than its own width: 9 px of text where "W…" takes 20 gives
        // 9.
        const int w = std::min(sizeHint().width() - extra, fontMetrics().horizontalAdvance(QStringLiteral("W…")));
        return {w + extra, fontMetrics().height() + m.top() + m.bottom() + 2 * margin()};
    }
    // The widest piece that is kept in one is the floor, remembered until the text, the font or
    // the way of breaking changes.
    if (m_widestRun < 0) {
        m_widestRun = breaks() == TextFit::Breaks::Words ? TextFit::widestWord(m_shown, font())
                                                          : TextFit::widestUnbreakable(m_shown, font());
    }
    const int w = m_widestRun + extra;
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
    // Swaps left and right in a right-to-left layout; the vertical flags tested below pass
    // through.
    const Qt::Alignment align = QStyle::visualAlignment(layoutDirection(), alignment());
    // With neither flag the block starts at the top. QRect::bottom() is top + height - 1, hence
    // the + 1 below: a 16 px block in an area 40 high from 0 starts at 39 + 1 - 16 = 24.
    if (align & Qt::AlignVCenter)
        y = area.top() + (area.height() - blockHeight) / 2;
    else if (align & Qt::AlignBottom)
        y = area.bottom() + 1 - blockHeight;
    p.setFont(font());
    p.setPen(palette().color(isEnabled() ? QPalette::Active : QPalette::Disabled, foregroundRole()));
    for (const QString &line : shown) {
        // The line is already broken to fit, so TextSingleLine keeps QPainter from breaking it
        // again.
        DrawnText::draw(p, QRect(area.left(), y, area.width(), fm.lineSpacing()),
                        int(align & Qt::AlignHorizontal_Mask) | Qt::AlignVCenter | Qt::TextSingleLine, line);
        y += fm.lineSpacing();
    }
}

void FitLabel::changeEvent(QEvent *event)
{
    QLabel::changeEvent(event);
    // Only the layout needs telling; refresh() notices the new font by itself.
    if (event->type() == QEvent::FontChange)
        updateGeometry();
}

// Steps in only for a text longer than kShownLength. One merely elided to the width has equal
// texts here and is left to QLabel.
void FitLabel::keyPressEvent(QKeyEvent *event)
{
    // A text shown cut is copied whole.
    if (event->matches(QKeySequence::Copy) && shownText() != text()) {
        if (QClipboard *clipboard = QGuiApplication::clipboard())
            clipboard->setText(text());
        event->accept();
        return;
    }
    QLabel::keyPressEvent(event);
}

bool FitLabel::event(QEvent *event)
{
    // Also about the cut at kShownLength, not about eliding to the width.
    const bool cut = (event->type() == QEvent::ToolTip || event->type() == QEvent::MouseButtonPress)
                     && shownText() != text();
    if (cut && event->type() == QEvent::ToolTip && toolTip().isEmpty()) {
        // The whole text on hover, wrapped to the screen.
        const auto *help = static_cast<QHelpEvent *>(event);
        // Escaped, so "<b>" in the text shows as written; pre-wrap keeps its own line breaks and
        // spaces.
        QToolTip::showText(help->globalPos(), QStringLiteral("<p style=\"white-space:pre-wrap\">%1</p>")
                                                   .arg(text().toHtmlEscaped()), this);
        return true;
    }
    // Only the focus is added; the press still goes on to QLabel.
    if (cut && event->type() == QEvent::MouseButtonPress)
        setFocus(Qt::MouseFocusReason); // so that Ctrl+C reaches it
    return QLabel::event(event);
}

} // namespace velto
