// The user's disconnect at the moments that once undid it, end to end: the
// real engine service with the stand-in engine, shadowsocks servers, the
// local control-plane service and a recording networksetup. Each row wraps
// one of the state's own calls so that the press lands exactly there; the
// end state is the idle state with no engine and the proxy off.
#include "app/connection/connect_flow.h"
#include "app/connection/exit_modes.h"
#include "app/connection/failover_controller.h"
#include "app/core/text_table.h"
#include "app/engine/engine_service.h"
#include "app/platform/detached.h"
#include "support/connection_fixture.h"

#include <QTimer>
#include <gtest/gtest.h>

using namespace velto;
using velto::testing::ConnectionFixture;
using velto::testing::spinEventLoop;
using velto::testing::waitUntil;
using Liveness = ConnectionFixture::Liveness;

namespace {

QCoro::Task<> markDone(QCoro::Task<> task, std::shared_ptr<bool> done)
{
    co_await std::move(task);
    *done = true;
}

class DisconnectMomentsE2ETest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(fx.setupError().isEmpty()) << fx.setupError().toStdString(); }
    void TearDown() override { fx.shutdown(); }

    HomeState &state() { return fx.state(); }
    HomeStateServices &services() { return fx.state().services(); }

    // The user's press, made from inside the call it interrupts.
    void pressNow()
    {
        auto done = std::make_shared<bool>(false);
        m_presses.push_back(done);
        runDetached(markDone(state().connectFlow().toggleConnection(), done), "TEST");
    }

    // Runs `operation` to its end and lets every press made meanwhile end.
    void runThrough(QCoro::Task<> operation)
    {
        auto done = std::make_shared<bool>(false);
        runDetached(markDone(std::move(operation), done), "TEST");
        ASSERT_TRUE(waitUntil([&] { return *done; }, std::chrono::seconds(30)));
        ASSERT_TRUE(waitUntil(
            [&] { return std::all_of(m_presses.begin(), m_presses.end(), [](const auto &p) { return *p; }); },
            std::chrono::seconds(10)));
        // Late events of the stopped engine, if any, are handled.
        spinEventLoop(std::chrono::milliseconds(1500));
    }

    void connectFirst()
    {
        fx.setCatalogue({{"OR-HK-01", "HK", "community_shared", Liveness::Live},
                         {"OR-HK-02", "HK", "community_shared", Liveness::Live}});
        fx.toggle();
        ASSERT_TRUE(state().tunnelVerified());
        ASSERT_TRUE(fx.engine().isEngineRunning());
    }

    void expectIdle()
    {
        EXPECT_EQ(state().phase(), ConnectionPhase::Idle);
        EXPECT_EQ(state().engineStatus, EngineState::Stopped);
        EXPECT_FALSE(state().isBusy());
        EXPECT_FALSE(state().isConnecting());
        EXPECT_FALSE(fx.engine().isEngineRunning());
        EXPECT_EQ(fx.lastWebProxyState(), QStringLiteral("off"));
        EXPECT_FALSE(state().healthTimer);
        EXPECT_FALSE(state().rotationTimer);
        EXPECT_EQ(state().statusText.text(), velto::tr("status_idle"));
        EXPECT_TRUE(fx.hooks().snacks.isEmpty());
    }

    ConnectionFixture fx;
    std::vector<std::shared_ptr<bool>> m_presses;
};

} // namespace

// 1. While the connect run probes its candidates, before any start.
TEST_F(DisconnectMomentsE2ETest, WhileTheRunProbes)
{
    fx.setCatalogue({{"OR-HK-01", "HK", "community_shared", Liveness::Live}});
    auto probe = services().probeNodes;
    services().probeNodes = [this, probe, pressed = false](NodePool pool, QSet<QString> exclude) mutable {
        if (!std::exchange(pressed, true))
            pressNow();
        return probe(std::move(pool), std::move(exclude));
    };
    runThrough(state().connectFlow().toggleConnection());
    expectIdle();
}

