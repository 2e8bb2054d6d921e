// One poll of the traffic meter over an engine connection list shaped like
// the real engine's (metadata, chains, counters): decode, bucket, closed
// accounting, totals, rates and the snapshot.
#include "app/connection/traffic_meter.h"
#include "app/control_plane/account_identity.h"
#include "app/core/json.h"
#include "app/platform/clock.h"

#include <QCoreApplication>
#include <benchmark/benchmark.h>

#include <string>

using velto::Json;
using velto::TrafficMeter;

namespace {

// Builds the JSON body of one poll with open connections. A connection's id, host and tags depend
// on its index alone, so two calls with different grow values describe the same connections with
// different byte counters. For i = 2 and grow = 4096, upload is 6096 and download is 112288. Keep
// open at or below 42950, because 50000 * i is computed as int before grow widens it.
QByteArray connectionList(int open, qint64 grow)
{
    static const char *const tags[] = {"shared_HK_node_0", "shared_res_JP_node_3", "free_AUTO_node_1", "fb_node_2",
                                       "direct"};
    Json list = Json::array();
    for (int i = 0; i < open; ++i) {
        Json metadata{{"network", "tcp"}, {"type", "mixed"}, {"sourceIP", "127.0.0.1"}, {"destinationIP", ""},
                      {"sourcePort", std::to_string(40000 + i)}, {"destinationPort", "443"},
                      {"host", "host-" + std::to_string(i) + ".example.com"}, {"dnsMode", "normal"},
                      {"processPath", ""}, {"inbound", "mixed-in"}};
        // The tags repeat every five connections, so indexes 4, 9, 14 and so on are direct and
        // carry a one-entry chain, while the others carry two entries.
        const char *tag = tags[i % 5];
        Json chains = Json::array({tag});
        if (std::string(tag) != "direct")
            chains.push_back("outbound-auto");
        // The formatted id takes 36 characters plus the terminator, which fits in 40.
        char id[40];
        std::snprintf(id, sizeof id, "%08x-1c2d-4e5f-8a9b-%012x", i, i * 7919);
        list.push_back(Json{{"id", id}, {"metadata", metadata}, {"upload", 1000 * i + grow},
                            {"download", 50000 * i + 3 * grow}, {"start", "2026-12-17T10:00:00.000Z"},
                            {"chains", chains}, {"rule", "final"}, {"rulePayload", ""}});
    }
    return QByteArray::fromStdString(
        Json{{"downloadTotal", 0}, {"uploadTotal", 0}, {"connections", list}, {"memory", 0}}.dump());
}

void BM_PollOpenConnections(benchmark::State &state)
{
    // QCoreApplication keeps references to argc and argv, and the benchmark library calls this
    // function repeatedly, so all of them are static and one application serves every run.
    static int argc = 1;
    static char name[] = "traffic_meter_bench";
    static char *argv[] = {name, nullptr};
    static QCoreApplication app(argc, argv);

    const int open = int(state.range(0));
    // Two lists whose counters differ, so every poll sees growth.
    const QByteArray lists[] = {connectionList(open, 0), connectionList(open, 4096)};
    // Declared before the meter, so it is destroyed after it.
    velto::AccountIdentity identity;
    TrafficMeter meter{identity, velto::ControlPlaneApi()};
    meter.startTrafficSession();
    qint64 i = 0;
    for (auto _ : state) {
        // Spaces the polls on the test clock without sleeping inside the measured loop.
        velto::Clock::advanceForTesting(2000);
        benchmark::DoNotOptimize(meter.applyConnectionList(lists[i++ % 2]));
        state.PauseTiming();
        // Deliver the queued snapshot outside the measured span.
        QCoreApplication::processEvents();
        state.ResumeTiming();
    }
    state.counters["body_kb"] = double(lists[0].size()) / 1024.0;
}

} // namespace

// The run with no connections shows the fixed cost of a poll.
BENCHMARK(BM_PollOpenConnections)->Arg(0)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);
