#include "app/control_plane/tap_counter.h"

#include "app/platform/clock.h"

namespace velto {

bool TapCounter::onVersionBadgeTap()
{
    const qint64 now = Clock::nowMs();
    // Whole seconds, truncated: 4.999 s still continues the run.
    if (!m_lastBadgeTapAtMs || (now - *m_lastBadgeTapAtMs) / 1000 >= kRunBreakSeconds)
        m_badgeTapCount = 1;
    else
        ++m_badgeTapCount;
    m_lastBadgeTapAtMs = now;
    if (m_badgeTapCount < kTapsToOpen)
        return false;
    m_badgeTapCount = 0;
    return true;
}

} // namespace velto
