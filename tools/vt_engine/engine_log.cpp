/*
 * Filters log messages by level and writes those that pass to standard error as single UTF-8
 * lines. The level and the timestamp switch are shared by the whole process.
 */
#include "tools/vt_engine/engine_log.h"

#include <QDateTime>
#include <cstdio>

namespace velto {

namespace {
EngineLog::Level gLevel = EngineLog::Info;
bool gTimestamps = true;

const char *levelName(EngineLog::Level level)
{
    switch (level) {
        case EngineLog::Trace:
            return "TRACE";
        case EngineLog::Debug:
            return "DEBUG";
        case EngineLog::Info:
            return "INFO";
        case EngineLog::Warn:
            return "WARN";
        case EngineLog::Error:
            return "ERROR";
    }
    return "INFO";
}
} // namespace

void EngineLog::setLevel(const QString &level)
{
    // Case and outer spaces are ignored. The severest names share Error, and an empty or unknown
    // name resets the level to Info rather than keeping the current one.
    const QString l = level.trimmed().toLower();
    if (l == "trace")
        gLevel = Trace;
    else if (l == "debug")
        gLevel = Debug;
    else if (l == "warn" || l == "warning")
        gLevel = Warn;
    else if (l == "error" || l == "fatal" || l == "panic")
        gLevel = Error;
    else
        gLevel = Info;
}

void EngineLog::setTimestamps(bool on)
{
    gTimestamps = on;
}

void EngineLog::write(Level level, const QString &tag, const QString &message)
{
    if (level < gLevel)
        return;
    QString line;
    if (gTimestamps)
        line = QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs) + ' ';
    line += QString::fromLatin1(levelName(level)) + " [" + tag + "] " + message + '\n';
    // The line is built in full and written with one call, then flushed, so it appears at once
    // even if the stream is buffered.
    const QByteArray bytes = line.toUtf8();
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stderr);
    std::fflush(stderr);
}

} // namespace velto
