// One running copy: a second start of the host program while the first runs
// brings the first one's window forward and ends, and never touches the
// first copy's engine or system proxy.
#include "app/engine/engine_pid_file.h"
#include "app/engine/engine_service.h"
#include "app/engine/instance_lock.h"
#include "app/engine/system_proxy.h"
#include "app/core/json.h"
#include "support/fake_command.h"
#include "support/async_test.h"
#include "support/test_environment.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using velto::testing::waitUntil;

const QString kHost = QStringLiteral(VELTO_BUILD_DIR "/bin/velto_client");
constexpr auto kUpLimit = 15s;
constexpr auto kExitWait = 10s;

class RunningCopyTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        velto::testing::ensureApp();
        ASSERT_TRUE(QFile::exists(kHost));
        ASSERT_TRUE(m_root.isValid());
        // Installed before the environment is copied, so both copies run the
        // recording networksetup.
        m_fake.install(QStringLiteral("networksetup"), "Wi-Fi\n");
        QDir().mkpath(home());
        QDir().mkpath(runtime());
        QFile::setPermissions(runtime(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        m_env = QProcessEnvironment::systemEnvironment();
        m_env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        m_env.insert(QStringLiteral("HOME"), home());
        m_env.insert(QStringLiteral("XDG_DATA_HOME"), home() + QStringLiteral("/.local/share"));
        m_env.insert(QStringLiteral("XDG_CONFIG_HOME"), home() + QStringLiteral("/.config"));
        m_env.insert(QStringLiteral("XDG_CACHE_HOME"), m_root.path() + QStringLiteral("/cache"));
        m_env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime());
        // The copies' control-plane calls go where nothing answers, never to
        // a ./run.sh's local service beside the test.
        ASSERT_TRUE(m_profile.ok()) << m_profile.error().toStdString();
        for (const auto &[name, value] : m_profile.environment())
            m_env.insert(name, value);
    }

    void TearDown() override
    {
        for (QProcess *p : {&m_first, &m_engine}) {
            if (p->state() != QProcess::NotRunning) {
                p->terminate();
                if (!p->waitForFinished(int(std::chrono::milliseconds(kExitWait).count())))
                    p->kill();
                p->waitForFinished();
            }
        }
    }

    QString home() const { return m_root.path() + QStringLiteral("/home"); }
    QString runtime() const { return m_root.path() + QStringLiteral("/runtime"); }
    // Beside the lock, one per preference folder.
    QString runFolder() const { return lockFolder() + QStringLiteral("/run"); }
    QString preferences() const { return lockFolder() + QStringLiteral("/preferences.json"); }
    // The lock sits beside the preferences it protects.
    QString lockFolder() const { return home() + QStringLiteral("/.local/share/Velto/Velto"); }

    // What the first copy would have after a connect: its engine running and
    // recorded in the run folder, and the note that its proxy is on.
    void plantTheFirstCopysConnection() { plantConnection(runFolder(), preferences()); }

    void plantConnection(const QString &runFolder, const QString &preferences)
    {
        const QString engineFile = m_root.path() + QStringLiteral("/engine/vt_engine");
        QDir().mkpath(QFileInfo(engineFile).absolutePath());
        if (!QFile::exists(engineFile)) {
            ASSERT_TRUE(QFile::copy(QStandardPaths::findExecutable(QStringLiteral("sleep")), engineFile));
        }
        m_engine.start(engineFile, {QStringLiteral("60")});
        ASSERT_TRUE(m_engine.waitForStarted());
        // The folder the first copy made at its first connect.
        velto::EngineService::prepareRunDirectory(runFolder);
        velto::EnginePidFile(runFolder + QLatin1Char('/') + QLatin1String(velto::EnginePidFile::kFileName))
            .write(m_engine.processId(), engineFile);

        velto::Json values = velto::Json::object();
        QFile in(preferences);
        if (in.open(QIODevice::ReadOnly))
            values = velto::parseJsonLenientNoThrow(in.readAll().toStdString());
        in.close();
        if (!values.is_object())
            values = velto::Json::object();
        values[velto::SystemProxy::kLeftOnKey] = true;
        QDir().mkpath(QFileInfo(preferences).absolutePath());
        QFile out(preferences);
        ASSERT_TRUE(out.open(QIODevice::WriteOnly | QIODevice::Truncate));
        out.write(QByteArray::fromStdString(values.dump()));
    }

    // Up once it answers a later copy (its event loop runs, after its own
    // start-up recovery).
    bool answersLaterCopies(QProcess &copy) { return answersLaterCopies(copy, lockFolder()); }
    bool answersLaterCopies(QProcess &copy, const QString &lockFolder)
    {
        return waitUntil(
                   [&] {
                       return copy.state() != QProcess::Running
                           || velto::InstanceLock::askRunningCopyToShow(lockFolder, 300ms);
                   },
                   kUpLimit)
            && copy.state() == QProcess::Running;
    }

    QTemporaryDir m_root;
    velto::testing::FakeCommand m_fake;
    velto::testing::UnreachableDeployment m_profile;
    QProcessEnvironment m_env;
    QProcess m_first;
    QProcess m_engine;
};

