#pragma once

#include <QString>
#include <QtGlobal>

namespace velto {

// Byte counts and rates as the home screen writes them: binary units
// (1 KB = 1024 B), rounded to the nearest at a fixed number of decimals that
// are always written ("1.0 KB/s", "1.00 MB").
class UsageFormat {
public:
    UsageFormat() = delete;

    // "0 B/s" for anything not above 0; whole B/s below 1024; one decimal
    // KB/s below 1048576; two decimals MB/s beyond.
    static QString formatSpeed(double bytesPerSecond);
    // Whole B below 1024; one decimal KB; two decimals MB; two decimals GB.
    static QString formatBytes(qint64 bytes);
};

// The free functions the other modules call.
inline QString formatSpeed(double bytesPerSecond) { return UsageFormat::formatSpeed(bytesPerSecond); }
inline QString formatBytes(qint64 bytes) { return UsageFormat::formatBytes(bytes); }

} // namespace velto
