#pragma once

#include "app/ui/theme.h"

#include <QColor>
#include <QString>

class QLabel;
class QWidget;

namespace velto {

class FitLabel;

// Plain labels of the look: a text role's font in one colour.
class LabelFactory {
public:
    LabelFactory() = delete;

    // One line, as wide as its text (a figure, a status, a price).
    static QLabel *text(const QString &text, TextRole role, const QColor &colour, QWidget *parent);

    // How a wrapped paragraph takes its width.
    enum class Width {
        // The width its row gives it, never more: a paragraph across a
        // dialog or a card, where one long CJK run must not widen the body.
        Given,
        // At least its widest word, each word kept whole: a label sharing
        // a row with a partner that keeps its own width.
        WidestWord,
    };
    // A text that may take several lines: laid out by TextFit, so it breaks
    // where each language allows and fills its lines as native text does
    // (Qt's own wrapping lets "。" start a line and splits a number from
    // what it counts).
    static FitLabel *paragraph(const QString &text, TextRole role, const QColor &colour, QWidget *parent,
                               Width width = Width::Given);
};

} // namespace velto
