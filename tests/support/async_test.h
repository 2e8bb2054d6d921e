#pragma once

#include <QCoroTask>
#include <chrono>
#include <exception>
#include <functional>
#include <optional>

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
QCoro::Task<TaskOutcome<bool>> captureVoidOutcome(QCoro::Task<> task);
} // namespace detail

// Runs a coroutine to its end on a nested event loop; its failure is
// rethrown here (QCoro's own waitFor would never return on a failure).
template<typename T>
T runTask(QCoro::Task<T> &&task)
{
    auto outcome = QCoro::waitFor(detail::captureOutcome<T>(std::move(task)));
    if (outcome.error)
        std::rethrow_exception(outcome.error);
    return std::move(*outcome.value);
}
void runTask(QCoro::Task<> &&task);

// Turns the event loop until pred holds or limit passes; returns pred().
bool waitUntil(const std::function<bool()> &pred, std::chrono::milliseconds limit = std::chrono::seconds(3));
// Turns the event loop for a while (background work that should NOT happen).
void spinEventLoop(std::chrono::milliseconds duration);

// How long the end of a test waits for the background work it started.
inline constexpr auto kBackgroundWorkLimit = std::chrono::seconds(10);

// Installs, once per process, the listener that ends every test only after
// the work it started without waiting (runDetached, abandoned waits) has
// ended, so that no task of one test runs on into the next. ensureApp()
// installs it; a test binary that links the test support gets it with the
// application object.
void installBackgroundWorkGuard();

// Waits (turning the event loop) until no background work is running;
// false when some is still running at the limit.
bool waitForBackgroundWork(std::chrono::milliseconds limit = kBackgroundWorkLimit);

} // namespace velto::testing
