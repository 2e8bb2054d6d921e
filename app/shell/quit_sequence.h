#pragma once

#include "app/platform/task_scope.h"

#include <QObject>

#include <chrono>
#include <functional>
#include <vector>

namespace velto {

class EngineService;
class SubscriptionStore;

// The application's quit, owned by the application and run once, in a fixed
// order with every step bounded: the work of the owners handed in (the
// connection's runs) ended, the system proxy switched off and waited for, the
// engine stopped (both EngineService::shutdownForQuit), the pending writes of
// the stores finished, then the process exits. Every way out (the
// menu, the last window closed, SIGTERM and SIGINT) ends the event loop and
// so comes through here.
class QuitSequence : public QObject {
    Q_OBJECT
public:
    // The proxy and engine step as a whole; each of its commands and waits
    // has a shorter bound of its own, this one only guards against a bug.
    static constexpr std::chrono::milliseconds kEngineStepLimit{30000};
    // How long the owners' work may take to end, all owners together.
    static constexpr std::chrono::milliseconds kWorkEndLimit{3000};

    // Ends an owner's work first at quit: `end` cancels it and waits at most
    // the limit it is given, true when everything ended. Owners are asked in
    // the order they were handed in.
    using EndWork = std::function<bool(std::chrono::milliseconds limit)>;
    void endWorkWith(EndWork end);

    // The pending writes finished are those of `subscriptions`.
    QuitSequence(EngineService &engine, SubscriptionStore &subscriptions, QObject *parent = nullptr);

    // Connects run() to the application's aboutToQuit.
    void attachToApplication();

    // Runs the steps in order, turning the event loop meanwhile (when
    // aboutToQuit comes the application's own loop has ended). A second call
    // returns at once.
    void run();
    bool hasRun() const { return m_ran; }

private:
    EngineService &m_engine;
    SubscriptionStore &m_subscriptions;
    std::vector<EndWork> m_owners;
    TaskScope m_scope;
    bool m_ran = false;
};

} // namespace velto
