#pragma once

#include <QString>

namespace velto {

// Log lines go to standard error, one per line, so the engine service (which
// reads and discards them) and a developer running the engine by hand both
// see plain text. Never pass a password or the controller secret.
class EngineLog {
public:
    enum Level { Trace = 0, Debug, Info, Warn, Error };

    static void setLevel(const QString &level);
    static void setTimestamps(bool on);
    static void write(Level level, const QString &tag, const QString &message);
};

inline void logDebug(const QString &tag, const QString &m)
{
    EngineLog::write(EngineLog::Debug, tag, m);
}
inline void logInfo(const QString &tag, const QString &m)
{
    EngineLog::write(EngineLog::Info, tag, m);
}
inline void logWarn(const QString &tag, const QString &m)
{
    EngineLog::write(EngineLog::Warn, tag, m);
}
inline void logError(const QString &tag, const QString &m)
{
    EngineLog::write(EngineLog::Error, tag, m);
}

} // namespace velto
