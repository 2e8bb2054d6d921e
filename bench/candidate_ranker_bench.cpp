/*
 * Measures how long CandidateRanker::probeNodes takes on a pool of loopback endpoints that answer,
 * refuse or hang. probeRun builds the endpoints and the grouped pool once, outside the timed loop,
 * then probes the same pool in each iteration. The benchmark arguments set how many endpoints
 * listen and how many hang. Wall-clock time is reported, because CPU time would leave out the
 * waiting.
 */
#include "app/connection/candidate_ranker.h"
#include "tests/support/loopback_ports.h"
#include "tests/support/run_task.h"

#include <QCoreApplication>
#include <QHostAddress>
#include <QTcpServer>
#include <benchmark/benchmark.h>
#include <memory>
#include <QCoroTask>

using velto::CandidateRanker;
using velto::Json;
using velto::NodeList;
using velto::NodePool;
using velto::NodeRecord;

namespace {

void ensureApp()
{
    // QCoreApplication keeps references to argc and argv, so they are static like the application
    // itself. Later calls reuse the one instance.
    static int argc = 1;
    static char name[] = "candidate_ranker_bench";
    static char *argv[] = {name, nullptr};
    static QCoreApplication app(argc, argv);
}

NodeRecord node(int port, int i)
{
    NodeRecord n = Json::object();
    n["tag"] = "OR-XX-" + std::to_string(i);
    n["protocol"] = "vless";
    n["server"] = "127.0.0.1";
    n["server_port"] = port;
    n["source_type"] = i % 4 == 0 ? "manual" : "free_scraped";
    return n;
}

// 50 loopback candidates in 5 groups: `listening` answer, `hanging` never
// do, the rest are refused. A run with a hanging endpoint ends one connect
// limit after it started.
void probeRun(benchmark::State &state)
{
    ensureApp();
    const int listening = static_cast<int>(state.range(0));
    const int hanging = static_cast<int>(state.range(1));
    // These vectors own the endpoints and must outlive the timed loop: destroying a server closes
    // its port, and the probe would then meet a different mix.
    std::vector<std::unique_ptr<QTcpServer>> servers;
    std::vector<std::unique_ptr<velto::testing::RefusingPort>> refusing;
    std::vector<std::unique_ptr<velto::testing::HangingPort>> hangingPorts;
    NodePool pool;
    for (int i = 0; i < CandidateRanker::kMaxCandidates; ++i) {
        int port = 0;
        if (i < listening) {
            auto server = std::make_unique<QTcpServer>();
            // With no port given, the system picks a free one, which serverPort() then reports.
            server->listen(QHostAddress(QHostAddress::LocalHost));
            port = server->serverPort();
            servers.push_back(std::move(server));
        } else if (i < listening + hanging) {
            hangingPorts.push_back(std::make_unique<velto::testing::HangingPort>());
            if (!hangingPorts.back()->ok()) {
                state.SkipWithError("could not fill a loopback accept queue");
                return;
            }
            port = hangingPorts.back()->port();
        } else {
            refusing.push_back(std::make_unique<velto::testing::RefusingPort>());
            port = refusing.back()->port();
        }
        std::string group = "G";
        group += std::to_string(i % 5);
        auto it = std::find_if(pool.begin(), pool.end(), [&](const auto &g) { return g.first == group; });
        // insert returns an iterator to the new group, so the push below works for new and
        // existing groups alike. Candidate 7 goes to G2, together with 2 and 12.
        if (it == pool.end())
            it = pool.insert(pool.end(), {group, NodeList{}});
        it->second.push_back(node(port, i));
    }
    CandidateRanker ranker;
    std::size_t alive = 0;
    for (auto _ : state) {
        const NodePool out = velto::testing::runTask(ranker.probeNodes(pool));
        // Reset in each iteration, so the reported counter is the result of the last probe and not
        // a sum over all of them.
        alive = 0;
        for (const auto &[key, nodes] : out)
            alive += nodes.size();
    }
    state.counters["alive"] = static_cast<double>(alive);
}

} // namespace

// Half listening, half refused, no hanging endpoint.
BENCHMARK(probeRun)->Name("BM_Probe50/answering_and_refused")->Args({25, 0})
    ->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);
// Half listening, three hanging, the rest refused.
BENCHMARK(probeRun)->Name("BM_Probe50/with_hanging")->Args({25, 3})
    ->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
