#pragma once

#include <QString>
#include <functional>

namespace velto {

// One tagged log function (tags such as "PROBE", "CACHE", "SUB", "FALLBACK",
// "CONNECT_ERR"). Texts are English. Never pass a seed, ticket, secret,
// signature or whole share link. Release builds emit nothing.
void vlog(const char *tag, const QString &message);

// Tests capture log lines to check what is (and is not) written.
using LogSink = std::function<void(const QString &tag, const QString &message)>;
void setLogSinkForTesting(LogSink sink);

} // namespace velto
