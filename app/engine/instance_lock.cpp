/*
 * Holds a per-user claim on one folder through an flock on an open descriptor, and lets a process
 * that finds the claim taken reach the holder over a local socket in the same folder.
 * velto_claim_running_copy ties the steps together: it claims the folder, then either listens for
 * others or sends the show request, and turns the outcome into a result code. claim must succeed
 * before listenForLaterCopies, because holding the lock is what permits removing a socket file
 * found there.
 */
#include "app/engine/instance_lock.h"

#include "app/engine/engine_service.h"
#include "app/platform/log.h"
#include "app/platform/preference_store.h"
#include "app/platform/velto_error.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace velto {

namespace {

constexpr const char *kLogTag = "INSTANCE";
// The newline is part of both messages, and each side waits for the full byte count before it
// compares.
const QByteArray kShowRequest = "show\n";
const QByteArray kShownReply = "shown\n";

QString inFolder(const QString &directory, const char *name)
{
    return directory + QLatin1Char('/') + QLatin1String(name);
}

} // namespace

InstanceLock &InstanceLock::instance()
{
    // Allocated and never deleted, so no static destructor gives the lock up while the process is
    // still winding down.
    static InstanceLock *lock = new InstanceLock();
    return *lock;
}

InstanceLock::InstanceLock() = default;

InstanceLock::~InstanceLock()
{
    // The server goes before the lock, so that no other copy can take the lock and set up its
    // socket while this one still occupies the path.
    m_server.reset();
    if (m_fd >= 0)
        ::close(m_fd);  // closing the descriptor releases the lock
}

static QString &lockDirectoryOverride()
{
    static QString directory;
    return directory;
}

QString InstanceLock::lockDirectory()
{
    if (!lockDirectoryOverride().isEmpty())
        return lockDirectoryOverride();
    return QFileInfo(PreferenceStore::instance().filePath()).absolutePath();
}

void InstanceLock::setLockDirectoryForTesting(const QString &directory)
{
    lockDirectoryOverride() = directory;
}

void InstanceLock::prepareLockDirectory(const QString &directory)
{
    auto refused = [&directory](const QString &why) {
        return VeltoError(QStringLiteral("Cannot use the folder %1 for the running-copy lock: %2").arg(directory, why));
    };
    if (!QFileInfo(directory).isDir()) {
        // Collects the missing ancestors, outermost first. For /a/b/c with only /a present the
        // list becomes /a/b, /a/b/c, the order in which mkdir can make them.
        QStringList missing;
        for (QString at = QDir::cleanPath(QDir(directory).absolutePath()); !QFileInfo::exists(at);
             at = QFileInfo(at).absolutePath()) {
            missing.prepend(at);
            if (QFileInfo(at).absolutePath() == at)
                break;
        }
        for (const QString &folder : missing) {
            // EEXIST is accepted because another copy may make the same folder between the check
            // and this call; the stat below judges what is there.
            if (::mkdir(QFile::encodeName(folder).constData(), 0700) != 0 && errno != EEXIST)
                throw refused(QString::fromLocal8Bit(strerror(errno)));
        }
    }
    struct stat info {};
    if (::stat(QFile::encodeName(directory).constData(), &info) != 0)
        throw refused(QString::fromLocal8Bit(strerror(errno)));
    // Someone else's folder, or one others may write to, would let them
    // replace the lock or the socket and so stop Velto or talk to it.
    if (!S_ISDIR(info.st_mode) || info.st_uid != ::getuid())
        throw refused(QStringLiteral("it is not a folder of this user"));
    // 022 covers the write bits of group and others: 0755 passes, 0775 is refused.
    if ((info.st_mode & 022) != 0)
        throw refused(QStringLiteral("other users may write to it (mode %1)").arg(QString::number(info.st_mode & 0777, 8)));
}

InstanceLock::Claim InstanceLock::claim(const QString &runDirectory)
{
    // This return is needed, not just quicker: flock belongs to the open file description, so
    // opening the file again would collide with this process's own lock and report another copy.
    if (m_fd >= 0 && runDirectory == m_directory)
        return Claim::Held;
    m_error.clear();
    try {
        prepareLockDirectory(runDirectory);
    } catch (const VeltoError &e) {
        m_error = e.message();
        return Claim::Refused;
    }
    // flock: released by the system when the process ends in any way, so a
    // crashed copy never blocks the next start. Not inherited by the engine.
    const QByteArray path = QFile::encodeName(inFolder(runDirectory, kLockFileName));
    // O_NOFOLLOW makes the open fail when the lock file is a symbolic link, which ends in Refused.
    const int fd = ::open(path.constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        m_error = QStringLiteral("Cannot use the run folder %1: %2")
                      .arg(runDirectory, QString::fromLocal8Bit(strerror(errno)));
        return Claim::Refused;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // Saved first, since close() may overwrite errno.
        const int why = errno;
        ::close(fd);
        if (why == EWOULDBLOCK)
            return Claim::HeldByAnotherCopy;
        m_error = QStringLiteral("Cannot use the run folder %1: %2")
                      .arg(runDirectory, QString::fromLocal8Bit(strerror(why)));
        return Claim::Refused;
    }
    // The lock of an earlier folder is let go only once the new one is held, so a failed claim
    // leaves the old state as it was. The server goes too, because its socket lies in the old
    // folder.
    if (m_fd >= 0)
        ::close(m_fd);
    m_server.reset();
    m_fd = fd;
    m_directory = runDirectory;
    return Claim::Held;
}

