/*
 * Runs the engine service in a sandbox: a temporary host folder whose engine is a shell script, a
 * temporary run folder and a fake networksetup that records its arguments. The tests drive starts,
 * stops, quits and recoveries, then compare the status texts delivered, the recorded proxy calls,
 * marker files and live processes. Status events travel through the Qt event loop, so a test has
 * to pump it with waitUntil or settle before counting them. A second fixture freezes a start at a
 * chosen step through marker files, interrupts it there and lets it go on. The last tests cover
 * the run folder and the lock between running copies.
 */
#include "app/engine/engine_service.h"

#include "app/engine/engine_pid_file.h"
#include "app/engine/instance_lock.h"
#include "app/platform/run_guard.h"
#include "app/engine/system_proxy.h"
#include "app/platform/preference_store.h"

#include "app/platform/velto_error.h"
#include "support/fake_command.h"
#include "engine/file_access_as_owner.h"
#include "support/test_environment.h"

#include <QCoroTask>
#include <QCoroTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QSaveFile>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <sys/stat.h>
#include <signal.h>
#include <unistd.h>

using namespace velto;
using namespace std::chrono_literals;
using velto::testing::FakeCommand;

namespace {

// The first line is a heading and the asterisk marks Bluetooth PAN as disabled, so Wi-Fi is the
// one service that may appear in the expected calls.
const QByteArray kListing =
    "An asterisk (*) denotes that a network service is disabled.\n"
    "Wi-Fi\n"
    "*Bluetooth PAN\n";

// The networksetup calls of one toggle for the listing above.
QList<QStringList> proxyToggle(bool on, const QString &port = {})
{
    const QString service = QStringLiteral("Wi-Fi");
    const QString host = QStringLiteral("127.0.0.1");
    // Both directions list the services first, so a toggle makes 4 calls for off and 7 for on.
    QList<QStringList> calls{{QStringLiteral("-listallnetworkservices")}};
    if (on) {
        // Host and port are set for all three kinds before the first is switched on. The tests
        // compare whole lists, so the order here is part of what they check.
        calls += QList<QStringList>{
            {QStringLiteral("-setwebproxy"), service, host, port},
            {QStringLiteral("-setsecurewebproxy"), service, host, port},
            {QStringLiteral("-setsocksfirewallproxy"), service, host, port},
            {QStringLiteral("-setwebproxystate"), service, QStringLiteral("on")},
            {QStringLiteral("-setsecurewebproxystate"), service, QStringLiteral("on")},
            {QStringLiteral("-setsocksfirewallproxystate"), service, QStringLiteral("on")},
        };
    } else {
        // Switching off changes the states and leaves the stored host and port alone, which is why
        // port may stay empty.
        calls += QList<QStringList>{
            {QStringLiteral("-setwebproxystate"), service, QStringLiteral("off")},
            {QStringLiteral("-setsecurewebproxystate"), service, QStringLiteral("off")},
            {QStringLiteral("-setsocksfirewallproxystate"), service, QStringLiteral("off")},
        };
    }
    return calls;
}

// Polls the condition and runs the Qt event loop between checks, so queued status events and
// process notifications can make it true. The condition is tested before the clock: one that
// already holds returns true without an event being processed. False means the limit has passed,
// and callers have to check for it.
bool waitUntil(const std::function<bool()> &done, int limitMs = 4000)
{
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > limitMs)
            return false;
        // Returns as soon as nothing is pending and spends at most about 20 ms otherwise, so the
        // condition and the limit are looked at often.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

// Lets every event already queued be delivered.
void settle(int ms = 150)
{
    // Unlike waitUntil, this runs for the whole period. A test that expects no further event needs
    // it: a wait for two events ends at the second and would miss a third.
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < ms)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
}

// Signal 0 delivers nothing and only checks that the process exists and may be signalled. Values
// of 0 and below are turned away first because kill reads them as process groups. An exited child
// that has not been collected yet still counts as alive, so most callers poll this.
bool processAlive(qint64 pid)
{
    return pid > 0 && ::kill(pid_t(pid), 0) == 0;
}

// A missing file and an empty one both give an empty string; a test that must tell them apart
// checks for existence separately.
QString readText(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

// The failure message of a call, empty when it succeeded.
QCoro::Task<QString> failureOf(QCoro::Task<bool> task)
{
    // Turns the exception into a value that tests can compare. The bool of the task is dropped, so
    // a start that returns false without throwing also gives an empty text. Exceptions of other
    // types pass through.
    try {
        // The task is a by-value parameter, so it lives in this coroutine's frame for as long as
        // the wait is suspended.
        co_await std::move(task);
        co_return QString();
    } catch (const VeltoError &e) {
        co_return e.message();
    }
}

// Keeps the status texts in order of delivery, not of sending; right after a call the list can lag
// behind the service.
class StatusRecorder : public QObject {
public:
    StatusRecorder(EngineService &service)
    {
        // The lambda holds a plain this, so the subscription must not outlive the recorder.
        // Passing the recorder as the context ties the two together, and one test deletes a
        // recorder early to check that.
        service.subscribeStatus(this, [this](const EngineStatus &event) {
            seen.append(event.value(engine_status::kKey).toString());
        });
    }
    QStringList seen;
};

// GoogleTest builds a new object for each test, so members start fresh. The directory overrides
// are static and would carry over, hence the work in TearDown.
class EngineServiceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        velto::testing::ensureApp();
        // A fatal failure in SetUp keeps the test body from running, so no test goes on with paths
        // built from an invalid folder.
        ASSERT_TRUE(dir.isValid());
        // The folder ends in MacOS so that "../Resources" is its sibling, as in a bundle. That
        // sibling is not made here, which leaves data/bin as the place where the engine is found.
        host = dir.filePath(QStringLiteral("host/MacOS"));
        QDir().mkpath(host + QStringLiteral("/data/bin"));
        QDir().mkpath(dir.filePath(QStringLiteral("tmp")));
        EngineService::setHostDirectoryForTesting(host);
        EngineService::setTempDirectoryForTesting(dir.filePath(QStringLiteral("tmp")));
        fake.install(QStringLiteral("networksetup"), kListing);
    }

    void TearDown() override
    {
        // TearDown runs before the members are destroyed, so the service still exists while the
        // overrides are cleared.
        EngineService::setHostDirectoryForTesting({});
        EngineService::setTempDirectoryForTesting({});
    }

    // Replaces the engine file; a running engine keeps its own copy.
    void writeEngine(const QString &shellBody)
    {
        // QSaveFile writes a temporary file and renames it on commit, so the path gets a new file
        // and a shell still reading the old script is not disturbed. Writing in place could change
        // commands that a running script has yet to read.
        QSaveFile file(host + QStringLiteral("/data/bin/vt_engine"));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("#!/bin/sh\n" + shellBody.toUtf8() + "\n");
        // Set before the commit, so the script is executable from the moment it appears under its
        // final name.
        file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        ASSERT_TRUE(file.commit());
    }

    // An engine that records how it was started and runs until stopped.
    void writeLongRunningEngine()
    {
        // The mark gets one line for each argument, then the environment variable and the working
        // directory. The exec replaces the shell with sleep, so the process id held by the service
        // is the very process that receives the stop signal and no child is left behind.
        writeEngine(QStringLiteral("printf '%s\\n' \"$@\" > '%1'\n"
                                   "printf '%s\\n' \"$ENABLE_DEPRECATED_SPECIAL_OUTBOUNDS\" \"$(pwd)\" >> '%1'\n"
                                   "exec sleep 30")
                        .arg(mark(QStringLiteral("started"))));
    }

    // Marks are files in the test folder through which scripts and tests signal each other.
    QString mark(const QString &name) const { return dir.filePath(name); }

    // Reduces the recorded calls to their arguments, the form that proxyToggle builds, so both
    // sides can be compared with ==.
    QList<QStringList> proxyCalls() const
    {
        QList<QStringList> calls;
        for (const auto &call : fake.calls(QStringLiteral("networksetup")))
            calls.append(call.arguments);
        return calls;
    }

    // Blocks the test but keeps the event loop running until the start has ended. An empty result
    // means that nothing was thrown, not that an engine runs: a start after a quit gives an empty
    // text too.
    QString start(const QString &config = QStringLiteral("{\"log\":{}}"), int port = 10808)
    {
        return QCoro::waitFor(failureOf(service.startCore(config, port)));
    }

    // The order of these members matters, as they are destroyed in reverse: the recorder goes
    // before the service it listens to, and the service before the preferences, the fake command
    // and the folder. The recorder subscribes at construction, so it sees the events of the first
    // start.
    QTemporaryDir dir;
    QString host;
    FakeCommand fake;
    velto::testing::TempPreferences prefs;
    EngineService service;
    StatusRecorder recorder{service};
};

} // namespace

