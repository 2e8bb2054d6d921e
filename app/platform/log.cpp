#include "app/platform/log.h"

#include <QDateTime>
#include <cstdio>

namespace velto {

namespace {
LogSink &sinkSlot()
{
    static LogSink sink;
    return sink;
}
} // namespace

void vlog(const char *tag, const QString &message)
{
#ifdef VELTO_SILENT_LOG
    Q_UNUSED(tag);
    Q_UNUSED(message);
#else
    if (auto &sink = sinkSlot()) {
        sink(QString::fromUtf8(tag), message);
        return;
    }
    const QByteArray line = QStringLiteral("[%1] [%2] %3\n")
                                .arg(QDateTime::currentDateTime().toString(QStringLiteral("HH:mm:ss.zzz")),
                                     QString::fromUtf8(tag), message)
                                .toUtf8();
    std::fwrite(line.constData(), 1, size_t(line.size()), stderr);
#endif
}

void setLogSinkForTesting(LogSink sink)
{
    sinkSlot() = std::move(sink);
}

} // namespace velto
