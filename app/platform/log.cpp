#include "app/platform/log.h"

#include <QDateTime>
#include <cstdio>
#include <memory>
#include <mutex>

namespace velto {

namespace {

// Where log lines go instead of standard error while a test captures them.
// Process-wide on purpose, like standard error itself: lines come from every
// thread (workers writing files, the release thread) and from code with no
// service in reach (destructors, free functions), so there is nobody to hand
// a log to. Set from one thread while others log: guarded, and each line
// takes its own reference to the sink, so a sink replaced meanwhile ends only
// once the lines under way are done.
struct SinkSlot {
    std::mutex lock;
    std::shared_ptr<const LogSink> sink;
};

SinkSlot &sinkSlot()
{
    // Never destroyed: workers may still log while static objects go.
    static auto *slot = new SinkSlot;
    return *slot;
}

std::shared_ptr<const LogSink> currentSink()
{
    SinkSlot &slot = sinkSlot();
    std::lock_guard<std::mutex> hold(slot.lock);
    return slot.sink;
}

} // namespace

void vlog(const char *tag, const QString &message)
{
#ifdef VELTO_SILENT_LOG
    Q_UNUSED(tag);
    Q_UNUSED(message);
#else
    if (const std::shared_ptr<const LogSink> sink = currentSink()) {
        (*sink)(QString::fromUtf8(tag), message);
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
    std::shared_ptr<const LogSink> next = sink ? std::make_shared<const LogSink>(std::move(sink)) : nullptr;
    SinkSlot &slot = sinkSlot();
    std::lock_guard<std::mutex> hold(slot.lock);
    slot.sink.swap(next);
    // The sink replaced ends here, or with the last line still using it.
}

} // namespace velto
