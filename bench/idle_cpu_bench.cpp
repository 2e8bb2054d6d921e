// A connected and idle client: the home state's supervision timers (45-s
// health tick with its tunnel probe, the rotation timer) and the traffic
// meter's 2-second poll of the engine's connection list, run for a while on
// the real event loop. The CPU the process spends meanwhile is the cost of
// staying connected while nothing flows.
//
// One loopback server stands in for the engine: it answers the controller's
// GET /connections with a list of open idle connections, and as the mixed
// proxy it answers the tunnel probe's check with 204. Its own share of the
// CPU is counted too, so the figure is an upper bound.
//
// VELTO_IDLE_SECONDS sets the idle span (5 s by default);
// scripts/bench_idle_cpu.sh runs it for a minute and reads /proc itself.
#include "app/shell/app_services.h"
#include "app/connection/connection_supervisor.h"
#include "app/connection/home_state.h"
#include "app/connection/traffic_meter.h"
#include "app/connection/usage_format.h"
#include "app/core/json.h"
#include "app/platform/deployment.h"
#include "app/platform/preference_store.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTimer>
#include <benchmark/benchmark.h>

#include <cstdio>
#include <ctime>
#include <string>

using namespace velto;

namespace {

// Open connections of an idle tunnel: keep-alive sockets whose counters no
// longer move, half of them through the proxy groups.
QByteArray idleConnectionList(int open)
{
    Json list = Json::array();
    for (int i = 0; i < open; ++i) {
        Json chains = i % 2 ? Json::array({"direct"}) : Json::array({"free_AUTO_node_" + std::to_string(i), "outbound-auto"});
        list.push_back(Json{{"id", "idle-" + std::to_string(i)},
                            {"metadata", Json{{"network", "tcp"}, {"host", "host-" + std::to_string(i) + ".example"}}},
                            {"upload", 0},
                            {"download", 0},
                            {"start", "2026-12-17T10:00:00.000Z"},
                            {"chains", chains},
                            {"rule", "final"}});
    }
    return QByteArray::fromStdString(Json{{"downloadTotal", 0}, {"uploadTotal", 0}, {"connections", list}}.dump());
}

// Answers every request on its connection and closes it: /connections with
// the list, anything else (the probe through the "proxy") with 204.
class StandInEngine : public QObject {
public:
    explicit StandInEngine(QByteArray connections) : m_connections(std::move(connections))
    {
        m_server.listen(QHostAddress::LocalHost, 0);
        connect(&m_server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *socket = m_server.nextPendingConnection()) {
                auto buffer = std::make_shared<QByteArray>();
                connect(socket, &QTcpSocket::readyRead, socket, [this, socket, buffer] {
                    *buffer += socket->readAll();
                    if (!buffer->contains("\r\n\r\n"))
                        return;
                    const QByteArray line = buffer->left(buffer->indexOf("\r\n"));
                    const bool list = line.contains("/connections");
                    const QByteArray body = list ? m_connections : QByteArray();
                    socket->write((list ? "HTTP/1.1 200 OK\r\n" : "HTTP/1.1 204 No Content\r\n")
                                  + QByteArray("Content-Type: application/json\r\nConnection: close\r\nContent-Length: ")
                                  + QByteArray::number(body.size()) + "\r\n\r\n" + body);
                    socket->disconnectFromHost();
                });
                connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            }
        });
    }
    quint16 port() const { return m_server.serverPort(); }

private:
    QTcpServer m_server;
    QByteArray m_connections;
};

double processCpuSeconds()
{
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

void BM_ConnectedIdle(benchmark::State &state)
{
    static int argc = 1;
    static char name[] = "idle_cpu_bench";
    static char *argv[] = {name, nullptr};
    static QCoreApplication app(argc, argv);

    const char *secondsText = std::getenv("VELTO_IDLE_SECONDS");
    const int seconds = secondsText ? std::max(1, std::atoi(secondsText)) : 5;

    QTemporaryDir dir;
    PreferenceStore::useFileForTesting(dir.filePath(QStringLiteral("prefs.json")));
    StandInEngine engine(idleConnectionList(int(state.range(0))));
    DeploymentValues values = deployment();
    // The probe goes through the stand-in's "mixed port" as plain HTTP.
    values.checkUrl = "http://connectivity.invalid/generate_204";
    setDeploymentForTesting(values);
    AppServices appServices;
    TrafficMeter &meter = appServices.trafficMeter();
    meter.setControllerBaseForTesting(QStringLiteral("http://127.0.0.1:%1").arg(engine.port()));

    HomeStateServices services = appServices.homeStateServices();
    services.engine = nullptr;
    services.startTrafficSession = [&meter] { meter.startTrafficSession(); };
    services.stopTrafficSession = [] {};
    services.subscribeTraffic = [&meter](QObject *context, std::function<void(const TrafficFigures &)> listener) {
        return QObject::connect(&meter, &TrafficMeter::snapshot, context,
                                [listener](const TrafficSnapshot &s) {
                                    listener({s.uploadSpeed, s.downloadSpeed, formatBytes(s.paidBytesTotal),
                                              formatBytes(s.freeBytesTotal)});
                                });
    };
    services.recordNodeSuccess = [](QString, QString) -> QCoro::Task<> { co_return; };
    services.sendHeartbeat = [](QString, QString) -> QCoro::Task<> { co_return; };

    HomeState home(std::move(services));
    home.subscribeStreams();
    home.localProxyPort = engine.port();
    // Verified, as a connect run leaves it.
    home.transition(PhaseSet::any(), {.to = ConnectionPhase::Connected});
    // The engine's "Started" while nothing holds the engine: the traffic
    // session starts and the supervision timers are armed.
    home.supervisor().onEngineStatus(EngineState::Started);

    for (auto _ : state) {
        std::fprintf(stderr, "idle phase started, pid %lld\n", qint64(QCoreApplication::applicationPid()));
        std::fflush(stderr);
        const double cpuBefore = processCpuSeconds();
        QElapsedTimer wall;
        wall.start();
        QEventLoop loop;
        QTimer::singleShot(std::chrono::seconds(seconds), Qt::PreciseTimer, &loop, &QEventLoop::quit);
        loop.exec();
        const double cpu = processCpuSeconds() - cpuBefore;
        state.counters["cpu_percent_of_core"] = 100.0 * cpu / (double(wall.elapsed()) / 1000.0);
        state.counters["idle_seconds"] = double(wall.elapsed()) / 1000.0;
    }
    home.healthTimer.reset();
    home.rotationTimer.reset();
    QEventLoop drain;
    QTimer::singleShot(0, &drain, &QEventLoop::quit);
    drain.exec();
    resetDeploymentForTesting();
}

} // namespace

BENCHMARK(BM_ConnectedIdle)->Arg(20)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
