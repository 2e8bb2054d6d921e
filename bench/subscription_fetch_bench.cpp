// A subscription body at the size limit (5 MiB of share links): parsed and
// stored, and the same fetched over loopback, parsed and stored.
#include "app/engine/core_config_builder.h"
#include "app/engine/engine_service.h"
#include "app/platform/preference_store.h"
#include "app/subscriptions/alias_filter.h"
#include "app/subscriptions/subscription_fetcher.h"
#include "app/subscriptions/subscription_parser.h"
#include "app/subscriptions/subscription_store.h"
#include "bench/subscription_bench_data.h"

#include <QCoreApplication>
#include <QCoroTask>
#include <QTcpServer>
#include <QTemporaryDir>
#include <benchmark/benchmark.h>
#include <string>

using namespace velto;

namespace {

QCoreApplication &app()
{
    static int argc = 1;
    static char name[] = "subscription_fetch_bench";
    static char *argv[] = {name, nullptr};
    static QCoreApplication instance(argc, argv);
    return instance;
}

// Share links of several schemes up to just under the size limit.
QByteArray bodyAtLimit()
{
    std::string text;
    for (int i = 0; ; ++i) {
        const std::string n = std::to_string(i);
        std::string line;
        switch (i % 3) {
        case 0:
            line = "vless://11111111-2222-3333-4444-" + std::to_string(100000000000 + i) + "@node" + n
                   + ".example.com:443?encryption=none&flow=xtls-rprx-vision&security=reality&sni=www.apple.com"
                     "&fp=chrome&pbk=jNXHt1yRo0vDuchQlIP6Z0ZvjT3KtzVI-T4E7RoLJS0&sid=6ba85179e30d4fc2&type=tcp#HK%20"
                   + n;
            break;
        case 1:
            line = "trojan://password" + n + "@tr" + n + ".example.com:8443?security=tls&type=ws&path=%2Fws"
                   "&host=cdn.example.com&sni=cdn.example.com#US%20" + n;
            break;
        default:
            line = "hy2://pw" + n + "@h" + n + ".example.com:4433?sni=h.example.com&obfs=salamander"
                   "&obfs-password=x&insecure=1#DE%20" + n;
            break;
        }
        line += "\r\n";
        if (text.size() + line.size() > size_t(kSubscriptionMaxBodyBytes))
            break;
        text += line;
    }
    return QByteArray::fromStdString(text);
}

void storeAsGroup(NodeList nodes)
{
    SubscriptionGroup group;
    group.id = QStringLiteral("sub_1");
    group.url = QStringLiteral("https://sub.example.com/s");
    writeStoredSubscriptions({copyGroupWith(group, std::move(nodes), 1700000000000)});
}

void BM_ParseAndStoreBodyAtLimit(benchmark::State &state)
{
    QTemporaryDir dir;
    PreferenceStore::useFileForTesting(dir.filePath(QStringLiteral("prefs.json")));
    const QByteArray body = bodyAtLimit();
    size_t count = 0;
    for (auto _ : state) {
        NodeList nodes = applyAliasFilter(
            parseSubscriptionText(std::string_view(body.constData(), size_t(body.size()))), QString());
        count = nodes.size();
        storeAsGroup(std::move(nodes));
    }
    state.counters["nodes"] = double(count);
    state.counters["body_bytes"] = double(body.size());
}
BENCHMARK(BM_ParseAndStoreBodyAtLimit)->Unit(benchmark::kMillisecond);

QCoro::Task<size_t> fetchAndStore(QString url)
{
    NodeList nodes = co_await fetchSubscription(url, QString(), true, QString(), QString());
    const size_t count = nodes.size();
    storeAsGroup(std::move(nodes));
    co_return count;
}

void BM_FetchParseAndStoreOverLoopback(benchmark::State &state)
{
    app();
    QTemporaryDir dir;
    PreferenceStore::useFileForTesting(dir.filePath(QStringLiteral("prefs.json")));
    // Nothing listens on the mixed port: the request goes direct.
    benchdata::useNoLocalProxy();
    quint16 unused = 0;
    {
        QTcpServer probe;
        probe.listen(QHostAddress::LocalHost, 0);
        unused = probe.serverPort();
    }
    EngineService::instance().setSession(
        CoreConfigBuilder::build(false, {}, QStringLiteral("auto"), unused, {}, QStringLiteral("global")).session);
    benchdata::LoopbackBodyServer server({{"/sub", bodyAtLimit()}});
    size_t count = 0;
    for (auto _ : state)
        count = QCoro::waitFor(fetchAndStore(server.url("/sub")));
    state.counters["nodes"] = double(count);
}
BENCHMARK(BM_FetchParseAndStoreOverLoopback)->Unit(benchmark::kMillisecond);

} // namespace
