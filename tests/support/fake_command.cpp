/*
 * Puts shell scripts that stand in for real programs first on PATH and reads back how they were
 * called. Each script begins with a prologue that appends its name and arguments to one log in the
 * temporary folder, then runs its own body. calls() parses that log with the same separator the
 * prologue writes, so the two formats must change together.
 */
#include "tests/support/fake_command.h"

#include <QFile>
#include <QtGlobal>

namespace velto::testing {

namespace {
// Separates the fields of one recorded call; cannot occur in a normal argument.
constexpr char kFieldSeparator = '\x1f';

QString shellQuote(const QString &text)
{
    // A single quote cannot be escaped inside single quotes, so it closes, escapes and reopens
    // them: it's becomes 'it'\''s'.
    QString quoted = text;
    quoted.replace(QLatin1Char('\''), QStringLiteral("'\\''"));
    return QLatin1Char('\'') + quoted + QLatin1Char('\'');
}
} // namespace

FakeCommand::FakeCommand()
{
    // qgetenv gives an empty value for both an unset and an empty PATH; the flag lets the
    // destructor tell them apart.
    m_hadPath = qEnvironmentVariableIsSet("PATH");
    m_savedPath = qgetenv("PATH");
    QByteArray path = QFile::encodeName(m_dir.path());
    // A trailing ':' would add the current directory to the search.
    if (!m_savedPath.isEmpty())
        path += ':' + m_savedPath;
    qputenv("PATH", path);
}

FakeCommand::~FakeCommand()
{
    if (m_hadPath)
        qputenv("PATH", m_savedPath);
    else
        qunsetenv("PATH");
}

bool FakeCommand::isValid() const
{
    return m_dir.isValid();
}

QString FakeCommand::directory() const
{
    return m_dir.path();
}

QString FakeCommand::recordPrologue(const QString &name) const
{
    // The shell's printf repeats its format for each argument, so "$@" needs no loop. The
    // two-value arg() fills both places in one pass, so a "%2" inside the name stays as it is.
    const QString log = shellQuote(m_dir.filePath(QStringLiteral("calls.log")));
    // printf keeps every argument apart, spaces and all.
    return QStringLiteral("printf '%s\\037' %1 \"$@\" >> %2\nprintf '\\n' >> %2\n")
        .arg(shellQuote(name), log);
}

void FakeCommand::writeExecutable(const QString &name, const QString &body)
{
    QFile file(m_dir.filePath(name));
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return;
    file.write(QByteArrayLiteral("#!/bin/sh\n"));
    file.write(recordPrologue(name).toUtf8());
    file.write(body.toUtf8());
    // Closed before any test runs it, since Linux refuses to execute a file that is still open for
    // writing.
    file.close();
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
}

void FakeCommand::install(const QString &name, const QByteArray &standardOutput, int exitCode)
{
    // The output is kept in its own file and printed by cat, so the shell never interprets its
    // bytes.
    const QString outputFile = m_dir.filePath(name + QStringLiteral(".out"));
    QFile out(outputFile);
    if (out.open(QIODevice::WriteOnly | QIODevice::Truncate))
        out.write(standardOutput);
    out.close();
    writeExecutable(name, QStringLiteral("cat %1\nexit %2\n").arg(shellQuote(outputFile)).arg(exitCode));
}

void FakeCommand::installScript(const QString &name, const QString &shellBody)
{
    writeExecutable(name, shellBody + QLatin1Char('\n'));
}

QList<FakeCommand::Call> FakeCommand::calls() const
{
    QList<Call> result;
    QFile file(m_dir.filePath(QStringLiteral("calls.log")));
    // No log yet means no calls, not an error.
    if (!file.open(QIODevice::ReadOnly))
        return result;
    const QList<QByteArray> lines = file.readAll().split('\n');
    for (const QByteArray &line : lines) {
        if (line.isEmpty())
            continue;
        // A call of "git" with one empty argument is logged as two separators after the name and
        // splits into "git", "" and ""; dropping the last leaves the empty argument in place.
        QList<QByteArray> fields = line.split(kFieldSeparator);
        fields.removeLast();  // every field ends with a separator
        if (fields.isEmpty())
            continue;
        Call call;
        call.program = QString::fromUtf8(fields.takeFirst());
        for (const QByteArray &field : fields)
            call.arguments.append(QString::fromUtf8(field));
        result.append(call);
    }
    return result;
}

QList<FakeCommand::Call> FakeCommand::calls(const QString &name) const
{
    QList<Call> result;
    for (const Call &call : calls()) {
        if (call.program == name)
            result.append(call);
    }
    return result;
}

void FakeCommand::clearCalls()
{
    QFile::remove(m_dir.filePath(QStringLiteral("calls.log")));
}

} // namespace velto::testing