TEST_F(RunningCopyTest, ASecondStartLeavesTheFirstCopysEngineAndProxyAlone)
{
    m_first.setProcessEnvironment(m_env);
    m_first.start(kHost, {});
    ASSERT_TRUE(m_first.waitForStarted());
    ASSERT_TRUE(answersLaterCopies(m_first)) << m_first.readAllStandardError().toStdString();
    plantTheFirstCopysConnection();
    m_fake.clearCalls();

    QProcess second;
    second.setProcessEnvironment(m_env);
    second.start(kHost, {});
    ASSERT_TRUE(second.waitForStarted());
    ASSERT_TRUE(second.waitForFinished(int(std::chrono::milliseconds(kExitWait).count())));
    const QString errors = QString::fromUtf8(second.readAllStandardError());
    EXPECT_EQ(second.exitStatus(), QProcess::NormalExit) << errors.toStdString();
    EXPECT_EQ(second.exitCode(), 0) << errors.toStdString();
    EXPECT_TRUE(errors.contains(QStringLiteral("Velto is already running; its window was brought forward.")))
        << errors.toStdString();

    // A moment later: the first copy, its engine, its record and its proxy
    // are as they were.
    velto::testing::spinEventLoop(500ms);
    EXPECT_EQ(m_first.state(), QProcess::Running);
    EXPECT_EQ(m_engine.state(), QProcess::Running);
    EXPECT_TRUE(QFile::exists(runFolder() + QLatin1Char('/') + QLatin1String(velto::EnginePidFile::kFileName)));
    EXPECT_TRUE(m_fake.calls(QStringLiteral("networksetup")).isEmpty());
}

TEST_F(RunningCopyTest, TheNextStartAfterTheFirstCopyEndedRunsNormally)
{
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        QProcess copy;
        copy.setProcessEnvironment(m_env);
        copy.start(kHost, {});
        ASSERT_TRUE(copy.waitForStarted());
        ASSERT_TRUE(answersLaterCopies(copy)) << copy.readAllStandardError().toStdString();
        copy.terminate();
        ASSERT_TRUE(copy.waitForFinished(int(std::chrono::milliseconds(kExitWait).count())));
        EXPECT_EQ(copy.exitCode(), 0);
    }
}