// 2. Inside the engine start, before the new engine is the service's own.
TEST_F(DisconnectMomentsE2ETest, InsideTheEngineStart)
{
    fx.setCatalogue({{"OR-HK-01", "HK", "community_shared", Liveness::Live}});
    auto start = services().engineCalls.start;
    services().engineCalls.start = [this, start](QString config, int port, EngineSession session, ScopeGuard guard,
                                                        std::shared_ptr<CancelToken> runEnded) {
        pressNow();
        return start(std::move(config), port, std::move(session), std::move(guard), std::move(runEnded));
    };
    runThrough(state().connectFlow().toggleConnection());
    expectIdle();
}

// 3. In the engine's start window: a stop the user asked for, no failure.
TEST_F(DisconnectMomentsE2ETest, InTheStartWindow)
{
    fx.setCatalogue({{"OR-HK-01", "HK", "community_shared", Liveness::Live}});
    auto start = services().engineCalls.start;
    services().engineCalls.start = [this, start](QString config, int port, EngineSession session, ScopeGuard guard,
                                                        std::shared_ptr<CancelToken> runEnded) {
        QTimer::singleShot(EngineService::kStartWindow / 3, &state(), [this] { pressNow(); });
        return start(std::move(config), port, std::move(session), std::move(guard), std::move(runEnded));
    };
    runThrough(state().connectFlow().toggleConnection());
    expectIdle();
}

// 4. While the reconnect has the engine stopped and gathers fresh nodes.
TEST_F(DisconnectMomentsE2ETest, WhileTheReconnectHasTheEngineStopped)
{
    connectFirst();
    auto load = services().loadUseCustomPool;
    services().loadUseCustomPool = [this, load, pressed = false]() mutable {
        if (!std::exchange(pressed, true))
            pressNow();
        return load();
    };
    runThrough(state().failover().reconnectWithFreshNodes());
    expectIdle();
    // The next press connects again.
    services().loadUseCustomPool = load;
    fx.toggle();
    EXPECT_TRUE(state().tunnelVerified());
    EXPECT_TRUE(fx.engine().isEngineRunning());
}

// 5. While the failover asks the engine for its fastest member.
TEST_F(DisconnectMomentsE2ETest, WhileTheFailoverSwitchesInPlace)
{
    connectFirst();
    auto delays = services().engineCalls.groupDelays;
    services().engineCalls.groupDelays = [this, delays](EngineSession session, QString group, EngineCalls::Ms limit) {
        pressNow();
        return delays(std::move(session), std::move(group), limit);
    };
    runThrough(state().failover().failoverToNextNode());
    expectIdle();
}

namespace {

// A `networksetup` that takes 0.3 s a run, as on a Mac: the stop's proxy
// switch-off lasts about a second.
void slowNetworksetup(velto::testing::FakeCommand &commands)
{
    commands.installScript(QStringLiteral("networksetup"),
                           QStringLiteral("if [ \"$1\" = \"-listallnetworkservices\" ]; then\n"
                                          "  printf 'An asterisk (*) denotes that a network service is disabled.\\nWi-Fi\\n'\n"
                                          "fi\n"
                                          "sleep 0.3\n"));
}

} // namespace

// 6. Another exit mode chosen while the user's stop still switches the proxy
// off: only stored; the stop ends idle, with no engine and the proxy off.
TEST_F(DisconnectMomentsE2ETest, AnExitModeChosenWhileTheStopRuns)
{
    for (const QString &mode : {QStringLiteral("free_only"), QStringLiteral("auto")}) {
        SCOPED_TRACE(mode.toStdString());
        state().exitMode = QStringLiteral("auto");
        connectFirst();
        ASSERT_EQ(state().phase(), ConnectionPhase::Connected);
        // The other way round: as if the connection ran in the free pool.
        if (mode == QStringLiteral("auto"))
            state().exitMode = QStringLiteral("free_only");
        slowNetworksetup(fx.commands());
        pressNow();
        spinEventLoop(std::chrono::milliseconds(150));
        ASSERT_EQ(state().phase(), ConnectionPhase::Stopping);
        runThrough(state().exitModes().setExitMode(mode));
        EXPECT_EQ(state().exitMode, mode);
        expectIdle();
        fx.commands().install(QStringLiteral("networksetup"),
                              "An asterisk (*) denotes that a network service is disabled.\nWi-Fi\n");
    }
}
