#pragma once

// A pause that never ends early. Qt runs timers above two seconds on a coarse
// clock that may fire up to 5% before time; a wait that is part of a limit
// (a start window, a pause before a report) must not. A cancel token ends
// the pause at once (on a later turn of the event loop).

#include "app/platform/cancel_token.h"

#include <QCoroTask>
#include <QTimer>
#include <chrono>
#include <coroutine>
#include <memory>
#include <utility>

namespace velto {

namespace detail {

struct SleepState {
    bool done = false;
    bool cancelled = false;
    std::coroutine_handle<> waiter;

    void finish(bool byCancel)
    {
        if (done)
            return;
        done = true;
        cancelled = byCancel;
        if (auto h = std::exchange(waiter, {}))
            h.resume();
    }
};

struct AwaitSleep {
    SleepState *state;
    bool await_ready() const noexcept { return state->done; }
    void await_suspend(std::coroutine_handle<> h) noexcept { state->waiter = h; }
    void await_resume() const noexcept {}
};

} // namespace detail

// Waits `duration` (at least); false when `cancel` ended the wait first.
inline QCoro::Task<bool> preciseSleep(std::chrono::milliseconds duration, std::shared_ptr<CancelToken> cancel = {})
{
    if (cancel && cancel->isCancelled())
        co_return false;
    auto state = std::make_shared<detail::SleepState>();
    QTimer::singleShot(duration, Qt::PreciseTimer, [state] { state->finish(false); });
    // The canceller never runs this coroutine inside its own frame.
    CancelRegistration onCancel(cancel, [state] { QTimer::singleShot(0, [state] { state->finish(true); }); });
    co_await detail::AwaitSleep{state.get()};
    co_return !state->cancelled;
}

} // namespace velto