// One service object gives both answers, so the lookup has to be made anew on each call and not
// remembered from the first.
TEST_F(EngineServiceTest, EngineIsLookedUpInResourcesThenDataBin)
{
    EXPECT_EQ(service.engineDirectory(), host + QStringLiteral("/data/bin"));
    EXPECT_EQ(service.engineBinaryFile(), host + QStringLiteral("/data/bin/vt_engine"));

    // A macOS bundle: Contents/MacOS beside Contents/Resources. The text is
    // kept as built, ".." and all.
    QDir().mkpath(dir.filePath(QStringLiteral("host/Resources")));
    // An empty file without execute permission is enough to move the lookup to Resources:
    // existence decides, not content.
    QFile resources(dir.filePath(QStringLiteral("host/Resources/vt_engine")));
    ASSERT_TRUE(resources.open(QIODevice::WriteOnly));
    resources.close();
    EXPECT_EQ(service.engineDirectory(), host + QStringLiteral("/../Resources"));
    EXPECT_EQ(service.engineBinaryFile(), host + QStringLiteral("/../Resources/vt_engine"));
}

TEST_F(EngineServiceTest, StartAndStopReportEveryStepInOrder)
{
    writeLongRunningEngine();
    StatusRecorder second(service);
    // The accented letter shows that the text is written as UTF-8, since readText decodes it as
    // such.
    const QString config = QStringLiteral("{\"inbounds\":[{\"tag\":\"mixed-in\",\"x\":\"\u00e9\"}]}");

    ASSERT_EQ(start(config, 7891), QString());
    // The start can return while "Started" is still queued, so the second event is waited for.
    ASSERT_TRUE(waitUntil([&] { return recorder.seen.size() == 2; }));
    EXPECT_EQ(recorder.seen, (QStringList{QStringLiteral("Starting"), QStringLiteral("Started")}));
    ASSERT_TRUE(service.isEngineRunning());
    // Kept for the end of the test, which has to watch this process disappear after the service
    // has let go of it.
    const qint64 pid = service.enginePid();
    EXPECT_TRUE(processAlive(pid));

    // The configuration file and the engine's command line.
    const QString configPath = dir.filePath(QStringLiteral("tmp/velto-%1/vt_session.dat").arg(::getuid()));
    EXPECT_EQ(service.configFilePath(), configPath);
    EXPECT_EQ(readText(configPath), config);
    // Covers reading alone; the write and execute bits of group and others are checked by a later
    // test.
    EXPECT_EQ(QFile(configPath).permissions() & (QFileDevice::ReadOther | QFileDevice::ReadGroup), 0);
    ASSERT_TRUE(waitUntil([&] { return QFile::exists(mark(QStringLiteral("started"))); }));
    // The first three lines are the arguments, "true" is the environment variable and the last is
    // the working directory. Links in the temporary path are resolved for the comparison, because
    // the engine may report the real path.
    EXPECT_EQ(readText(mark(QStringLiteral("started"))),
              QStringLiteral("run\n-c\n%1\ntrue\n%2\n").arg(configPath, QDir(host + "/data/bin").canonicalPath()));

    // A start begins with a stop: proxy off, then on with the port.
    EXPECT_EQ(proxyCalls(), proxyToggle(false) + proxyToggle(true, QStringLiteral("7891")));

    // Drops the 11 calls of the start (4 for off, 7 for on), so the comparison below sees those of
    // the stop alone.
    fake.clearCalls();
    QCoro::waitFor(service.stopCore());
    EXPECT_FALSE(service.isEngineRunning());
    ASSERT_TRUE(waitUntil([&] { return recorder.seen.size() == 4; }));
    const QStringList expected{QStringLiteral("Starting"), QStringLiteral("Started"), QStringLiteral("Stopping"),
                               QStringLiteral("Stopped")};
    EXPECT_EQ(recorder.seen, expected);
    EXPECT_EQ(second.seen, expected);
    EXPECT_EQ(proxyCalls(), proxyToggle(false));
    // The process may outlive the return of stopCore for a moment, so its end is polled.
    EXPECT_TRUE(waitUntil([&] { return !processAlive(pid); }));
}

// Events have to be queued and not delivered from inside the sending call. With direct delivery
// the list taken right after the start would already hold both texts.
TEST_F(EngineServiceTest, EventsArriveAfterTheSendingCallHasMovedOn)
{
    writeLongRunningEngine();
    // What the listener had seen when startCore's caller resumed.
    auto startAndLook = [](EngineService *service, StatusRecorder *recorder) -> QCoro::Task<QStringList> {
        // The pointers come in as parameters because a lambda's captures belong to the lambda
        // object and not to the coroutine frame.
        co_await service->startCore(QStringLiteral("{}"), 10808);
        // Copied before control goes back to the event loop; one turn of the loop later "Started"
        // could be in the list.
        QStringList snapshot = recorder->seen;
        co_return snapshot;
    };
    const QStringList atReturn = QCoro::waitFor(startAndLook(&service, &recorder));
    EXPECT_EQ(atReturn, QStringList{QStringLiteral("Starting")});
    ASSERT_TRUE(waitUntil([&] { return recorder.seen.size() == 2; })) << recorder.seen.join(',').toStdString();
    EXPECT_EQ(recorder.seen.last(), QStringLiteral("Started"));
}

TEST_F(EngineServiceTest, StartWhileRunningStopsTheOldEngineFirst)
{
    writeLongRunningEngine();
    ASSERT_EQ(start(), QString());
    const qint64 firstPid = service.enginePid();
    ASSERT_EQ(start(), QString());
    // Two events for each start and two for the stop between them make six. The old engine's
    // "Stopping" and "Stopped" come before the second "Starting".
    ASSERT_TRUE(waitUntil([&] { return recorder.seen.size() == 6; }));
    EXPECT_EQ(recorder.seen, (QStringList{"Starting", "Started", "Stopping", "Stopped", "Starting", "Started"}));
    EXPECT_NE(service.enginePid(), firstPid);
    EXPECT_TRUE(waitUntil([&] { return !processAlive(firstPid); }));
    EXPECT_TRUE(service.isEngineRunning());
}

