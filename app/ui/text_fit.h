#pragma once

#include <QFont>
#include <QList>
#include <QString>
#include <QStringList>

namespace velto {

// Measures and breaks the interface's texts with the faces that will draw
// them (the UI face of the language, CJK and emoji fallbacks included: the
// same text layout the painter uses).
//
// Where a line may break comes from Qt's Unicode line breaker
// (QTextBoundaryFinder, UAX #14): at spaces, between any two ideographs or
// kana, never before closing punctuation or after an opening bracket. On top
// of it stay the rules of this interface's texts:
//  - a number stays with what it counts, in every script ("3 nodes",
//    "+2.5 クレジット", "0 流量扣费", "容量消費 0");
//  - an address keeps its "://" with what follows;
//  - the strict line-start rules of Chinese and Japanese: closing
//    punctuation and quotes, small kana, the long-vowel and iteration marks
//    never start a line, opening brackets and quotes never end one; nor
//    does a line start with "/" or with a " · " separator;
//  - a closing quote before, or an opening quote after, Chinese or Japanese
//    text is a place to break, as it is in native text.
//
// Two ways to fill lines:
//  - Paragraph: a line takes every character that fits and ends at the
//    last place it may break, as native Chinese and Japanese text does.
//  - Words: a title, a button, a chip keeps each of its words whole where
//    the line has room for it ("スマート分流" comes apart only as "スマート"
//    and "分流"; "現在の出口" after "の"), and breaks like a paragraph only
//    a word wider than the whole line.
// A run with no place to break at all (a URL, a long token) is broken
// between characters, still keeping the line-start and line-end rules, so
// nothing is ever cut off unseen.
//
// Laying out a text takes time linear in its length: each character is
// looked at a fixed number of times and each distinct character measured
// once per call.
class TextFit {
public:
    TextFit() = delete;

    enum class Breaks { Paragraph, Words };

    // The width the text takes on one line, in logical pixels.
    static qreal width(const QString &text, const QFont &font);
    static bool fits(const QString &text, const QFont &font, int width);
    // The text cut to `width` with an ellipsis when it does not fit.
    static QString elided(const QString &text, const QFont &font, int width);

    // Whether a line may break before text[pos] (0 < pos < size). The rule
    // every layout of this class keeps, for whoever checks a layout.
    static bool mayBreakBefore(const QString &text, qsizetype pos);
    // Whether a word of a title ends before text[pos]: a place to break
    // that Words layouts prefer.
    static bool isWordBoundary(const QString &text, qsizetype pos);
    // The text's words (with what trails them), in order.
    static QStringList words(const QString &text);
    // The widest word: the least width that shows the text without breaking
    // a word.
    static int widestWord(const QString &text, const QFont &font);
    // The widest run with no place to break: the least width at which a
    // paragraph breaks only where it may.
    static int widestUnbreakable(const QString &text, const QFont &font);

    // The text in at most `maxLines` lines of `width` (0: as many as it
    // needs); the last allowed line ends in an ellipsis when the rest does
    // not fit. "\n" always breaks.
    static QStringList lines(const QString &text, const QFont &font, int width, int maxLines,
                             Breaks breaks = Breaks::Words);
    static int height(const QString &text, const QFont &font, int width, int maxLines,
                      Breaks breaks = Breaks::Words);
};

} // namespace velto
