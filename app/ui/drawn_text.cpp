/*
 * Paints text through QPainter and then notes it with the recorder of the widget's window, if
 * there is one. The public methods differ in the box they take and in whether they elide first;
 * each ends in record().
 */
#include "app/ui/drawn_text.h"

#include "app/ui/drawn_text_recorder.h"

#include <QFontMetrics>
#include <QPainter>
#include <QWidget>

namespace velto {

void DrawnText::draw(QPainter &painter, const QRect &box, int flags, const QString &text)
{
    painter.drawText(box, flags, text);
    record(painter, box, flags, text, text);
}

void DrawnText::draw(QPainter &painter, const QRectF &box, int flags, const QString &text)
{
    painter.drawText(box, flags, text);
    // Rounded outwards to whole pixels, so the noted room is no smaller than the real one: 0.5 to
    // 10.5 becomes 0 to 11.
    record(painter, box.toAlignedRect(), flags, text, text);
}

void DrawnText::drawElided(QPainter &painter, const QRect &box, int flags, const QString &text)
{
    const QString shown = QFontMetrics(painter.font()).elidedText(text, Qt::ElideRight, box.width());
    painter.drawText(box, flags, shown);
    record(painter, box, flags, shown, text);
}

void DrawnText::record(QPainter &painter, const QRect &box, int flags, const QString &text, const QString &whole)
{
    // Only widgets, which are painted on the UI thread; images painted
    // elsewhere are no screen.
    auto *widget = dynamic_cast<QWidget *>(painter.device());
    if (!widget || text.isEmpty())
        return;
    DrawnTextRecorder *recorder = DrawnTextRecorder::of(widget);
    if (!recorder)
        return;
    // A pen alpha of 0.5 under an opacity of 0.8 is noted as 0.4.
    QColor colour = painter.pen().color();
    colour.setAlphaF(colour.alphaF() * painter.opacity());
    // The caller may have moved or scaled the painter, so both rectangles are mapped to the
    // widget's own coordinates.
    const QTransform toWidget = painter.worldTransform();
    const QRect bounds = painter.boundingRect(box, flags, text);
    recorder->add({widget, text, whole, painter.font(), colour, toWidget.mapRect(box), toWidget.mapRect(bounds), flags});
}

} // namespace velto
