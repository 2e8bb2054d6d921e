// The application's quit at every moment of a disconnect, a reconnect and an
// engine exit, end to end: the real engine service with the stand-in engine,
// shadowsocks servers, the local control-plane service and a networksetup
// that takes 0.3 s a run, as on a Mac. Whatever the quit lands on, it ends
// with every proxy of every service off, no engine process and no session
// or record file.
#include "app/connection/connect_flow.h"
#include "app/connection/failover_controller.h"
#include "app/engine/engine_service.h"
#include "app/platform/detached.h"
#include "app/platform/quit_signals.h"
#include "app/shell/quit_sequence.h"
#include "support/connection_fixture.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTimer>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <unistd.h>

using namespace velto;
using velto::testing::ConnectionFixture;
using velto::testing::spinEventLoop;
using velto::testing::waitUntil;
using Liveness = ConnectionFixture::Liveness;

namespace {

using namespace std::chrono_literals;

const QString kNetworksetup = QStringLiteral("networksetup");

// Two enabled services and a disabled one.
void installSlowNetworksetup(velto::testing::FakeCommand &commands)
{
    // The sleep stands after the listing branch, so the listing takes its 0.3 s too. With two
    // enabled services a full switch-off is seven runs, the listing and three state commands for
    // each service, so about 2.1 s in which a quit can land.
    commands.installScript(kNetworksetup,
                           QStringLiteral("if [ \"$1\" = \"-listallnetworkservices\" ]; then\n"
                                          "  printf 'An asterisk (*) denotes that a network service is disabled.\\n"
                                          "Wi-Fi\\n*Bluetooth PAN\\nUSB LAN\\n'\n"
                                          "fi\n"
                                          "sleep 0.3\n"));
}

// Engine processes of this test process that still run.
QList<qint64> runningEngines(const EngineService &service)
{
    // Symbolic links are resolved on both sides of the comparison below, since /proc/<pid>/exe is
    // itself a link to the real binary.
    const QString engine = QFileInfo(service.engineBinaryFile()).canonicalFilePath();
    QList<qint64> found;
    const QString self = QString::number(::getpid());
    for (const QString &entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        bool numeric = false;
        const qint64 pid = entry.toLongLong(&numeric);
        if (!numeric)
            continue;
        QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
        // A process can end between the directory listing and this open; it is then passed over.
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        // "pid (name) state ppid ...": the parent follows the closing bracket.
        const QByteArray text = stat.readAll();
        // The name may itself hold spaces and brackets, so the split starts after the last
        // bracket. From "412 (a) b) S 77 1" the text left is "S 77 1": field 0 is the state, field
        // 1 the parent 77.
        const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
        if (fields.size() < 2 || fields.at(1) != self.toUtf8())
            continue;
        // Being a child of the test is not enough, as a networksetup script still running would be
        // one too. An engine that has exited but is not yet reaped has no exe link to resolve and
        // is not counted.
        if (QFileInfo(QStringLiteral("/proc/%1/exe").arg(pid)).canonicalFilePath() == engine)
            found.append(pid);
    }
    return found;
}

// Where a quit lands.
enum class Operation { Disconnect, Reconnect, EngineExit };

// The rows of kMoments fill this by position, so the order of the fields matters. A row that ends
// after afterRuns keeps At::Runs.
struct Moment {
    const char *name;
    Operation operation;
    // Networksetup runs since the operation began before the quit comes;
    // -1 when `at` below decides.
    int afterRuns = -1;
    // afterRuns is read for Runs alone; the 0 in the Begun rows has no effect.
    enum class At { Runs, Begun, EngineStopping, Idle, NodesGathered, ProxyGoingOn, StartWindow } at = At::Runs;
};

using At = Moment::At;

// Runs are counted from the operation's start, because the test clears the recorded calls just
// before it. In the disconnect rows 1 means the listing has been recorded, and 4 the listing and
// three of the six state commands.
const Moment kMoments[] = {
    {"disconnect: as the press lands", Operation::Disconnect, 0, At::Begun},
    {"disconnect: in the proxy switch-off's listing", Operation::Disconnect, 1},
    {"disconnect: in the middle of the proxy switch-off", Operation::Disconnect, 4},
    {"disconnect: while the engine is told to stop", Operation::Disconnect, -1, At::EngineStopping},
    {"disconnect: once idle", Operation::Disconnect, -1, At::Idle},
    {"reconnect: as it begins", Operation::Reconnect, 0, At::Begun},
    {"reconnect: while the old engine's proxy goes off", Operation::Reconnect, 3},
    {"reconnect: while the old engine stops", Operation::Reconnect, -1, At::EngineStopping},
    {"reconnect: while fresh nodes are gathered", Operation::Reconnect, -1, At::NodesGathered},
    {"reconnect: while the new start switches the proxy on", Operation::Reconnect, -1, At::ProxyGoingOn},
    {"reconnect: in the new engine's start window", Operation::Reconnect, -1, At::StartWindow},
    {"engine exit: as the engine dies", Operation::EngineExit, 0, At::Begun},
    {"engine exit: while the proxy goes off after it", Operation::EngineExit, 2},
    {"engine exit: once idle", Operation::EngineExit, -1, At::Idle},
};

class QuitMomentsE2ETest : public ::testing::TestWithParam<Moment> {
protected:
    void SetUp() override { ASSERT_TRUE(fx.setupError().isEmpty()) << fx.setupError().toStdString(); }
    void TearDown() override
    {
        // GoogleTest calls TearDown after a failed assertion as well, so the fixture is shut down
        // when a moment is never reached.
        fx.shutdown();
    }