TEST_F(EngineServiceTest, MissingEngineFailsWithoutTouchingTheProxy)
{
    // No engine was written, so data/bin is empty.
    const QString message = start();
    EXPECT_EQ(message, QStringLiteral("Core engine binary missing (%1/data/bin/vt_engine). Please reinstall Velto.")
                           .arg(host));
    ASSERT_TRUE(waitUntil([&] { return recorder.seen.size() == 2; }));
    // Both expected events are in by now; the extra time lets an unwanted third one show up before
    // the comparison.
    settle();
    EXPECT_EQ(recorder.seen, (QStringList{"Starting", "Stopped"}));
    // Only the stop every start begins with.
    EXPECT_EQ(proxyCalls(), proxyToggle(false));
    EXPECT_FALSE(service.isEngineRunning());
}

// The script ends inside the start window, after the proxy went on with port 9000. The expected
// calls are 4 for the opening stop, 7 for on and 4 for off. The two "Stopped" events therefore go
// with a single switching off.
TEST_F(EngineServiceTest, EarlyExitFailsAndSwitchesTheProxyOffAgain)
{
    writeEngine(QStringLiteral("exit 3"));
    EXPECT_EQ(start(QStringLiteral("{}"), 9000), QStringLiteral("Engine failed to start (code=3)."));
    ASSERT_TRUE(waitUntil([&] { return recorder.seen.size() == 3; }));
    settle();
    // One "Stopped" from the exit, one from the failed start.
    EXPECT_EQ(recorder.seen, (QStringList{"Starting", "Stopped", "Stopped"}));
    EXPECT_EQ(proxyCalls(), proxyToggle(false) + proxyToggle(true, QStringLiteral("9000")) + proxyToggle(false));
    EXPECT_FALSE(service.isEngineRunning());
}

TEST_F(EngineServiceTest, EngineThatCannotBeExecutedFails)
{
    writeEngine(QStringLiteral("exit 0"));
    // Permission is taken away after writing, so the file is there and the start gets past the
    // check for a missing engine.
    QFile::setPermissions(service.engineBinaryFile(), QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    const QString message = start();
    EXPECT_TRUE(message.startsWith(QStringLiteral("Engine failed to start"))) << message.toStdString();
    ASSERT_TRUE(waitUntil([&] { return recorder.seen.size() == 2; }));
    settle();
    EXPECT_EQ(recorder.seen, (QStringList{"Starting", "Stopped"}));
    // Comparing the last call is enough here: whatever came before it, the proxy must end switched
    // off.
    EXPECT_EQ(proxyCalls().last(), proxyToggle(false).last());
}

// A configuration that cannot be written fails the start before the proxy
// is touched, and the start that said "Starting" ends with "Stopped": no
// listener is left waiting for an engine that never comes.
TEST_F(EngineServiceTest, UnwritableConfigurationFailsAndEndsTheStart)
{
    struct Case {
        const char *name;
        std::function<bool()> arrange;  // false: the case cannot be set up here
        const char *reason;
    };
    const QString runDir = dir.filePath(QStringLiteral("tmp/velto-%1").arg(::getuid()));
    const Case cases[] = {
        {"a file where a folder on the way should be", [&] {
             // A plain file named "blocked" stands where "blocked/folder" needs a folder, so no
             // run folder can be made below it.
             QFile blocker(dir.filePath(QStringLiteral("blocked")));
             if (!blocker.open(QIODevice::WriteOnly))
                 return false;
             EngineService::setTempDirectoryForTesting(dir.filePath(QStringLiteral("blocked/folder")));
             return true;
         }, "Not a directory"},
        {"a run folder without write permission", [&] {
             // Undoes the override of the case before, then leaves the run folder readable and
             // enterable but not writable (0500).
             EngineService::setTempDirectoryForTesting(dir.filePath(QStringLiteral("tmp")));
             return QDir().mkpath(runDir) && ::chmod(QFile::encodeName(runDir).constData(), 0500) == 0;
         }, "Permission denied"},
    };
    // With a working engine in place the configuration is the one thing that can fail, and a
    // launch would show in the "started" mark.
    writeLongRunningEngine();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(c.arrange());
        recorder.seen.clear();
        fake.clearCalls();
        QString message;
        {
            // Lives for the start alone; the block ends it before the checks below.
            const velto::testing::FileAccessAsOwner asOwner;
            message = start();
        }
        EXPECT_TRUE(message.startsWith(QStringLiteral("Cannot write the engine configuration"))) << message.toStdString();
        EXPECT_TRUE(message.contains(QString::fromLatin1(c.reason))) << message.toStdString();
        // At least two, not exactly two: should a third event arrive early, the comparison below
        // reports the full list instead of the wait timing out.
        ASSERT_TRUE(waitUntil([&] { return recorder.seen.size() >= 2; }));
        settle();
        EXPECT_EQ(recorder.seen, (QStringList{"Starting", "Stopped"}));
        EXPECT_EQ(proxyCalls(), proxyToggle(false));
        EXPECT_FALSE(QFile::exists(mark(QStringLiteral("started"))));
        EXPECT_FALSE(service.isEngineRunning());
    }
    ::chmod(QFile::encodeName(runDir).constData(), 0700);
}

TEST_F(EngineServiceTest, EngineExitingOnItsOwnIsReportedAndTheProxyGoesOff)
{
    // The script polls for the "quit" mark, so the test decides when the engine exits and can
    // place it after the start has succeeded.
    writeEngine(QStringLiteral("while [ ! -f '%1' ]; do sleep 0.05; done\nexit 4").arg(mark(QStringLiteral("quit"))));
    ASSERT_EQ(start(QStringLiteral("{}"), 9001), QString());
    ASSERT_TRUE(waitUntil([&] { return recorder.seen.size() == 2; }));
    fake.clearCalls();

    // Creating the file is the signal; the temporary object closes it at the end of the statement.
    QFile(mark(QStringLiteral("quit"))).open(QIODevice::WriteOnly);
    ASSERT_TRUE(waitUntil([&] { return recorder.seen.size() == 3; }));
    EXPECT_EQ(recorder.seen.last(), QStringLiteral("Stopped"));
    EXPECT_FALSE(service.isEngineRunning());
    // No stop has been asked for yet, so these calls come from the handling of the exit. They can
    // trail the event and are therefore polled.
    EXPECT_TRUE(waitUntil([&] { return proxyCalls() == proxyToggle(false); }));

    // A later stop finds no engine: proxy off again, no event.
    QCoro::waitFor(service.stopCore());
    settle();
    EXPECT_EQ(recorder.seen.size(), 3);
}

TEST_F(EngineServiceTest, ExitOfAReplacedEngineLeavesItsSuccessorAlone)
{
    // The first engine takes a while to end after the stop signal, so it
    // exits while its successor is in its start window.
    writeEngine(QStringLiteral("trap 'sleep 0.5; : > \"%1\"; exit 0' TERM\nwhile :; do sleep 0.05; done")
                    .arg(mark(QStringLiteral("first_exited"))));
    ASSERT_EQ(start(), QString());
    // Replaces the file while the first engine still runs the old script; the next start picks up
    // the new one.
    writeLongRunningEngine();
    ASSERT_EQ(start(), QString());
    ASSERT_TRUE(waitUntil([&] { return QFile::exists(mark(QStringLiteral("first_exited"))); }));
    // Leaves time for the first engine's exit to be handled. Taken for the successor's, it would
    // add a seventh event, "Stopped", and isEngineRunning would turn false.
    settle(300);
    EXPECT_EQ(recorder.seen, (QStringList{"Starting", "Started", "Stopping", "Stopped", "Starting", "Started"}));
    EXPECT_TRUE(service.isEngineRunning());
    EXPECT_TRUE(processAlive(service.enginePid()));
}

