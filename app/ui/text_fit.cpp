#include "app/ui/text_fit.h"

#include <QFontMetricsF>
#include <QHash>
#include <QTextBoundaryFinder>
#include <QTextLayout>

#include <algorithm>
#include <cmath>
#include <vector>

namespace velto {

namespace {

// A line whose width, summed from its characters, is this close to the
// room is measured again as a whole, as the painter shapes it (kerning,
// ligatures); any other line is plainly in or out.
constexpr qreal kMeasureAgainWithinPx = 0.5;
// Summed widths run wide of the shaped width by the font's kerning (Latin
// pairs, CJK punctuation and kana): a line is measured again up to this
// much per letter past the room, so that it takes all that really fits.
constexpr qreal kKerningPerLetterPx = 0.15;
// mayBreakBefore looks this far either side of the place asked about:
// every rule reads only a few characters around it.
constexpr qsizetype kRuleContext = 64;
// A last line up to this long is measured whole before its characters are
// summed (a fixed cost per layout, so the layout stays linear).
constexpr qsizetype kShortRest = 256;

const QChar kEllipsis(0x2026);

enum class CharClass { Space, Glue, Open, Close, LatinClose, Slash, Han, Hiragana, Katakana, Digit, Other };

char32_t codePointAt(const QString &text, qsizetype pos)
{
    // The whole code point that holds text[pos].
    if (pos > 0 && text.at(pos).isLowSurrogate() && text.at(pos - 1).isHighSurrogate())
        --pos;
    const QChar c = text.at(pos);
    if (c.isHighSurrogate() && pos + 1 < text.size() && text.at(pos + 1).isLowSurrogate())
        return QChar::surrogateToUcs4(c, text.at(pos + 1));
    return c.unicode();
}

CharClass classify(char32_t c)
{
    // No-break spaces and the word joiner hold what they stand between
    // together (a name kept whole: "Smart Split").
    if (c == U'\u00A0' || c == U'\u202F' || c == U'\u2060' || c == U'\uFEFF')
        return CharClass::Glue;
    if (QChar::isSpace(c))
        return CharClass::Space;
    switch (c) {
    // CJK closing and separating punctuation: a break may follow, never
    // precede.
    case U'、': case U'。': case U'，': case U'．': case U'！': case U'？': case U'：': case U'；':
    case U'）': case U'」': case U'』': case U'】': case U'〉': case U'》': case U'〕': case U'・':
    case U'］': case U'｝': case U'〗': case U'〙': case U'〟': case U'｣': case U'､': case U'｡':
    case U'…': case U'‥': case U'〜': case U'～': case U'゠':
        return CharClass::Close;
    // Latin punctuation, closing quotes and separators: they end what
    // comes before them ("don’t" stays whole, " · " stays at the end of its
    // line).
    case U',': case U'.': case U'!': case U'?': case U':': case U';': case U')': case U']': case U'}':
    case U'·': case U'|': case U'’': case U'”': case U'•':
        return CharClass::LatinClose;
    case U'/':
        return CharClass::Slash;
    // Opening punctuation and quotes: a break may precede, never follow.
    case U'（': case U'「': case U'『': case U'【': case U'〈': case U'《': case U'〔':
    case U'［': case U'｛': case U'〖': case U'〘': case U'〝': case U'｢':
    case U'(': case U'[': case U'{': case U'‘': case U'“':
        return CharClass::Open;
    case U'ー': case U'ｰ': // the long-vowel mark belongs to its kana word
        return CharClass::Katakana;
    case U'々': case U'〇':
        return CharClass::Han;
    default:
        break;
    }
    switch (QChar::script(c)) {
    case QChar::Script_Han:
        return CharClass::Han;
    case QChar::Script_Hiragana:
        return CharClass::Hiragana;
    case QChar::Script_Katakana:
        return CharClass::Katakana;
    default:
        break;
    }
    if (QChar::isDigit(c))
        return CharClass::Digit;
    return CharClass::Other;
}

bool isCjk(CharClass c)
{
    return c == CharClass::Han || c == CharClass::Hiragana || c == CharClass::Katakana;
}

// Kana that belong to the syllable before them and never start a line: the
// small kana, the long-vowel mark, the iteration and sound marks ("ちょっと",
// "すごーい", "人々" never put their second half first on a line).
bool neverStartsLine(char32_t c)
{
    switch (c) {
    case U'ぁ': case U'ぃ': case U'ぅ': case U'ぇ': case U'ぉ': case U'っ': case U'ゃ': case U'ゅ': case U'ょ':
    case U'ゎ': case U'ゕ': case U'ゖ':
    case U'ァ': case U'ィ': case U'ゥ': case U'ェ': case U'ォ': case U'ッ': case U'ャ': case U'ュ': case U'ョ':
    case U'ヮ': case U'ヵ': case U'ヶ':
    case U'ｧ': case U'ｨ': case U'ｩ': case U'ｪ': case U'ｫ': case U'ｯ': case U'ｬ': case U'ｭ': case U'ｮ':
    case U'ー': case U'ｰ': case U'ゝ': case U'ゞ': case U'ヽ': case U'ヾ': case U'々': case U'〻':
    case U'゛': case U'゜': case U'ﾞ': case U'ﾟ':
        return true;
    default:
        // The small katakana of the Ainu extension.
        return c >= U'\u31F0' && c <= U'\u31FF';
    }
}

// What may never stand at either side of a break, wherever the break comes
// from (even inside a run too wide for its line): nothing that closes starts
// a line, nothing that opens ends one.
bool punctuationAllowsBreak(CharClass before, char32_t after)
{
    const CharClass a = classify(after);
    return before != CharClass::Open && a != CharClass::Close && a != CharClass::LatinClose && a != CharClass::Slash
           && !neverStartsLine(after);
}

// Words of a title inside Chinese or Japanese text: a kana particle ends a
// phrase, kanji and katakana words meet; "应用", "スマート", "現在の" stay whole.
bool cjkWordsMeet(CharClass before, CharClass after)
{
    return (before == CharClass::Hiragana && (after == CharClass::Han || after == CharClass::Katakana))
           || (before == CharClass::Han && after == CharClass::Katakana)
           || (before == CharClass::Katakana && after == CharClass::Han);
}

bool endsNumber(const QString &text, qsizetype at)
{
    const char32_t c = codePointAt(text, at);
    if (classify(c) == CharClass::Digit)
        return true;
    // "100% 本地": the percent sign belongs to its number.
    return (c == U'%' || c == U'％') && at > 0 && classify(codePointAt(text, at - 1)) == CharClass::Digit;
}

bool startsNumber(const QString &text, qsizetype at)
{
    const char32_t c = codePointAt(text, at);
    if (classify(c) == CharClass::Digit)
        return true;
    return (c == U'+' || c == U'-' || c == U'−') && at + 1 < text.size()
           && classify(codePointAt(text, at + 1)) == CharClass::Digit;
}

enum BreakKind : quint8 { NoBreak = 0, LineBreak = 1, WordBreak = 2 };

// The kind of break before text[pos], given whether the line breaker allows
// one there and where the last character before pos that is not a space is.
quint8 breakKindAt(const QString &text, qsizetype pos, bool breakerAllows, qsizetype lastNonSpace)
{
    if (text.at(pos).isLowSurrogate() && text.at(pos - 1).isHighSurrogate())
        return NoBreak; // inside one code point
    const char32_t afterCode = codePointAt(text, pos);
    const char32_t beforeCode = codePointAt(text, pos - 1);
    const CharClass before = classify(beforeCode);
    const CharClass after = classify(afterCode);
    if (after == CharClass::Space || before == CharClass::Glue || after == CharClass::Glue)
        return NoBreak; // spaces stay at the end of the line they follow
    if (!punctuationAllowsBreak(before, afterCode))
        return NoBreak;
    bool allowed = breakerAllows;
    if (!allowed) {
        // Quotes inside Chinese and Japanese text open and close phrases:
        // "说“智能分流”模式" breaks before the opening and after the closing
        // quote, as native text does.
        const bool closingQuote = beforeCode == U'”' || beforeCode == U'’';
        const bool openingQuote = afterCode == U'“' || afterCode == U'‘';
        allowed = (closingQuote && isCjk(after)) || (openingQuote && isCjk(before));
    }
    if (!allowed)
        return NoBreak;
    if (before == CharClass::Slash && pos >= 2) {
        // An address's "://" stays whole with what follows.
        const QChar previous = text.at(pos - 2);
        if (previous == QLatin1Char('/') || previous == QLatin1Char(':'))
            return NoBreak;
    }
    if (after == CharClass::Digit && pos >= 2 && (beforeCode == U'.' || beforeCode == U',' || beforeCode == U':')
        && classify(codePointAt(text, pos - 2)) == CharClass::Digit)
        return NoBreak; // inside a number: "1.5x", "12,000", "10:30"
    if (lastNonSpace >= 0) {
        // A number stays with what it counts: the word after it ("3 nodes",
        // "+2.5 クレジット", "0 流量扣费") and, in Chinese and Japanese, the
        // word before it ("容量消費 0", "已用 5 MB").
        if (endsNumber(text, lastNonSpace) && (QChar::isLetter(afterCode) || isCjk(after)))
            return NoBreak;
        if (isCjk(classify(codePointAt(text, lastNonSpace))) && startsNumber(text, pos))
            return NoBreak;
    }
    if (isCjk(before) && isCjk(after) && !cjkWordsMeet(before, after))
        return LineBreak;
    return WordBreak;
}

// The kind of break before each position of `text` (index 0 and size():
// none).
std::vector<quint8> breakKinds(const QString &text)
{
    const qsizetype n = text.size();
    std::vector<quint8> kinds(size_t(n + 1), NoBreak);
    if (n < 2)
        return kinds;
    std::vector<bool> breaker(size_t(n + 1), false);
    QTextBoundaryFinder finder(QTextBoundaryFinder::Line, text);
    for (qsizetype at = finder.toNextBoundary(); at != -1; at = finder.toNextBoundary()) {
        if (at > 0 && at < n)
            breaker[size_t(at)] = true;
    }
    qsizetype lastNonSpace = -1;
    for (qsizetype pos = 1; pos < n; ++pos) {
        if (!text.at(pos - 1).isSpace())
            lastNonSpace = pos - 1;
        kinds[size_t(pos)] = breakKindAt(text, pos, breaker[size_t(pos)], lastNonSpace);
    }
    return kinds;
}

// Widths of characters as the font draws them, each distinct character
// measured once.
class Advances {
public:
    explicit Advances(const QFont &font) : m_metrics(font) {}

