/*
 * Turns three termination signals into a normal quit. The handler writes a byte to one end of a
 * socket pair, and a notifier on the other end runs onSignal() in the event loop. The pair is
 * global because a handler receives no object pointer, so only one instance may exist at a time.
 */
#include "macos/Runner/termination_signals.h"

#include <QCoreApplication>
#include <QSocketNotifier>

#include <csignal>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// A signal handler may only write to a descriptor; the event loop reads the
// other end.
int g_signalPipe[2] = {-1, -1};
constexpr int kHandledSignals[] = {SIGTERM, SIGINT, SIGHUP};

extern "C" void writeSignal(int signal)
{
    const char byte = char(signal);
    [[maybe_unused]] const auto written = ::write(g_signalPipe[0], &byte, 1);
}

} // namespace

TerminationSignals::TerminationSignals(QObject *parent)
    : QObject(parent)
{
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, g_signalPipe) != 0)
        return;
    // Non-blocking, so a full buffer cannot stall the handler and the read loop in onSignal() ends
    // once the pair is empty.
    for (int fd : g_signalPipe)
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    m_notifier = new QSocketNotifier(g_signalPipe[1], QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &TerminationSignals::onSignal);

    struct sigaction action = {};
    action.sa_handler = writeSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int signal : kHandledSignals)
        ::sigaction(signal, &action, nullptr);
}

TerminationSignals::~TerminationSignals()
{
    if (!m_notifier)
        return;
    // Default actions return before the descriptors close, so a late signal cannot write to a
    // closed one.
    for (int signal : kHandledSignals)
        ::signal(signal, SIG_DFL);
    ::close(g_signalPipe[0]);
    ::close(g_signalPipe[1]);
    g_signalPipe[0] = g_signalPipe[1] = -1;
}

void TerminationSignals::onSignal()
{
    char byte = 0;
    while (::read(g_signalPipe[1], &byte, 1) == 1) {
    }
    // A second request while the application winds down ends it at once.
    for (int signal : kHandledSignals)
        ::signal(signal, SIG_DFL);
    QCoreApplication::quit();
}
