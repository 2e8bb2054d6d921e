#pragma once

// One running copy of the application per user. The first copy holds a lock
// beside the preference store it protects for as long as it runs, and
// listens on a local socket next to it (removed again at quit); a later copy
// finds the lock taken, asks the first one to bring its window forward and
// ends, without ever touching the first copy's engine or system proxy (the
// engine recovery at start-up runs only with the lock). Beside the
// preferences, every copy of one user meets the same lock whatever its
// environment says about run-time folders.

#include <QString>

#include <chrono>
#include <functional>
#include <memory>

class QLocalServer;

namespace velto {

class InstanceLock {
public:
    static constexpr const char *kLockFileName = "velto.lock";
    static constexpr const char *kSocketFileName = "velto.sock";
    // How long a later copy waits in all for the first one to answer (a
    // first copy still starting up answers once its event loop runs).
    static constexpr std::chrono::milliseconds kAskLimit{5000};

    enum class Claim {
        Held,              // this process holds the lock
        HeldByAnotherCopy, // another running copy holds it
        Refused,           // the run folder cannot be used; error() says why
    };

    // The lock of the application process, never released before it ends.
    static InstanceLock &instance();

    // Where the lock lives: the folder of the preference store's file.
    static QString lockDirectory();
    // Tests place it in a folder of their own; an empty text returns to the
    // preference store's folder.
    static void setLockDirectoryForTesting(const QString &directory);
    // Creates the folder when missing (private); refuses one that is not
    // this user's, or that others may write to.
    static void prepareLockDirectory(const QString &directory);

    InstanceLock();
    ~InstanceLock();
    InstanceLock(const InstanceLock &) = delete;
    InstanceLock &operator=(const InstanceLock &) = delete;

    // Takes the lock in `directory` (made when missing, refused when it is
    // not this user's or others may write to it). Taking it again in the
    // same folder keeps it.
    Claim claim(const QString &directory);
    bool held() const { return m_fd >= 0; }
    QString error() const { return m_error; }

    // Once held: listens for later copies; `show` runs on the event loop for
    // each one that asks. False when the socket cannot be set up. The
    // socket file goes when the application quits.
    bool listenForLaterCopies(std::function<void()> show);
    // Stops listening and removes the socket file (the lock stays held).
    void stopListening();

    // A later copy: asks the copy that holds the lock in `directory` to
    // bring its window forward. True once it confirmed. Blocks at most `limit`.
    static bool askRunningCopyToShow(const QString &directory, std::chrono::milliseconds limit = kAskLimit);

private:
    int m_fd = -1;
    QString m_directory;
    QString m_error;
    std::unique_ptr<QLocalServer> m_server;
    std::function<void()> m_show;
};

} // namespace velto

// For the host program, which loads the application library at run time and
// so calls it by name: claims the lock beside the preferences before
// anything looks at an earlier run's engine. `show(context)` brings the
// window forward when a later copy asks. `message` receives a line for the
// user (UTF-8, cut to `capacity`) for the outcomes other than the first.
extern "C" {
enum VeltoRunningCopy {
    kVeltoFirstCopy = 0,
    kVeltoOtherCopyShown = 1,
    kVeltoOtherCopySilent = 2,
    kVeltoRunFolderRefused = 3,
};
typedef int (*VeltoClaimRunningCopyFunction)(void (*show)(void *context), void *context, char *message, int capacity);
inline constexpr const char *kVeltoClaimRunningCopySymbol = "velto_claim_running_copy";
}