bool InstanceLock::listenForLaterCopies(std::function<void()> show)
{
    if (m_fd < 0)
        return false;
    // Replaced even when already listening: the handler reads m_show at each request, so the
    // newest callback is the one that runs.
    m_show = std::move(show);
    if (m_server)
        return true;
    const QString path = inFolder(m_directory, kSocketFileName);
    // Holding the lock, any socket file there is a crashed copy's.
    QLocalServer::removeServer(path);
    auto server = std::make_unique<QLocalServer>();
    // Limits the socket to this user; it has to be set before listen() to take effect.
    server->setSocketOptions(QLocalServer::UserAccessOption);
    if (!server->listen(path)) {
        vlog(kLogTag, QStringLiteral("cannot listen for later copies: %1").arg(server->errorString()));
        return false;
    }
    QLocalServer *raw = server.get();
    // A clean quit leaves no socket file behind.
    if (auto *app = QCoreApplication::instance())
        QObject::connect(app, &QCoreApplication::aboutToQuit, raw, [this] { stopListening(); });
    QObject::connect(raw, &QLocalServer::newConnection, raw, [this, raw] {
        // One signal may stand for several waiting connections, so the queue is drained.
        while (QLocalSocket *socket = raw->nextPendingConnection()) {
            QObject::connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
            // A request may arrive in pieces. Until all five bytes of "show\n" are there the
            // handler returns and leaves them buffered for the next readyRead.
            QObject::connect(socket, &QLocalSocket::readyRead, socket, [this, socket] {
                // Only the one request is understood; anything else is dropped.
                if (socket->bytesAvailable() < kShowRequest.size())
                    return;
                const QByteArray request = socket->read(kShowRequest.size());
                if (request == kShowRequest) {
                    vlog(kLogTag, QStringLiteral("a later copy asked for the window"));
                    if (m_show)
                        m_show();
                    socket->write(kShownReply);
                    socket->flush();
                }
                socket->disconnectFromServer();
            });
        }
    });
    m_server = std::move(server);
    return true;
}

void InstanceLock::stopListening()
{
    if (!m_server)
        return;
    // Read before close(), which clears the name.
    const QString path = m_server->fullServerName();
    m_server->close();
    // close() removes it on most platforms; make sure.
    if (!path.isEmpty() && QFileInfo(path).exists())
        QFile::remove(path);
    // Deleted later because this can run in a slot that has the server as its context. release()
    // empties m_server, so a second call returns at the top.
    m_server.release()->deleteLater();
}

bool InstanceLock::askRunningCopyToShow(const QString &runDirectory, std::chrono::milliseconds limit)
{
    // One deadline spans connecting, writing and reading: if connecting takes 2000 of 5000 ms,
    // 3000 remain for the rest. The clamp to 0 keeps out negative values, which the waitFor calls
    // take as no limit.
    const QDeadlineTimer deadline(limit);
    auto left = [&deadline] { return int(std::max<qint64>(deadline.remainingTime(), 0)); };
    QLocalSocket socket;
    socket.connectToServer(inFolder(runDirectory, kSocketFileName));
    if (!socket.waitForConnected(left()))
        return false;
    socket.write(kShowRequest);
    if (!socket.waitForBytesWritten(left()))
        return false;
    QByteArray reply;
    // Ends with the whole reply, at the deadline, or when the other side closes; a short reply
    // then counts as no confirmation.
    while (reply.size() < kShownReply.size() && !deadline.hasExpired() && socket.waitForReadyRead(left()))
        reply += socket.readAll();
    return reply.startsWith(kShownReply);
}

} // namespace velto

// The message buffer is not written for kVeltoFirstCopy, so the caller must not read it then
// unless it filled it beforehand. With another copy running, the call blocks until that copy
// answers or the default limit runs out.
extern "C" Q_DECL_EXPORT int velto_claim_running_copy(void (*show)(void *context), void *context, char *message,
                                                      int capacity)
{
    using velto::InstanceLock;
    auto say = [message, capacity](const QString &text) {
        if (!message || capacity <= 0)
            return;
        const QByteArray bytes = text.toUtf8();
        // Leaves room for the terminator: with a capacity of 8, at most 7 bytes of text are
        // copied.
        const int length = std::min<int>(int(bytes.size()), capacity - 1);
        std::memcpy(message, bytes.constData(), size_t(length));
        message[length] = '\0';
    };
    const QString directory = InstanceLock::lockDirectory();
    InstanceLock &lock = InstanceLock::instance();
    switch (lock.claim(directory)) {
    case InstanceLock::Claim::Held:
        // The result is not looked at, because the lock alone makes this the first copy, with or
        // without a socket.
        lock.listenForLaterCopies([show, context] {
            if (show)
                show(context);
        });
        return kVeltoFirstCopy;
    case InstanceLock::Claim::HeldByAnotherCopy:
        if (InstanceLock::askRunningCopyToShow(directory)) {
            say(QStringLiteral("Velto is already running; its window was brought forward."));
            return kVeltoOtherCopyShown;
        }
        say(QStringLiteral("Velto is already running but does not answer; quit it before starting it again."));
        return kVeltoOtherCopySilent;
    case InstanceLock::Claim::Refused:
        break;
    }
    // Reached for Refused alone, where claim has filled in the error text.
    say(lock.error());
    return kVeltoRunFolderRefused;
}
