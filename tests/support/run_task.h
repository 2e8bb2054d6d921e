#pragma once

// Runs a coroutine to its end on a nested event loop and rethrows its
// failure. QCoro's own waitFor never returns when the task throws (its loop
// is quit only after a value), so a failing test or benchmark would hang.
// Free of the test framework: benchmarks use it too.

#include <QCoroTask>
#include <exception>
#include <optional>
#include <utility>

namespace velto::testing {

namespace detail {
template<typename T>
struct TaskOutcome {
    std::optional<T> value;
    std::exception_ptr error;
};
template<typename T>
QCoro::Task<TaskOutcome<T>> captureOutcome(QCoro::Task<T> task)
{
    TaskOutcome<T> outcome;
    try {
        outcome.value = co_await std::move(task);
    } catch (...) {
        outcome.error = std::current_exception();
    }
    co_return outcome;
}
inline QCoro::Task<TaskOutcome<bool>> captureVoidOutcome(QCoro::Task<> task)
{
    TaskOutcome<bool> outcome;
    try {
        co_await std::move(task);
        outcome.value = true;
    } catch (...) {
        outcome.error = std::current_exception();
    }
    co_return outcome;
}
} // namespace detail

template<typename T>
T runTask(QCoro::Task<T> &&task)
{
    auto outcome = QCoro::waitFor(detail::captureOutcome<T>(std::move(task)));
    if (outcome.error)
        std::rethrow_exception(outcome.error);
    return std::move(*outcome.value);
}

inline void runTask(QCoro::Task<> &&task)
{
    auto outcome = QCoro::waitFor(detail::captureVoidOutcome(std::move(task)));
    if (outcome.error)
        std::rethrow_exception(outcome.error);
}

} // namespace velto::testing
