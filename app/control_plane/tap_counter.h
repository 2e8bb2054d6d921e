#pragma once

#include <QtGlobal>
#include <optional>

namespace velto {

// Counts quick taps on the settings page's version badge: the seventh tap of
// a run whose taps lie less than 5 seconds apart (each gap measured from the
// previous tap) opens the diagnostics dialog. There is no timer: an old run
// simply restarts at the next tap. Time comes from Clock.
class TapCounter {
public:
    static constexpr int kTapsToOpen = 7;
    // A gap of this many whole seconds or more starts a new run.
    static constexpr qint64 kRunBreakSeconds = 5;

    // One tap; true when this tap opens the dialog (the count is then 0).
    bool onVersionBadgeTap();

    int badgeTapCount() const { return m_badgeTapCount; }
    std::optional<qint64> lastBadgeTapAtMs() const { return m_lastBadgeTapAtMs; }

private:
    int m_badgeTapCount = 0;
    std::optional<qint64> m_lastBadgeTapAtMs;
};

} // namespace velto