    qreal of(const QString &text, qsizetype from, qsizetype to)
    {
        if (to - from == 1 || (to - from == 2 && text.at(from).isHighSurrogate())) {
            const char32_t c = codePointAt(text, from);
            auto it = m_single.constFind(c);
            if (it == m_single.constEnd())
                it = m_single.insert(c, m_metrics.horizontalAdvance(text.mid(from, to - from)));
            return *it;
        }
        const QString cluster = text.mid(from, to - from);
        auto it = m_clusters.constFind(cluster);
        if (it == m_clusters.constEnd())
            it = m_clusters.insert(cluster, m_metrics.horizontalAdvance(cluster));
        return *it;
    }

private:
    QFontMetricsF m_metrics;
    QHash<char32_t, qreal> m_single;
    QHash<QString, qreal> m_clusters;
};

bool widthFits(qreal w, int room)
{
    return std::ceil(w - 0.01) <= room;
}

// One paragraph (no "\n") with where it may break and how far along the
// line each character boundary lies.
class Paragraph {
public:
    Paragraph(const QString &text, Advances &advances) : m_text(text), m_kinds(breakKinds(text)),
        m_x(size_t(text.size() + 1), 0.0), m_boundary(size_t(text.size() + 1), false)
    {
        QTextBoundaryFinder graphemes(QTextBoundaryFinder::Grapheme, text);
        qsizetype from = 0;
        qreal x = 0;
        m_boundary[0] = true;
        for (qsizetype to = graphemes.toNextBoundary(); to > 0; to = graphemes.toNextBoundary()) {
            x += advances.of(text, from, to);
            for (qsizetype i = from + 1; i <= to; ++i)
                m_x[size_t(i)] = x;
            m_boundary[size_t(to)] = true;
            from = to;
        }
    }

