#pragma once

// The owner of work started without waiting: a connection run, a page, the
// application. Work starts in its owner's scope, takes the scope's guard when
// it starts and asks isCurrent() after every co_await; closing the scope (the
// run ends, the page goes, the application quits) makes every guard taken
// before stale and cancels the scope's token, so requests in flight abort.
// The owner can wait, with a bound, for what it started to end: quit does.
//
// A scope outlives nothing it shares: its state sits behind a shared pointer,
// so a task that resumes after its owner is gone finds its guard stale and
// ends without touching anything.

#include "app/platform/cancel_token.h"
#include "app/platform/detached.h"

#include <QCoroTask>
#include <chrono>
#include <memory>

namespace velto {

namespace detail {
struct TaskScopeState {
    int generation = 0;
    bool destroyed = false;
    int running = 0;
    std::shared_ptr<CancelToken> token = CancelToken::create();
};
} // namespace detail

// "Still wanted": taken when a piece of work starts.
class ScopeGuard {
public:
    // A guard without an owner never goes stale.
    ScopeGuard() = default;

    bool isCurrent() const
    {
        if (!m_owned)
            return true;
        const auto state = m_state.lock();
        return state && !state->destroyed && state->generation == m_generation;
    }
    bool isStale() const { return !isCurrent(); }

private:
    friend class TaskScope;
    ScopeGuard(std::weak_ptr<const detail::TaskScopeState> state, int generation)
        : m_state(std::move(state)), m_generation(generation), m_owned(true)
    {
    }

    std::weak_ptr<const detail::TaskScopeState> m_state;
    int m_generation = 0;
    bool m_owned = false;
};

class TaskScope {
public:
    TaskScope() = default;
    // Closes the scope: every guard goes stale and the token is cancelled.
    ~TaskScope();
    TaskScope(const TaskScope &) = delete;
    TaskScope &operator=(const TaskScope &) = delete;

    ScopeGuard guard() const { return ScopeGuard(m_state, m_state->generation); }
    // Cancelled when the scope closes; hand it to requests and waits.
    std::shared_ptr<CancelToken> cancelToken() const { return m_state->token; }

    // Runs `task` in this scope: any failure is logged under `tag` and never
    // escapes; running() counts it until it ends.
    template<typename T>
    void start(QCoro::Task<T> &&task, const char *tag = "TASK")
    {
        run<T>(std::move(task), m_state, tag);
    }

    // Ends the work started so far (its guards go stale, its token is
    // cancelled); work started afterwards belongs to the scope's next round.
    void close();

    // Work started in this scope (in any round) that has not ended yet.
    int running() const { return m_state->running; }

    // Turns the event loop until every task started here has ended or the
    // limit passes; true when all ended. For quit and for tests.
    bool waitForRunning(std::chrono::milliseconds limit) const;

private:
    template<typename T>
    static QCoro::Task<> run(QCoro::Task<T> task, std::shared_ptr<detail::TaskScopeState> state, const char *tag)
    {
        detail::BackgroundTaskScope counted;
        ++state->running;
        struct Ended {
            detail::TaskScopeState *state;
            ~Ended() { --state->running; }
        } ended{state.get()};
        try {
            co_await std::move(task);
        } catch (const std::exception &e) {
            vlog(tag, QStringLiteral("background task failed: %1").arg(errorMessage(e)));
        } catch (...) {
            vlog(tag, QStringLiteral("background task failed"));
        }
    }

    std::shared_ptr<detail::TaskScopeState> m_state = std::make_shared<detail::TaskScopeState>();
};

} // namespace velto
