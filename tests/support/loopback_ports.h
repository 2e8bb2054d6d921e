#pragma once

// Loopback ports with a known connect behaviour, for probes and benchmarks
// (header-only so benchmarks can use it without the test support library).
// Raw sockets, because Qt's server classes always accept.

#include <QtGlobal>

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <cerrno>
#include <cstdlib>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <algorithm>
#include <cstdio>
#include <random>
#include <vector>

namespace velto::testing {

namespace detail {

inline int boundLoopbackSocket(bool ipv6, quint16 port, quint16 *boundPort)
{
    const int fd = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    int rc = -1;
    if (ipv6) {
        int only = 1;
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_addr = in6addr_loopback;
        a.sin6_port = htons(port);
        rc = ::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    } else {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        rc = ::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    }
    if (rc != 0) {
        ::close(fd);
        return -1;
    }
    sockaddr_storage s{};
    socklen_t len = sizeof s;
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&s), &len);
    *boundPort = ntohs(ipv6 ? reinterpret_cast<sockaddr_in6 *>(&s)->sin6_port
                            : reinterpret_cast<sockaddr_in *>(&s)->sin_port);
    return fd;
}

inline int connectNonBlocking(bool ipv6, quint16 port)
{
    const int fd = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    if (ipv6) {
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_addr = in6addr_loopback;
        a.sin6_port = htons(port);
        ::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    } else {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        ::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    }
    return fd;
}

} // namespace detail

namespace detail {

// Claims `port` for this test process against every other test process on
// the machine (and against a second claim in this one): a lock on a file
// named after the port, in a folder of the user's own under the temporary
// folder, held until the process ends. false when another holds it.
inline bool claimPortAcrossTests(quint16 port)
{
    const char *tmp = std::getenv("TMPDIR");
    char folder[512];
    std::snprintf(folder, sizeof folder, "%s/velto-test-ports-%u", tmp && *tmp ? tmp : "/tmp", unsigned(::getuid()));
    ::mkdir(folder, 0700);
    char path[600];
    std::snprintf(path, sizeof path, "%s/%u", folder, unsigned(port));
    const int fd = ::open(path, O_CREAT | O_RDWR | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return false;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return false;
    }
    return true;  // the descriptor stays open: the claim lasts until exit
}

} // namespace detail

// A free loopback port for a server that starts later (a child process, or
// a listener opened after a wait). Taken below the system's range of
// ephemeral ports: a port from that range, let go of until the server binds
// it, may meanwhile become the local end of a connection that a test
// running beside this one opens, and the server then fails to start. Drawn
// at random, claimed against every other test process (two tests drawing
// the same port would both start a server on it), and checked free by
// binding it. 0 when none was found.
inline quint16 laterListenPort()
{
    int low = 32768;
    if (std::FILE *f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
        int first = 0, last = 0;
        if (std::fscanf(f, "%d %d", &first, &last) == 2 && first > 4096)
            low = first;
        std::fclose(f);
    }
    constexpr int kSpan = 12000;
    constexpr int kTries = 64;
    thread_local std::mt19937 random{std::random_device{}()};
    std::uniform_int_distribution<int> pick(std::max(2048, low - kSpan), low - 1);
    for (int i = 0; i < kTries; ++i) {
        quint16 bound = 0;
        const auto port = quint16(pick(random));
        if (!detail::claimPortAcrossTests(port))
            continue;
        const int fd = detail::boundLoopbackSocket(false, port, &bound);
        if (fd >= 0) {
            ::close(fd);
            return bound;
        }
    }
    return 0;
}

// A loopback port that is bound but not listening: connects are refused at
// once, and nothing else can take the port while the object lives.
// port 0 picks a free one; ok() is false when the port was taken.
class RefusingPort {
public:
    explicit RefusingPort(bool ipv6 = false, quint16 port = 0)
        : m_fd(detail::boundLoopbackSocket(ipv6, port, &m_port)) {}
    ~RefusingPort()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    RefusingPort(const RefusingPort &) = delete;
    RefusingPort &operator=(const RefusingPort &) = delete;

    bool ok() const { return m_fd >= 0; }
    quint16 port() const { return m_port; }

private:
    quint16 m_port = 0;
    int m_fd = -1;
};

// A loopback port whose connects hang: it listens with a backlog of 0 and
// never accepts, and its accept queue is filled here, so the system drops
// every further connection request instead of answering or refusing it.
class HangingPort {
public:
    explicit HangingPort(bool ipv6 = false)
    {
        m_listener = detail::boundLoopbackSocket(ipv6, 0, &m_port);
        if (m_listener < 0 || ::listen(m_listener, 0) != 0)
            return;
        for (int i = 0; i < kMaxFillers && !queueFull(); ++i) {
            const int fd = detail::connectNonBlocking(ipv6, m_port);
            if (fd < 0)
                return;
            m_fillers.push_back(fd);
            pollfd p{fd, POLLOUT, 0};
            if (::poll(&p, 1, kFillerConnectMs) != 1)
                return;
        }
        m_ok = queueFull();
    }
    ~HangingPort()
    {
        for (int fd : m_fillers)
            ::close(fd);
        if (m_listener >= 0)
            ::close(m_listener);
    }
    HangingPort(const HangingPort &) = delete;
    HangingPort &operator=(const HangingPort &) = delete;

    bool ok() const { return m_ok; }
    quint16 port() const { return m_port; }

private:
    static constexpr int kMaxFillers = 8;
    static constexpr int kFillerConnectMs = 2000;

    // For a listening socket the system reports the accept queue's length
    // and limit in these two fields.
    bool queueFull() const
    {
        tcp_info info{};
        socklen_t len = sizeof info;
        if (::getsockopt(m_listener, IPPROTO_TCP, TCP_INFO, &info, &len) != 0)
            return false;
        return info.tcpi_unacked > info.tcpi_sacked;
    }

    int m_listener = -1;
    quint16 m_port = 0;
    bool m_ok = false;
    std::vector<int> m_fillers;
};

// A loopback port free at the moment of the call, for a child process to
// listen on (see laterListenPort). Something outside the tests may still
// take it first, so a child started on it goes through startWithFreshPorts.
inline quint16 portForAChild(bool ipv6 = false)
{
    if (!ipv6)
        return laterListenPort();
    quint16 port = 0;
    const int fd = detail::boundLoopbackSocket(ipv6, 0, &port);
    if (fd < 0)
        return 0;
    ::close(fd);
    return port;
}

// How a child started on ports handed to it came up.
enum class ChildStart {
    Up,
    // It could not listen on a port it was handed: taken in between.
    PortTaken,
    // Any other failure; not retried.
    Failed,
};

inline constexpr int kChildPortAttempts = 5;

// Runs `attempt` (pick fresh ports with portForAChild, start the child, wait
// until it is up or gone) until the child is up or fails for another reason
// than a taken port; at most kChildPortAttempts times. The last outcome.
template<typename Attempt>
ChildStart startWithFreshPorts(Attempt attempt)
{
    ChildStart outcome = ChildStart::PortTaken;
    for (int i = 0; i < kChildPortAttempts && outcome == ChildStart::PortTaken; ++i)
        outcome = attempt();
    return outcome;
}

} // namespace velto::testing
