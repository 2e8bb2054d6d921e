/*
 * Answers each call with nullopt, whatever the method or arguments.
 */
#include "macos/Runner/silent_plugin.h"

std::optional<QVariant> SilentPlugin::handleCall(const QString &, const QVariantMap &)
{
    return std::nullopt;
}
