#include "app/ui/drawn_text_recorder.h"

#include <QWidget>

namespace velto {

namespace {
// A screen repainted many times between two reads must not grow without end.
constexpr qsizetype kMaxRecords = 20000;
} // namespace

DrawnTextRecorder::DrawnTextRecorder(QWidget *window) : QObject(window->window()) {}

DrawnTextRecorder::~DrawnTextRecorder() = default;

void DrawnTextRecorder::add(DrawnText::Record record)
{
    if (m_records.size() >= kMaxRecords)
        m_records.clear();
    m_records.append(std::move(record));
}

DrawnTextRecorder *DrawnTextRecorder::of(const QWidget *widget)
{
    if (!widget)
        return nullptr;
    // Only the window's direct children are looked at: a window holds a
    // handful, so painting without a recorder stays cheap.
    return widget->window()->findChild<DrawnTextRecorder *>(QString(), Qt::FindDirectChildrenOnly);
}

} // namespace velto
