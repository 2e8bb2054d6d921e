#pragma once

#include <QCoroTask>
#include <QTimer>

#include <coroutine>
#include <memory>
#include <optional>
#include <vector>

namespace velto {

// The result a page, sheet or dialog hands back when it closes, for the
// coroutine that opened it. It settles once (later settles are ignored);
// "nothing" means closed without a result. Waiters resume in a later turn of
// the event loop, never inside the click that closed the screen, so the
// screen may be deleted safely meanwhile.
template<typename T>
class PendingResult {
public:
    PendingResult() : m_state(std::make_shared<State>()) {}

    bool isSettled() const { return m_state->settled; }

    void settle(std::optional<T> value)
    {
        if (m_state->settled)
            return;
        m_state->settled = true;
        m_state->value = std::move(value);
        if (m_state->waiters.empty())
            return;
        auto state = m_state;
        QTimer::singleShot(0, [state] { resumeAll(state); });
    }

    QCoro::Task<std::optional<T>> wait() const { return waitOn(m_state); }

private:
    struct State {
        bool settled = false;
        bool delivered = false;
        std::optional<T> value;
        std::vector<std::coroutine_handle<>> waiters;
    };

    // Holds a plain pointer: the waiting frame keeps the state alive (GCC 12
    // may destroy a co_await operand holding a shared_ptr twice).
    struct Awaiter {
        State *state;
        bool await_ready() const noexcept { return state->settled && state->delivered; }
        void await_suspend(std::coroutine_handle<> h)
        {
            state->waiters.push_back(h);
            if (state->settled) {
                // Settled with nobody waiting: deliver in a later turn too.
                State *s = state;
                QTimer::singleShot(0, [s] { resumeRaw(s); });
            }
        }
        void await_resume() const noexcept {}
    };

    static void resumeRaw(State *state)
    {
        state->delivered = true;
        auto waiters = std::move(state->waiters);
        state->waiters.clear();
        for (auto h : waiters)
            h.resume();
    }

    static void resumeAll(std::shared_ptr<State> state) { resumeRaw(state.get()); }

    static QCoro::Task<std::optional<T>> waitOn(std::shared_ptr<State> state)
    {
        if (!(state->settled && state->delivered))
            co_await Awaiter{state.get()};
        co_return std::optional<T>(state->value);
    }

    std::shared_ptr<State> m_state;
};

} // namespace velto
