#pragma once

// A time limit for a task: its value when it ends in time, nothing at the
// limit. At the limit the caller's cancel token is cancelled, so the work in
// flight aborts instead of running on unseen.

#include "app/platform/cancel_token.h"

#include <QCoroTask>
#include <QTimer>
#include <chrono>
#include <coroutine>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace velto {

namespace detail {

// One waiter on one outcome. Held through shared_ptr by the runner and the
// timer; the awaiting frame holds it too, so a plain pointer in the awaiter
// is enough (GCC 12 may destroy a co_await operand twice).
template<typename T>
struct RaceState {
    using Value = std::conditional_t<std::is_void_v<T>, bool, T>;
    bool finished = false;   // the task ended (value or error)
    bool timedOut = false;   // the limit came first
    std::optional<Value> value;
    std::exception_ptr error;
    std::coroutine_handle<> waiter;

    bool settled() const { return finished || timedOut; }
    void wake()
    {
        if (auto h = std::exchange(waiter, {}))
            h.resume();
    }
};

template<typename T>
struct AwaitRace {
    RaceState<T> *state;
    bool await_ready() const noexcept { return state->settled(); }
    void await_suspend(std::coroutine_handle<> h) noexcept { state->waiter = h; }
    void await_resume() const noexcept {}
};

template<typename T>
QCoro::Task<> runRace(QCoro::Task<T> task, std::shared_ptr<RaceState<T>> state)
{
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(task);
            state->value = true;
        } else {
            state->value = co_await std::move(task);
        }
    } catch (...) {
        state->error = std::current_exception();
    }
    state->finished = true;
    if (!state->timedOut)
        state->wake();
}

// Precise: a coarse timer may fire up to 5% early, and a limit must hold.
template<typename T>
void armRaceTimer(std::shared_ptr<RaceState<T>> state, std::chrono::milliseconds limit,
                  std::shared_ptr<CancelToken> cancel)
{
    QTimer::singleShot(limit, Qt::PreciseTimer, [state, cancel] {
        if (state->settled())
            return;
        state->timedOut = true;
        if (cancel)
            cancel->cancel();
        state->wake();
    });
}

} // namespace detail

// Waits for `task` at most `limit`. Its value when it ends in time (its
// failure is rethrown), else nothing; at the limit `cancel` is cancelled so
// that the work in flight aborts. A task that does not listen to the token
// still runs to its end, its result dropped.
template<typename T>
    requires(!std::is_void_v<T>)
QCoro::Task<std::optional<T>> withTimeout(QCoro::Task<T> task, std::chrono::milliseconds limit,
                                          std::shared_ptr<CancelToken> cancel = {})
{
    auto state = std::make_shared<detail::RaceState<T>>();
    detail::runRace<T>(std::move(task), state);
    if (!state->settled()) {
        detail::armRaceTimer<T>(state, limit, cancel);
        co_await detail::AwaitRace<T>{state.get()};
    }
    if (state->finished) {
        if (state->error)
            std::rethrow_exception(state->error);
        co_return std::move(state->value);
    }
    co_return std::nullopt;
}

// The same for a task without a value: true when it ended in time.
inline QCoro::Task<bool> withTimeoutVoid(QCoro::Task<> task, std::chrono::milliseconds limit,
                                         std::shared_ptr<CancelToken> cancel = {})
{
    auto state = std::make_shared<detail::RaceState<void>>();
    detail::runRace<void>(std::move(task), state);
    if (!state->settled()) {
        detail::armRaceTimer<void>(state, limit, cancel);
        co_await detail::AwaitRace<void>{state.get()};
    }
    if (state->finished) {
        if (state->error)
            std::rethrow_exception(state->error);
        co_return true;
    }
    co_return false;
}

} // namespace velto
