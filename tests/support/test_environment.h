#pragma once

#include <QCoreApplication>
#include <QTemporaryDir>
#include <memory>

namespace velto::testing {

// The Qt application object tests need for event loops, timers and sockets.
// Created once per test process (offscreen platform for widgets).
QCoreApplication &ensureApp(bool widgets = false);

// Points the process-wide preference store at a fresh temporary file for the
// lifetime of the object, and resets the clock and deployment overrides.
class TempPreferences {
public:
    TempPreferences();
    ~TempPreferences();
    QString filePath() const;
    QString dir() const { return m_dir.path(); }

private:
    QTemporaryDir m_dir;
};

// While it lives, the engine documents this process builds name a controller
// port of its own (a free loopback port) instead of the engine's fixed one,
// so that engine tests of two suites, or a suite and the application, run
// side by side.
class OwnControllerPort {
public:
    OwnControllerPort();
    ~OwnControllerPort();
    OwnControllerPort(const OwnControllerPort &) = delete;
    OwnControllerPort &operator=(const OwnControllerPort &) = delete;
};

} // namespace velto::testing
