/*
 * Turns a node list into a ranked pool by timing TCP connects. probeNodes lets probeOrder pick the
 * candidates, then starts a few workers that draw from one shared ProbeRun until its list is used
 * up, and hands what they gathered to rankResults. A worker runs probeCandidate, which waits on
 * measureTcpConnect, where socket and timer signals settle a ConnectWait that resumes the
 * coroutine. The shared run has no lock, because its workers interleave only at their co_await
 * points on the one event loop. sourceRank weighs in twice: in choosing what to probe and in
 * sorting what answered.
 */
#include "app/connection/candidate_ranker.h"

#include "app/core/json.h"
#include "app/platform/deployment.h"

#include <QElapsedTimer>
#include <QNetworkProxy>
#include <QTcpSocket>
#include <QTimer>
#include <algorithm>
#include <charconv>
#include <coroutine>
#include <memory>
#include <utility>

namespace velto {

namespace {

std::string trimmed(const std::string &text)
{
    return sstr(qstr(text).trimmed());
}

// Anything that is not wholly a number, such as "", "443x" or a value too large for int, gives the
// default port. The range is not checked here: "70000" comes back as 70000, and measureTcpConnect
// later turns it into -1.
int parsePort(const std::string &text)
{
    const std::string t = trimmed(text);
    int port = 0;
    auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), port);
    if (t.empty() || ec != std::errc() || ptr != t.data() + t.size())
        return CandidateRanker::kDefaultPort;
    return port;
}

bool isAsciiLetter(QChar c)
{
    return (c >= QLatin1Char('a') && c <= QLatin1Char('z')) || (c >= QLatin1Char('A') && c <= QLatin1Char('Z'));
}

// The two letters of a tag that starts "OR-xx-" in any letter case.
QString orTagCountry(const QString &tag)
{
    // Six characters are the shortest full match, so the size test must come before the reads of
    // tag[3] to tag[5]. "or-de-01" gives "DE".
    if (tag.size() < 6 || !tag.startsWith(QLatin1String("OR-"), Qt::CaseInsensitive) || !isAsciiLetter(tag[3])
        || !isAsciiLetter(tag[4]) || tag[5] != QLatin1Char('-'))
        return {};
    return tag.mid(3, 2).toUpper();
}

// Finds the group by a linear search and appends an empty one when the key is new, so groups stay
// in order of first use. Use the returned reference at once: a later append to the pool may move
// the groups.
NodeList &groupOf(NodePool &pool, const std::string &key)
{
    for (auto &[k, nodes] : pool) {
        if (k == key)
            return nodes;
    }
    return pool.emplace_back(key, NodeList{}).second;
}

// One connect attempt's outcome, settled by whichever comes first: the
// socket connecting, failing, or the time limit.
struct ConnectWait {
    bool settled = false;
    bool connected = false;
    qint64 elapsedMs = -1;
    // Empty until the coroutine suspends. settle() takes it out before scheduling the resume, so
    // the handle is resumed at most once.
    std::coroutine_handle<> waiter;

    void settle(bool ok, qint64 elapsed)
    {
        if (settled)
            return;
        settled = true;
        connected = ok;
        elapsedMs = elapsed;
        // Resumed on a later turn: the waiter destroys the socket and the
        // timer whose signal is being delivered right now.
        if (auto h = std::exchange(waiter, {}))
            QTimer::singleShot(0, [h] { h.resume(); });
    }
};

struct AwaitConnect {
    ConnectWait *wait;
    // True when a signal arrived before the co_await, for instance from within connectToHost. The
    // coroutine must then go on without suspending, as settle() found no waiter to resume and
    // later signals are ignored.
    bool await_ready() const noexcept { return wait->settled; }
    void await_suspend(std::coroutine_handle<> h) noexcept { wait->waiter = h; }
    void await_resume() const noexcept {}
};

// Candidates shared by the workers of one run; each is taken exactly once.
struct ProbeRun {
    std::vector<ProbeCandidate> order;
    // Advanced in the same step that takes a candidate, before the worker suspends, so two workers
    // cannot get the same one.
    std::size_t next = 0;
    std::vector<ProbeResult> results;   // in the order the probes finished
};

QCoro::Task<> runWorker(std::shared_ptr<ProbeRun> run)
{
    while (run->next < run->order.size()) {
        ProbeCandidate candidate = std::move(run->order[run->next++]);
        auto probe = CandidateRanker::probeCandidate(std::move(candidate));
        ProbeResult result = co_await std::move(probe);
        run->results.push_back(std::move(result));
    }
}

} // namespace

