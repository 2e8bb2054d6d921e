#include "app/ui/drawn_text.h"

#include <QFontMetrics>
#include <QPainter>
#include <QWidget>

#include <atomic>

namespace velto {

namespace {
std::atomic<bool> g_recording{false};
// A screen repainted many times between two reads must not grow without end.
constexpr qsizetype kMaxRecords = 20000;

QList<DrawnText::Record> &store()
{
    static QList<DrawnText::Record> records;
    return records;
}
} // namespace

void DrawnText::draw(QPainter &painter, const QRect &box, int flags, const QString &text)
{
    painter.drawText(box, flags, text);
    if (g_recording)
        record(painter, box, flags, text, text);
}

void DrawnText::draw(QPainter &painter, const QRectF &box, int flags, const QString &text)
{
    painter.drawText(box, flags, text);
    if (g_recording)
        record(painter, box.toAlignedRect(), flags, text, text);
}

void DrawnText::drawElided(QPainter &painter, const QRect &box, int flags, const QString &text)
{
    const QString shown = QFontMetrics(painter.font()).elidedText(text, Qt::ElideRight, box.width());
    painter.drawText(box, flags, shown);
    if (g_recording)
        record(painter, box, flags, shown, text);
}

void DrawnText::setRecording(bool on)
{
    g_recording = on;
    if (!on)
        store().clear();
}

bool DrawnText::isRecording()
{
    return g_recording;
}

void DrawnText::clear()
{
    store().clear();
}

QList<DrawnText::Record> DrawnText::records()
{
    return store();
}

void DrawnText::record(QPainter &painter, const QRect &box, int flags, const QString &text, const QString &whole)
{
    // Only widgets, which are painted on the UI thread; images painted
    // elsewhere are no screen.
    auto *widget = dynamic_cast<QWidget *>(painter.device());
    if (!widget || text.isEmpty())
        return;
    if (store().size() >= kMaxRecords)
        store().clear();
    QColor colour = painter.pen().color();
    colour.setAlphaF(colour.alphaF() * painter.opacity());
    const QTransform toWidget = painter.worldTransform();
    const QRect bounds = painter.boundingRect(box, flags, text);
    store().append({widget, text, whole, painter.font(), colour, toWidget.mapRect(box), toWidget.mapRect(bounds), flags});
}

} // namespace velto
