#pragma once

#include "app/platform/log.h"
#include "app/platform/velto_error.h"

#include <QCoroTask>
#include <exception>
#include <type_traits>

namespace velto {

// How many tasks started without waiting are still under way. Tests wait
// for this to reach zero before the next test starts, so no work of one test
// runs into the next one's deployment values or fixtures.
int backgroundTaskCount();

namespace detail {
void backgroundTaskStarted();
void backgroundTaskEnded();

// Keeps the count right on every way out of the task.
struct BackgroundTaskScope {
    BackgroundTaskScope() { backgroundTaskStarted(); }
    ~BackgroundTaskScope() { backgroundTaskEnded(); }
    BackgroundTaskScope(const BackgroundTaskScope &) = delete;
    BackgroundTaskScope &operator=(const BackgroundTaskScope &) = delete;
};

template<typename T>
QCoro::Task<> runDetachedImpl(QCoro::Task<T> task, const char *tag)
{
    BackgroundTaskScope scope;
    try {
        co_await std::move(task);
    } catch (const std::exception &e) {
        vlog(tag, QStringLiteral("background task failed: %1").arg(errorMessage(e)));
    } catch (...) {
        vlog(tag, QStringLiteral("background task failed"));
    }
}

template<typename T>
QCoro::Task<T> trackedImpl(QCoro::Task<T> task)
{
    BackgroundTaskScope scope;
    if constexpr (std::is_void_v<T>)
        co_await std::move(task);
    else
        co_return co_await std::move(task);
}
} // namespace detail

// Starts work "without waiting": the task runs on the event loop, and any
// failure is logged under `tag` and never escapes.
template<typename T>
void runDetached(QCoro::Task<T> &&task, const char *tag = "TASK")
{
    detail::runDetachedImpl<T>(std::move(task), tag);
}

// The same task, counted as background work while it runs: for work that a
// caller may stop waiting for (a time limit) and that then runs on alone.
template<typename T>
QCoro::Task<T> trackedInBackground(QCoro::Task<T> &&task)
{
    return detail::trackedImpl<T>(std::move(task));
}

} // namespace velto