TEST_F(EngineServiceTest, StopWithoutEngineOnlySwitchesTheProxyOff)
{
    QCoro::waitFor(service.stopCore());
    QCoro::waitFor(service.stopCore());
    settle();
    EXPECT_TRUE(recorder.seen.isEmpty());
    // Two stops give 2 x 4 calls: stopCore switches the proxy off whether or not it finds an
    // engine, but sends events only when it finds one.
    EXPECT_EQ(proxyCalls(), proxyToggle(false) + proxyToggle(false));
}

TEST_F(EngineServiceTest, SecondStopOfARunningEngineSendsNothingMore)
{
    writeLongRunningEngine();
    ASSERT_EQ(start(), QString());
    QCoro::waitFor(service.stopCore());
    QCoro::waitFor(service.stopCore());
    // Gives a fifth event the chance to arrive; the list has to end with the "Stopped" of the
    // first stop.
    settle();
    EXPECT_EQ(recorder.seen, (QStringList{"Starting", "Started", "Stopping", "Stopped"}));
}

TEST_F(EngineServiceTest, UnsubscribedAndDestroyedListenersGetNothingMore)
{
    writeLongRunningEngine();
    // Subscribed and deleted before the start, so the first event would already reach a dead
    // object if its subscription had stayed.
    auto *gone = new StatusRecorder(service);
    StatusRecorder later(service);
    // Declared before context, so the list outlives the subscription whose lambda writes to it.
    QStringList seenByCancelled;
    QObject context;
    const int id = service.subscribeStatus(&context, [&](const EngineStatus &event) {
        seenByCancelled.append(event.value(engine_status::kKey).toString());
    });
    delete gone;
    ASSERT_EQ(start(), QString());
    // At this point "Started" is queued but not delivered, so the unsubscribe falls between the
    // two events. The wait on the other recorder then proves that "Started" did go out.
    service.unsubscribeStatus(id);
    ASSERT_TRUE(waitUntil([&] { return later.seen.size() == 2; }));
    // Events queued before the unsubscribe are not delivered after it.
    EXPECT_EQ(seenByCancelled, QStringList{QStringLiteral("Starting")});
}

TEST_F(EngineServiceTest, QuitSwitchesTheProxyOffAndEndsTheEngine)
{
    writeLongRunningEngine();
    ASSERT_EQ(start(), QString());
    const qint64 pid = service.enginePid();
    fake.clearCalls();
    QCoro::waitFor(service.shutdownForQuit());
    EXPECT_EQ(proxyCalls(), proxyToggle(false));
    // Not polled, unlike after a stop: the process has to be gone by the time shutdownForQuit
    // returns.
    EXPECT_FALSE(processAlive(pid));
    EXPECT_FALSE(service.isEngineRunning());
    EXPECT_FALSE(QFile::exists(service.configFilePath()));
    EXPECT_FALSE(QFile::exists(service.pidFilePath()));
    // Nothing starts after the quit, and the proxy stays off.
    fake.clearCalls();
    // The refused start raises no error, hence the empty text. The empty call list below shows
    // that it ends even before the switching off that other starts begin with.
    EXPECT_EQ(start(), QString());
    EXPECT_FALSE(service.isEngineRunning());
    EXPECT_TRUE(proxyCalls().isEmpty());
}

TEST_F(EngineServiceTest, QuitLeavesAProxyItNeverSetAlone)
{
    // No start came before, so this service never switched the proxy on. A stop would make its 4
    // calls even then; a quit makes none.
    QCoro::waitFor(service.shutdownForQuit());
    EXPECT_TRUE(proxyCalls().isEmpty());
}

