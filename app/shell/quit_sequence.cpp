/*
 * Runs the shutdown steps in a fixed order: the registered work ends first, then the engine shuts
 * down, then pending writes finish. Each step is given a time limit; one that reports an overrun
 * is logged, and the sequence moves on to the next.
 */
#include "app/shell/quit_sequence.h"

#include "app/engine/engine_service.h"
#include "app/platform/log.h"
#include "app/subscriptions/subscription_store.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <algorithm>
#include <utility>

namespace velto {

QuitSequence::QuitSequence(EngineService &engine, SubscriptionStore &subscriptions, QObject *parent)
    : QObject(parent)
    , m_engine(engine)
    , m_subscriptions(subscriptions)
{
}

void QuitSequence::attachToApplication()
{
    // Without an application object nothing is connected, and run() has to be called directly.
    if (auto *app = QCoreApplication::instance())
        connect(app, &QCoreApplication::aboutToQuit, this, &QuitSequence::run);
}

void QuitSequence::endWorkWith(EndWork end)
{
    m_owners.push_back(std::move(end));
}

void QuitSequence::run()
{
    // The flag is read and set together, so a second call, such as aboutToQuit after a direct run,
    // does nothing.
    if (std::exchange(m_ran, true))
        return;
    QElapsedTimer elapsed;
    elapsed.start();
    vlog("QUIT", QStringLiteral("quitting: work ended, system proxy off, engine stopped, pending writes"));
    // Nothing of a connection may switch the proxy on or start an engine
    // behind the steps below.
    const auto workDeadline = std::chrono::steady_clock::now() + kWorkEndLimit;
    // The owners share one deadline, in the order they were added: with a limit of 1000 ms, a
    // first owner that takes 700 leaves 300 for the second. Past the deadline an owner is still
    // called, with 0 rather than a negative time.
    for (const EndWork &end : m_owners) {
        const auto left = std::max(std::chrono::duration_cast<std::chrono::milliseconds>(
                                       workDeadline - std::chrono::steady_clock::now()),
                                   std::chrono::milliseconds(0));
        if (!end(left))
            vlog("QUIT", QStringLiteral("work still running after %1 ms").arg(kWorkEndLimit.count()));
    }
    m_scope.start(m_engine.shutdownForQuit(), "QUIT");
    if (!m_scope.waitForRunning(kEngineStepLimit))
        vlog("QUIT", QStringLiteral("system proxy and engine not done within %1 ms").arg(kEngineStepLimit.count()));
    // What the user changed last is on disk before the process ends.
    if (!m_subscriptions.finishPendingWrites(kQuitWriteLimit))
        vlog("QUIT", QStringLiteral("pending writes not finished within %1 ms").arg(kQuitWriteLimit.count()));
    vlog("QUIT", QStringLiteral("quit steps done in %1 ms").arg(elapsed.elapsed()));
}

} // namespace velto
