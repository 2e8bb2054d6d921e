#include "app/connection/usage_format.h"

#include <cmath>

namespace velto {

namespace {

constexpr double kKibi = 1024.0;
constexpr double kMebi = 1024.0 * 1024.0;
constexpr double kGibi = 1024.0 * 1024.0 * 1024.0;

// Nearest at `decimals`, ties away from zero, decimals always written. The
// rounding is done here rather than left to the number formatter, whose tie
// rule differs between libraries.
QString fixed(double value, int decimals)
{
    const double scale = std::pow(10.0, decimals);
    const double rounded = std::round(value * scale) / scale;
    return QString::number(rounded, 'f', decimals);
}

} // namespace

QString UsageFormat::formatSpeed(double bytesPerSecond)
{
    const double x = bytesPerSecond;
    if (!(x > 0))
        return QStringLiteral("0 B/s");
    if (x < kKibi)
        return fixed(x, 0) + QStringLiteral(" B/s");
    if (x < kMebi)
        return fixed(x / kKibi, 1) + QStringLiteral(" KB/s");
    return fixed(x / kMebi, 2) + QStringLiteral(" MB/s");
}

QString UsageFormat::formatBytes(qint64 bytes)
{
    const double n = double(bytes);
    if (n < kKibi)
        return QString::number(bytes) + QStringLiteral(" B");
    if (n < kMebi)
        return fixed(n / kKibi, 1) + QStringLiteral(" KB");
    if (n < kGibi)
        return fixed(n / kMebi, 2) + QStringLiteral(" MB");
    return fixed(n / kGibi, 2) + QStringLiteral(" GB");
}

} // namespace velto