    qsizetype size() const { return m_text.size(); }
    bool isSpaceAt(qsizetype pos) const { return m_text.at(pos).isSpace(); }
    qsizetype skipSpaces(qsizetype pos) const
    {
        while (pos < size() && isSpaceAt(pos))
            ++pos;
        return pos;
    }
    QString line(qsizetype from, qsizetype to) const { return m_text.mid(from, to - from).trimmed(); }

    // Where the line that starts at `start` ends (start < size()).
    qsizetype lineEnd(qsizetype start, const QFont &font, int room, TextFit::Breaks breaks) const
    {
        struct Candidate {
            qsizetype end;     // where the next line starts
            qsizetype content; // the end of its last character that is not a space
            qreal width;       // summed from its characters
        };
        // A short rest of the text is measured whole first: summed widths
        // run wide of the shaped one (an emoji, kerning), and a text given
        // exactly the width it measures must stay on one line.
        if (size() - start <= kShortRest && widthFits(TextFit::width(line(start, size()), font), room))
            return size();
        std::vector<Candidate> candidates;
        qsizetype content = start;
        int letters = 0;
        for (qsizetype pos = start + 1; pos <= size(); ++pos) {
            const QChar c = m_text.at(pos - 1);
            if (c.isLetter())
                ++letters;
            if (!m_boundary[size_t(pos)])
                continue;
            if (!c.isSpace())
                content = pos;
            const qreal w = m_x[size_t(content)] - m_x[size_t(start)];
            const qreal slack = kMeasureAgainWithinPx + kKerningPerLetterPx * letters;
            if (w > room + slack)
                break;
            candidates.push_back({pos, content, w});
        }
        // Candidates that differ only in trailing spaces are measured once.
        qsizetype measuredContent = -1;
        bool measuredFits = false;
        const auto fitsRoom = [&](const Candidate &c) {
            if (c.width <= room - kMeasureAgainWithinPx)
                return true;
            if (c.content != measuredContent) {
                measuredContent = c.content;
                measuredFits = widthFits(TextFit::width(m_text.mid(start, c.content - start), font), room);
            }
            return measuredFits;
        };
        const auto lastFitting = [&](auto &&accept) -> qsizetype {
            for (auto it = candidates.rbegin(); it != candidates.rend(); ++it) {
                if (accept(*it) && fitsRoom(*it))
                    return it->end;
            }
            return -1;
        };
        if (!candidates.empty() && candidates.back().end == size() && fitsRoom(candidates.back()))
            return size();
        qsizetype end = -1;
        if (breaks == TextFit::Breaks::Words)
            end = lastFitting([&](const Candidate &c) { return c.end < size() && m_kinds[size_t(c.end)] == WordBreak; });
        if (end < 0)
            end = lastFitting([&](const Candidate &c) { return c.end < size() && m_kinds[size_t(c.end)] != NoBreak; });
        // A run with no place to break that fits is broken between
        // characters (measured as summed: past the room it does not fit)...
        const auto insideRun = [&](const Candidate &c) {
            return c.end < size() && c.width <= room + kMeasureAgainWithinPx;
        };
        // ...still never before a "。" or a "/", nor after a "（",
        // whatever spaces stand between...
        const auto keepsPunctuation = [&](const Candidate &c) {
            const qsizetype next = skipSpaces(c.end);
            return insideRun(c) && c.content > start
                   && (next >= size()
                       || punctuationAllowsBreak(classify(codePointAt(m_text, c.content - 1)), codePointAt(m_text, next)));
        };
        // ...and at a space first: a number and its word wider together
        // than the line part there ("+2.5" / "Credits") rather than a word
        // coming apart.
        if (end < 0)
            end = lastFitting([&](const Candidate &c) { return keepsPunctuation(c) && isSpaceAt(c.end - 1); });
        if (end < 0)
            end = lastFitting(keepsPunctuation);
        if (end < 0)
            end = lastFitting(insideRun);
        if (end < 0) {
            // Not even one character fits: it goes alone.
            end = start + 1;
            while (end < size() && !m_boundary[size_t(end)])
                ++end;
        }
        return end;
    }

