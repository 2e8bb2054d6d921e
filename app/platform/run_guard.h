#pragma once

// A concurrent operation's claim to still be wanted. The owner keeps a
// RunCounter; every operation takes a RunGuard from it when it starts and asks
// isCurrent() after every co_await. Advancing the counter (a disconnect, a
// newer run) or destroying the owner makes every guard taken before stale, and
// a stale run ends without touching anything it shared.

#include <memory>

namespace velto {

class RunGuard {
public:
    // A guard that never goes stale, for callers without an owner.
    RunGuard() = default;

    bool isCurrent() const
    {
        if (!m_owned)
            return true;
        const std::shared_ptr<const int> generation = m_generation.lock();
        return generation && *generation == m_taken;
    }
    bool isStale() const { return !isCurrent(); }

    // The generation it was taken under (0 for an unowned guard).
    int generation() const { return m_taken; }

private:
    friend class RunCounter;
    RunGuard(std::weak_ptr<const int> generation, int taken)
        : m_generation(std::move(generation)), m_taken(taken), m_owned(true)
    {
    }

    std::weak_ptr<const int> m_generation;
    int m_taken = 0;
    bool m_owned = false;
};

class RunCounter {
public:
    RunCounter() = default;
    RunCounter(const RunCounter &) = delete;
    RunCounter &operator=(const RunCounter &) = delete;

    // A guard for a run that joins the current generation.
    RunGuard take() const { return RunGuard(m_generation, *m_generation); }
    // Starts a new generation and returns its guard: every guard taken before
    // is stale from now on.
    RunGuard advance()
    {
        ++*m_generation;
        return take();
    }
    int value() const { return *m_generation; }

private:
    std::shared_ptr<int> m_generation = std::make_shared<int>(0);
};

} // namespace velto
