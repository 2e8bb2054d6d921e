/*
 * Times three operations of NodeHealthVault: loading it from the preference store, choosing
 * candidates for a region, and merging probe results with a save. The first call to storedVault
 * fills a private preference file, and all three benchmarks share it for the life of the process.
 * Each one loads its own vault from that file before using it. The merge writes back to the same
 * file, so it is registered last and the other two read the original records in a normal run.
 */
#include "app/connection/node_health_vault.h"
#include "app/platform/preference_store.h"

#include <QTemporaryDir>
#include <benchmark/benchmark.h>

using velto::Json;
using velto::NodeHealthVault;
using velto::NodeList;
using velto::NodeRecord;
using velto::PreferenceStore;

namespace {

constexpr int kRegions = 12;

// Maps 0 to AZ, 3 to DZ, 5 to FZ and 11 to LZ; the benchmarks below name DZ and FZ directly, so
// they depend on this.
std::string regionName(int r)
{
    return std::string(1, static_cast<char>('A' + r)) + "Z";
}

// Source and address type follow the index with periods of 3 and 2, so their combinations repeat
// every six nodes and odd indexes are residential.
NodeRecord node(int r, int i)
{
    static const char *sources[] = {"community_shared", "manual", "free_scraped"};
    NodeRecord n = Json::object();
    n["tag"] = "OR-" + regionName(r) + "-" + std::to_string(i);
    n["country_code"] = regionName(r);
    n["protocol"] = "vless";
    n["server"] = "node-" + std::to_string(r) + "-" + std::to_string(i) + ".example";
    n["server_port"] = 443;
    n["uuid"] = "11111111-2222-3333-4444-555555555555";
    n["security"] = "reality";
    n["sni"] = "www.cover.example";
    n["reality_pubkey"] = "abcdefghijklmnopqrstuvwxyz0123456789ABCDEFG";
    n["source_type"] = sources[i % 3];
    n["ip_type"] = i % 2 ? "residential" : "standard";
    n["_probe_ms"] = 40 + i;
    return n;
}

// A full vault (12 regions of 10 records) in a private preference file.
struct StoredVault {
    // Kept as a member so that the directory, and the preference file in it, lasts as long as the
    // static instance.
    QTemporaryDir dir;
    StoredVault()
    {
        PreferenceStore::useFileForTesting(dir.path() + QStringLiteral("/prefs.json"));
        Json vault = Json::object();
        for (int r = 0; r < kRegions; ++r) {
            Json list = Json::array();
            for (int i = 0; i < NodeHealthVault::kMaxRecordsPerRegion; ++i) {
                velto::NodeHealthRecord record;
                record.node = node(r, i);
                record.successCount = i % 4;
                record.failStreak = i % 3 == 0 ? 1 : 0;
                record.lastSuccessAt = 1'700'000'000'000 + i;
                record.lastRttMs = 40 + i;
                // Only record 5 of each region has a cooldown, set later than any success time
                // above.
                record.cooldownUntil = i == 5 ? 4'000'000'000'000 : 0;
                list.push_back(NodeHealthVault::healthRecordToJson(record));
            }
            vault[regionName(r)] = std::move(list);
        }
        PreferenceStore::instance().setString(QString::fromLatin1(NodeHealthVault::kStoreKey),
                                              QString::fromStdString(vault.dump()));
    }
};

StoredVault &storedVault()
{
    static StoredVault stored;
    return stored;
}

void BM_LoadVault(benchmark::State &state)
{
    storedVault();
    NodeHealthVault vault;
    for (auto _ : state) {
        // Part of the timed work, so that each pass loads into a vault that has been reset.
        vault.resetForTests();
        // Reading the store never waits: the task has ended on return.
        auto load = vault.loadHealthVault();
        benchmark::DoNotOptimize(vault.regions().size());
    }
}
BENCHMARK(BM_LoadVault)->Unit(benchmark::kMicrosecond);

void BM_HealthCandidates(benchmark::State &state)
{
    storedVault();
    NodeHealthVault vault;
    auto load = vault.loadHealthVault();
    // The key is server and port. This one matches record 1 of FZ, a residential node, so the
    // exclusion takes effect in both calls below.
    const std::set<std::string> exclude = {"node-5-1.example:443"};
    for (auto _ : state) {
        // One pass covers both modes, so the reported time is for the two calls together.
        NodeList out = vault.healthCandidates("FZ", QStringLiteral("residential_only"), exclude);
        benchmark::DoNotOptimize(out);
        out = vault.healthCandidates("FZ", QStringLiteral("auto"), exclude);
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(BM_HealthCandidates)->Unit(benchmark::kMicrosecond);

// A merge of 10 fresh probe results into a full region, with the save that
// writes the whole vault to the preference file.
void BM_MergeAndSave(benchmark::State &state)
{
    storedVault();
    NodeHealthVault vault;
    auto load = vault.loadHealthVault();
    NodeList fresh;
    for (int i = 0; i < 10; ++i)
        fresh.push_back(node(3, i + 5));
    for (auto _ : state) {
        auto merge = vault.mergeProbeResults("DZ", fresh);
        benchmark::DoNotOptimize(vault.regions().size());
    }
}
BENCHMARK(BM_MergeAndSave)->Unit(benchmark::kMicrosecond);

} // namespace
