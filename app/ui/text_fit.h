#pragma once

#include <QFont>
#include <QList>
#include <QString>
#include <QStringList>

namespace velto {

// Measures and breaks the interface's texts with the faces that will draw
// them (the UI face of the language, CJK and emoji fallbacks included: the
// same text layout the painter uses), and breaks lines only between words.
//
// Words: Latin text breaks at spaces; CJK text, which has none, breaks after
// its punctuation and where one kind of script gives way to another (after a
// kana particle, between kanji and katakana, between CJK and Latin letters),
// so "应用" or "スマート" never come apart, while "現在の出口" may break
// after "の". Every break keeps the line-start and line-end rules of CJK
// typesetting: closing punctuation ("。", "、", "）", "！"), small kana and
// the long-vowel mark never start a line, opening brackets and quotes never
// end one. A word wider than a whole line is the one thing broken inside
// (a URL, a long node name), so nothing is ever cut off unseen; that break
// keeps those rules too.
class TextFit {
public:
    TextFit() = delete;

    // The width the text takes on one line, in logical pixels.
    static qreal width(const QString &text, const QFont &font);
    static bool fits(const QString &text, const QFont &font, int width);
    // The text cut to `width` with an ellipsis when it does not fit.
    static QString elided(const QString &text, const QFont &font, int width);

    // Whether a line may break before text[pos] (0 < pos < size).
    static bool mayBreakBefore(const QString &text, qsizetype pos);
    // The text's words (with what trails them), in order.
    static QStringList words(const QString &text);
    // The widest word: the least width that shows the text without breaking
    // a word.
    static int widestWord(const QString &text, const QFont &font);

    // The text in at most `maxLines` lines of `width` (0: as many as it
    // needs), broken between words; the last allowed line ends in an
    // ellipsis when the rest does not fit. "\n" always breaks.
    static QStringList lines(const QString &text, const QFont &font, int width, int maxLines);
    static int height(const QString &text, const QFont &font, int width, int maxLines);
};

} // namespace velto