namespace {

// Keeps the six permission bits of group and others, so an empty result for an existing path means
// that the owner alone has access. A missing path has no permissions either.
QFileDevice::Permissions othersAndGroup(const QString &path)
{
    return QFileInfo(path).permissions()
        & (QFileDevice::ReadGroup | QFileDevice::WriteGroup | QFileDevice::ExeGroup | QFileDevice::ReadOther
           | QFileDevice::WriteOther | QFileDevice::ExeOther);
}

TEST_F(EngineServiceTest, TheConfigurationLivesInAFolderOfThisUserAlone)
{
    const QString runDir = dir.filePath(QStringLiteral("tmp/velto-%1").arg(::getuid()));
    EXPECT_EQ(service.configFilePath(), runDir + QStringLiteral("/vt_session.dat"));
    writeLongRunningEngine();
    ASSERT_EQ(start(), QString());
    // Folder and file are checked apart: the folder's mode shields whatever is created in it, the
    // file's mode holds by itself.
    EXPECT_EQ(othersAndGroup(runDir), QFileDevice::Permissions());
    EXPECT_EQ(othersAndGroup(service.configFilePath()), QFileDevice::Permissions());
    QCoro::waitFor(service.stopCore());

    // Stopped, the engine's configuration (controller secret, node
    // credentials) is not left on disk.
    EXPECT_FALSE(QFile::exists(service.configFilePath()));
}

TEST_F(EngineServiceTest, AFolderOfThatNameThatIsNotOursIsNeverUsed)
{
    const QString runDir = dir.filePath(QStringLiteral("tmp/velto-%1").arg(::getuid()));
    const QString elsewhere = dir.filePath(QStringLiteral("elsewhere"));
    ASSERT_TRUE(QDir().mkpath(elsewhere));
    // The link leads to a folder that this user does own and is refused all the same, so the entry
    // itself is judged and not its target.
    ASSERT_TRUE(QFile::link(elsewhere, runDir));
    writeLongRunningEngine();
    EXPECT_TRUE(start().contains(QStringLiteral("it is not a folder of this user")));
    EXPECT_FALSE(QFile::exists(elsewhere + QStringLiteral("/vt_session.dat")));
    EXPECT_EQ(proxyCalls(), proxyToggle(false)) << "the proxy is never switched on";
}

// A restart binds the same ports: it starts the next engine only once the
// previous one has exited.
TEST_F(EngineServiceTest, ARestartWaitsForThePreviousEngineToExit)
{
    // The trap waits a second before it writes "exited". An engine launched without waiting for
    // that would put its "start" ahead of it, and the three lines would come out in another order.
    const QString log = mark(QStringLiteral("log"));
    writeEngine(QStringLiteral("echo start >> '%1'\n"
                               "trap 'sleep 1; echo exited >> \"%1\"; exit 0' TERM\n"
                               "while :; do sleep 0.05; done")
                    .arg(log));
    ASSERT_EQ(start(), QString());
    ASSERT_EQ(start(), QString());
    EXPECT_EQ(readText(log).split(QLatin1Char('\n'), Qt::SkipEmptyParts),
              (QStringList{QStringLiteral("start"), QStringLiteral("exited"), QStringLiteral("start")}));
}

TEST_F(EngineServiceTest, TheRunningEngineIsRecordedBesideTheConfiguration)
{
    writeLongRunningEngine();
    ASSERT_EQ(start(), QString());
    // Read through a separate object, so the check relies on what is on disk and not on the
    // service's memory.
    const EnginePidFile file(service.pidFilePath());
    const auto entry = file.read();
    ASSERT_TRUE(entry.has_value());
    EXPECT_EQ(entry->pid, service.enginePid());
    EXPECT_EQ(entry->binary, service.engineBinaryFile());
    EXPECT_EQ(entry->sessionFile, service.configFilePath());
    EXPECT_EQ(othersAndGroup(service.pidFilePath()), QFileDevice::Permissions());
    QCoro::waitFor(service.stopCore());
    // The record may be removed after stopCore has returned, so its absence is polled.
    EXPECT_TRUE(waitUntil([&] { return !QFile::exists(service.pidFilePath()); }));
}

// Follows the note through a whole run: set by the start, cleared by the stop, then planted by
// hand as a killed run would leave it.
TEST_F(EngineServiceTest, ASystemProxyLeftOnByAnEarlierRunIsSwitchedOffAtStart)
{
    const QString key = QString::fromLatin1(SystemProxy::kLeftOnKey);
    writeLongRunningEngine();
    ASSERT_EQ(start(), QString());
    EXPECT_TRUE(SystemProxy::leftOnByEarlierRun()) << "switching on is noted before it happens";
    QCoro::waitFor(service.stopCore());
    EXPECT_FALSE(SystemProxy::leftOnByEarlierRun());

    // Nothing noted: nothing to do.
    fake.clearCalls();
    QCoro::waitFor(service.recoverFromEarlierRun());
    EXPECT_TRUE(proxyCalls().isEmpty());

    // A run that ended without switching off (crash, kill).
    PreferenceStore::instance().setBool(key, true);
    // No engine runs and no record of one exists here, so the note alone brings about the 4 calls.
    QCoro::waitFor(service.recoverFromEarlierRun());
    EXPECT_EQ(proxyCalls(), proxyToggle(false));
    // The key is removed, not set to false, so a second recovery finds nothing to do.
    EXPECT_FALSE(PreferenceStore::instance().contains(key));
}

TEST_F(EngineServiceTest, OnlyAnEngineLeftRunningIsEverSignalled)
{
    writeLongRunningEngine();
    // No start has made the run folder yet, and the process id file needs it.
    QDir().mkpath(QFileInfo(service.pidFilePath()).absolutePath());
    const QString sleepProgram = QStandardPaths::findExecutable(QStringLiteral("sleep"));
    ASSERT_FALSE(sleepProgram.isEmpty());

    // A recorded process id now used by another program: left alone.
    QProcess other;
    other.start(sleepProgram, {QStringLiteral("30")});
    ASSERT_TRUE(other.waitForStarted());
    // The process id is alive, but it runs sleep and not the recorded engine file, as after the
    // system has given an old number to a new process.
    EnginePidFile(service.pidFilePath()).write(other.processId(), service.engineBinaryFile());
    QCoro::waitFor(service.recoverFromEarlierRun());
    EXPECT_EQ(other.state(), QProcess::Running);
    // The record goes even when no process was signalled; otherwise each later recovery would look
    // at the same number again.
    EXPECT_FALSE(QFile::exists(service.pidFilePath()));
    // Nor a process that runs the recorded file when that is no engine.
    EnginePidFile(service.pidFilePath()).write(other.processId(), sleepProgram);
    // Process id and file agree this time, yet the process must stay. The copy further down is the
    // same program under the name vt_engine and is ended, so the name makes the difference.
    QCoro::waitFor(service.recoverFromEarlierRun());
    EXPECT_EQ(other.state(), QProcess::Running);
    other.kill();
    other.waitForFinished();

    // An engine file still running: ended.
    const QString engineCopy = dir.filePath(QStringLiteral("old/vt_engine"));
    QDir().mkpath(QFileInfo(engineCopy).absolutePath());
    // QFile::copy carries the permissions over, so the copy can be executed.
    ASSERT_TRUE(QFile::copy(sleepProgram, engineCopy));
    QProcess leftover;
    leftover.start(engineCopy, {QStringLiteral("30")});
    ASSERT_TRUE(leftover.waitForStarted());
    EnginePidFile(service.pidFilePath()).write(leftover.processId(), engineCopy);
    QCoro::waitFor(service.recoverFromEarlierRun());
    EXPECT_TRUE(waitUntil([&] { return leftover.state() == QProcess::NotRunning; }));
    EXPECT_FALSE(QFile::exists(service.pidFilePath()));
}


// Start-up recovery ends only the engine that its own session file names: an
// engine file run with another copy's session file is that copy's engine.
TEST_F(EngineServiceTest, RecoveryEndsOnlyTheEngineItsOwnSessionFileNames)
{
    // Makes the folder for the process id file, since this test never starts an engine through the
    // service.
    EngineService::prepareRunDirectory();
    const QString own = service.configFilePath();
    const QString other = dir.filePath(QStringLiteral("elsewhere/run/vt_session.dat"));
    // startedWith goes on the engine's command line, recorded into the process id file. In the
    // fourth row the record names this copy's file but the command line another's, and the engine
    // is left alone: the command line outweighs the record. With nothing recorded, as in the
    // second row, the command line's own file is enough to end it.
    const struct {
        const char *name;
        QString startedWith;
        QString recorded;
        bool ended;
    } rows[] = {
        {"started with this copy's session file", own, own, true},
        {"recorded without a session file", own, QString(), true},
        {"started with another copy's session file", other, other, false},
        {"recorded as this copy's but started with another's", other, own, false},
    };
    const QString engineCopy = dir.filePath(QStringLiteral("old/vt_engine"));
    QDir().mkpath(QFileInfo(engineCopy).absolutePath());
    // A shell under the engine's name can run a trap and accepts further arguments, which sleep
    // would not.
    ASSERT_TRUE(QFile::copy(QStandardPaths::findExecutable(QStringLiteral("sh")), engineCopy));
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        QProcess engine;
        // After the script of -c the shell takes the next word as $0 and the rest as parameters.
        // The session file's path thus stands in the process's arguments without being used.
        engine.start(engineCopy, {QStringLiteral("-c"), QStringLiteral("trap 'exit 0' TERM; while :; do sleep 0.05; done"),
                                  QStringLiteral("vt_engine"), row.startedWith});
        ASSERT_TRUE(engine.waitForStarted());
        EnginePidFile(service.pidFilePath()).write(engine.processId(), engineCopy, row.recorded);
        QCoro::waitFor(service.recoverFromEarlierRun());
        if (row.ended) {
            EXPECT_TRUE(waitUntil([&] { return engine.state() == QProcess::NotRunning; }));
        } else {
            // Leaves time for a signal to take effect before the engine is judged to be left
            // alone.
            settle();
            EXPECT_EQ(engine.state(), QProcess::Running);
        }
        EXPECT_FALSE(QFile::exists(service.pidFilePath()));
        // Ends the engines that recovery spared; for one that has already ended this does nothing.
        engine.kill();
        engine.waitForFinished();
    }
}

// ---- a start whose run is no longer wanted ---------------------------------

// Where a start is held while its caller's run goes stale (or the user stops).
enum class HoldAt {
    Entry,            // stale before the start begins
    FirstProxyOff,    // the stop every start begins with
    PreviousExit,     // the previous engine has not exited yet
    LeftoverEngine,   // an engine of an earlier run is being ended
    ProxyOn,          // the system proxy is being switched on
    StartWindow,      // the engine runs, inside its start window
};

// One row for both interruption tests. A guard gone stale and a stop have to leave the same
// traces, so they share the expectations.
struct HoldCase {
    const char *name;
    HoldAt at;
    // Events of this start (after those of a previous engine).
    QStringList events;
    // Whether the proxy was switched on at all, even if it went off again later.
    bool proxyWentOn;
    // Whether the engine got as far as writing its "started" mark, not whether it still runs.
    bool engineStarted;
};

