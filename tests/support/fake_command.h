#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

namespace velto::testing {

// A temporary folder of fake programs, put first on PATH for the lifetime of
// the object (PATH is restored afterwards). Every fake records each call,
// with its arguments kept apart exactly as they were passed, in one shared
// log, so tests can check both the arguments and the order across commands.
class FakeCommand {
public:
    struct Call {
        QString program;
        QStringList arguments;
    };

    FakeCommand();
    ~FakeCommand();
    FakeCommand(const FakeCommand &) = delete;
    FakeCommand &operator=(const FakeCommand &) = delete;

    // A fake `name` that records its call, prints `standardOutput` and
    // exits with `exitCode`.
    void install(const QString &name, const QByteArray &standardOutput = {}, int exitCode = 0);

    // A fake `name` that records its call and then runs `shellBody`
    // (POSIX sh).
    void installScript(const QString &name, const QString &shellBody);

    // Every recorded call, in order; or only those of one program.
    QList<Call> calls() const;
    QList<Call> calls(const QString &name) const;
    void clearCalls();

    QString directory() const;
    bool isValid() const;

private:
    QString recordPrologue(const QString &name) const;
    void writeExecutable(const QString &name, const QString &body);

    QTemporaryDir m_dir;
    QByteArray m_savedPath;
    bool m_hadPath = false;
};

} // namespace velto::testing
