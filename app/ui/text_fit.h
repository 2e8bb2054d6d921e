#pragma once

#include <QFont>
#include <QString>
#include <QStringList>

namespace velto {

// Breaks a text into at most `maxLines` lines of a width; the last line ends
// with an ellipsis when the text does not fit. Used by controls that paint
// their own text (chips, tiles).
class TextFit {
public:
    TextFit() = delete;
    static QStringList lines(const QString &text, const QFont &font, int width, int maxLines);
    static int height(const QString &text, const QFont &font, int width, int maxLines);
};

} // namespace velto
