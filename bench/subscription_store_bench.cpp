// Loading and saving the stored subscription groups: 50 groups of 1,000
// nodes each, the whole list read from and written to the preference store.
// A save here is the encoding and the hand-over to the store, whose file is
// written on a worker; a load decodes the text a freshly opened store read.
#include "app/platform/preference_store.h"
#include "app/subscriptions/subscription_store.h"
#include "bench/subscription_bench_data.h"

#include <QTemporaryDir>
#include <benchmark/benchmark.h>

using namespace velto;

namespace {

SubscriptionGroupList groups(int groupCount, int nodesPerGroup)
{
    return benchdata::urlGroups(groupCount, nodesPerGroup);
}

struct StoreFile {
    QTemporaryDir dir;
    StoreFile() { reopen(); }
    // A store read afresh from the files, as after a start: the decoded
    // list the last save left in memory is not current for it.
    void reopen() { PreferenceStore::useFileForTesting(dir.filePath(QStringLiteral("prefs.json"))); }
    SubscriptionStore store;
};

void BM_SaveSubscriptions(benchmark::State &state)
{
    StoreFile file;
    const SubscriptionGroupList list = groups(50, int(state.range(0)));
    for (auto _ : state)
        file.store.writeStoredSubscriptions(list);
    state.counters["bytes"] = double(PreferenceStore::instance().getString(QString::fromLatin1(kSubscriptionsKey))->size());
}
BENCHMARK(BM_SaveSubscriptions)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);

void BM_LoadSubscriptions(benchmark::State &state)
{
    StoreFile file;
    file.store.writeStoredSubscriptions(groups(50, int(state.range(0))));
    PreferenceStore::instance().flush();
    for (auto _ : state) {
        state.PauseTiming();
        file.reopen();
        state.ResumeTiming();
        SubscriptionGroupList loaded = file.store.readStoredSubscriptions();
        benchmark::DoNotOptimize(loaded);
    }
}
BENCHMARK(BM_LoadSubscriptions)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);

void BM_CustomPoolOf(benchmark::State &state)
{
    const SubscriptionGroupList list = groups(50, 1000);
    for (auto _ : state) {
        NodeList pool = customPoolNodesOf(list);
        benchmark::DoNotOptimize(pool);
    }
}
BENCHMARK(BM_CustomPoolOf)->Unit(benchmark::kMillisecond);

} // namespace