// The tests run in order and the first match decides: a community_shared node on an edge host
// still ranks 0. The edge test looks for the configured text anywhere in the name, ignoring case.
int CandidateRanker::sourceRank(const NodeRecord &node)
{
    const std::string source = nodeText(node, "source_type");
    if (source == "community_shared")
        return 0;
    if (source == "manual")
        return 1;
    if (qstr(nodeText(node, "tag")).trimmed().toUpper().startsWith(QLatin1String("OR-")))
        return 2;
    const QString sni = qstr(nodeText(node, "sni")).toLower();
    const QString wsHost = qstr(nodeText(node, "ws_host")).toLower();
    for (const auto &suffix : deployment().edgeSuffixes) {
        // An empty suffix would match every node.
        if (suffix.empty())
            continue;
        const QString s = qstr(suffix).toLower();
        if (sni.contains(s) || wsHost.contains(s))
            return 4;
    }
    return 3;
}

NodePool CandidateRanker::groupNodesByCountry(const NodeList &nodes)
{
    NodePool pool;
    for (const auto &node : nodes) {
        QString code = qstr(nodeText(node, "country_code")).trimmed().toUpper();
        // More than four characters is taken as no code: "GERMANY" with the tag "or-de-01" is
        // filed under "DE", and without such a tag under "AUTO".
        if (code.isEmpty() || code.size() > 4) {
            code = orTagCountry(qstr(nodeText(node, "tag")).trimmed());
            if (code.isEmpty())
                code = QStringLiteral("AUTO");
        }
        groupOf(pool, sstr(code)).push_back(node);
    }
    return pool;
}

std::vector<ProbeCandidate> CandidateRanker::probeOrder(const NodePool &pool, const std::set<std::string> &exclude)
{
    std::set<std::string> taken;
    std::vector<std::vector<ProbeCandidate>> groups;
    for (const auto &[groupKey, nodes] : pool) {
        std::vector<std::pair<int, ProbeCandidate>> ranked;
        for (const auto &node : nodes) {
            const std::string host = trimmed(nodeText(node, "server"));
            const int port = parsePort(nodeText(node, "server_port", "443"));
            // Built from the parsed port, so a node without a port and one with "443" on the same
            // host count as one endpoint.
            const std::string key = host + ':' + std::to_string(port);
            // The first group holding an endpoint is the only one to probe it.
            if (host.empty() || exclude.contains(key) || !taken.insert(key).second)
                continue;
            ranked.emplace_back(sourceRank(node), ProbeCandidate{groupKey, node, host, port});
        }
        if (ranked.empty())
            continue;
        // Stable, so nodes of equal rank keep the order of the input pool.
        std::stable_sort(ranked.begin(), ranked.end(),
                         [](const auto &a, const auto &b) { return a.first < b.first; });
        auto &group = groups.emplace_back();
        for (auto &entry : ranked)
            group.push_back(std::move(entry.second));
    }

    // Breadth-first, so that every group gets its best nodes probed before
    // any group gets its fifth.
    std::vector<ProbeCandidate> order;
    // Each round takes one node per group. With A holding three nodes and B one, the order is A1,
    // B1, A2, A3; the next round finds nothing and ends the loop.
    for (std::size_t depth = 0; order.size() < static_cast<std::size_t>(kMaxCandidates); ++depth) {
        bool any = false;
        for (auto &group : groups) {
            if (depth >= group.size())
                continue;
            any = true;
            order.push_back(std::move(group[depth]));
            if (order.size() == static_cast<std::size_t>(kMaxCandidates))
                break;
        }
        if (!any)
            break;
    }
    return order;
}

QCoro::Task<int> CandidateRanker::measureTcpConnect(QString address, int port)
{
    // A port outside the TCP range would wrap to some other port.
    if (port < 1 || port > 65535)
        co_return -1;
    // Declared before the socket and the timer, hence destroyed after them: their handlers hold
    // references to it and to the stopwatch.
    ConnectWait wait;
    QElapsedTimer stopwatch;
    QTcpSocket socket;
    // Probes measure the node itself, never through a configured proxy.
    socket.setProxy(QNetworkProxy::NoProxy);
    QTimer limit;
    limit.setSingleShot(true);
    limit.setTimerType(Qt::PreciseTimer);
    QObject::connect(&socket, &QAbstractSocket::connected, &socket,
                     [&wait, &stopwatch] { wait.settle(true, stopwatch.elapsed()); });
    QObject::connect(&socket, &QAbstractSocket::errorOccurred, &socket,
                     [&wait, &stopwatch] { wait.settle(false, stopwatch.elapsed()); });
    QObject::connect(&limit, &QTimer::timeout, &limit,
                     [&wait, &stopwatch] { wait.settle(false, stopwatch.elapsed()); });
    // Started before connectToHost, so the time to resolve a host name counts towards the latency.
    stopwatch.start();
    limit.start(kTcpConnectTimeout);
    socket.connectToHost(address, static_cast<quint16>(port));
    co_await AwaitConnect{&wait};
    limit.stop();
    // Closed at once: a connect still pending at the limit is abandoned here
    // rather than left to the system's own, much longer, time-out.
    socket.disconnect();
    // The handlers were cut off on the line before, so a signal raised by the abort no longer
    // reaches them.
    socket.abort();
    co_return wait.connected ? static_cast<int>(wait.elapsedMs) : -1;
}

