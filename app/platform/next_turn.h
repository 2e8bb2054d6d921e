#pragma once

// Continues a coroutine on a later turn of the event loop: after the events
// already queued (status events, snapshots, replies) have been delivered, and
// never inside the frame of the code that resumed it.
//
//     co_await nextTurn();
//     co_await nextTurn(this);   // after the events queued for `this`

#include <QObject>
#include <QTimer>
#include <coroutine>

namespace velto {

struct AwaitNextTurn {
    // When set, the resume is queued to it, behind the events already queued
    // for it; a context destroyed first never resumes the coroutine.
    QObject *context = nullptr;

    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> h) const
    {
        if (context)
            QMetaObject::invokeMethod(context, [h] { h.resume(); }, Qt::QueuedConnection);
        else
            QTimer::singleShot(0, [h] { h.resume(); });
    }
    void await_resume() const noexcept {}
};

inline AwaitNextTurn nextTurn(QObject *context = nullptr)
{
    return AwaitNextTurn{context};
}

} // namespace velto
