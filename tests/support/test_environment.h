#pragma once

#include "support/loopback_ports.h"

#include <QCoreApplication>
#include <QList>
#include <QPair>
#include <QTemporaryDir>
#include <memory>

namespace velto {
class EngineService;
struct EngineSession;
} // namespace velto

namespace velto::testing {

// The Qt application object tests need for event loops, timers and sockets.
// Created once per test process (offscreen platform for widgets).
QCoreApplication &ensureApp(bool widgets = false);

// Points the process-wide preference store at a fresh temporary file for the
// lifetime of the object, and resets the clock; the deployment it leaves in
// place is the built-in one with its local service on silent ports (see
// quiet_deployment.h).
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

// Writes to `file` the build's deployment profile with its local service's
// endpoints moved: the control-plane bases (and everything else on their
// ports: manifest, resolvers, HTTPS check) to `basePorts`, one per base, the
// plain check / speed-test / rule-set port to `plainPort`, and the engine's
// controller to `controllerPort`. Empty on success, else why not.
QString writeTestDeploymentProfile(const QString &file, const QList<quint16> &basePorts, quint16 plainPort,
                                   quint16 controllerPort);

// What a program a test starts (the host program, the local service program)
// gets in its environment to run on the profile in `file` instead of the
// build's own: the test tree's profile library first on the loader's path.
QList<QPair<QString, QString>> testProfileEnvironment(const QString &file);

// A profile of the test's own under which a program it starts meets no local
// service and no engine: every endpoint on a loopback port that is bound and
// never listens, held while the object lives (a ./run.sh's service beside the
// test is never asked).
class UnreachableDeployment {
public:
    UnreachableDeployment();
    UnreachableDeployment(const UnreachableDeployment &) = delete;
    UnreachableDeployment &operator=(const UnreachableDeployment &) = delete;
    bool ok() const { return m_error.isEmpty(); }
    QString error() const { return m_error; }
    QList<QPair<QString, QString>> environment() const;

private:
    QTemporaryDir m_dir;
    RefusingPort m_ports[4];
    QString m_error;
};

// An engine service of the test's own that starts no engine: its session
// names a mixed and a controller port nobody serves (bound, never
// listening), instead of the application's defaults 10808 and 19090, where
// the user's running copy may answer: a subscription fetch goes through the
// local mixed proxy whenever something listens on its port, and a latency
// probe asks the engine's controller. Hand engine() to the pages and calls
// under test.
class NoEngineListening {
public:
    NoEngineListening();
    ~NoEngineListening();
    NoEngineListening(const NoEngineListening &) = delete;
    NoEngineListening &operator=(const NoEngineListening &) = delete;

    EngineService &engine() const { return *m_engine; }
    EngineSession session() const;
    int mixedPort() const { return m_mixedPort.port(); }

private:
    RefusingPort m_mixedPort;
    RefusingPort m_controllerPort;
    std::unique_ptr<EngineService> m_engine;
};

} // namespace velto::testing
