/*
 * Both date forms derive from nowMs(), which prefers a process-wide fixed time over the system
 * clock.
 */
#include "app/platform/clock.h"

#include <optional>

namespace velto {

namespace {
std::optional<qint64> &fixedNow()
{
    static std::optional<qint64> value;
    return value;
}
} // namespace

qint64 Clock::nowMs()
{
    return fixedNow() ? *fixedNow() : QDateTime::currentMSecsSinceEpoch();
}

QDateTime Clock::now()
{
    return QDateTime::fromMSecsSinceEpoch(nowMs());
}

QDateTime Clock::nowUtc()
{
    return QDateTime::fromMSecsSinceEpoch(nowMs(), Qt::UTC);
}

void Clock::setForTesting(qint64 epochMs)
{
    fixedNow() = epochMs;
}

void Clock::advanceForTesting(qint64 ms)
{
    // With no time fixed yet, this starts from the real clock and stops it: 1000 plus 500 stays
    // 1500.
    fixedNow() = nowMs() + ms;
}

void Clock::resetForTesting()
{
    fixedNow().reset();
}

} // namespace velto
