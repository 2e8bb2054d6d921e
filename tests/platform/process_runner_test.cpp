/*
 * Starts real child processes through runIn and checks what comes back in ProcessResult: the
 * outcome, exit code, both output streams and error text. The suite is parameterized by Mode, so a
 * case's body runs once against the coroutine and once against the blocking call, and both must
 * meet the same expectations. The commands rely on a POSIX shell, printf and signals.
 */
#include "app/platform/process_runner.h"

#include "support/test_environment.h"

#include <QCoroTask>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <signal.h>

using namespace velto;
using namespace std::chrono_literals;
using Outcome = ProcessResult::Outcome;

namespace {

// Every case runs through both the coroutine and the blocking form.
enum class Mode { Async, Blocking };

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of Mode;
// failure messages then show the name instead of a raw value.
void PrintTo(Mode mode, std::ostream *out)
{
    *out << (mode == Mode::Async ? "Async" : "Blocking");
}

ProcessResult runIn(Mode mode, const QString &program, const QStringList &arguments,
                    std::chrono::milliseconds limit, const ProcessOptions &options = {})
{
    if (mode == Mode::Blocking)
        return ProcessRunner::runBlocking(program, arguments, limit, options);
    // waitFor spins a local event loop until the task ends, which is why SetUp calls ensureApp
    // before a test body gets here.
    return QCoro::waitFor(ProcessRunner::run(program, arguments, limit, options));
}

// Gives an empty string when the file can't be opened; toLongLong turns that into 0, so a missing
// pid file is caught by the check on the number. Trimming drops the newline that echo adds.
QString readText(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(file.readAll()).trimmed();
}

class ProcessRunnerTest : public ::testing::TestWithParam<Mode> {
protected:
    void SetUp() override { velto::testing::ensureApp(); }
};

} // namespace

TEST_P(ProcessRunnerTest, ReturnsExitCodeAndBothOutputs)
{
    const ProcessResult result = runIn(GetParam(), QStringLiteral("/bin/sh"),
                                       {QStringLiteral("-c"), QStringLiteral("printf 'out\\n'; printf 'err' >&2; exit 7")},
                                       5s);
    EXPECT_EQ(result.outcome, Outcome::Finished);
    EXPECT_TRUE(result.started());
    // Ending normally and succeeding are separate: exit code 7 still counts as Finished, but not
    // as success.
    EXPECT_FALSE(result.succeeded());
    EXPECT_EQ(result.exitCode, 7);
    EXPECT_EQ(result.outputText(), QStringLiteral("out\n"));
    EXPECT_EQ(result.standardError, QByteArray("err"));
}

TEST_P(ProcessRunnerTest, ArgumentsReachTheProgramUnparsed)
{
    QTemporaryDir dir;
    const QString trap = dir.filePath(QStringLiteral("created"));
    // printf reuses the format "%s|" for each remaining argument. Three arguments give three bars,
    // and the closing "||" shows that the empty last argument was passed on and not dropped.
    const QStringList arguments{QStringLiteral("%s|"), QStringLiteral("two words"),
                                QStringLiteral("$(touch %1); *").arg(trap), QString()};
    const ProcessResult result = runIn(GetParam(), QStringLiteral("printf"), arguments, 5s);
    ASSERT_TRUE(result.succeeded()) << result.errorText.toStdString();
    EXPECT_EQ(result.outputText(), QStringLiteral("two words|$(touch %1); *||").arg(trap));
    // Had a shell parsed the arguments, the $(touch ...) part would have created this file.
    EXPECT_FALSE(QFile::exists(trap));
}

TEST_P(ProcessRunnerTest, UsesGivenEnvironmentAndWorkingDirectory)
{
    QTemporaryDir dir;
    ProcessOptions options;
    // Starting from a copy of the current environment keeps PATH and the rest, with one variable
    // added.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("VELTO_PROBE"), QStringLiteral("value 1"));
    options.environment = environment;
    options.workingDirectory = dir.path();
    const ProcessResult result = runIn(GetParam(), QStringLiteral("/bin/sh"),
                                       {QStringLiteral("-c"), QStringLiteral("pwd -P; printf '%s' \"$VELTO_PROBE\"")},
                                       5s, options);
    ASSERT_TRUE(result.succeeded());
    // pwd -P prints the path with symbolic links resolved, so the expected path must be canonical
    // too; the temporary folder may lie behind a link.
    const QString realDir = QDir(dir.path()).canonicalPath();
    EXPECT_EQ(result.outputText(), realDir + QStringLiteral("\nvalue 1"));
}

TEST_P(ProcessRunnerTest, MissingProgramFailsToStart)
{
    // One absolute path and one bare name that needs a PATH search: both must end as FailedToStart
    // with an error text.
    for (const QString &program : {QStringLiteral("/nonexistent/velto-no-such-program"),
                                   QStringLiteral("velto-no-such-program-on-path")}) {
        const ProcessResult result = runIn(GetParam(), program, {QStringLiteral("-x")}, 5s);
        EXPECT_EQ(result.outcome, Outcome::FailedToStart) << program.toStdString();
        EXPECT_FALSE(result.started());
        EXPECT_FALSE(result.errorText.isEmpty());
    }
}

TEST_P(ProcessRunnerTest, CommandOutlivingItsLimitIsKilled)
{
    QTemporaryDir dir;
    const QString pidFile = dir.filePath(QStringLiteral("pid"));
    // exec replaces the shell with sleep under the same pid, so the number written by echo $$ is
    // that of the process the limit ends. Without it, sleep could run as a grandchild and outlive
    // the shell.
    const ProcessResult result =
        runIn(GetParam(), QStringLiteral("/bin/sh"),
              {QStringLiteral("-c"), QStringLiteral("echo $$ > '%1'; printf partial; exec sleep 30").arg(pidFile)},
              300ms);
    EXPECT_EQ(result.outcome, Outcome::TimedOut);
    EXPECT_FALSE(result.succeeded());
    // Output written before the kill is still handed over.
    EXPECT_EQ(result.outputText(), QStringLiteral("partial"));
    const qint64 pid = readText(pidFile).toLongLong();
    // This must stop the test: kill with pid 0 would address the test's own process group and
    // succeed.
    ASSERT_GT(pid, 0);
    // Reaped, not just signalled: no process (not even a zombie) is left.
    EXPECT_EQ(::kill(pid_t(pid), 0), -1);
}

TEST_P(ProcessRunnerTest, CommandEndedBySignalIsCrashed)
{
    const ProcessResult result = runIn(GetParam(), QStringLiteral("/bin/sh"),
                                       {QStringLiteral("-c"), QStringLiteral("kill -9 $$")}, 5s);
    EXPECT_EQ(result.outcome, Outcome::Crashed);
    EXPECT_TRUE(result.started());
    EXPECT_FALSE(result.succeeded());
}

// The lambda gives the suffix of each test name, which must be unique and may hold no spaces or
// punctuation.
INSTANTIATE_TEST_SUITE_P(BothForms, ProcessRunnerTest, ::testing::Values(Mode::Async, Mode::Blocking),
                         [](const ::testing::TestParamInfo<Mode> &info) {
                             return info.param == Mode::Async ? "Async" : "Blocking";
                         });
