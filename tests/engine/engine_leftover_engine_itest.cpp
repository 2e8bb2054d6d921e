// An application that dies (killed, crashed) leaves its engine running, and
// that engine holds the controller port and the mixed port (here the test's
// own, never the application's). The next start
// must end it and run; a termination signal must quit through the normal
// path, which stops the engine.
//
// The application side runs in a child process: this test program started
// again with one test selected and VELTO_APP_SIDE_DIR set.

#include "app/engine/core_config_builder.h"
#include "app/engine/engine_pid_file.h"
#include "app/engine/engine_service.h"
#include "app/engine/system_proxy.h"
#include "app/platform/http_client.h"
#include "app/platform/preference_store.h"
#include "app/platform/quit_signals.h"
#include "app/platform/velto_error.h"
#include "app/shell/quit_sequence.h"
#include "app/subscriptions/subscription_store.h"
#include "support/async_test.h"
#include "support/ss_server_fixture.h"
#include "support/test_environment.h"

#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QTcpServer>
#include <QTemporaryDir>
#include <cstdio>
#include <gtest/gtest.h>

#include <signal.h>

using namespace velto;
using namespace std::chrono_literals;
using velto::testing::SsServerFixture;
using velto::testing::runTask;
using velto::testing::waitUntil;

namespace {

// The parent test passes its choices to the child through these environment variables. When the
// directory variable is empty, the child-side test skips itself, which is what happens in an
// ordinary run of the suite.
constexpr const char *kSideDirVar = "VELTO_APP_SIDE_DIR";
constexpr const char *kSidePortVar = "VELTO_APP_SIDE_PORT";
constexpr const char *kSideQuitVar = "VELTO_APP_SIDE_QUIT_BY_SIGNAL";
constexpr const char *kSideControllerVar = "VELTO_APP_SIDE_CONTROLLER_PORT";

// A controller port of this test's own (the application keeps the engine's
// fixed one), so that suites run side by side. The application side is
// another process: it is handed the port the test chose.
const velto::testing::OwnControllerPort g_ownControllerPort;

// The builder is asked at every call, so in the child the result follows the port set by
// setControllerPortForTesting().
quint16 testControllerPort()
{
    return quint16(velto::CoreConfigBuilder::controllerPort());
}
const char *const kSecret = "0123456789abcdef0123456789abcdef";

// A minimal engine document: what enters the mixed inbound leaves directly, so no remote server is
// needed. Each arg() fills the lowest marker still present, so the calls must stay in the order
// controller port, secret, mixed port.
QString configText(quint16 mixedPort)
{
    return QStringLiteral(R"({"log":{"level":"info"},)"
                          R"("experimental":{"clash_api":{"external_controller":"127.0.0.1:%1","secret":"%2"}},)"
                          R"("inbounds":[{"type":"mixed","tag":"mixed-in","listen":"127.0.0.1","listen_port":%3}],)"
                          R"("outbounds":[{"type":"direct","tag":"direct"}]})")
        .arg(testControllerPort())
        .arg(QString::fromLatin1(kSecret))
        .arg(mixedPort);
}

// Both settings are static, so parent and child each make this call for themselves, with the same
// directory.
void placeEngine(const QString &dir)
{
    EngineService::setHostDirectoryForTesting(QStringLiteral(VELTO_BUILD_DIR "/bin"));
    EngineService::setTempDirectoryForTesting(dir);
}

// Signal 0 delivers nothing and merely tests whether the process can be signalled. The guard
// matters because kill() takes 0 and negative numbers as process groups, so a failed start that
// returned 0 must not count as alive.
bool processAlive(qint64 pid)
{
    return pid > 0 && ::kill(pid_t(pid), 0) == 0;
}

// Gives the HTTP status, or 0 when the request fails with a VeltoError. Both engines get the same
// secret from configText(), so a 200 alone does not tell which of them answered; the tests compare
// process ids for that.
QCoro::Task<int> controllerVersionStatus()
{
    HttpRequest request;
    request.url = QUrl(QStringLiteral("http://127.0.0.1:%1/version").arg(testControllerPort()));
    request.headers.push_back({"Authorization", QByteArray("Bearer ") + kSecret});
    request.timeout = 2s;
    try {
        const HttpResponse response = co_await HttpClient::send(std::move(request));
        co_return response.status;
    } catch (const VeltoError &) {
        co_return 0;
    }
}

// ---- the application side (child process) --------------------------------

TEST(ApplicationSide, StartsTheEngineAndRuns)
{
    const QString dir = qEnvironmentVariable(kSideDirVar);
    if (dir.isEmpty())
        GTEST_SKIP() << "runs only as the child of the leftover-engine tests";
    velto::testing::ensureApp();
    // Must come before configText(), which writes this port into the engine's document.
    CoreConfigBuilder::setControllerPortForTesting(qEnvironmentVariableIntValue(kSideControllerVar));
    // The parent opens the same file after this process has ended, to see what the run left in it.
    PreferenceStore::useFileForTesting(dir + QStringLiteral("/preferences.json"));
    placeEngine(dir);
    const bool quitBySignal = qEnvironmentVariableIsSet(kSideQuitVar);
    // Installed before the engine starts, because the parent may send SIGTERM as soon as it has
    // read the ENGINE_PID line.
    if (quitBySignal)
        QuitSignals::install();
    EngineService service;
    SubscriptionStore subscriptions;
    // Quit as the application quits: one sequence on aboutToQuit.
    QuitSequence quit(service, subscriptions);
    quit.attachToApplication();
    const quint16 sideMixedPort = quint16(qEnvironmentVariableIntValue(kSidePortVar));
    // On failure the test returns without printing ENGINE_PID. The process then ends, and the
    // parent stops waiting and reports the output.
    ASSERT_TRUE(runTask(service.startCore(configText(sideMixedPort), sideMixedPort)));
    // The parent searches for this exact prefix. Standard output is a pipe here and therefore
    // buffered, so without the flush the line would stay in this process while the event loop
    // runs.
    std::printf("ENGINE_PID %lld\n", static_cast<long long>(service.enginePid()));
    std::fflush(stdout);
    QCoreApplication::exec();
    // Reached once the event loop has returned, so a killed child does not print it.
    std::printf("QUIT\n");
    std::fflush(stdout);
}

// ---- the tests ---------------------------------------------------------------

class LeftoverEngineTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        velto::testing::ensureApp();
        ASSERT_TRUE(dir.isValid());
        QTcpServer probe;
        ASSERT_TRUE(probe.listen(QHostAddress::LocalHost, testControllerPort())) << "the controller port is taken";
        // The probe must let go of the port again, or the engine could not bind it.
        probe.close();
        mixedPort = SsServerFixture::freeLoopbackPort();
        placeEngine(dir.path());
    }

    void TearDown() override
    {
        // The application side goes first, then its engine, which survives a kill of its parent.
        if (child.state() != QProcess::NotRunning) {
            child.kill();
            child.waitForFinished(5000);
        }
        // Whatever happened, no engine outlives the test.
        if (processAlive(childEngine) && EnginePidFile::runsBinary(childEngine, QStringLiteral(VELTO_BUILD_DIR "/bin/data/bin/vt_engine"))) {
            ::kill(pid_t(childEngine), SIGKILL);
            // Waits until the id no longer belongs to the engine binary. Checking the binary as
            // well as the id keeps a reused process id from being mistaken for the engine.
            waitUntil([this] { return !EnginePidFile::runsBinary(childEngine, QStringLiteral(VELTO_BUILD_DIR "/bin/data/bin/vt_engine")); });
        }
        EngineService::setHostDirectoryForTesting({});
        EngineService::setTempDirectoryForTesting({});
    }

    // Starts the application side; its engine's process id once it runs.
    qint64 startApplicationSide(bool quitBySignal)
    {
        auto env = QProcessEnvironment::systemEnvironment();
        env.insert(QString::fromLatin1(kSideDirVar), dir.path());
        env.insert(QString::fromLatin1(kSidePortVar), QString::number(mixedPort));
        env.insert(QString::fromLatin1(kSideControllerVar), QString::number(testControllerPort()));
        if (quitBySignal)
            env.insert(QString::fromLatin1(kSideQuitVar), QStringLiteral("1"));
        child.setProcessEnvironment(env);
        child.setProcessChannelMode(QProcess::SeparateChannels);
        child.start(QCoreApplication::applicationFilePath(),
                    {QStringLiteral("--gtest_filter=ApplicationSide.StartsTheEngineAndRuns")});
        // Failures return 0, which processAlive() rejects, so the caller's assertion stops the
        // test.
        if (!child.waitForStarted(5000))
            return 0;
        QByteArray output;
        // Output arrives in pieces and is mixed with the test framework's own lines, so it is
        // collected. The final newline is required so that a process id cut in half is not parsed;
        // a child that exits early ends the wait at once.
        waitUntil(
            [&] {
                output += child.readAllStandardOutput();
                return (output.contains("ENGINE_PID ") && output.endsWith('\n')) || child.state() == QProcess::NotRunning;
            },
            8s);
        const int at = int(output.indexOf("ENGINE_PID "));
        if (at < 0) {
            ADD_FAILURE() << "the application side did not start its engine:\n"
                          << output.toStdString() << child.readAllStandardError().toStdString();
            return 0;
        }
        // The prefix is 11 characters long, so "ENGINE_PID 4321" followed by a newline gives 4321.
        // The id is stored in the fixture so that TearDown() can end the engine even if the test
        // fails later.
        childEngine = output.mid(at + 11).split('\n').first().trimmed().toLongLong();
        return childEngine;
    }

    QTemporaryDir dir;
    QProcess child;
    qint64 childEngine = 0;
    quint16 mixedPort = 0;
};

