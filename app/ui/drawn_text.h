#pragma once

#include <QColor>
#include <QFont>
#include <QList>
#include <QPointer>
#include <QRect>
#include <QRectF>
#include <QString>

class QPainter;
class QWidget;

namespace velto {

// The one way custom paint code (item delegates, painted chips and badges)
// draws a text. It draws exactly as QPainter::drawText does; on a window a
// test records (DrawnTextRecorder), it also notes what was drawn where, in
// which face and colour, so the screen checks read painted texts as they read
// labels: whether they fit, read against their background and are in the
// screen's language.
class DrawnText {
public:
    struct Record {
        QPointer<QWidget> widget; // what was painted on
        QString text;             // as drawn
        QString wholeText;        // before eliding; equal to text when nothing was cut
        QFont font;
        QColor colour;            // the pen, with the painter's opacity
        QRect box;                // the room the caller gave, in the widget's coordinates
        QRect bounds;             // what the text covers, in the widget's coordinates
        int flags = 0;
    };

    DrawnText() = delete;

    static void draw(QPainter &painter, const QRect &box, int flags, const QString &text);
    // At a fractional place (a label centred in a circle).
    static void draw(QPainter &painter, const QRectF &box, int flags, const QString &text);
    // Elides `text` at the end to the width of `box` and draws it.
    static void drawElided(QPainter &painter, const QRect &box, int flags, const QString &text);

private:
    static void record(QPainter &painter, const QRect &box, int flags, const QString &text, const QString &whole);
};

} // namespace velto
