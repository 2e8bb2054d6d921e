#include "app/platform/stored_file.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace velto {

namespace {

constexpr mode_t kOwnerOnlyFile = S_IRUSR | S_IWUSR;
constexpr mode_t kPrivateFolder = S_IRWXU;
// Bytes handed to one write call.
constexpr size_t kWriteChunk = 1 << 20;

QString systemText(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

QByteArray nativePath(const QString &path)
{
    return QFile::encodeName(path);
}

// Why a file of this kind is not read or replaced.
QString notARegularFile(mode_t mode)
{
    if (S_ISLNK(mode))
        return QStringLiteral("is a symbolic link");
    if (S_ISDIR(mode))
        return QStringLiteral("is a folder");
    return QStringLiteral("is not a regular file");
}

int closeChecked(int fd)
{
    // A close interrupted by a signal has still released the descriptor on
    // the systems we run on; trying again could close someone else's.
    const int result = ::close(fd);
    if (result != 0 && errno == EINTR)
        return 0;
    return result;
}

// Names for the new file next to the target: unique within this process,
// and O_EXCL settles any clash with another one. One counter for the
// process, not per file or per store: two writers of one folder must never
// draw the same name.
std::atomic<quint64> &temporarySerial()
{
    static std::atomic<quint64> serial{0};
    return serial;
}

int openNewBeside(const QString &path, QByteArray *tempPath)
{
    const QFileInfo target(path);
    for (int attempt = 0; attempt < 100; ++attempt) {
        *tempPath = nativePath(target.absolutePath() + QLatin1Char('/') + QLatin1Char('.') + target.fileName()
                               + QStringLiteral(".new-%1-%2").arg(::getpid()).arg(++temporarySerial()));
        const int fd = ::open(tempPath->constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                              kOwnerOnlyFile);
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
    errno = EEXIST;
    return -1;
}

QString writeAll(int fd, const QByteArray &bytes)
{
    const char *data = bytes.constData();
    size_t left = size_t(bytes.size());
    while (left > 0) {
        const ssize_t written = ::write(fd, data, std::min(left, kWriteChunk));
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return systemText(errno);
        }
        if (written == 0)
            return systemText(ENOSPC);
        data += written;
        left -= size_t(written);
    }
    return {};
}

QString syncFolder(const QString &folder)
{
    const int fd = ::open(nativePath(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return systemText(errno);
    QString failure;
    if (::fsync(fd) != 0 && errno != EINVAL && errno != ENOTSUP)
        failure = systemText(errno);
    ::close(fd);
    return failure;
}

} // namespace

bool StoredFile::makePrivateFolders(const QString &folder)
{
    QStringList missing;
    QString current = QDir::cleanPath(folder);
    while (!current.isEmpty() && !QFileInfo::exists(current)) {
        missing.prepend(current);
        const QString parent = QFileInfo(current).absolutePath();
        if (parent == current)
            break;
        current = parent;
    }
    for (const QString &path : missing) {
        if (::mkdir(nativePath(path).constData(), kPrivateFolder) != 0 && errno != EEXIST)
            return false;
    }
    return QFileInfo(folder).isDir();
}

StoredFile::Reading StoredFile::read(const QString &path, qint64 maxBytes)
{
    Reading reading;
    // No link is followed and nothing but a regular file is read: a FIFO
    // opened without O_NONBLOCK waits for a writer for good.
    const int fd = ::open(nativePath(path).constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        if (error == ENOENT)
            return reading;
        reading.state = State::Unreadable;
        struct stat link {};
        if (error == ELOOP && ::lstat(nativePath(path).constData(), &link) == 0 && S_ISLNK(link.st_mode))
            reading.failure = notARegularFile(link.st_mode);
        else
            reading.failure = systemText(error);
        return reading;
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        reading.state = State::Unreadable;
        reading.failure = systemText(errno);
        ::close(fd);
        return reading;
    }
    if (!S_ISREG(info.st_mode)) {
        reading.state = State::Unreadable;
        reading.failure = notARegularFile(info.st_mode);
        ::close(fd);
        return reading;
    }
    const QString tooLarge = QStringLiteral("is larger than %1 bytes").arg(maxBytes);
    if (info.st_size > maxBytes) {
        reading.state = State::Unreadable;
        reading.failure = tooLarge;
        ::close(fd);
        return reading;
    }
    QByteArray bytes;
    bytes.resize(qsizetype(info.st_size));
    qint64 total = 0;
    for (;;) {
        // One byte past the bound tells a file that grew meanwhile.
        if (total >= bytes.size())
            bytes.resize(qsizetype(std::min<qint64>(maxBytes + 1, std::max<qint64>(total * 2, total + 4096))));
        if (total >= bytes.size())
            break;
        const ssize_t got = ::read(fd, bytes.data() + total, size_t(bytes.size() - total));
        if (got < 0) {
            if (errno == EINTR)
                continue;
            reading.state = State::Unreadable;
            reading.failure = systemText(errno);
            ::close(fd);
            return reading;
        }
        if (got == 0)
            break;
        total += got;
    }
    ::close(fd);
    if (total > maxBytes) {
        reading.state = State::Unreadable;
        reading.failure = tooLarge;
        return reading;
    }
    bytes.truncate(qsizetype(total));
    reading.state = State::Read;
    reading.bytes = std::move(bytes);
    return reading;
}

QString StoredFile::write(const QString &path, const QByteArray &bytes)
{
    const QFileInfo target(path);
    const QString folder = target.absolutePath();
    if (!makePrivateFolders(folder))
        return QStringLiteral("cannot create the folder %1").arg(folder);
    struct stat existing {};
    if (::lstat(nativePath(path).constData(), &existing) == 0 && !S_ISREG(existing.st_mode))
        return target.fileName() + QLatin1Char(' ') + notARegularFile(existing.st_mode);

    QByteArray tempPath;
    const int fd = openNewBeside(path, &tempPath);
    if (fd < 0)
        return systemText(errno);
    const auto abandon = [&tempPath](int error) {
        ::unlink(tempPath.constData());
        return systemText(error);
    };
    // Owner only, whatever the process's file mode mask.
    if (::fchmod(fd, kOwnerOnlyFile) != 0) {
        const int error = errno;
        ::close(fd);
        return abandon(error);
    }
    if (const QString failure = writeAll(fd, bytes); !failure.isEmpty()) {
        ::close(fd);
        ::unlink(tempPath.constData());
        return failure;
    }
    // A full disk often shows only here (delayed allocation) or at close.
    if (::fsync(fd) != 0) {
        const int error = errno;
        ::close(fd);
        return abandon(error);
    }
    if (closeChecked(fd) != 0)
        return abandon(errno);
    if (::rename(tempPath.constData(), nativePath(path).constData()) != 0)
        return abandon(errno);
    return syncFolder(folder);
}

QString StoredFile::keepAside(const QString &path, const QString &tag, QString *failure)
{
    const QByteArray from = nativePath(path);
    const QString stem = path + tag + QLatin1Char('-') + QString::number(QDateTime::currentMSecsSinceEpoch());
    for (int n = 0; n < 1000; ++n) {
        const QString aside = n == 0 ? stem : stem + QLatin1Char('-') + QString::number(n);
        // A hard link fails when the name is taken, so nothing kept aside
        // before is ever replaced; the original name goes only after that.
        if (::link(from.constData(), nativePath(aside).constData()) == 0) {
            ::unlink(from.constData());
            syncFolder(QFileInfo(path).absolutePath());
            return aside;
        }
        const int error = errno;
        if (error == EEXIST)
            continue;
        if (error == EPERM || error == ENOTSUP || error == EXDEV) {
            // No hard links here: a rename to a name checked free.
            struct stat taken {};
            if (::lstat(nativePath(aside).constData(), &taken) == 0)
                continue;
            if (::rename(from.constData(), nativePath(aside).constData()) == 0)
                return aside;
        }
        if (failure)
            *failure = systemText(errno);
        return {};
    }
    if (failure)
        *failure = systemText(EEXIST);
    return {};
}

} // namespace velto