// Adds a handshake over marker files: "hold" arms a step, "held" or "term" reports that it was
// reached, and "release" lets it go on.
class EngineServiceHoldTest : public EngineServiceTest {
protected:
    void SetUp() override
    {
        // Has to come first: it makes the folders and installs the plain networksetup that the
        // script below then replaces.
        EngineServiceTest::SetUp();
        // networksetup that stops at the first call whose first argument is
        // the text in "hold", until "release" exists.
        fake.installScript(QStringLiteral("networksetup"),
                           QStringLiteral("if [ -f '%1' ] && [ \"$1\" = \"$(cat '%1')\" ]; then\n"
                                          "  rm -f '%1'; : > '%2'\n"
                                          "  while [ ! -f '%3' ]; do sleep 0.01; done\n"
                                          "fi\n"
                                          "if [ \"$1\" = -listallnetworkservices ]; then printf '%4'; fi\n")
                               .arg(mark(QStringLiteral("hold")), mark(QStringLiteral("held")),
                                    mark(QStringLiteral("release")), QString::fromLatin1(kListing).replace("\n", "\\n")));
    }

    // Arms the script for one call with this first argument. The script deletes "hold" when it
    // gets there, so later calls with the same argument pass straight through.
    void holdProxyAt(const QString &argument)
    {
        QFile file(mark(QStringLiteral("hold")));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(argument.toUtf8());
    }
    // One file frees both the held networksetup and the slow engines. It stays in place, so the
    // tests remove it before each row; left over, it would let the next hold pass at once.
    void release() { QFile(mark(QStringLiteral("release"))).open(QIODevice::WriteOnly); }

    // An engine that ends only once "release" exists after its stop signal.
    QString slowToEndEngine() const
    {
        // Writing "term" first tells the test that the stop signal has arrived; after that the
        // script keeps the process alive until it is released.
        return QStringLiteral("trap ': > \"%1\"; while [ ! -f \"%2\" ]; do sleep 0.01; done; exit 0' TERM\n"
                              "while :; do sleep 0.05; done")
            .arg(mark(QStringLiteral("term")), mark(QStringLiteral("release")));
    }

    // Prepares the hold, starts (with a guard of `counter`), waits until the
    // start is held there, runs `interrupt`, lets it go on; the outcome.
    QString runHeld(HoldAt at, const std::function<void()> &interrupt, RunCounter &counter, bool *returned)
    {
        // Declared outside the switch so that the process object lives until the start has
        // returned.
        std::unique_ptr<QProcess> leftover;
        std::function<bool()> held;
        switch (at) {
        case HoldAt::Entry:
            // There is no step to wait for: this case is interrupted before the start is made.
            held = [] { return true; };
            break;
        case HoldAt::FirstProxyOff:
            // In a start this argument first occurs in the opening switch-off, so the hold takes
            // effect there and not at the later switch-on.
            holdProxyAt(QStringLiteral("-setwebproxystate"));
            held = [this] { return QFile::exists(mark(QStringLiteral("held"))); };
            break;
        case HoldAt::ProxyOn:
            // Occurs in the switch-on alone. The script compares the whole argument, so
            // "-setwebproxystate" does not match.
            holdProxyAt(QStringLiteral("-setwebproxy"));
            held = [this] { return QFile::exists(mark(QStringLiteral("held"))); };
            break;
        case HoldAt::PreviousExit: {
            // Starts a real engine that is slow to end; the held start then has to wait for it.
            // Its proxy calls are dropped, but its events stay in the recorder and the tests skip
            // them.
            writeEngine(slowToEndEngine());
            EXPECT_EQ(start(), QString());
            fake.clearCalls();
            // "Stopped" is reported before the old process has exited, so this event as the latest
            // one places the start in its wait for that exit.
            held = [this] { return recorder.seen.endsWith(QStringLiteral("Stopped")); };
            break;
        }
        case HoldAt::LeftoverEngine: {
            // An engine file of an earlier run that takes its time to end.
            const QString engineCopy = dir.filePath(QStringLiteral("old/vt_engine"));
            QDir().mkpath(QFileInfo(engineCopy).absolutePath());
            // QFile::copy does not overwrite, so an existing copy has to go first.
            QFile::remove(engineCopy);
            EXPECT_TRUE(QFile::copy(QStandardPaths::findExecutable(QStringLiteral("sh")), engineCopy));
            leftover = std::make_unique<QProcess>();
            leftover->start(engineCopy, {QStringLiteral("-c"), slowToEndEngine()});
            EXPECT_TRUE(leftover->waitForStarted());
            EngineService::prepareRunDirectory();
            // This record is what makes the start take the process for an engine of an earlier
            // run.
            EnginePidFile(service.pidFilePath()).write(leftover->processId(), engineCopy);
            // The trap writes "term", so by then the start has signalled the leftover engine and
            // waits for it to end.
            held = [this] { return QFile::exists(mark(QStringLiteral("term"))); };
            break;
        }
        case HoldAt::StartWindow:
            // The engine writes this mark as its first act, so its existence places the start
            // after the launch and before the end of the window.
            held = [this] { return QFile::exists(mark(QStringLiteral("started"))); };
            break;
        }
        // After a previous engine the next script writes "second", which would give away a second
        // launch. The engine already running keeps its old script.
        if (at != HoldAt::PreviousExit)
            writeLongRunningEngine();
        else
            writeEngine(QStringLiteral(": > '%1'\n").arg(mark(QStringLiteral("second"))) + slowToEndEngine());

        // Taken before the interruption, so that advancing the counter makes this guard stale.
        const RunGuard guard = counter.take();
        if (at == HoldAt::Entry)
            interrupt();
        // Shared with the coroutine, which may still write to it after this function has given up
        // waiting. No value means that the start has not returned; an empty text means that it
        // returned without an error.
        auto outcome = std::make_shared<std::optional<QString>>();
        auto run = [](EngineService *s, RunGuard guard, std::shared_ptr<std::optional<QString>> out,
                      bool *returnedValue) -> QCoro::Task<> {
            try {
                *returnedValue = co_await s->startCore(QStringLiteral("{}"), 7000, guard);
                *out = QString();
            } catch (const VeltoError &e) {
                *out = e.message();
            }
        };
        // Not waited for: a QCoro task runs at once up to its first suspension and goes on by
        // itself, which leaves this function free to interrupt it midway.
        run(&service, guard, outcome, returned);
        if (at != HoldAt::Entry) {
            // The order is essential: reach the hold, interrupt, release. Released first, the
            // start could pass the step before it is interrupted.
            EXPECT_TRUE(waitUntil(held)) << "the start never reached its hold";
            interrupt();
            release();
        }
        EXPECT_TRUE(waitUntil([&] { return outcome->has_value(); }, 8000));
        // Collects the exit here, because a QProcess destroyed while its process runs kills it.
        if (leftover)
            leftover->waitForFinished(3000);
        // Lets late events or a late launch show up before the callers compare.
        settle(400);
        return outcome->value_or(QStringLiteral("never returned"));
    }
    // What every held start leaves: no engine, the proxy off if it was ever on,
    // no "Started", no failure.
    void expectNothingLeft(const HoldCase &row, const QString &failure, bool returned, const QStringList &events)
    {
        EXPECT_EQ(failure, QString()) << "a stopped start is no failure";
        // The tests set this to true beforehand, so false proves that startCore itself returned
        // it.
        EXPECT_FALSE(returned);
        EXPECT_FALSE(service.isEngineRunning());
        EXPECT_FALSE(events.contains(QStringLiteral("Started"))) << events.join(',').toStdString();
        const QList<QStringList> calls = proxyCalls();
        // "-setwebproxy" belongs to the switch-on alone, so one such call is enough to know that
        // the proxy went on.
        const bool wentOn = std::any_of(calls.begin(), calls.end(),
                                        [](const QStringList &c) { return c.value(0) == QStringLiteral("-setwebproxy"); });
        EXPECT_EQ(wentOn, row.proxyWentOn);
        if (wentOn) {
            EXPECT_EQ(calls.last(), proxyToggle(false).last()) << "the proxy is off again";
        }
        // The mark outlasts the engine, so it shows a launch even though no engine runs any more.
        EXPECT_EQ(QFile::exists(mark(QStringLiteral("started"))), row.engineStarted);
        EXPECT_FALSE(QFile::exists(service.configFilePath()));
    }
};