    HomeState &state() { return fx.state(); }
    HomeStateServices &services() { return fx.state().services(); }
    int runs() { return int(fx.commands().calls(kNetworksetup).size()); }

    void connect()
    {
        fx.setCatalogue({{"OR-HK-01", "HK", "community_shared", Liveness::Live},
                         {"OR-HK-02", "HK", "community_shared", Liveness::Live}});
        fx.toggle();
        ASSERT_TRUE(state().tunnelVerified());
        ASSERT_TRUE(fx.engine().isEngineRunning());
        ASSERT_EQ(fx.lastWebProxyState(), QStringLiteral("on"));
    }

    // Every proxy kind of every service the commands touched: its last state
    // command switched it off.
    void expectProxyOffEverywhere()
    {
        // Keys look like "Wi-Fi -setwebproxystate". Calls are read in order and a later one
        // overwrites an earlier one, so on followed by off leaves "off". The listing and the
        // commands that set host and port have other argument counts and drop out.
        QMap<QString, QString> last;
        for (const auto &call : fx.commands().calls(kNetworksetup)) {
            if (call.arguments.size() == 3 && call.arguments.first().endsWith(QStringLiteral("proxystate")))
                last[call.arguments.at(1) + QLatin1Char(' ') + call.arguments.first()] = call.arguments.at(2);
        }
        // Without this count an empty map would pass the loop below without checking anything.
        EXPECT_EQ(last.size(), 6) << "three proxies of two services were switched on";
        for (auto it = last.cbegin(); it != last.cend(); ++it)
            EXPECT_EQ(it.value(), QStringLiteral("off")) << it.key().toStdString();
        EXPECT_FALSE(fx.engine().systemProxy().mayBeOn());
    }

    void expectNothingLeft()
    {
        expectProxyOffEverywhere();
        // The process table is asked as well as the service, so an engine the service has lost
        // sight of still fails the test.
        EXPECT_TRUE(runningEngines(fx.engine()).isEmpty());
        EXPECT_FALSE(fx.engine().isEngineRunning());
        EXPECT_FALSE(QFile::exists(fx.engine().configFilePath()));
        EXPECT_FALSE(QFile::exists(fx.engine().pidFilePath()));
    }

    ConnectionFixture fx;
};

// Both parameters are taken by value and live in the coroutine's frame, so the flag stays valid if
// the test returns early on a failed assertion.
QCoro::Task<> markDone(QCoro::Task<> task, std::shared_ptr<bool> done)
{
    co_await std::move(task);
    *done = true;
}

} // namespace

