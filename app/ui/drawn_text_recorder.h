#pragma once

#include "app/ui/drawn_text.h"

#include <QList>
#include <QObject>

class QWidget;

namespace velto {

// Notes what DrawnText paints on the widgets of one window, for the screen
// checks: made by a test on the window it reads, it lives as the window's
// child and records until it goes (or the window does). Without one, painting
// records nothing.
class DrawnTextRecorder : public QObject {
    Q_OBJECT
public:
    explicit DrawnTextRecorder(QWidget *window);
    ~DrawnTextRecorder() override;

    // The texts painted since the last clear(), in painting order.
    const QList<DrawnText::Record> &records() const { return m_records; }
    void clear() { m_records.clear(); }
    void add(DrawnText::Record record);

    // The recorder of the window `widget` is in, or null.
    static DrawnTextRecorder *of(const QWidget *widget);

private:
    QList<DrawnText::Record> m_records;
};

} // namespace velto
