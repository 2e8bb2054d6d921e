#pragma once

// Cancelling work in flight: the caller keeps a token, the work registers
// what stops it (aborting a network reply, closing a socket) and checks
// isCancelled() between its steps. Everything runs on the one event loop.

#include <functional>
#include <map>
#include <memory>
#include <utility>

namespace velto {

// Shared by a caller and the work it started; cancel() runs every registered
// action once.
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

} // namespace velto
