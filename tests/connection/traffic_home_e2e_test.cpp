// The home state's traffic figures and the end of a connection, end to end
// on loopback: bytes through the real stand-in engine are read from its
// connection list, shown in the home state's four texts and reported to the
// local control-plane service; a disconnect and the application's exit
// leave no engine and no system proxy behind. Holds the engine lock.
#include "app/shell/quit_sequence.h"
#include "app/connection/connect_flow.h"
#include "app/connection/traffic_meter.h"
#include "app/connection/usage_format.h"
#include "app/engine/engine_service.h"
#include "app/platform/detached.h"
#include "app/platform/http_client.h"
#include "app/platform/velto_error.h"
#include "support/connection_fixture.h"
#include "tools/dev_service/traffic_api.h"

#include <QCoreApplication>
#include <QTimer>
#include <gtest/gtest.h>
#include <signal.h>

using namespace velto;
using velto::testing::ConnectionFixture;
using velto::testing::runTask;
using velto::testing::spinEventLoop;
using velto::testing::waitUntil;
using Liveness = ConnectionFixture::Liveness;

namespace {

// Bytes of the slow download, sent in pieces so that polls see the
// connection open while it grows.
constexpr int kChunkBytes = 64 * 1024;
constexpr int kChunks = 24;
constexpr int kChunkIntervalMs = 60;

QCoro::Task<> fetchThrough(quint16 mixedPort, QUrl url, std::shared_ptr<int> status)
{
    HttpRequest request;
    request.url = std::move(url);
    request.proxy = HttpProxy{QStringLiteral("127.0.0.1"), mixedPort};
    request.timeout = std::chrono::seconds(10);
    try {
        const HttpResponse response = co_await HttpClient::send(std::move(request));
        *status = response.status;
    } catch (const VeltoError &) {
        *status = 0;
    }
}

bool processAlive(qint64 pid)
{
    return pid > 0 && ::kill(pid_t(pid), 0) == 0;
}

class TrafficHomeE2ETest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(fx.setupError().isEmpty()) << fx.setupError().toStdString(); }
    void TearDown() override { fx.shutdown(); }

    HomeState &state() { return fx.state(); }
    TrafficMeter &meter() { return fx.meter(); }
    dev::TrafficApiState &usage() { return fx.service().service().extension<dev::TrafficApiState>(); }

    ConnectionFixture fx;
};

TEST_F(TrafficHomeE2ETest, TheHomeTextsFollowTheTunnelTrafficAndTheStopZeroesThem)
{
    fx.setCatalogue({{"OR-HK-01", "HK", "community_shared", Liveness::Live}});
    fx.web().setTrickle(QStringLiteral("/slow"), kChunkBytes, kChunks, kChunkIntervalMs);
    fx.toggle();
    ASSERT_TRUE(state().tunnelVerified());
    ASSERT_TRUE(meter().isRunning());
    const QString sessionId = meter().sessionId();

    // Poll while the download runs, as the 2-second timer would.
    auto status = std::make_shared<int>(-1);
    runDetached(fetchThrough(quint16(state().localProxyPort), QUrl(fx.web().url(QStringLiteral("/slow")).replace(
                                                                   QStringLiteral("127.0.0.1"), QStringLiteral("localhost"))),
                             status),
                "TEST");
    bool sawDownloadSpeed = false;
    while (*status < 0) {
        runTask(meter().pollConnections());
        spinEventLoop(std::chrono::milliseconds(250));
        sawDownloadSpeed = sawDownloadSpeed || state().downloadSpeedText != QStringLiteral("0 B/s");
    }
    ASSERT_EQ(*status, 200);
    // The download has ended: its bytes move to the closed counter.
    runTask(meter().pollConnections());
    spinEventLoop(std::chrono::milliseconds(50));

    EXPECT_TRUE(sawDownloadSpeed);
    // A connection counts with the bytes of the last poll that saw it open,
    // so the tail of the download after that poll is not in the total.
    EXPECT_GT(meter().sharedTotal(), qint64(kChunkBytes) * 4);
    EXPECT_LE(meter().sharedTotal(), qint64(kChunkBytes) * kChunks + 64 * 1024);
    EXPECT_EQ(meter().closedSharedBytes(), meter().sharedTotal());
    EXPECT_EQ(meter().freeTotal(), 0);
    EXPECT_EQ(meter().residentialTotal(), 0);
    EXPECT_EQ(state().paidUsageText, formatBytes(meter().sharedTotal()));
    EXPECT_TRUE(state().paidUsageText.endsWith(QStringLiteral(" MB"))) << state().paidUsageText.toStdString();
    EXPECT_EQ(state().freeUsageText, QStringLiteral("0 B"));

    // The minute's report reaches the service with the same bytes.
    runTask(meter().onTrafficReportTick());
    ASSERT_FALSE(usage().reports.isEmpty());
    EXPECT_EQ(usage().sessionTotals(sessionId).sharedBytes, meter().sharedTotal());
    EXPECT_EQ(meter().reportedShared(), meter().sharedTotal());

    // The disconnect ends the session: final report, zero figures.
    fx.toggle();
    ASSERT_TRUE(waitUntil([&] { return !meter().isRunning() && state().paidUsageText == QStringLiteral("0 B"); }));
    EXPECT_EQ(state().uploadSpeedText, QStringLiteral("0 B/s"));
    EXPECT_EQ(state().downloadSpeedText, QStringLiteral("0 B/s"));
    EXPECT_EQ(state().freeUsageText, QStringLiteral("0 B"));
    EXPECT_EQ(state().engineStatus, EngineState::Stopped);
    EXPECT_EQ(fx.lastWebProxyState(), QStringLiteral("off"));
}

TEST_F(TrafficHomeE2ETest, LeavingTheApplicationStopsTheEngineAndSwitchesTheProxyOff)
{
    fx.setCatalogue({{"OR-HK-01", "HK", "community_shared", Liveness::Live}});
    fx.toggle();
    ASSERT_TRUE(state().tunnelVerified());
    ASSERT_EQ(fx.lastWebProxyState(), QStringLiteral("on"));
    const qint64 pid = fx.engine().enginePid();
    ASSERT_TRUE(processAlive(pid));

    // The application's own quit: the event loop ends and its quit sequence runs.
    QuitSequence quit(fx.engine(), fx.subscriptions());
    quit.attachToApplication();
    QTimer::singleShot(0, QCoreApplication::instance(), &QCoreApplication::quit);
    QCoreApplication::exec();

    EXPECT_FALSE(fx.engine().isEngineRunning());
    EXPECT_FALSE(processAlive(pid));
    EXPECT_EQ(fx.lastWebProxyState(), QStringLiteral("off"));
}

} // namespace
