// The host program as a user starts it: it comes up, stops cleanly when asked
// to, keeps nothing but the preference store, and refuses to start with a
// clear message when the application library or its entry point is missing.
#include "support/test_environment.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <chrono>

namespace {

using namespace std::chrono_literals;

// Long enough for a start-up failure (a missing library, a crash while the
// window is set up) to show; a healthy program is still running then.
constexpr auto kStayUp = 2s;
constexpr auto kExitWait = 10s;

const QString kHost = QStringLiteral(VELTO_BUILD_DIR "/bin/velto_client");

// A private home: every folder the platform may write to lies in `root`.
class ScratchHome {
public:
    QString home() const { return m_root.path() + QStringLiteral("/home"); }
    QString dataFolder() const { return home() + QStringLiteral("/.local/share/Velto/Velto"); }

    QProcessEnvironment environment() const
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        env.insert(QStringLiteral("HOME"), home());
        env.insert(QStringLiteral("XDG_DATA_HOME"), home() + QStringLiteral("/.local/share"));
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), home() + QStringLiteral("/.config"));
        env.insert(QStringLiteral("XDG_STATE_HOME"), home() + QStringLiteral("/.local/state"));
        // The toolkit's caches (fonts) and run-time sockets are not the
        // application's saving; they stay out of the home checked below.
        env.insert(QStringLiteral("XDG_CACHE_HOME"), m_root.path() + QStringLiteral("/cache"));
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), m_root.path() + QStringLiteral("/runtime"));
        // Its control-plane calls and engine go where nothing answers, never
        // to a ./run.sh's local service beside the test.
        for (const auto &[name, value] : m_profile.environment())
            env.insert(name, value);
        QDir().mkpath(home());
        QDir().mkpath(m_root.path() + QStringLiteral("/runtime"));
        QFile::setPermissions(m_root.path() + QStringLiteral("/runtime"),
                              QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        return env;
    }

    QStringList filesInHome() const
    {
        QStringList files;
        QDirIterator it(home(), QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
        while (it.hasNext())
            files << it.next();
        return files;
    }

    QString root() const { return m_root.path(); }

private:
    QTemporaryDir m_root;
    velto::testing::UnreachableDeployment m_profile;
};

struct Outcome {
    bool exited = false;
    QProcess::ExitStatus status = QProcess::CrashExit;
    int code = -1;
    QString errors;
};

Outcome runUntilExit(const QString &program, const QProcessEnvironment &env)
{
    QProcess process;
    process.setProcessEnvironment(env);
    process.start(program, {});
    Outcome out;
    if (!process.waitForStarted(int(std::chrono::milliseconds(kExitWait).count())))
        return out;
    out.exited = process.waitForFinished(int(std::chrono::milliseconds(kExitWait).count()));
    if (!out.exited) {
        process.kill();
        process.waitForFinished();
    }
    out.status = process.exitStatus();
    out.code = process.exitCode();
    out.errors = QString::fromUtf8(process.readAllStandardError());
    return out;
}

} // namespace

TEST(HostProgram, ComesUpAndStopsCleanlyOnTerminate)
{
    velto::testing::ensureApp();
    ASSERT_TRUE(QFile::exists(kHost));
    ScratchHome scratch;
    QProcess process;
    process.setProcessEnvironment(scratch.environment());
    process.start(kHost, {});
    ASSERT_TRUE(process.waitForStarted());
    EXPECT_FALSE(process.waitForFinished(int(std::chrono::milliseconds(kStayUp).count())))
        << "exited early: " << process.readAllStandardError().toStdString();
    ASSERT_EQ(process.state(), QProcess::Running);

    process.terminate(); // SIGTERM
    ASSERT_TRUE(process.waitForFinished(int(std::chrono::milliseconds(kExitWait).count())));
    const QString errors = QString::fromUtf8(process.readAllStandardError());
    EXPECT_EQ(process.exitStatus(), QProcess::NormalExit) << errors.toStdString();
    EXPECT_EQ(process.exitCode(), 0) << errors.toStdString();
    EXPECT_FALSE(errors.contains(QLatin1String("cannot start"))) << errors.toStdString();

    // The host and the application save nothing but the preference store,
    // beside which the running-copy lock stays; its socket is gone.
    for (const QString &file : scratch.filesInHome())
        EXPECT_TRUE(file.startsWith(scratch.dataFolder() + QStringLiteral("/preferences.json"))
                    || file == scratch.dataFolder() + QStringLiteral("/velto.lock"))
            << file.toStdString();
}

TEST(HostProgram, RefusesToStartWithoutItsApplicationLibrary)
{
    velto::testing::ensureApp();
    struct Case {
        const char *name;
        const char *libraryContent; // nullptr: copy of a real library without the entry points; "": none
        const char *message;
    };
    const Case cases[] = {
        {"no library", "", "cannot start: the application library " VELTO_APP_LIBRARY_FILE " was not found (looked in "},
        {"not a library", "not an ELF file\n", "could not be loaded"},
        {"no entry point", nullptr, "has no entry point velto_plugin_registry"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ScratchHome scratch;
        // The host alone in a folder of its own, so nothing beside it or
        // above it is the application library.
        const QString bin = scratch.root() + QStringLiteral("/bin");
        ASSERT_TRUE(QDir().mkpath(bin));
        ASSERT_TRUE(QFile::copy(kHost, bin + QStringLiteral("/velto_client")));
        const QString library = bin + QStringLiteral("/" VELTO_APP_LIBRARY_FILE);
        if (!c.libraryContent) {
            ASSERT_TRUE(QFile::copy(QStringLiteral(VELTO_BUILD_DIR "/libvelto_logic.so"), library));
        } else if (*c.libraryContent) {
            QFile file(library);
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            file.write(c.libraryContent);
        }

        const Outcome out = runUntilExit(bin + QStringLiteral("/velto_client"), scratch.environment());
        ASSERT_TRUE(out.exited);
        EXPECT_EQ(out.status, QProcess::NormalExit) << out.errors.toStdString();
        EXPECT_EQ(out.code, 1);
        EXPECT_TRUE(out.errors.contains(QLatin1String("velto_client: "))) << out.errors.toStdString();
        EXPECT_TRUE(out.errors.contains(QLatin1String(c.message))) << out.errors.toStdString();
        EXPECT_TRUE(scratch.filesInHome().isEmpty()) << scratch.filesInHome().join(QLatin1Char(' ')).toStdString();
    }
}
