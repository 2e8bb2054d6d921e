#pragma once

#include <QDateTime>
#include <QtGlobal>

namespace velto {

// The one source of "now". Throttles, expiries and cooldowns read it, so
// tests can move time instead of waiting.
class Clock {
public:
    static qint64 nowMs();          // milliseconds since the epoch
    static QDateTime now();         // local time
    static QDateTime nowUtc();

    static void setForTesting(qint64 epochMs);
    static void advanceForTesting(qint64 ms);
    static void resetForTesting();  // back to the real clock
};

} // namespace velto
