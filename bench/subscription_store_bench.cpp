// Loading and saving the stored subscription groups: 50 groups of 1,000
// nodes each, the whole list read from and written to the preference store.
#include "app/platform/preference_store.h"
#include "app/subscriptions/subscription_store.h"

#include <QTemporaryDir>
#include <benchmark/benchmark.h>
#include <string>

using namespace velto;

namespace {

NodeRecord vlessNode(int group, int i)
{
    const std::string n = std::to_string(group) + "-" + std::to_string(i);
    NodeRecord node = NodeRecord::object();
    node["tag"] = "HK " + n;
    node["country_code"] = "CUSTOM";
    node["protocol"] = "vless";
    node["server"] = "node" + n + ".example.com";
    node["server_port"] = 443;
    node["uuid"] = "11111111-2222-3333-4444-" + std::to_string(100000000000 + group * 1000 + i);
    node["flow"] = "xtls-rprx-vision";
    node["security"] = "reality";
    node["transport_type"] = "tcp";
    node["ws_path"] = "/";
    node["ws_host"] = "";
    node["grpc_service_name"] = "";
    node["sni"] = "www.apple.com";
    node["reality_pubkey"] = "jNXHt1yRo0vDuchQlIP6Z0ZvjT3KtzVI-T4E7RoLJS0";
    node["reality_short_id"] = "6ba85179e30d4fc2";
    node["fingerprint"] = "chrome";
    node["insecure"] = false;
    node["source_type"] = "custom_local";
    node["ip_type"] = "custom";
    return node;
}

SubscriptionGroupList groups(int groupCount, int nodesPerGroup)
{
    SubscriptionGroupList list;
    for (int g = 0; g < groupCount; ++g) {
        SubscriptionGroup group;
        group.id = QStringLiteral("sub_%1").arg(1700000000000 + g);
        group.name = QStringLiteral("Group %1").arg(g);
        group.url = QStringLiteral("https://sub.example.com/%1?token=abc").arg(g);
        group.updatedAtMs = 1700000000000;
        for (int i = 0; i < nodesPerGroup; ++i)
            group.nodes.push_back(vlessNode(g, i));
        list.push_back(std::move(group));
    }
    return list;
}

struct StoreFile {
    QTemporaryDir dir;
    StoreFile() { PreferenceStore::useFileForTesting(dir.filePath(QStringLiteral("prefs.json"))); }
};

void BM_SaveSubscriptions(benchmark::State &state)
{
    StoreFile file;
    const SubscriptionGroupList list = groups(50, int(state.range(0)));
    for (auto _ : state)
        writeStoredSubscriptions(list);
    state.counters["bytes"] = double(PreferenceStore::instance().getString(QString::fromLatin1(kSubscriptionsKey))->size());
}
BENCHMARK(BM_SaveSubscriptions)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);

void BM_LoadSubscriptions(benchmark::State &state)
{
    StoreFile file;
    writeStoredSubscriptions(groups(50, int(state.range(0))));
    for (auto _ : state) {
        SubscriptionGroupList loaded = readStoredSubscriptions();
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
