#pragma once

// Heavy work of ours (decoding and encoding stored lists, parsing bodies,
// writing preference files, freeing large node lists) runs on threads of our
// own, never on Qt's global thread pool: the raster paint engine splits a
// large fill over the global pool and waits for the parts on the UI thread,
// so a second-long task of ours there holds up a paint for as long.
//
//     QFuture<Decoded> decoding = runInBackground([text] { return decode(text); });
//     Decoded decoded = co_await takenResult(decoding);

#include <QFuture>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>
#include <QCoroFuture>
#include <QCoroTask>

#include <functional>
#include <utility>

namespace velto {

// The pool for work that takes long; as many threads as cores.
QThreadPool &backgroundPool();

template<typename F>
auto runInBackground(F &&work)
{
    return QtConcurrent::run(&backgroundPool(), std::forward<F>(work));
}

// Runs `release` on the one thread that lets go of large values, in the order
// given. One thread, not many: lists freed side by side wait on each other's
// allocator locks and take several times as long. After the last release of
// a burst the memory freed is given back to the system (also what workers
// freed before, so an empty release serves for that).
void releaseInBackground(std::function<void()> release);

// Blocks until both the background pool and the release thread are idle.
// For tests and benchmarks that measure one step at a time.
void waitForBackgroundThreads();

// The finished future's result, moved out of it. Awaiting a future directly
// hands out a copy and keeps the original until the future's watcher is
// deleted on a later turn; for a list of nodes that is a deep copy on the UI
// thread and a second free later.
template<typename T>
QCoro::Task<T> takenResult(QFuture<T> future)
{
    co_await QFuture<void>(future);
    co_return future.takeResult();
}

} // namespace velto