TEST_F(RunningCopyTest, ALockFolderOthersMayWriteToIsRefusedWithAClearMessage)
{
    ASSERT_TRUE(QDir().mkpath(lockFolder()));
    ASSERT_TRUE(QFile::setPermissions(lockFolder(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner
                                                       | QFile::ReadOther | QFile::WriteOther | QFile::ExeOther));
    QProcess copy;
    copy.setProcessEnvironment(m_env);
    copy.start(kHost, {});
    ASSERT_TRUE(copy.waitForFinished(int(std::chrono::milliseconds(kExitWait).count())));
    const QString errors = QString::fromUtf8(copy.readAllStandardError());
    EXPECT_EQ(copy.exitCode(), 1);
    EXPECT_TRUE(errors.contains(QStringLiteral("velto_client: cannot start: Cannot use the folder %1 for the "
                                               "running-copy lock: other users may write to it")
                                    .arg(lockFolder())))
        << errors.toStdString();
}

// Two copies of one user, one started with a session run-time folder and
// one without: they meet at the one lock beside the preferences, and the
// second leaves the first alone.
TEST_F(RunningCopyTest, CopiesWithDifferentEnvironmentsMeetOneLock)
{
    m_first.setProcessEnvironment(m_env);
    m_first.start(kHost, {});
    ASSERT_TRUE(m_first.waitForStarted());
    ASSERT_TRUE(answersLaterCopies(m_first)) << m_first.readAllStandardError().toStdString();
    m_fake.clearCalls();

    QProcessEnvironment withoutRuntime = m_env;
    withoutRuntime.remove(QStringLiteral("XDG_RUNTIME_DIR"));
    withoutRuntime.insert(QStringLiteral("TMPDIR"), m_root.path() + QStringLiteral("/tmp"));
    QDir().mkpath(m_root.path() + QStringLiteral("/tmp"));
    QProcess second;
    second.setProcessEnvironment(withoutRuntime);
    second.start(kHost, {});
    ASSERT_TRUE(second.waitForStarted());
    ASSERT_TRUE(second.waitForFinished(int(std::chrono::milliseconds(kExitWait).count())));
    const QString errors = QString::fromUtf8(second.readAllStandardError());
    EXPECT_EQ(second.exitCode(), 0) << errors.toStdString();
    EXPECT_TRUE(errors.contains(QStringLiteral("Velto is already running; its window was brought forward.")))
        << errors.toStdString();
    EXPECT_EQ(m_first.state(), QProcess::Running);
    EXPECT_TRUE(m_fake.calls(QStringLiteral("networksetup")).isEmpty());
}

// Without a session run-time folder the run folder lives under the user's
// own home: a folder another user made first in the shared temporary folder
// (here one open to everybody, as a stranger's would be) changes nothing.
TEST_F(RunningCopyTest, AFolderSquattedInTheSharedTemporaryFolderChangesNothing)
{
    const QString tmp = m_root.path() + QStringLiteral("/tmp");
    const QString squatted = tmp + QStringLiteral("/velto-") + QString::number(::getuid());
    ASSERT_TRUE(QDir().mkpath(squatted));
    ASSERT_TRUE(QFile::setPermissions(squatted, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner
                                                    | QFile::ReadOther | QFile::WriteOther | QFile::ExeOther));
    QProcessEnvironment env = m_env;
    env.remove(QStringLiteral("XDG_RUNTIME_DIR"));
    env.insert(QStringLiteral("TMPDIR"), tmp);
    env.insert(QStringLiteral("XDG_STATE_HOME"), home() + QStringLiteral("/.local/state"));
    m_first.setProcessEnvironment(env);
    m_first.start(kHost, {});
    ASSERT_TRUE(m_first.waitForStarted());
    ASSERT_TRUE(answersLaterCopies(m_first)) << m_first.readAllStandardError().toStdString();
    // Nothing of it went into the stranger's folder.
    EXPECT_TRUE(QDir(squatted).isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System));
}

TEST_F(RunningCopyTest, TheSocketFileGoesAtQuit)
{
    m_first.setProcessEnvironment(m_env);
    m_first.start(kHost, {});
    ASSERT_TRUE(m_first.waitForStarted());
    ASSERT_TRUE(answersLaterCopies(m_first)) << m_first.readAllStandardError().toStdString();
    const QString socket = lockFolder() + QLatin1Char('/') + QLatin1String(velto::InstanceLock::kSocketFileName);
    EXPECT_TRUE(QFileInfo::exists(socket));
    m_first.terminate();
    ASSERT_TRUE(m_first.waitForFinished(int(std::chrono::milliseconds(kExitWait).count())));
    EXPECT_FALSE(QFileInfo::exists(socket));
}

