#pragma once

// Continues a coroutine on a later turn of the event loop: after the events
// already queued (status events, snapshots, replies) have been delivered, and
// never inside the frame of the code that resumed it.
//
//     co_await nextTurn();

#include <QTimer>
#include <coroutine>

namespace velto {

struct NextTurn {
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> h) const { QTimer::singleShot(0, [h] { h.resume(); }); }
    void await_resume() const noexcept {}
};

inline NextTurn nextTurn()
{
    return {};
}

} // namespace velto
