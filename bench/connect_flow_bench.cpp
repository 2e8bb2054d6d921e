// Button -> Connected on loopback: one region, one live shadowsocks node,
// the stand-in engine from the build tree, a local check server reached by
// name through the engine's mixed port. The node list is handed in at once
// (the control-plane fetch is its own benchmark's business); everything
// else is the application's own code. Prints the time spent in each stage.
// Holds the engine's fixed controller port: run it under the engine lock.
#include "app/shell/app_services.h"
#include "app/connection/connect_flow.h"
#include "app/connection/home_state.h"
#include "app/connection/node_health_vault.h"
#include "app/engine/core_config_builder.h"
#include "app/engine/engine_service.h"
#include "app/platform/deployment.h"
#include "app/platform/preference_store.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QHostAddress>
#include <QProcess>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>
#include <benchmark/benchmark.h>
#include <cstdio>
#include <memory>

using namespace velto;

namespace {

// QCoreApplication keeps references to argc and argv instead of copies, so both are static and
// outlive it. The application is static too: the first call builds it and later calls do nothing,
// since a process may hold just one.
void ensureApp()
{
    static int argc = 1;
    static char name[] = "connect_flow_bench";
    static char *argv[] = {name, nullptr};
    static QCoreApplication app(argc, argv);
}

// Listening on port 0 lets the system pick the number. The probe closes on return so that the
// caller can hand the port to another process or component to bind; nothing reserves it in
// between.
quint16 freePort()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

// Runs the event loop on this thread, so coroutines and the check server make progress while the
// caller waits. The condition is evaluated once more after the loop, so it must tolerate repeated
// calls, and a result that arrives just at the limit still counts.
bool spinUntil(const std::function<bool()> &done, int limitMs)
{
    QElapsedTimer t;
    t.start();
    while (!done() && t.elapsed() < limitMs) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QThread::msleep(1);
    }
    return done();
}

// Answers 204 to everything: the check server.
class CheckServer : public QObject {
public:
    CheckServer()
    {
        server.listen(QHostAddress::LocalHost, 0);
        connect(&server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *socket = server.nextPendingConnection()) {
                connect(socket, &QTcpSocket::readyRead, socket, [socket] {
                    if (!socket->readAll().contains("\r\n\r\n"))
                        return;
                    socket->write("HTTP/1.1 204 No Content\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
                    socket->disconnectFromHost();
                });
                // Accepted sockets are children of the server, so without this they would pile up
                // until it is destroyed.
                connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            }
        });
    }
    quint16 port() const { return server.serverPort(); }
    QTcpServer server;
};

// Times are nanoseconds since the button press, all from one clock. -1 marks a stage not yet
// reached, which is what lets the change handler record only its first arrival.
struct Stages {
    qint64 poolChosen = -1;   // progress 0.35: fetch and pool choice done
    qint64 probed = -1;       // progress 0.65: probed, about to start the engine
    qint64 started = -1;      // "Started" handled
    qint64 connected = -1;    // verified
};

