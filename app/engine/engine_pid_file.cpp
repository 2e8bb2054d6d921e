/*
 * Keeps a small text record of one process on disk and checks whether a process id still belongs
 * to it. Writing puts the id, the binary and an optional session file on separate lines, and
 * reading takes them back by position. The static checks ask the operating system and never open
 * the record, so a caller reads an entry first and passes its fields to them.
 */
#include "app/engine/engine_pid_file.h"

#include "app/platform/log.h"

#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <signal.h>
#if defined(Q_OS_MACOS)
#include <libproc.h>
#include <sys/sysctl.h>
#include <cstring>
#endif

namespace velto {

EnginePidFile::EnginePidFile(QString path)
    : m_path(std::move(path))
{
}

void EnginePidFile::write(qint64 pid, const QString &binary, const QString &sessionFile) const
{
    QSaveFile file(m_path);
    bool written = file.open(QIODevice::WriteOnly);
    if (written) {
        file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
        QByteArray bytes = QByteArray::number(pid) + '\n' + binary.toUtf8() + '\n';
        if (!sessionFile.isEmpty())
            bytes += sessionFile.toUtf8() + '\n';
        // A short write skips the commit, so the temporary file is dropped and an earlier record
        // stays as it was.
        written = file.write(bytes) == bytes.size() && file.commit();
    }
    if (!written)
        vlog("ENGINE", QStringLiteral("cannot record the engine process in %1: %2").arg(m_path, file.errorString()));
}

std::optional<EnginePidFile::Entry> EnginePidFile::read() const
{
    QFile file(m_path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    const QList<QByteArray> lines = file.read(64 * 1024).split('\n');
    if (lines.size() < 2)
        return std::nullopt;
    bool ok = false;
    Entry entry;
    entry.pid = lines.at(0).trimmed().toLongLong(&ok);
    entry.binary = QString::fromUtf8(lines.at(1));
    // "812\n/opt/e\n" splits into three parts, the last one empty, so sessionFile stays empty.
    if (lines.size() > 2)
        entry.sessionFile = QString::fromUtf8(lines.at(2));
    // kill() takes 0 and negative ids as process groups, and 1 is the init process.
    if (!ok || entry.pid <= 1 || entry.binary.isEmpty())
        return std::nullopt;
    return entry;
}

void EnginePidFile::remove() const
{
    QFile::remove(m_path);
}

namespace {

// The executable file of a process, symbolic links resolved; empty when the
// process is gone (or a zombie) or cannot be inspected.
QString executableOf(qint64 pid)
{
#if defined(Q_OS_MACOS)
    char buffer[PROC_PIDPATHINFO_MAXSIZE];
    const int length = proc_pidpath(int(pid), buffer, sizeof(buffer));
    if (length <= 0)
        return {};
    return QFileInfo(QString::fromUtf8(buffer, length)).canonicalFilePath();
#else
    return QFileInfo(QStringLiteral("/proc/%1/exe").arg(pid)).canonicalFilePath();
#endif
}

// The arguments of a process; empty when it is gone or cannot be inspected.
QList<QByteArray> argumentsOf(qint64 pid)
{
#if defined(Q_OS_MACOS)
    int mib[3] = {CTL_KERN, KERN_PROCARGS2, int(pid)};
    size_t size = 0;
    // With no buffer, this call only asks for the size needed.
    if (::sysctl(mib, 3, nullptr, &size, nullptr, 0) != 0 || size < sizeof(int))
        return {};
    QByteArray buffer(qsizetype(size), '\0');
    if (::sysctl(mib, 3, buffer.data(), &size, nullptr, 0) != 0 || size < sizeof(int))
        return {};
    buffer.truncate(qsizetype(size));
    // argc, the executable's path, padding, then the arguments.
    int argc = 0;
    std::memcpy(&argc, buffer.constData(), sizeof argc);
    QList<QByteArray> parts = buffer.mid(sizeof argc).split('\0');
    parts.removeAll(QByteArray());
    // Part 0 is the executable's path, so argc 4 takes parts 1 to 4; the environment follows the
    // arguments, hence the limit.
    return parts.mid(1, argc);
#else
    QFile file(QStringLiteral("/proc/%1/cmdline").arg(pid));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.read(256 * 1024).split('\0');
#endif
}

} // namespace

bool EnginePidFile::startedWith(qint64 pid, const QString &sessionFile)
{
    if (pid <= 1 || sessionFile.isEmpty())
        return false;
    // Matches one whole argument byte for byte, so the path must be spelled as it was at launch.
    return argumentsOf(pid).contains(QFile::encodeName(sessionFile));
}

bool EnginePidFile::runsBinary(qint64 pid, const QString &binary)
{
    // Signal 0 delivers nothing; it only tests that the process exists and may be signalled.
    if (pid <= 1 || ::kill(pid_t(pid), 0) != 0)
        return false;
    const QString wanted = QFileInfo(binary).canonicalFilePath();
    // A missing binary and a vanished process both resolve to an empty path, which would otherwise
    // compare equal.
    return !wanted.isEmpty() && executableOf(pid) == wanted;
}

} // namespace velto
