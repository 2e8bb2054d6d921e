#pragma once

// The program's few building blocks for asynchronous work: a cancel token
// that work in flight listens to, a time limit for a task, and a single
// shared run for concurrent callers. Everything runs on the one event loop.

#include "app/platform/log.h"

#include <QCoroTask>
#include <QTimer>
#include <chrono>
#include <coroutine>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <type_traits>
#include <vector>

namespace velto {

// Shared by a caller and the work it started; cancel() runs every registered
// action once (aborting a network reply, closing a socket). Work checks
// isCancelled() between its steps.
class CancelToken {
public:
    static std::shared_ptr<CancelToken> create() { return std::make_shared<CancelToken>(); }

    bool isCancelled() const { return m_cancelled; }

    void cancel()
    {
        if (m_cancelled)
            return;
        m_cancelled = true;
        auto actions = std::move(m_actions);
        m_actions.clear();
        for (auto &[id, action] : actions)
            action();
    }

    // Runs `action` on cancel (at once when already cancelled). The id
    // removes it again once the work is over.
    int onCancel(std::function<void()> action)
    {
        if (m_cancelled) {
            action();
            return 0;
        }
        const int id = ++m_nextId;
        m_actions.emplace(id, std::move(action));
        return id;
    }
    void removeOnCancel(int id) { m_actions.erase(id); }

private:
    bool m_cancelled = false;
    int m_nextId = 0;
    std::map<int, std::function<void()>> m_actions;
};

// Removes a cancel action when the scope that registered it ends.
class CancelRegistration {
public:
    CancelRegistration(std::shared_ptr<CancelToken> token, std::function<void()> action)
        : m_token(std::move(token))
    {
        if (m_token)
            m_id = m_token->onCancel(std::move(action));
    }
    ~CancelRegistration()
    {
        if (m_token && m_id)
            m_token->removeOnCancel(m_id);
    }
    CancelRegistration(const CancelRegistration &) = delete;
    CancelRegistration &operator=(const CancelRegistration &) = delete;

private:
    std::shared_ptr<CancelToken> m_token;
    int m_id = 0;
};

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

template<typename T>
void armRaceTimer(std::shared_ptr<RaceState<T>> state, std::chrono::milliseconds limit,
                  std::shared_ptr<CancelToken> cancel, QObject *context)
{
    auto fire = [state, cancel] {
        if (state->settled())
            return;
        state->timedOut = true;
        if (cancel)
            cancel->cancel();
        state->wake();
    };
    if (context)
        QTimer::singleShot(limit, Qt::PreciseTimer, context, fire);
    else
        QTimer::singleShot(limit, Qt::PreciseTimer, fire);
}

} // namespace detail

// Waits for `task` at most `limit`. Its value when it ends in time (its
// failure is rethrown), else nothing; at the limit `cancel` is cancelled so
// that the work in flight aborts instead of running on unseen. A task that
// does not listen to the token still runs to its end, its result dropped.
template<typename T>
    requires(!std::is_void_v<T>)
QCoro::Task<std::optional<T>> withTimeout(QCoro::Task<T> task, std::chrono::milliseconds limit,
                                          std::shared_ptr<CancelToken> cancel = {})
{
    auto state = std::make_shared<detail::RaceState<T>>();
    detail::runRace<T>(std::move(task), state);
    if (!state->settled()) {
        detail::armRaceTimer<T>(state, limit, cancel, nullptr);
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
        detail::armRaceTimer<void>(state, limit, cancel, nullptr);
        co_await detail::AwaitRace<void>{state.get()};
    }
    if (state->finished) {
        if (state->error)
            std::rethrow_exception(state->error);
        co_return true;
    }
    co_return false;
}

// One shared run for concurrent callers: while a run is under way, further
// callers wait for it and get its value (or its failure) instead of starting
// a second one. The next call after it ended starts afresh.
//
//     SingleFlight<Identity> m_load;
//     co_return co_await m_load.run([] { return loadOnce(); });
template<typename T>
class SingleFlight {
public:
    using Value = std::conditional_t<std::is_void_v<T>, bool, T>;

    bool running() const { return m_current != nullptr; }

    template<typename Start>
    QCoro::Task<T> run(Start start)
    {
        std::shared_ptr<Flight> flight = m_current;
        if (!flight) {
            flight = std::make_shared<Flight>();
            m_current = flight;
            drive(start(), flight, this);
        }
        if (!flight->done)
            co_await AwaitFlight{flight.get()};
        if (flight->error)
            std::rethrow_exception(flight->error);
        if constexpr (!std::is_void_v<T>)
            co_return T(*flight->value);
    }

private:
    struct Flight {
        bool done = false;
        std::optional<Value> value;
        std::exception_ptr error;
        std::vector<std::coroutine_handle<>> waiters;
    };
    struct AwaitFlight {
        Flight *flight;
        bool await_ready() const noexcept { return flight->done; }
        void await_suspend(std::coroutine_handle<> h) { flight->waiters.push_back(h); }
        void await_resume() const noexcept {}
    };

    // The owner may be gone when the run ends (a test's fixture torn down);
    // the flight itself stays valid through its shared pointer.
    static QCoro::Task<> drive(QCoro::Task<T> task, std::shared_ptr<Flight> flight, SingleFlight *owner)
    {
        auto alive = owner->m_alive;
        try {
            if constexpr (std::is_void_v<T>) {
                co_await std::move(task);
                flight->value = true;
            } else {
                flight->value = co_await std::move(task);
            }
        } catch (...) {
            flight->error = std::current_exception();
        }
        flight->done = true;
        if (*alive && owner->m_current == flight)
            owner->m_current.reset();
        // Waiters resume on a later turn so none runs inside another's frame.
        for (auto h : std::exchange(flight->waiters, {}))
            QTimer::singleShot(0, [h] { h.resume(); });
    }

    std::shared_ptr<Flight> m_current;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);

public:
    SingleFlight() = default;
    SingleFlight(const SingleFlight &) = delete;
    SingleFlight &operator=(const SingleFlight &) = delete;
    ~SingleFlight() { *m_alive = false; }
};

} // namespace velto
