#pragma once

// One shared run for concurrent callers: while a run is under way, further
// callers wait for it and get its value (or its failure) instead of starting
// a second one. The next call after it ended starts afresh.
//
//     SingleFlight<Identity> m_load;
//     co_return co_await m_load.run([] { return loadOnce(); });

#include <QCoroTask>
#include <QTimer>
#include <coroutine>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

namespace velto {

template<typename T>
class SingleFlight {
public:
    using Value = std::conditional_t<std::is_void_v<T>, bool, T>;

    SingleFlight() = default;
    SingleFlight(const SingleFlight &) = delete;
    SingleFlight &operator=(const SingleFlight &) = delete;
    ~SingleFlight() { *m_alive = false; }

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
};

} // namespace velto
