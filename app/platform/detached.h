#pragma once

#include "app/platform/log.h"

#include <QCoroTask>
#include <exception>

namespace velto {

namespace detail {
template<typename T>
QCoro::Task<> runDetachedImpl(QCoro::Task<T> task, const char *tag)
{
    try {
        co_await std::move(task);
    } catch (const std::exception &e) {
        vlog(tag, QStringLiteral("background task failed: %1").arg(QString::fromUtf8(e.what())));
    } catch (...) {
        vlog(tag, QStringLiteral("background task failed"));
    }
}
} // namespace detail

// Starts work "without waiting": the task runs on the event loop, and any
// failure is logged under `tag` and never escapes.
template<typename T>
void runDetached(QCoro::Task<T> &&task, const char *tag = "TASK")
{
    detail::runDetachedImpl<T>(std::move(task), tag);
}

} // namespace velto