TEST_F(LeftoverEngineTest, AStartAfterTheApplicationWasKilledEndsItsEngineAndServes)
{
    const qint64 leftover = startApplicationSide(false);
    ASSERT_TRUE(processAlive(leftover));
    // QProcess::kill() sends SIGKILL, which cannot be handled, so the child's quit sequence does
    // not run and its engine stays behind.
    child.kill();
    ASSERT_TRUE(child.waitForFinished(5000));
    ASSERT_TRUE(processAlive(leftover)) << "the engine should outlive the killed application";
    EXPECT_EQ(runTask(controllerVersionStatus()), 200) << "the leftover engine holds the controller port";

    // The killed run also left its note that the system proxy is on.
    PreferenceStore::useFileForTesting(dir.path() + QStringLiteral("/preferences.json"));
    EXPECT_TRUE(SystemProxy::leftOnByEarlierRun());

    {
        EngineService service;
        ASSERT_TRUE(runTask(service.startCore(configText(mixedPort), mixedPort)));
        // A different id shows that a new engine was started and the leftover one was not taken
        // over.
        EXPECT_NE(service.enginePid(), leftover);
        // Compares the binary rather than mere existence, so the check also holds if the system
        // has given the old id to another process.
        EXPECT_TRUE(waitUntil([&] { return !EnginePidFile::runsBinary(leftover, service.engineBinaryFile()); }));
        EXPECT_EQ(runTask(controllerVersionStatus()), 200) << "the new engine serves";
        runTask(service.stopCore());
    }
    PreferenceStore::useFileForTesting(dir.path() + QStringLiteral("/discarded.json"));
}

TEST_F(LeftoverEngineTest, ATerminationSignalQuitsThroughTheNormalPath)
{
    const qint64 engine = startApplicationSide(true);
    ASSERT_TRUE(processAlive(engine));
    ::kill(pid_t(child.processId()), SIGTERM);
    ASSERT_TRUE(child.waitForFinished(8000));
    // Dying from an unhandled SIGTERM would be reported as CrashExit.
    EXPECT_EQ(child.exitStatus(), QProcess::NormalExit);
    // startApplicationSide() has already consumed the earlier output; what is read here came after
    // the ENGINE_PID line.
    EXPECT_TRUE(child.readAllStandardOutput().contains("QUIT"));
    EXPECT_TRUE(waitUntil([engine] { return !processAlive(engine); }));
    PreferenceStore prefs(dir.path() + QStringLiteral("/preferences.json"));
    EXPECT_FALSE(prefs.contains(QString::fromLatin1(SystemProxy::kLeftOnKey))) << "the proxy was switched off";
    // The temporary service serves just to work out the path, which relies on the directories
    // SetUp() placed.
    EXPECT_FALSE(QFile::exists(EngineService().pidFilePath()));
}

} // namespace
