#include "app/ui/text_fit.h"

#include <QFontMetrics>
#include <QTextLayout>

#include <algorithm>

namespace velto {

QStringList TextFit::lines(const QString &text, const QFont &font, int width, int maxLines)
{
    QStringList out;
    if (text.isEmpty() || width <= 0 || maxLines <= 0)
        return out;
    const QFontMetrics fm(font);
    QTextLayout layout(text, font);
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.beginLayout();
    while (true) {
        QTextLine line = layout.createLine();
        if (!line.isValid())
            break;
        line.setLineWidth(width);
        if (out.size() == maxLines - 1) {
            // The last allowed line takes the rest of the text, elided.
            const QString rest = text.mid(line.textStart());
            out << fm.elidedText(rest.simplified(), Qt::ElideRight, width);
            break;
        }
        out << text.mid(line.textStart(), line.textLength()).trimmed();
    }
    layout.endLayout();
    return out;
}

int TextFit::height(const QString &text, const QFont &font, int width, int maxLines)
{
    const QFontMetrics fm(font);
    const int n = std::max<qsizetype>(1, lines(text, font, width, maxLines).size());
    return n * fm.lineSpacing();
}

} // namespace velto