    struct Run {
        qsizetype from;
        qsizetype to;
        qreal width;
    };
    // The widest run between two places to break (of a title's words, or
    // any), spaces around it left out.
    Run widestRun(bool wordsOnly) const
    {
        Run widest{0, 0, -1};
        qsizetype runStart = skipSpaces(0);
        qsizetype content = runStart;
        for (qsizetype pos = runStart + 1; pos <= size(); ++pos) {
            if (!m_boundary[size_t(pos)])
                continue;
            if (!isSpaceAt(pos - 1))
                content = pos;
            const bool breaksHere = pos == size()
                                    || (wordsOnly ? m_kinds[size_t(pos)] == WordBreak : m_kinds[size_t(pos)] != NoBreak);
            if (!breaksHere)
                continue;
            const qreal w = m_x[size_t(content)] - m_x[size_t(runStart)];
            if (content > runStart && w > widest.width)
                widest = {runStart, content, w};
            runStart = skipSpaces(pos);
            content = runStart;
            pos = runStart;
        }
        return widest;
    }

private:
    const QString &m_text;
    std::vector<quint8> m_kinds;
    std::vector<qreal> m_x;
    std::vector<bool> m_boundary;
};

// `text` cut to `room` with an ellipsis, measuring only what can show.
QString elideLinear(const QString &text, const QFont &font, int room, Advances &advances)
{
    if (text.isEmpty())
        return text;
    const qreal ellipsis = advances.of(QString(kEllipsis), 0, 1);
    QTextBoundaryFinder graphemes(QTextBoundaryFinder::Grapheme, text);
    // The ends of graphemes that leave room for the ellipsis, with their
    // summed widths.
    std::vector<std::pair<qsizetype, qreal>> withEllipsis;
    qsizetype from = 0;
    qreal x = 0;
    bool whole = true;
    for (qsizetype to = graphemes.toNextBoundary(); to > 0; to = graphemes.toNextBoundary()) {
        x += advances.of(text, from, to);
        from = to;
        if (x + ellipsis <= room + kMeasureAgainWithinPx)
            withEllipsis.push_back({to, x});
        if (x > room + kMeasureAgainWithinPx) {
            whole = false;
            break;
        }
    }
    if (whole && (x <= room - kMeasureAgainWithinPx || widthFits(TextFit::width(text, font), room)))
        return text;
    for (auto it = withEllipsis.rbegin(); it != withEllipsis.rend(); ++it) {
        if (it->first >= text.size())
            continue;
        QString cut = text.left(it->first);
        while (!cut.isEmpty() && cut.back().isSpace())
            cut.chop(1);
        cut += kEllipsis;
        if (it->second + ellipsis <= room - kMeasureAgainWithinPx || widthFits(TextFit::width(cut, font), room))
            return cut;
    }
    return QString(kEllipsis);
}

// The widest run between places of the given kinds, as the painter
// shapes it.
int widestRun(const QString &text, const QFont &font, bool wordsOnly)
{
    Advances advances(font);
    qreal widest = -1;
    QString widestText;
    qsizetype paraStart = 0;
    while (paraStart <= text.size()) {
        qsizetype paraEnd = text.indexOf(QLatin1Char('\n'), paraStart);
        if (paraEnd < 0)
            paraEnd = text.size();
        const QString para = text.mid(paraStart, paraEnd - paraStart);
        const Paragraph p(para, advances);
        const auto [from, to, w] = p.widestRun(wordsOnly);
        if (to > from && w > widest) {
            widest = w;
            widestText = para.mid(from, to - from);
        }
        if (paraEnd >= text.size())
            break;
        paraStart = paraEnd + 1;
    }
    return widestText.isEmpty() ? 0 : int(std::ceil(TextFit::width(widestText, font)));
}

} // namespace

qreal TextFit::width(const QString &text, const QFont &font)
{
    if (text.isEmpty())
        return 0;
    // The layout the painter runs: itemised by script, each item shaped in
    // the face that really has its glyphs.
    QTextLayout layout(text, font);
    QTextOption option;
    option.setWrapMode(QTextOption::NoWrap);
    layout.setTextOption(option);
    layout.beginLayout();
    QTextLine line = layout.createLine();
    qreal w = 0;
    if (line.isValid()) {
        line.setLineWidth(1e6);
        w = line.naturalTextWidth();
    }
    layout.endLayout();
    return w;
}

bool TextFit::fits(const QString &text, const QFont &font, int width)
{
    return widthFits(TextFit::width(text, font), width);
}

QString TextFit::elided(const QString &text, const QFont &font, int width)
{
    Advances advances(font);
    return elideLinear(text, font, width, advances);
}

bool TextFit::mayBreakBefore(const QString &text, qsizetype pos)
{
    if (pos <= 0 || pos >= text.size())
        return false;
    qsizetype from = std::max<qsizetype>(0, pos - kRuleContext);
    qsizetype to = std::min<qsizetype>(text.size(), pos + kRuleContext);
    if (from > 0 && text.at(from).isLowSurrogate())
        --from;
    if (to < text.size() && text.at(to).isLowSurrogate())
        ++to;
    return breakKinds(text.mid(from, to - from))[size_t(pos - from)] != NoBreak;
}

bool TextFit::isWordBoundary(const QString &text, qsizetype pos)
{
    if (pos <= 0 || pos >= text.size())
        return false;
    qsizetype from = std::max<qsizetype>(0, pos - kRuleContext);
    qsizetype to = std::min<qsizetype>(text.size(), pos + kRuleContext);
    if (from > 0 && text.at(from).isLowSurrogate())
        --from;
    if (to < text.size() && text.at(to).isLowSurrogate())
        ++to;
    return breakKinds(text.mid(from, to - from))[size_t(pos - from)] == WordBreak;
}

QStringList TextFit::words(const QString &text)
{
    QStringList out;
    const std::vector<quint8> kinds = breakKinds(text);
    qsizetype start = 0;
    for (qsizetype pos = 1; pos < text.size(); ++pos) {
        if (text.at(pos) == QLatin1Char('\n') || text.at(pos - 1) == QLatin1Char('\n') || kinds[size_t(pos)] == WordBreak) {
            out << text.mid(start, pos - start);
            start = pos;
        }
    }
    if (start < text.size())
        out << text.mid(start);
    return out;
}

int TextFit::widestWord(const QString &text, const QFont &font)
{
    return widestRun(text, font, true);
}

int TextFit::widestUnbreakable(const QString &text, const QFont &font)
{
    return widestRun(text, font, false);
}

QStringList TextFit::lines(const QString &text, const QFont &font, int width, int maxLines, Breaks breaks)
{
    QStringList out;
    if (text.isEmpty() || width <= 0 || maxLines < 0)
        return out;
    Advances advances(font);
    const auto full = [&] { return maxLines > 0 && out.size() >= maxLines; };
    qsizetype paraStart = 0;
    while (paraStart <= text.size() && !full()) {
        qsizetype paraEnd = text.indexOf(QLatin1Char('\n'), paraStart);
        if (paraEnd < 0)
            paraEnd = text.size();
        const QString para = text.mid(paraStart, paraEnd - paraStart);
        if (para.trimmed().isEmpty()) {
            out << QString();
        } else {
            const Paragraph p(para, advances);
            qsizetype start = p.skipSpaces(0);
            while (start < p.size() && !full()) {
                if (maxLines > 0 && out.size() == maxLines - 1) {
                    // The last allowed line takes the rest of the text,
                    // elided.
                    const QString rest = (para.mid(start) + QLatin1Char(' ') + text.mid(paraEnd + 1)).simplified();
                    out << elideLinear(rest, font, width, advances);
                    return out;
                }
                const qsizetype end = p.lineEnd(start, font, width, breaks);
                out << p.line(start, end);
                start = p.skipSpaces(end);
            }
        }
        if (paraEnd >= text.size())
            break;
        paraStart = paraEnd + 1;
    }
    return out;
}

int TextFit::height(const QString &text, const QFont &font, int width, int maxLines, Breaks breaks)
{
    const QFontMetrics fm(font);
    const int n = std::max<qsizetype>(1, lines(text, font, width, maxLines, breaks).size());
    return n * fm.lineSpacing();
}

} // namespace velto