void BM_ButtonToConnected(benchmark::State &bench)
{
    ensureApp();
    QTemporaryDir tmp;
    // Set before the services are built, so that preferences they load or save go to the temporary
    // directory and not to the user's own.
    PreferenceStore::useFileForTesting(tmp.path() + QStringLiteral("/prefs.json"));
    AppServices appServices;

    const QString ssServer = QStandardPaths::findExecutable(QStringLiteral("ss-server"));
    // Leaves before the server process and the deployment override exist, so this exit has neither
    // to undo.
    if (ssServer.isEmpty()) {
        bench.SkipWithError("ss-server missing");
        return;
    }
    const quint16 ssPort = freePort();
    QProcess ss;
    ss.start(ssServer, {"-s", "127.0.0.1", "-p", QString::number(ssPort), "-k", "bench-password", "-m",
                        "chacha20-ietf-poly1305"});
    // Starting a process says nothing about when its port opens. Each try uses a fresh socket and
    // waits up to 50 ms, for about 5 s in all, so that the first timed run does not pay for the
    // server's start.
    spinUntil([&] {
        QTcpSocket s;
        s.connectToHost(QHostAddress::LocalHost, ssPort);
        return s.waitForConnected(50);
    }, 5000);

    CheckServer check;
    DeploymentValues values = deployment();
    values.controlPlaneBases = {"https://127.0.0.1:9"};
    // Both check addresses lead to the local server, so the verify stage does not depend on an
    // outside network.
    values.plainCheckUrl = QStringLiteral("http://localhost:%1/generate_204").arg(check.port()).toStdString();
    values.checkUrl = values.plainCheckUrl;
    setDeploymentForTesting(values);

    EngineService::setHostDirectoryForTesting(QCoreApplication::applicationDirPath() + QStringLiteral("/../bin"));
    EngineService::setTempDirectoryForTesting(tmp.path());

    NodeRecord node = NodeRecord::object();
    node["tag"] = "OR-HK-01";
    node["country_code"] = "HK";
    node["protocol"] = "shadowsocks";
    node["server"] = "127.0.0.1";
    node["server_port"] = int(ssPort);
    node["cipher"] = "chacha20-ietf-poly1305";
    // For a shadowsocks node the password travels in the uuid field. It must equal the -k argument
    // given to ss-server, as the cipher must equal its -m argument.
    node["uuid"] = "bench-password";
    node["source_type"] = "community_shared";

    HomeStateServices services = appServices.homeStateServices();
    // The replacement finishes without suspending, so the pool stage holds almost no fetch time.
    // The node is captured by value and a new list is made on each call.
    services.fetchNodes = [node](QString, QStringList, bool, int) -> QCoro::Task<NodeList> { co_return NodeList{node}; };
    services.sendHeartbeat = [](QString, QString) -> QCoro::Task<> { co_return; };
    services.loadUseCustomPool = []() -> QCoro::Task<bool> { co_return false; };
    HomeState state(services);
    state.subscribeStreams();
    state.localProxyPort = freePort();
    state.selectedRegions = {QStringLiteral("HK")};

    QElapsedTimer clock;
    Stages stages;
    // One change signal can cross several thresholds at once; those stages then share the same
    // time and the later one measures zero. The comparisons use >= so that a progress value which
    // jumps past a threshold is still caught.
    QObject::connect(&state, &HomeState::changed, [&] {
        const qint64 now = clock.nsecsElapsed();
        if (stages.poolChosen < 0 && state.connectProgress >= 0.35)
            stages.poolChosen = now;
        if (stages.probed < 0 && state.connectProgress >= 0.65)
            stages.probed = now;
        if (stages.started < 0 && state.engineStatus == EngineState::Started)
            stages.started = now;
        if (stages.connected < 0 && state.tunnelVerified())
            stages.connected = now;
    });

    double sumPool = 0, sumProbe = 0, sumStart = 0, sumVerify = 0;
    int runs = 0;
    for (auto _ : bench) {
        // Putting every field back to -1 arms the change handler again; otherwise it would keep
        // the first run's times. This comes before the button press, as the flow may signal at
        // once.
        stages = Stages{};
        bool done = false;
        clock.start();
        auto task = state.connectFlow().toggleConnection();
        task.then([&] { done = true; });
        spinUntil([&] { return done; }, 30000);
        // Read after the wait returns, so it can include part of that loop's one millisecond
        // sleep. This total is the reported time; the stage times come from the change handler.
        const qint64 total = clock.nsecsElapsed();
        bench.SetIterationTime(double(total) / 1e9);
        // The outcome is judged by the verified tunnel and not by the finished task, so a timeout
        // and a flow that ends without a connection both stop here, before unset times reach the
        // sums.
        if (!state.tunnelVerified()) {
            bench.SkipWithError("not connected");
            break;
        }
        // Each stage is the gap to the one before it. With marks at 12, 30, 80 and 95 ms the four
        // shares are 12, 18, 50 and 15 ms, which add up to 95.
        sumPool += double(stages.poolChosen) / 1e6;
        sumProbe += double(stages.probed - stages.poolChosen) / 1e6;
        sumStart += double(stages.started - stages.probed) / 1e6;
        sumVerify += double(stages.connected - stages.started) / 1e6;
        ++runs;

        bench.PauseTiming();
        bool stopped = false;
        // The same toggle disconnects when the tunnel is up, so each run starts from a
        // disconnected state. Manual timing keeps this out of the result.
        auto stop = state.connectFlow().toggleConnection();
        stop.then([&] { stopped = true; });
        spinUntil([&] { return stopped; }, 10000);
        // The condition never holds, so this simply runs the event loop for 100 ms and lets late
        // events from the stop arrive before the next press.
        spinUntil([] { return false; }, 100);
        bench.ResumeTiming();
    }
    // Zero when the first run fails, which would make the means divide by zero. After a later
    // failure the means cover the completed runs only.
    if (runs) {
        bench.counters["fetch_pool_ms"] = sumPool / runs;
        bench.counters["probe_ms"] = sumProbe / runs;
        bench.counters["engine_start_ms"] = sumStart / runs;
        bench.counters["verify_ms"] = sumVerify / runs;
        std::printf("stages (mean of %d): pool %.1f ms, probe+vault %.1f ms, engine start %.1f ms, verify %.1f ms\n",
                    runs, sumPool / runs, sumProbe / runs, sumStart / runs, sumVerify / runs);
    }
    ss.terminate();
    ss.waitForFinished(2000);
    EngineService::setHostDirectoryForTesting({});
    EngineService::setTempDirectoryForTesting({});
    // The override is shared by the process, so it is undone for whatever runs next.
    resetDeploymentForTesting();
}

BENCHMARK(BM_ButtonToConnected)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace
