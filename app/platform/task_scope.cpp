#include "app/platform/task_scope.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QThread>

namespace velto {

TaskScope::~TaskScope()
{
    m_state->destroyed = true;
    const auto token = m_state->token;
    token->cancel();
}

void TaskScope::close()
{
    ++m_state->generation;
    // The next round gets a fresh token before the old one's actions run, so
    // work those actions resume sees its guard stale and a token it no longer
    // shares with anything started later.
    const auto token = std::exchange(m_state->token, CancelToken::create());
    token->cancel();
}

bool TaskScope::waitForRunning(std::chrono::milliseconds limit) const
{
    const auto state = m_state;
    if (state->running == 0)
        return true;
    if (!QCoreApplication::instance())
        return false;
    QDeadlineTimer deadline(limit);
    while (state->running > 0 && !deadline.hasExpired()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        if (state->running > 0)
            QThread::msleep(1);
    }
    return state->running == 0;
}

} // namespace velto