TEST_P(QuitMomentsE2ETest, QuitLeavesTheProxyOffAndNoEngine)
{
    const Moment &m = GetParam();
    connect();
    // Taken before the operation starts: EngineExit kills this process, and StartWindow recognises
    // the new engine by its different id.
    const qint64 firstEngine = fx.engine().enginePid();
    // Installed after connect(), so that only the operation and the quit run at the slow pace.
    // Clearing the calls next removes the switch-on of connect() from the counts and from the "on"
    // that ProxyGoingOn looks for.
    installSlowNetworksetup(fx.commands());
    fx.commands().clearCalls();

    // Hooks that mark the moments inside the operations.
    bool nodesGathered = false;
    // The wrapper still calls the original loader, so the reconnect gets the same answer as
    // without the hook.
    auto load = services().loadUseCustomPool;
    services().loadUseCustomPool = [&nodesGathered, load]() {
        nodesGathered = true;
        return load();
    };
    auto engineEvents = std::make_shared<QList<EngineState>>();
    // Subscribed after connect(), because StartWindow takes a Started in this list to be the new
    // engine's.
    fx.engine().subscribeState(&state(), [engineEvents](EngineState s) { engineEvents->append(s); });

    auto done = std::make_shared<bool>(false);
    // The operations are started detached, not awaited, so that the quit can land while they are
    // still under way.
    switch (m.operation) {
    case Operation::Disconnect:
        runDetached(markDone(state().connectFlow().toggleConnection(), done), "TEST");
        break;
    case Operation::Reconnect:
        runDetached(markDone(state().failover().reconnectWithFreshNodes(), done), "TEST");
        break;
    case Operation::EngineExit:
        // SIGKILL cannot be caught, so the engine gets no chance to tidy up. No task of the test's
        // own is pending here, hence the flag is set at once.
        ASSERT_EQ(::kill(pid_t(firstEngine), SIGKILL), 0);
        *done = true;
        break;
    }

    std::function<bool()> reached;
    switch (m.at) {
    case At::Runs:
        reached = [&] { return runs() >= m.afterRuns; };
        break;
    case At::Begun:
        reached = [] { return true; };
        break;
    case At::EngineStopping:
        reached = [&] { return engineEvents->contains(EngineState::Stopping); };
        break;
    case At::Idle:
        // For an engine exit *done is true from the start, so the phase, a recorded run and the
        // proxy's own state carry the wait.
        reached = [&] {
            return *done && state().phase() == ConnectionPhase::Idle && !fx.commands().calls(kNetworksetup).isEmpty()
                && !fx.engine().systemProxy().mayBeOn();
        };
        break;
    case At::NodesGathered:
        reached = [&] { return nodesGathered; };
        break;
    case At::ProxyGoingOn:
        reached = [&] {
            const auto calls = fx.commands().calls(kNetworksetup);
            return std::any_of(calls.begin(), calls.end(), [](const auto &call) {
                // value() gives an empty string past the end, where at() would assert, and the
                // listing has a single argument.
                return call.arguments.value(0) == QStringLiteral("-setwebproxystate")
                    && call.arguments.value(2) == QStringLiteral("on");
            });
        };
        break;
    case At::StartWindow:
        reached = [&] {
            // A positive id rules out the gap between the engines, and a differing one rules out
            // the old engine.
            const qint64 pid = fx.engine().enginePid();
            return pid > 0 && pid != firstEngine && !engineEvents->contains(EngineState::Started);
        };
        break;
    }
    // The limit leaves room for the slow runs: a reconnect may need seven for the off and thirteen
    // for the on, about 6 s together.
    ASSERT_TRUE(waitUntil(reached, 20s)) << m.name;

    QuitSequence quit(fx.engine(), fx.subscriptions());
    // Handed over before run(), which takes no callback itself; the sequence passes in the time
    // limit.
    quit.endWorkWith([this](std::chrono::milliseconds limit) { return state().endAllWork(limit); });
    quit.run();
    // Checked as soon as run() returns, so the quit itself must have done the work, not the
    // operation finishing later.
    expectNothingLeft();

    // What was under way ends without switching anything on again.
    ASSERT_TRUE(waitUntil([&] { return *done; }, 20s));
    // Longer than one 0.3 s run, so a command started late would show up in the second check.
    spinEventLoop(500ms);
    expectNothingLeft();
}

INSTANTIATE_TEST_SUITE_P(EveryMoment, QuitMomentsE2ETest, ::testing::ValuesIn(kMoments),
                         [](const ::testing::TestParamInfo<Moment> &info) {
                             std::string name;
                             // GoogleTest allows only letters, digits and underscores here:
                             // "disconnect: once idle" becomes "disconnect__once_idle". Names must
                             // stay distinct after this replacement.
                             for (const char *c = info.param.name; *c; ++c)
                                 name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
                             return name;
                         });

// A termination signal quits through the same sequence: the application's
// event loop ends, and on its way out the proxy goes off and the engine ends.
TEST(QuitBySignalE2ETest, SigtermRunsTheQuitSequence)
{
    ConnectionFixture fx;
    ASSERT_TRUE(fx.setupError().isEmpty()) << fx.setupError().toStdString();
    fx.setCatalogue({{"OR-HK-01", "HK", "community_shared", Liveness::Live}});
    fx.toggle();
    ASSERT_TRUE(fx.engine().isEngineRunning());
    installSlowNetworksetup(fx.commands());
    fx.commands().clearCalls();

    auto *quit = new QuitSequence(fx.engine(), fx.subscriptions(), QCoreApplication::instance());
    quit->endWorkWith([&fx](std::chrono::milliseconds limit) { return fx.state().endAllWork(limit); });
    quit->attachToApplication();
    QuitSignals::install();
    // The zero timer fires only once exec() is processing events, so the signal arrives while
    // there is a loop to end.
    QTimer::singleShot(0, [] { ::raise(SIGTERM); });
    QCoreApplication::exec();

    EXPECT_TRUE(quit->hasRun());
    // A second Ctrl+C during the quit ends the process: the default again.
    struct sigaction after {};
    // A null new action only reads the current handler and leaves it in place.
    ASSERT_EQ(::sigaction(SIGTERM, nullptr, &after), 0);
    EXPECT_EQ(after.sa_handler, SIG_DFL);
    EXPECT_TRUE(runningEngines(fx.engine()).isEmpty());
    EXPECT_FALSE(QFile::exists(fx.engine().configFilePath()));
    EXPECT_FALSE(QFile::exists(fx.engine().pidFilePath()));
    QStringList states;
    for (const auto &call : fx.commands().calls(kNetworksetup)) {
        if (call.arguments.size() == 3)
            states.append(call.arguments.at(2));
    }
    // Guards the next check, which an empty list would pass.
    EXPECT_FALSE(states.isEmpty());
    EXPECT_FALSE(states.contains(QStringLiteral("on")));
    // Deleted before the fixture shuts down, since the sequence was built on the fixture's engine
    // and its callback refers to fx.
    delete quit;
    fx.shutdown();
}
