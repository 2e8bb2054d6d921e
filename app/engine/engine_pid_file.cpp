#include "app/engine/engine_pid_file.h"

#include "app/platform/log.h"

#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <signal.h>
#if defined(Q_OS_MACOS)
#include <libproc.h>
#endif

namespace velto {

EnginePidFile::EnginePidFile(QString path)
    : m_path(std::move(path))
{
}

void EnginePidFile::write(qint64 pid, const QString &binary) const
{
    QSaveFile file(m_path);
    bool written = file.open(QIODevice::WriteOnly);
    if (written) {
        file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
        const QByteArray bytes = QByteArray::number(pid) + '\n' + binary.toUtf8() + '\n';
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

} // namespace

bool EnginePidFile::runsBinary(qint64 pid, const QString &binary)
{
    if (pid <= 1 || ::kill(pid_t(pid), 0) != 0)
        return false;
    const QString wanted = QFileInfo(binary).canonicalFilePath();
    return !wanted.isEmpty() && executableOf(pid) == wanted;
}

} // namespace velto