// The first four holds lie before the start's first event, so nothing is reported. At ProxyOn
// "Starting" is out but no engine runs, so "Stopped" follows directly; in the start window an
// engine has to be ended, which adds "Stopping".
const HoldCase kHoldCases[] = {
    {"stale before it begins", HoldAt::Entry, {}, false, false},
    {"while the proxy first goes off", HoldAt::FirstProxyOff, {}, false, false},
    {"while the previous engine ends", HoldAt::PreviousExit, {}, false, false},
    {"while a leftover engine ends", HoldAt::LeftoverEngine, {}, false, false},
    {"while the proxy goes on", HoldAt::ProxyOn, {"Starting", "Stopped"}, true, false},
    {"in the start window", HoldAt::StartWindow, {"Starting", "Stopping", "Stopped"}, true, true},
};

TEST_F(EngineServiceHoldTest, AStartWhoseRunWentStaleStartsNothing)
{
    for (const HoldCase &row : kHoldCases) {
        SCOPED_TRACE(row.name);
        // Fresh marks for the row.
        for (const char *name : {"hold", "held", "release", "term", "started", "second"})
            QFile::remove(mark(QString::fromLatin1(name)));
        // Ends what the row before left running. The events have to settle before the list is
        // cleared, or late ones would be counted for this row.
        QCoro::waitFor(service.stopCore());
        settle();
        recorder.seen.clear();
        fake.clearCalls();

        RunCounter counter;
        bool returned = true;
        // With a previous engine 4 events come first: its "Starting" and "Started", then the
        // "Stopping" and "Stopped" with which the held start ends it.
        const int before = row.at == HoldAt::PreviousExit ? 4 : 0;
        const QString failure = runHeld(row.at, [&counter] { counter.advance(); }, counter, &returned);
        const QStringList events = recorder.seen.mid(before);
        EXPECT_EQ(events, row.events);
        expectNothingLeft(row, failure, returned, events);
        // The script that writes this mark is installed for the PreviousExit row alone; in the
        // others the check holds by itself.
        EXPECT_FALSE(QFile::exists(mark(QStringLiteral("second")))) << "no second engine";
    }
}

TEST_F(EngineServiceHoldTest, AStopDuringTheStartWinsAtEveryStep)
{
    for (const HoldCase &row : kHoldCases) {
        // Entry lies before the start, so there is no moment during it at which a stop could be
        // placed.
        if (row.at == HoldAt::Entry)
            continue;
        SCOPED_TRACE(row.name);
        for (const char *name : {"hold", "held", "release", "term", "started", "second"})
            QFile::remove(mark(QString::fromLatin1(name)));
        QCoro::waitFor(service.stopCore());
        settle();
        recorder.seen.clear();
        fake.clearCalls();

        // Never advanced in this test, so the guard stays current and the stop alone ends the
        // start.
        RunCounter counter;
        bool returned = true;
        // Shared with the stop's coroutine, which runs unattended beside the start.
        auto stopDone = std::make_shared<bool>(false);
        auto stop = [](EngineService *s, std::shared_ptr<bool> done) -> QCoro::Task<> {
            co_await s->stopCore();
            *done = true;
        };
        const int before = row.at == HoldAt::PreviousExit ? 4 : 0;
        const QString failure =
            runHeld(row.at, [&] { stop(&service, stopDone); }, counter, &returned);
        // The start may return before the stop has finished, and events are counted only after
        // both.
        ASSERT_TRUE(waitUntil([&] { return *stopDone; }));
        settle(400);
        const QStringList events = recorder.seen.mid(before);
        // The stop reports the start it took over; nothing after it.
        EXPECT_EQ(events, row.events);
        expectNothingLeft(row, failure, returned, events);
    }
}

// ---- the run folder ----------------------------------------------------------

TEST_F(EngineServiceTest, TheRunFolderIsRefusedUnlessItIsThisUsersAlone)
{
    const QString runDir = dir.filePath(QStringLiteral("tmp/velto-%1").arg(::getuid()));
    struct Row {
        const char *name;
        std::function<bool()> spoil;  // false: the row cannot be set up here
        const char *message;
    };
    const QString elsewhere = dir.filePath(QStringLiteral("elsewhere"));
    const Row rows[] = {
        {"open to others", [&] {
             // chmod sets the exact mode; that of mkpath alone would depend on the umask.
             return QDir().mkpath(runDir) && ::chmod(QFile::encodeName(runDir).constData(), 0755) == 0;
         }, "other users have access to it (mode 755)"},
        {"open to the group", [&] {
             return QDir().mkpath(runDir) && ::chmod(QFile::encodeName(runDir).constData(), 0770) == 0;
         }, "other users have access to it (mode 770)"},
        {"a link to a folder elsewhere", [&] {
             return QDir().mkpath(elsewhere) && QFile::link(elsewhere, runDir);
         }, "it is not a folder of this user"},
        {"a file", [&] {
             QFile file(runDir);
             return file.open(QIODevice::WriteOnly);
         }, "it is not a folder of this user"},
        {"another user's", [&] {
             // Only the administrator can give a folder away.
             return ::getuid() == 0 && QDir().mkpath(runDir) && ::chmod(QFile::encodeName(runDir).constData(), 0700) == 0
                 && ::chown(QFile::encodeName(runDir).constData(), 65534, 65534) == 0;
         }, "it is not a folder of this user"},
    };
    writeLongRunningEngine();
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // remove takes away a file or link, removeRecursively a folder; together they clear
        // whatever the row before made. The link has to go first, or the recursive removal could
        // empty the folder it leads to.
        QFile::remove(runDir);
        QDir(runDir).removeRecursively();
        // The row for another user's folder is skipped this way unless the tests run as
        // administrator.
        if (!row.spoil())
            continue;
        fake.clearCalls();
        const QString message = start();
        EXPECT_TRUE(message.startsWith(QStringLiteral("Cannot write the engine configuration"))) << message.toStdString();
        EXPECT_TRUE(message.contains(QString::fromLatin1(row.message))) << message.toStdString();
        EXPECT_FALSE(QFile::exists(runDir + QStringLiteral("/vt_session.dat")));
        // In the link row a file written through the link would land here.
        EXPECT_FALSE(QFile::exists(elsewhere + QStringLiteral("/vt_session.dat")));
        EXPECT_FALSE(QFile::exists(mark(QStringLiteral("started"))));
        EXPECT_EQ(proxyCalls(), proxyToggle(false)) << "the proxy is never switched on";
    }
    QFile::remove(runDir);
    QDir(runDir).removeRecursively();
}

