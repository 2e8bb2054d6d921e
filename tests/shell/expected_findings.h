#pragma once

// Faults the screen walker finds in today's screens that are known and
// being fixed: each entry names the walk case (the screen) and a piece of
// the finding's line (the text, usually) that picks it out. A finding that
// matches an entry is written to build/walker as "known:" and does not fail
// the walk; the report lists entries that matched nothing as "known but not
// seen". Delete an entry once the fix has landed; never add one to make a
// new fault pass.

#include <QString>

#include <vector>

namespace velto::testing {

struct ExpectedFinding {
    const char *screen; // the walk case
    const char *kind;   // clipped, broken-word, contrast, wrong-language, ...
    const char *text;   // UTF-8, found in the finding's line (the text, or the widget's name)
};

inline const std::vector<ExpectedFinding> &expectedFindings()
{
    static const std::vector<ExpectedFinding> known = {
    };
    return known;
}

// The entry of `screen` that covers the finding `line`, if any.
inline const ExpectedFinding *expectedFinding(const char *screen, const QString &line)
{
    for (const ExpectedFinding &e : expectedFindings())
        if (qstrcmp(e.screen, screen) == 0 && line.contains(QLatin1String(": ") + QLatin1String(e.kind) + QLatin1String(": "))
            && line.contains(QString::fromUtf8(e.text)))
            return &e;
    return nullptr;
}

} // namespace velto::testing
