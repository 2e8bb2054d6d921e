// A start the engine service cannot carry out, end to end with the real
// service, the stand-in engine and the local control-plane service: the user
// is told why, the home screen ends idle with its button ready to connect,
// and the next press connects (it does not take the idle screen for a
// running connection and disconnect).
#include "app/connection/connect_flow.h"
#include "app/connection/home_actions.h"
#include "app/engine/engine_service.h"
#include "engine/file_access_as_owner.h"
#include "support/connection_fixture.h"

#include <QFile>
#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace velto;
using velto::testing::ConnectionFixture;
using velto::testing::spinEventLoop;
using velto::testing::waitUntil;
using Liveness = ConnectionFixture::Liveness;

namespace {

using namespace std::chrono_literals;

struct Case {
    const char *name;
    // Spoils the run folder so that the configuration cannot be written.
    int mode;
};

const Case kCases[] = {
    {"run folder without write permission", 0500},
    {"run folder without any permission", 0},
};

} // namespace

TEST(EngineStartFailureE2ETest, AConfigurationThatCannotBeWrittenEndsIdleAndTheNextPressConnects)
{
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.name);
        ConnectionFixture fx;
        ASSERT_TRUE(fx.setupError().isEmpty()) << fx.setupError().toStdString();
        HomeState &state = fx.state();
        fx.setCatalogue({{"OR-HK-01", "HK", "community_shared", Liveness::Live}});
        const QString runDir = EngineService::runDirectoryPath();
        EngineService::prepareRunDirectory(runDir);
        ASSERT_EQ(::chmod(QFile::encodeName(runDir).constData(), mode_t(c.mode)), 0);
        {
            // The write meets the system's own EACCES, as it does for a user.
            const velto::testing::FileAccessAsOwner asOwner;
            fx.toggle();
            // The service's events of the failed start reach the state.
            spinEventLoop(300ms);
        }
        ASSERT_FALSE(fx.hooks().snacks.isEmpty());
        EXPECT_TRUE(fx.hooks().snacks.last().text.contains(QStringLiteral("Cannot write the engine configuration")))
            << fx.hooks().snacks.last().text.toStdString();
        EXPECT_EQ(state.phase(), ConnectionPhase::Idle);
        EXPECT_EQ(state.engineStatus, EngineState::Stopped);
        EXPECT_EQ(HomeActions::displayState(state), HomeDisplayState::Idle);
        EXPECT_EQ(HomeActions::connectLabel(HomeActions::displayState(state)),
                  HomeActions::connectLabel(HomeDisplayState::Idle));
        EXPECT_FALSE(fx.engine().isEngineRunning());
        EXPECT_NE(fx.lastWebProxyState(), QStringLiteral("on"));

        // Mended, the next press connects.
        ASSERT_EQ(::chmod(QFile::encodeName(runDir).constData(), 0700), 0);
        fx.hooks().snacks.clear();
        fx.toggle();
        EXPECT_TRUE(waitUntil([&] { return state.phase() == ConnectionPhase::Connected; }, 10s))
            << int(state.phase());
        EXPECT_TRUE(fx.engine().isEngineRunning());
        EXPECT_EQ(HomeActions::displayState(state), HomeDisplayState::Connected);
        fx.shutdown();
    }
}
