#include "app/ui/text_fit.h"

#include <QFontMetricsF>
#include <QTextBoundaryFinder>
#include <QTextLayout>

#include <algorithm>
#include <cmath>

namespace velto {

namespace {

enum class CharClass { Space, Glue, Open, Close, LatinClose, Slash, Han, Hiragana, Katakana, Digit, Other };

char32_t codePointAt(const QString &text, qsizetype pos, qsizetype *start = nullptr)
{
    // The whole code point that holds text[pos].
    if (pos > 0 && text.at(pos).isLowSurrogate() && text.at(pos - 1).isHighSurrogate())
        --pos;
    if (start)
        *start = pos;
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
    // CJK closing and separating punctuation (the line-start rules of CJK
    // typesetting): a break may follow, never precede.
    case U'、': case U'。': case U'，': case U'．': case U'！': case U'？': case U'：': case U'；':
    case U'）': case U'」': case U'』': case U'】': case U'〉': case U'》': case U'〕': case U'・':
    case U'］': case U'｝': case U'〗': case U'〙': case U'〟': case U'｣': case U'､': case U'｡':
    case U'…': case U'‥': case U'〜': case U'～': case U'゠':
        return CharClass::Close;
    // Latin punctuation: in Latin text a line breaks at the space after it
    // ("1.5x", "v1.1" stay whole); before CJK text it ends a phrase. A
    // closing quote is one too ("don’t" stays whole).
    case U',': case U'.': case U'!': case U'?': case U':': case U';': case U')': case U']': case U'}':
    case U'·': case U'|': case U'’': case U'”':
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

// The rules of CJK line breaking alone: nothing that closes starts a line,
// nothing that opens ends one. Every break, even one inside a word too wide
// for its line, keeps them.
bool punctuationAllowsBreak(const QString &text, qsizetype pos)
{
    const char32_t afterCode = codePointAt(text, pos);
    const CharClass before = classify(codePointAt(text, pos - 1));
    const CharClass after = classify(afterCode);
    return before != CharClass::Open && after != CharClass::Close && after != CharClass::LatinClose
           && !neverStartsLine(afterCode);
}

bool isCjk(CharClass c)
{
    return c == CharClass::Han || c == CharClass::Hiragana || c == CharClass::Katakana;
}

bool isLetterLike(CharClass c)
{
    return c == CharClass::Other;
}

// The positions in (from, to] where a line may end, ascending; `to` is
// always one.
QList<qsizetype> breakCandidates(const QString &text, qsizetype from, qsizetype to)
{
    QList<qsizetype> out;
    for (qsizetype pos = from + 1; pos < to; ++pos) {
        if (TextFit::mayBreakBefore(text, pos))
            out << pos;
    }
    out << to;
    return out;
}

// The longest start of `piece` (whole graphemes, at least one) that fits.
qsizetype fittingPrefix(const QString &piece, const QFont &font, int width)
{
    QTextBoundaryFinder graphemes(QTextBoundaryFinder::Grapheme, piece);
    const qsizetype first = std::max<qsizetype>(1, graphemes.toNextBoundary());
    qsizetype best = first; // one grapheme wider than the line still goes alone
    // The longest that keeps the punctuation rules.
    qsizetype bestKept = first < piece.size() && punctuationAllowsBreak(piece, first) ? first : -1;
    for (qsizetype pos = graphemes.toNextBoundary(); pos > 0; pos = graphemes.toNextBoundary()) {
        if (!TextFit::fits(piece.left(pos), font, width))
            break;
        best = pos;
        if (pos < piece.size() && punctuationAllowsBreak(piece, pos))
            bestKept = pos;
    }
    // A "。" or a small kana never starts the next line, an opening bracket
    // never ends this one: the break moves back to the last place that
    // allows it (if any).
    if (best < piece.size() && !punctuationAllowsBreak(piece, best) && bestKept > 0)
        return bestKept;
    return best;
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
    return std::ceil(TextFit::width(text, font) - 0.01) <= width;
}

QString TextFit::elided(const QString &text, const QFont &font, int width)
{
    if (fits(text, font, width))
        return text;
    return QFontMetricsF(font).elidedText(text, Qt::ElideRight, width);
}

bool TextFit::mayBreakBefore(const QString &text, qsizetype pos)
{
    if (pos <= 0 || pos >= text.size())
        return false;
    if (text.at(pos).isLowSurrogate() && text.at(pos - 1).isHighSurrogate())
        return false; // inside one code point
    const CharClass before = classify(codePointAt(text, pos - 1));
    const CharClass after = classify(codePointAt(text, pos));
    if (after == CharClass::Space)
        return false; // spaces stay at the end of the line they follow
    if (before == CharClass::Glue || after == CharClass::Glue)
        return false;
    if (neverStartsLine(codePointAt(text, pos)))
        return false;
    if (before == CharClass::Space) {
        // A number and the word it counts stay on one line ("3 nodes",
        // "(0 quota)").
        qsizetype word = pos - 1;
        while (word > 0 && text.at(word - 1).isSpace())
            --word;
        return !(word > 0 && classify(codePointAt(text, word - 1)) == CharClass::Digit && isLetterLike(after));
    }
    if (before == CharClass::Open || after == CharClass::Close || after == CharClass::LatinClose)
        return false;
    if (before == CharClass::Slash) {
        // An address's "://" stays whole with what follows; a path breaks
        // after its slashes.
        if (after == CharClass::Slash)
            return false;
        const QChar previous = pos >= 2 ? text.at(pos - 2) : QChar();
        return previous != QLatin1Char('/') && previous != QLatin1Char(':');
    }
    if (before == CharClass::Close || after == CharClass::Open)
        return true;
    if (before == CharClass::LatinClose)
        return isCjk(after);
    // Where one script gives way to another: a kana particle ends a phrase;
    // kanji and katakana words meet; CJK meets Latin letters.
    if (before == CharClass::Hiragana
        && (after == CharClass::Han || after == CharClass::Katakana || isLetterLike(after)))
        return true;
    if ((before == CharClass::Han && after == CharClass::Katakana)
        || (before == CharClass::Katakana && after == CharClass::Han))
        return true;
    if ((isCjk(before) && isLetterLike(after)) || (isLetterLike(before) && isCjk(after)))
        return true;
    return false;
}

QStringList TextFit::words(const QString &text)
{
    QStringList out;
    qsizetype start = 0;
    for (qsizetype pos = 1; pos < text.size(); ++pos) {
        if (text.at(pos) == QLatin1Char('\n') || text.at(pos - 1) == QLatin1Char('\n') || mayBreakBefore(text, pos)) {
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
    qreal widest = 0;
    for (const QString &word : words(text))
        widest = std::max(widest, width(word.trimmed(), font));
    return int(std::ceil(widest));
}

QStringList TextFit::lines(const QString &text, const QFont &font, int width, int maxLines)
{
    QStringList out;
    if (text.isEmpty() || width <= 0 || maxLines < 0)
        return out;
    const auto full = [&] { return maxLines > 0 && out.size() >= maxLines; };
    const QStringList paragraphs = text.split(QLatin1Char('\n'));
    for (qsizetype p = 0; p < paragraphs.size() && !full(); ++p) {
        const QString &para = paragraphs.at(p);
        qsizetype start = 0;
        if (para.trimmed().isEmpty()) {
            out << QString();
            continue;
        }
        while (start < para.size() && !full()) {
            while (start < para.size() && para.at(start).isSpace())
                ++start;
            if (start >= para.size())
                break;
            const bool lastLine = maxLines > 0 && out.size() == maxLines - 1;
            if (lastLine) {
                // The last allowed line takes the rest of the text, elided.
                QString rest = para.mid(start);
                for (qsizetype q = p + 1; q < paragraphs.size(); ++q)
                    rest += QLatin1Char(' ') + paragraphs.at(q);
                out << elided(rest.simplified(), font, width);
                return out;
            }
            qsizetype end = -1;
            for (qsizetype candidate : breakCandidates(para, start, para.size())) {
                if (!fits(para.mid(start, candidate - start).trimmed(), font, width))
                    break;
                end = candidate;
            }
            if (end < 0) // the first word alone is wider than the line
                end = start + fittingPrefix(para.mid(start), font, width);
            out << para.mid(start, end - start).trimmed();
            start = end;
        }
    }
    return out;
}

int TextFit::height(const QString &text, const QFont &font, int width, int maxLines)
{
    const QFontMetrics fm(font);
    const int n = std::max<qsizetype>(1, lines(text, font, width, maxLines).size());
    return n * fm.lineSpacing();
}

} // namespace velto