bool CandidateRanker::isAlive(int latencyMs)
{
    return latencyMs >= 0 && latencyMs <= kAliveMaxMs;
}

bool CandidateRanker::alternativeWins(int hostLatencyMs, int alternativeLatencyMs)
{
    // A failed alternative cannot win, even when the host failed too. On a tie the host stays: 80
    // against 80 is false, 80 against 79 is true, -1 against 120 is true.
    if (alternativeLatencyMs < 0)
        return false;
    return hostLatencyMs < 0 || alternativeLatencyMs < hostLatencyMs;
}

QCoro::Task<ProbeResult> CandidateRanker::probeCandidate(ProbeCandidate candidate)
{
    ProbeResult result;
    result.groupKey = std::move(candidate.groupKey);
    result.node = std::move(candidate.node);
    result.host = candidate.host;
    const QString protocol = qstr(nodeText(result.node, "protocol")).toLower().trimmed();
    if (protocol == QLatin1String("hysteria2") || protocol == QLatin1String("hy2")) {
        // The fixed value takes part in the latency sort: among nodes of equal rank it falls
        // behind a TCP node at 90 ms and ahead of one at 400 ms.
        result.latencyMs = kHysteria2LatencyMs;
        result.viaIpv6 = candidate.host.find(':') != std::string::npos;
        co_return result;
    }

    const std::string alternative = trimmed(nodeText(result.node, "server_ipv6"));
    if (!alternative.empty() && alternative.find(':') != std::string::npos && alternative != candidate.host) {
        // Both at once; the race is decided when both have ended.
        auto hostProbe = measureTcpConnect(qstr(candidate.host), candidate.port);
        auto alternativeProbe = measureTcpConnect(qstr(alternative), candidate.port);
        // Both connects are already under way, since a QCoro task starts when it is called.
        // Awaiting them in turn takes as long as the slower one, not the sum.
        const int hostMs = co_await std::move(hostProbe);
        const int alternativeMs = co_await std::move(alternativeProbe);
        if (alternativeWins(hostMs, alternativeMs)) {
            result.latencyMs = alternativeMs;
            result.host = alternative;
            result.viaIpv6 = true;
        } else {
            result.latencyMs = hostMs;
        }
        co_return result;
    }

    auto probe = measureTcpConnect(qstr(candidate.host), candidate.port);
    result.latencyMs = co_await std::move(probe);
    result.viaIpv6 = candidate.host.find(':') != std::string::npos;
    co_return result;
}

NodePool CandidateRanker::rankResults(std::vector<ProbeResult> results)
{
    std::vector<std::pair<int, ProbeResult>> alive;
    for (auto &result : results) {
        if (isAlive(result.latencyMs))
            alive.emplace_back(sourceRank(result.node), std::move(result));
    }
    // Origin outweighs speed: rank 0 at 900 ms comes before rank 3 at 40 ms. As groups are created
    // in this order below, a group's place follows its best node.
    std::stable_sort(alive.begin(), alive.end(), [](const auto &a, const auto &b) {
        if (a.first != b.first)
            return a.first < b.first;
        return a.second.latencyMs < b.second.latencyMs;
    });
    NodePool ranked;
    for (auto &[rank, result] : alive) {
        NodeRecord copy = result.node;
        copy["_probe_ms"] = result.latencyMs;
        // Taken from the untouched node, before "server" may be replaced by the address that
        // answered, so the copy can still be matched to its pool entry.
        copy[kPoolKeyField] = poolEndpointKey(result.node);
        if (!result.host.empty())
            copy["server"] = result.host;
        if (result.viaIpv6)
            copy["_via_ipv6"] = true;
        groupOf(ranked, result.groupKey).push_back(std::move(copy));
    }
    return ranked;
}

QCoro::Task<NodePool> CandidateRanker::probeNodes(NodePool pool, std::set<std::string> exclude)
{
    auto run = std::make_shared<ProbeRun>();
    run->order = probeOrder(pool, exclude);
    if (run->order.empty())
        co_return NodePool{};
    const std::size_t workerCount = std::min(static_cast<std::size_t>(kMaxInFlight), run->order.size());
    std::vector<QCoro::Task<>> workers;
    workers.reserve(workerCount);
    // A worker starts inside this call and runs to its first connect. Later workers therefore find
    // the earlier candidates already taken.
    for (std::size_t i = 0; i < workerCount; ++i)
        workers.push_back(runWorker(run));
    // The results are complete only after the last worker has ended; the order of awaiting does
    // not matter.
    for (auto &worker : workers)
        co_await std::move(worker);
    co_return rankResults(std::move(run->results));
}

} // namespace velto
