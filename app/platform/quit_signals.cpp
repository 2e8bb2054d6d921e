#include "app/platform/quit_signals.h"

#include "app/platform/log.h"

#include <QCoreApplication>
#include <QSocketNotifier>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace velto {

namespace {

int g_writeFd = -1;

extern "C" void onQuitSignal(int)
{
    const int saved = errno;
    const char byte = 1;
    if (g_writeFd >= 0) {
        [[maybe_unused]] const auto written = ::write(g_writeFd, &byte, 1);
    }
    errno = saved;
}

} // namespace

QuitSignals::QuitSignals(int readFd, QObject *parent)
    : QObject(parent)
    , m_readFd(readFd)
    , m_notifier(new QSocketNotifier(readFd, QSocketNotifier::Read, this))
{
    connect(m_notifier, &QSocketNotifier::activated, this, &QuitSignals::onSignal);
}

void QuitSignals::onSignal()
{
    char buffer[16];
    while (::read(m_readFd, buffer, sizeof(buffer)) > 0) {
    }
    vlog("APP", QStringLiteral("quit signal received; quitting"));
    // A second request while the quit sequence runs ends the process at once:
    // the user who presses Ctrl+C twice means it.
    ::signal(SIGTERM, SIG_DFL);
    ::signal(SIGINT, SIG_DFL);
    QCoreApplication::quit();
}

namespace {

// Whether something else in the process (the host program) already turns
// `signal` into a quit of its own.
bool handledElsewhere(int signal)
{
    struct sigaction current {};
    if (::sigaction(signal, nullptr, &current) != 0)
        return false;
    return current.sa_handler != SIG_DFL && current.sa_handler != SIG_IGN;
}

} // namespace

void QuitSignals::install()
{
    auto *app = QCoreApplication::instance();
    if (!app || g_writeFd >= 0)
        return;
    // The host's own handler quits through the same application quit, and
    // knows what a second signal means there: one handler per signal.
    if (handledElsewhere(SIGTERM) && handledElsewhere(SIGINT)) {
        vlog("APP", QStringLiteral("quit signals handled by the host"));
        return;
    }
    int fds[2];
    if (::pipe(fds) != 0) {
        vlog("APP", QStringLiteral("quit signals not handled: no pipe"));
        return;
    }
    for (int fd : fds) {
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    g_writeFd = fds[1];
    new QuitSignals(fds[0], app);

    struct sigaction action {};
    action.sa_handler = onQuitSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
}

} // namespace velto