// Copies with separate preference folders are separate copies: both run,
// each with its own lock and run folder, and the one started second never
// touches the engine (or the record) of the one started first, even when
// they share a session run-time folder.
TEST_F(RunningCopyTest, CopiesWithSeparatePreferencesLeaveEachOthersEngineAlone)
{
    const QString otherHome = m_root.path() + QStringLiteral("/other-home");
    struct Row {
        const char *name;
        // The second copy's environment beside the first's.
        std::function<void(QProcessEnvironment &)> second;
        QString secondLockFolder;
    };
    const Row rows[] = {
        {"two homes, one run-time folder",
         [&](QProcessEnvironment &env) {
             env.insert(QStringLiteral("HOME"), otherHome);
             env.insert(QStringLiteral("XDG_DATA_HOME"), otherHome + QStringLiteral("/.local/share"));
             env.insert(QStringLiteral("XDG_CONFIG_HOME"), otherHome + QStringLiteral("/.config"));
         },
         otherHome + QStringLiteral("/.local/share/Velto/Velto")},
        {"one home, another data folder",
         [&](QProcessEnvironment &env) {
             env.insert(QStringLiteral("XDG_DATA_HOME"), otherHome + QStringLiteral("/data"));
         },
         otherHome + QStringLiteral("/data/Velto/Velto")},
    };
    const QString recordName = QLatin1String(velto::EnginePidFile::kFileName);
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        QDir(otherHome).removeRecursively();
        QDir().mkpath(otherHome);
        m_first.setProcessEnvironment(m_env);
        m_first.start(kHost, {});
        ASSERT_TRUE(m_first.waitForStarted());
        ASSERT_TRUE(answersLaterCopies(m_first)) << m_first.readAllStandardError().toStdString();
        // The first copy's engine, recorded in its run folder and, as an
        // older layout kept it, in the shared run-time folder too.
        plantTheFirstCopysConnection();
        velto::EngineService::prepareRunDirectory(runtime() + QStringLiteral("/velto"));
        ASSERT_TRUE(QFile::copy(runFolder() + QLatin1Char('/') + recordName,
                                runtime() + QStringLiteral("/velto/") + recordName));
        m_fake.clearCalls();

        QProcessEnvironment env = m_env;
        row.second(env);
        QProcess second;
        second.setProcessEnvironment(env);
        second.start(kHost, {});
        ASSERT_TRUE(second.waitForStarted());
        // Both run: the second is a copy of its own, not a later start of the first.
        ASSERT_TRUE(answersLaterCopies(second, row.secondLockFolder)) << second.readAllStandardError().toStdString();
        EXPECT_TRUE(QFileInfo::exists(row.secondLockFolder + QStringLiteral("/velto.lock")));
        velto::testing::spinEventLoop(500ms);
        EXPECT_EQ(m_first.state(), QProcess::Running);
        EXPECT_EQ(second.state(), QProcess::Running);
        EXPECT_EQ(m_engine.state(), QProcess::Running) << "the second copy ended the first copy's engine";
        EXPECT_TRUE(QFile::exists(runFolder() + QLatin1Char('/') + recordName));
        EXPECT_TRUE(QFile::exists(runtime() + QStringLiteral("/velto/") + recordName));
        EXPECT_FALSE(QFile::exists(row.secondLockFolder + QStringLiteral("/run/") + recordName));

        for (QProcess *copy : {&second, &m_first, &m_engine}) {
            copy->terminate();
            ASSERT_TRUE(copy->waitForFinished(int(std::chrono::milliseconds(kExitWait).count())));
        }
        QDir(runtime() + QStringLiteral("/velto")).removeRecursively();
        QFile::remove(runFolder() + QLatin1Char('/') + recordName);
    }
}

} // namespace
