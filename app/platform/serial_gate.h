#pragma once

// Work that must never overlap runs through a gate: one holder at a time,
// the others wait in the order they came. A holder keeps its Pass for as
// long as its work runs; dropping the pass lets the next waiter in, on a
// later turn of the event loop (never inside the frame that let go).
//
//     SerialGate::Pass pass = co_await m_gate.enter();
//     if (!pass)            // the gate's owner went away while we waited
//         co_return;

#include <QCoroTask>
#include <QTimer>
#include <coroutine>
#include <deque>
#include <memory>
#include <utility>

namespace velto {

class SerialGate {
    struct State {
        bool held = false;
        bool closed = false;
        std::deque<std::coroutine_handle<>> waiters;

        void handOn()
        {
            if (closed || waiters.empty()) {
                held = false;
                return;
            }
            // The gate stays held: the next waiter owns it from here on.
            const std::coroutine_handle<> next = waiters.front();
            waiters.pop_front();
            QTimer::singleShot(0, [next] { next.resume(); });
        }
    };

public:
    // The right to run; the gate opens for the next waiter when it goes.
    class Pass {
    public:
        Pass() = default;
        Pass(Pass &&other) noexcept : m_state(std::move(other.m_state)) {}
        Pass &operator=(Pass &&other) noexcept
        {
            if (this != &other) {
                release();
                m_state = std::move(other.m_state);
            }
            return *this;
        }
        Pass(const Pass &) = delete;
        Pass &operator=(const Pass &) = delete;
        ~Pass() { release(); }

        // False when the gate was closed (its owner destroyed) before this
        // waiter's turn: the work must not touch the owner.
        explicit operator bool() const { return m_state && !m_state->closed; }

        // Lets the next waiter in before the pass goes out of scope.
        void release()
        {
            if (auto state = std::exchange(m_state, nullptr); state && !state->closed)
                state->handOn();
        }

    private:
        friend class SerialGate;
        explicit Pass(std::shared_ptr<State> state) : m_state(std::move(state)) {}
        std::shared_ptr<State> m_state;
    };

    SerialGate() = default;
    SerialGate(const SerialGate &) = delete;
    SerialGate &operator=(const SerialGate &) = delete;
    // Waiters still queued resume on a later turn with a closed pass.
    ~SerialGate()
    {
        m_state->closed = true;
        for (const std::coroutine_handle<> waiter : std::exchange(m_state->waiters, {}))
            QTimer::singleShot(0, [waiter] { waiter.resume(); });
    }

    // Whether some work holds the gate now.
    bool busy() const { return m_state->held; }
    // How many wait for their turn.
    int waiting() const { return int(m_state->waiters.size()); }

    // Waits for this caller's turn (in arrival order) and hands it the pass.
    QCoro::Task<Pass> enter() { return enterImpl(m_state); }

private:
    struct AwaitTurn {
        State *state;
        bool await_ready() const noexcept { return false; }
        void await_suspend(std::coroutine_handle<> h) { state->waiters.push_back(h); }
        void await_resume() const noexcept {}
    };

    // A coroutine of its own holding the state, so the waiter stays valid
    // even when the gate goes while it waits.
    static QCoro::Task<Pass> enterImpl(std::shared_ptr<State> state)
    {
        if (state->closed)
            co_return Pass();
        if (!state->held && state->waiters.empty()) {
            state->held = true;
        } else {
            co_await AwaitTurn{state.get()};
            if (state->closed)
                co_return Pass();
        }
        co_return Pass(state);
    }

    std::shared_ptr<State> m_state = std::make_shared<State>();
};

} // namespace velto