// The running-copy lock lives beside the preferences: a folder others may
// write to (who could replace the lock or the socket), or no folder at all,
// is refused; a plain folder of this user is fine, missing ones are made.
TEST_F(EngineServiceTest, TheLockFolderIsRefusedWhenOthersMayWriteToIt)
{
    const QString lockDir = dir.filePath(QStringLiteral("data/Velto"));
    // Write access is what counts: 0755 is accepted here although the run folder refuses it, while
    // 0770 and 0703 are refused. The first row finds neither "Velto" nor its parent "data", so the
    // claim has to make both.
    const struct {
        const char *name;
        std::function<bool()> arrange;
        InstanceLock::Claim claim;
    } rows[] = {
        {"missing", [] { return true; }, InstanceLock::Claim::Held},
        {"readable by others", [&] { return QDir().mkpath(lockDir) && ::chmod(QFile::encodeName(lockDir).constData(), 0755) == 0; },
         InstanceLock::Claim::Held},
        {"writable by the group", [&] { return QDir().mkpath(lockDir) && ::chmod(QFile::encodeName(lockDir).constData(), 0770) == 0; },
         InstanceLock::Claim::Refused},
        {"writable by others", [&] { return QDir().mkpath(lockDir) && ::chmod(QFile::encodeName(lockDir).constData(), 0703) == 0; },
         InstanceLock::Claim::Refused},
        {"a file", [&] { QDir().mkpath(QFileInfo(lockDir).absolutePath()); QFile f(lockDir); return f.open(QIODevice::WriteOnly); },
         InstanceLock::Claim::Refused},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        QFile::remove(lockDir);
        QDir(lockDir).removeRecursively();
        ASSERT_TRUE(row.arrange());
        // A new object for each row, so a held lock is given back before its folder is removed.
        InstanceLock lock;
        EXPECT_EQ(lock.claim(lockDir), row.claim) << lock.error().toStdString();
        // Both outcomes leave evidence: a held claim its lock file, a refused one an error text.
        if (row.claim == InstanceLock::Claim::Held)
            EXPECT_TRUE(QFile::exists(lockDir + QStringLiteral("/velto.lock")));
        else
            EXPECT_TRUE(lock.error().startsWith(QStringLiteral("Cannot use the folder"))) << lock.error().toStdString();
    }
    QFile::remove(lockDir);
    QDir(lockDir).removeRecursively();
}

// Tests never meet the user's own running copy: the lock follows the
// process's own preference store and the run folder sits beside it.
TEST_F(EngineServiceTest, ATestProcessHasItsOwnLockAndRunFolder)
{
    EXPECT_EQ(InstanceLock::lockDirectory(), QFileInfo(PreferenceStore::instance().filePath()).absolutePath());
    EXPECT_TRUE(InstanceLock::lockDirectory().startsWith(QDir::tempPath())) << InstanceLock::lockDirectory().toStdString();
    // Drops the override from SetUp, so the path is worked out from the lock folder.
    EngineService::setTempDirectoryForTesting({});
    EXPECT_TRUE(EngineService::runDirectoryPath().startsWith(QDir::tempPath()))
        << EngineService::runDirectoryPath().toStdString();
    EXPECT_EQ(EngineService::runDirectoryPath(), InstanceLock::lockDirectory() + QStringLiteral("/run"));
}

// The run folder sits beside the running-copy lock, whatever the run-time
// and state folders are: copies with separate preferences never share one.
TEST_F(EngineServiceTest, TheRunFolderSitsBesideTheLock)
{
    // Environment variables belong to the whole process, so they are put back at the end for the
    // tests that follow.
    const QByteArray savedRuntime = qgetenv("XDG_RUNTIME_DIR");
    const QByteArray savedState = qgetenv("XDG_STATE_HOME");
    EngineService::setTempDirectoryForTesting({});
    const QString runtime = dir.filePath(QStringLiteral("runtime"));
    ASSERT_TRUE(QDir().mkpath(runtime));
    const QString lockDir = InstanceLock::lockDirectory();
    // An empty value, an absolute folder that exists and a relative path: none of them may move
    // the run folder.
    for (const QByteArray &value : {QByteArray(), runtime.toUtf8(), QByteArray("relative/path")}) {
        SCOPED_TRACE(value.toStdString());
        qputenv("XDG_RUNTIME_DIR", value);
        qputenv("XDG_STATE_HOME", value);
        EXPECT_EQ(EngineService::runDirectoryPath(), lockDir + QStringLiteral("/run"));
    }
    // Two preference folders, two run folders.
    InstanceLock::setLockDirectoryForTesting(dir.filePath(QStringLiteral("other/Velto")));
    EXPECT_EQ(EngineService::runDirectoryPath(), dir.filePath(QStringLiteral("other/Velto/run")));
    // Made with its missing parents, private.
    EngineService::prepareRunDirectory();
    EXPECT_EQ(othersAndGroup(dir.filePath(QStringLiteral("other/Velto/run"))), QFileDevice::Permissions());
    // TearDown clears the engine's directories but not this static override, so it is cleared
    // here.
    InstanceLock::setLockDirectoryForTesting({});
    qputenv("XDG_STATE_HOME", savedState);
    qputenv("XDG_RUNTIME_DIR", savedRuntime);
}

// ---- one running copy --------------------------------------------------------

TEST_F(EngineServiceTest, ASecondCopyFindsTheLockTakenAndAsksTheFirstForItsWindow)
{
    // The lock works in any folder of this user; the test lends it the one below the temporary
    // directory.
    const QString runDir = EngineService::runDirectoryPath();
    // Held by pointer so that the test can end the first copy midway.
    auto first = std::make_unique<InstanceLock>();
    ASSERT_EQ(first->claim(runDir), InstanceLock::Claim::Held);
    EXPECT_EQ(first->claim(runDir), InstanceLock::Claim::Held) << "claiming again keeps it";
    int shown = 0;
    ASSERT_TRUE(first->listenForLaterCopies([&shown] { ++shown; }));

    InstanceLock second;
    // Both objects live in one process and the second is still turned away, so the claim belongs
    // to the object and not to the process.
    EXPECT_EQ(second.claim(runDir), InstanceLock::Claim::HeldByAnotherCopy);
    EXPECT_FALSE(second.held());

    // The first copy answers on its event loop; the asking copy blocks.
    bool answered = false;
    // Asking blocks its thread, and the answer needs the event loop of this one. Asked from here,
    // the call would wait for an answer that it keeps from being sent.
    QThread *asker = QThread::create([&] { answered = InstanceLock::askRunningCopyToShow(runDir); });
    asker->start();
    // waitUntil runs the event loop that answers the request. The flag is read only after the
    // thread has finished, so the two threads never use it at once.
    ASSERT_TRUE(waitUntil([&] { return asker->isFinished(); }, 4000));
    delete asker;
    EXPECT_TRUE(answered);
    EXPECT_EQ(shown, 1);

    // The first copy ends: the lock is free for the next start, and nobody
    // answers any more.
    first.reset();
    // Nobody is left to answer, so the short limit keeps the test from waiting for the default
    // one.
    EXPECT_FALSE(InstanceLock::askRunningCopyToShow(runDir, 300ms));
    // The object that was turned away before can claim again; a failed claim does not spoil it.
    EXPECT_EQ(second.claim(runDir), InstanceLock::Claim::Held);
}


} // namespace
