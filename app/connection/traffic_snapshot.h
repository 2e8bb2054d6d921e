#pragma once

#include <QMetaType>
#include <QString>
#include <QtGlobal>

namespace velto {

// What the home screen shows of a traffic session after each poll: the two
// speeds, already formatted, and the session's billed byte totals.
struct TrafficSnapshot {
    QString uploadSpeed = QStringLiteral("0 B/s");
    QString downloadSpeed = QStringLiteral("0 B/s");
    // Shared plus residential bytes of the session.
    qint64 paidBytesTotal = 0;
    qint64 freeBytesTotal = 0;

    // ("0 B/s", "0 B/s", 0, 0): sent when a session ends.
    static TrafficSnapshot zero() { return {}; }

    friend bool operator==(const TrafficSnapshot &, const TrafficSnapshot &) = default;
};

} // namespace velto

Q_DECLARE_METATYPE(velto::TrafficSnapshot)
