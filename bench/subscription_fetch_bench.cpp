// A subscription body at the size limit (5 MiB of share links) parsed and
// stored, and the largest body a fetch takes (5 MiB, the node limit) fetched
// over loopback, parsed and stored.
#include "app/platform/preference_store.h"
#include "app/platform/velto_error.h"
#include "app/subscriptions/alias_filter.h"
#include "app/subscriptions/subscription_fetcher.h"
#include "app/subscriptions/subscription_parser.h"
#include "app/subscriptions/subscription_store.h"
#include "bench/subscription_bench_data.h"

#include <QCoreApplication>
#include <QCoroTask>
#include <QTemporaryDir>
#include <benchmark/benchmark.h>
#include <exception>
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

// Share link i of several schemes; `padding` more letters in its remark.
std::string shareLink(int i, size_t padding)
{
    const std::string n = std::to_string(i);
    const std::string remark = n + (padding > 0 ? "%20" + std::string(padding, 'x') : std::string());
    std::string line;
    switch (i % 3) {
    case 0:
        line = "vless://11111111-2222-3333-4444-" + std::to_string(100000000000 + i) + "@node" + n
               + ".example.com:443?encryption=none&flow=xtls-rprx-vision&security=reality&sni=www.apple.com"
                 "&fp=chrome&pbk=jNXHt1yRo0vDuchQlIP6Z0ZvjT3KtzVI-T4E7RoLJS0&sid=6ba85179e30d4fc2&type=tcp#HK%20"
               + remark;
        break;
    case 1:
        line = "trojan://password" + n + "@tr" + n + ".example.com:8443?security=tls&type=ws&path=%2Fws"
               "&host=cdn.example.com&sni=cdn.example.com#US%20" + remark;
        break;
    default:
        line = "hy2://pw" + n + "@h" + n + ".example.com:4433?sni=h.example.com&obfs=salamander"
               "&obfs-password=x&insecure=1#DE%20" + remark;
        break;
    }
    return line + "\r\n";
}

// Share links up to just under the size limit (more nodes than a fetch
// takes: this is the parser's and the store's worst case).
QByteArray bodyAtLimit()
{
    std::string text;
    for (int i = 0; ; ++i) {
        const std::string line = shareLink(i, 0);
        if (text.size() + line.size() > size_t(kSubscriptionMaxBodyBytes))
            break;
        text += line;
    }
    return QByteArray::fromStdString(text);
}

// The largest body a fetch takes: as many links as the node limit allows,
// their remarks padded so the body comes just under the size limit.
QByteArray bodyAtBothLimits()
{
    const int count = int(kMaxSubscriptionNodes);
    size_t plain = 0;
    for (int i = 0; i < count; ++i)
        plain += shareLink(i, 0).size();
    const size_t padPerLine = (size_t(kSubscriptionMaxBodyBytes) - plain) / size_t(count) - 3; // "%20"
    std::string text;
    text.reserve(size_t(kSubscriptionMaxBodyBytes));
    for (int i = 0; i < count; ++i)
        text += shareLink(i, padPerLine);
    return QByteArray::fromStdString(text);
}

void storeAsGroup(SubscriptionStore &store, NodeList nodes)
{
    SubscriptionGroup group;
    group.id = QStringLiteral("sub_1");
    group.url = QStringLiteral("https://sub.example.com/s");
    store.writeStoredSubscriptions({copyGroupWith(group, std::move(nodes), 1700000000000)});
}

void BM_ParseAndStoreBodyAtLimit(benchmark::State &state)
{
    QTemporaryDir dir;
    PreferenceStore::useFileForTesting(dir.filePath(QStringLiteral("prefs.json")));
    const QByteArray body = bodyAtLimit();
    SubscriptionStore store;
    size_t count = 0;
    for (auto _ : state) {
        NodeList nodes = applyAliasFilter(
            parseSubscriptionText(std::string_view(body.constData(), size_t(body.size()))), QString());
        count = nodes.size();
        storeAsGroup(store, std::move(nodes));
    }
    // The file writes run on the store's worker: ended before the folder goes.
    PreferenceStore::instance().flush();
    state.counters["nodes"] = double(count);
    state.counters["body_bytes"] = double(body.size());
}
BENCHMARK(BM_ParseAndStoreBodyAtLimit)->Unit(benchmark::kMillisecond);

// What one fetch ended with. The failure is caught inside the coroutine:
// QCoro::waitFor never returns when the task it waits for throws (its loop
// is quit only after a value), so a failed fetch would wait forever.
// `store` outlives the fetch.
struct FetchOutcome {
    size_t nodes = 0;
    QString failure;
};

QCoro::Task<FetchOutcome> fetchAndStore(SubscriptionStore &store, QString url)
{
    FetchOutcome outcome;
    try {
        NodeList nodes = co_await fetchSubscription(url, QString(), true, QString(), QString(),
                                                    benchdata::noLocalProxyEngine().session().mixedPort);
        outcome.nodes = nodes.size();
        storeAsGroup(store, std::move(nodes));
    } catch (const VeltoError &e) {
        outcome.failure = e.message();
    } catch (const std::exception &e) {
        outcome.failure = QString::fromUtf8(e.what());
    }
    co_return outcome;
}

void BM_FetchParseAndStoreOverLoopback(benchmark::State &state)
{
    app();
    QTemporaryDir dir;
    PreferenceStore::useFileForTesting(dir.filePath(QStringLiteral("prefs.json")));
    // Nothing listens on the mixed port: the request goes direct.
    benchdata::noLocalProxyEngine();
    const QByteArray body = bodyAtBothLimits();
    benchdata::LoopbackBodyServer server({{"/sub", body}});
    SubscriptionStore store;
    size_t count = 0;
    for (auto _ : state) {
        const FetchOutcome outcome = QCoro::waitFor(fetchAndStore(store, server.url("/sub")));
        if (!outcome.failure.isEmpty()) {
            state.SkipWithError(outcome.failure.toStdString().c_str());
            break;
        }
        count = outcome.nodes;
    }
    PreferenceStore::instance().flush();
    state.counters["nodes"] = double(count);
    state.counters["body_bytes"] = double(body.size());
}
BENCHMARK(BM_FetchParseAndStoreOverLoopback)->Unit(benchmark::kMillisecond);

} // namespace
