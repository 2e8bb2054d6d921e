#pragma once

#include "app/platform/task_scope.h"

#include <QObject>

#include <chrono>

namespace velto {

class EngineService;

// The application's quit, owned by the application and run once, in a fixed
// order with every step bounded: the system proxy switched off and waited
// for, the engine stopped (both EngineService::shutdownForQuit), the pending
// writes of the stores finished, then the process exits. Every way out (the
// menu, the last window closed, SIGTERM and SIGINT) ends the event loop and
// so comes through here.
class QuitSequence : public QObject {
    Q_OBJECT
public:
    // The proxy and engine step as a whole; each of its commands and waits
    // has a shorter bound of its own, this one only guards against a bug.
    static constexpr std::chrono::milliseconds kEngineStepLimit{30000};

    explicit QuitSequence(EngineService &engine, QObject *parent = nullptr);

    // Connects run() to the application's aboutToQuit.
    void attachToApplication();

    // Runs the steps in order, turning the event loop meanwhile (when
    // aboutToQuit comes the application's own loop has ended). A second call
    // returns at once.
    void run();
    bool hasRun() const { return m_ran; }

private:
    EngineService &m_engine;
    TaskScope m_scope;
    bool m_ran = false;
};

} // namespace velto
