#pragma once

#include "app/connection/probe_result.h"
#include "app/engine/core_config_builder.h"

#include <QCoroTask>
#include <QString>
#include <chrono>
#include <set>
#include <string>
#include <vector>

namespace velto {

// Finds out which nodes of a pool answer and how fast, by plain TCP connects
// on the one event loop, and ranks them by origin and latency. Results are
// annotated copies ("_probe_ms", the answering "server", "_via_ipv6"); the
// input pool is never changed.
class CandidateRanker {
public:
    static constexpr int kMaxCandidates = 50;
    static constexpr int kMaxInFlight = 20;
    static constexpr std::chrono::milliseconds kTcpConnectTimeout{1600};
    static constexpr int kAliveMaxMs = 3000;
    // Hysteria2 speaks UDP: it is never dialled and counts as this latency.
    static constexpr int kHysteria2LatencyMs = 250;
    static constexpr int kDefaultPort = 443;

    CandidateRanker() = default;
    virtual ~CandidateRanker() = default;

    // Group -> alive copies, best first; groups in the order of their best
    // result. Empty when nothing is to be probed or nothing answers.
    // exclude holds endpoint keys (host:port).
    virtual QCoro::Task<NodePool> probeNodes(NodePool pool, std::set<std::string> exclude = {});

    // The same node maps (not copies) keyed by upper-case country code,
    // else the letters of an "OR-xx-" tag, else "AUTO".
    static NodePool groupNodesByCountry(const NodeList &nodes);

    // 0 (community shared) to 4 (behind a serverless edge host); lower is better.
    static int sourceRank(const NodeRecord &node);

    // The steps of a run, apart for tests.
    // At most 50 candidates, breadth-first across groups, each endpoint once.
    static std::vector<ProbeCandidate> probeOrder(const NodePool &pool, const std::set<std::string> &exclude);
    static QCoro::Task<ProbeResult> probeCandidate(ProbeCandidate candidate);
    // Whole milliseconds to a connected TCP socket, -1 on an error or at the
    // limit; the socket is closed at once either way.
    static QCoro::Task<int> measureTcpConnect(QString address, int port);
    static bool isAlive(int latencyMs);
    // Whether the alternative (IPv6) address of an IPv6 race wins.
    static bool alternativeWins(int hostLatencyMs, int alternativeLatencyMs);
    // Alive results sorted by origin then latency, as annotated copies.
    static NodePool rankResults(std::vector<ProbeResult> results);
};

} // namespace velto
