// The subscriptions page over 50 groups of 1,000 nodes plus a manual group
// of 10,000: the first frame after opening, how long one node switch, node
// delete or group switch holds the UI thread, how late a 5 ms probe timer
// runs while the list is loaded and saved and while a 5 MiB body of short
// share links is parsed, and the peak memory that body costs.
#include "app/platform/preference_store.h"
#include "app/screens/subscriptions_page.h"
#include "app/subscriptions/subscription_parser.h"
#include "app/subscriptions/subscription_store.h"
#include "app/ui/theme.h"

#include <QApplication>
#include <QCoroFuture>
#include <QCoroTask>
#include <QElapsedTimer>
#include <QFile>
#include <QPixmap>
#include <QTemporaryDir>
#include <QTimer>
#include <QtConcurrent/QtConcurrentRun>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <string>

using namespace velto;

namespace {

QApplication &app()
{
    static int argc = 1;
    static char name[] = "subscriptions_page_bench";
    static char *argv[] = {name, nullptr};
    static std::unique_ptr<QApplication> instance = [] {
        qputenv("QT_QPA_PLATFORM", "offscreen");
        auto a = std::make_unique<QApplication>(argc, argv);
        Theme::applyApplicationTheme();
        return a;
    }();
    return *instance;
}

NodeRecord vlessNode(int group, int i)
{
    const std::string n = std::to_string(group) + "-" + std::to_string(i);
    NodeRecord node = NodeRecord::object();
    node["tag"] = "HK " + n;
    node["country_code"] = "CUSTOM";
    node["protocol"] = "vless";
    node["server"] = "node" + n + ".example.com";
    node["server_port"] = 443;
    node["uuid"] = "11111111-2222-3333-4444-" + std::to_string(100000000000 + group * 100000 + i);
    node["flow"] = "xtls-rprx-vision";
    node["security"] = "reality";
    node["transport_type"] = "tcp";
    node["sni"] = "www.apple.com";
    node["reality_pubkey"] = "jNXHt1yRo0vDuchQlIP6Z0ZvjT3KtzVI-T4E7RoLJS0";
    node["reality_short_id"] = "6ba85179e30d4fc2";
    node["fingerprint"] = "chrome";
    node["insecure"] = false;
    node["source_type"] = "custom_local";
    node["ip_type"] = "custom";
    return node;
}

SubscriptionGroupList bigList()
{
    SubscriptionGroupList list;
    for (int g = 0; g < 50; ++g) {
        SubscriptionGroup group;
        group.id = QStringLiteral("sub_%1").arg(1700000000000 + g);
        group.name = QStringLiteral("Group %1").arg(g);
        group.url = QStringLiteral("https://sub.example.com/%1?token=abc").arg(g);
        group.updatedAtMs = 1700000000000;
        NodeList nodes;
        for (int i = 0; i < 1000; ++i)
            nodes.push_back(vlessNode(g, i));
        group.nodes = std::move(nodes);
        list.push_back(std::move(group));
    }
    SubscriptionGroup manual;
    manual.id = QString::fromLatin1(kManualGroupId);
    manual.name = QStringLiteral("Manual");
    manual.enableUpdate = false;
    NodeList nodes;
    for (int i = 0; i < 10'000; ++i)
        nodes.push_back(vlessNode(99, i));
    manual.nodes = std::move(nodes);
    list.push_back(std::move(manual));
    return list;
}

// A preference file holding the big list, as the page finds it on opening.
struct StoredBigList {
    QTemporaryDir dir;
    StoredBigList()
    {
        app();
        PreferenceStore::useFileForTesting(dir.filePath(QStringLiteral("prefs.json")));
        writeStoredSubscriptions(bigList());
        PreferenceStore::instance().flush();
        // Read afresh from the file, as after a start.
        PreferenceStore::useFileForTesting(dir.filePath(QStringLiteral("prefs.json")));
    }
};

// Records how late a 5 ms timer fires while the loop runs.
class LatenessProbe {
public:
    LatenessProbe()
    {
        m_timer.setTimerType(Qt::PreciseTimer);
        m_timer.setInterval(5);
        QObject::connect(&m_timer, &QTimer::timeout, [this] {
            const qint64 now = m_clock.nsecsElapsed();
            if (m_last >= 0)
                m_worst = std::max(m_worst, (now - m_last) / 1'000'000.0 - 5.0);
            m_last = now;
        });
        m_clock.start();
        m_timer.start();
    }
    double worstMs() const { return m_worst; }

private:
    QTimer m_timer;
    QElapsedTimer m_clock;
    qint64 m_last = -1;
    double m_worst = 0;
};

void pumpUntil(const std::function<bool()> &done)
{
    QElapsedTimer t;
    t.start();
    while (!done() && t.elapsed() < 60'000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

void BM_OpenSubscriptionsPageFirstFrame(benchmark::State &state)
{
    StoredBigList stored;
    double loadedMs = 0;
    for (auto _ : state) {
        // A fresh store each round: nothing decoded is left from the last.
        state.PauseTiming();
        PreferenceStore::useFileForTesting(stored.dir.filePath(QStringLiteral("prefs.json")));
        state.ResumeTiming();
        QElapsedTimer t;
        t.start();
        auto page = std::make_unique<SubscriptionsPage>();
        page->resize(420, 760);
        const QPixmap frame = page->grab();
        benchmark::DoNotOptimize(frame.cacheKey());
        state.PauseTiming();
        pumpUntil([&] { return !page->isLoading(); });
        loadedMs += double(t.elapsed());
        page.reset();
        QCoreApplication::processEvents();
        state.ResumeTiming();
    }
    state.counters["loaded_ms"] = loadedMs / double(state.iterations());
}
BENCHMARK(BM_OpenSubscriptionsPageFirstFrame)->Unit(benchmark::kMillisecond)->Iterations(5);

// The part of an edit that runs on the UI thread before the page's save
// goes to its worker.
template<typename Edit>
void measureEdit(benchmark::State &state, Edit edit)
{
    StoredBigList stored;
    auto page = std::make_unique<SubscriptionsPage>();
    page->resize(420, 760);
    page->setCurrentTab(SubscriptionsPage::ManualTab);
    page->show();
    pumpUntil([&] { return !page->isLoading(); });
    int round = 0;
    for (auto _ : state) {
        edit(*page, round++);
        state.PauseTiming();
        QCoreApplication::processEvents();
        state.ResumeTiming();
    }
    PreferenceStore::instance().flush();
    page.reset();
}

void BM_ManualNodeSwitch(benchmark::State &state)
{
    measureEdit(state, [](SubscriptionsPage &page, int round) {
        const int manual = int(page.groups().size()) - 1;
        QCoro::Task<> task = page.setGroupNodeEnabled(manual, 5000, round % 2 == 0);
        benchmark::DoNotOptimize(&task);
    });
}
BENCHMARK(BM_ManualNodeSwitch)->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_ManualNodeDelete(benchmark::State &state)
{
    measureEdit(state, [](SubscriptionsPage &page, int) {
        const int manual = int(page.groups().size()) - 1;
        QCoro::Task<> task = page.deleteGroupNode(manual, 5000);
        benchmark::DoNotOptimize(&task);
    });
}
BENCHMARK(BM_ManualNodeDelete)->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_GroupSwitch(benchmark::State &state)
{
    measureEdit(state, [](SubscriptionsPage &page, int round) {
        QCoro::Task<> task = page.setGroupEnabled(round % 50, round % 2 == 1);
        benchmark::DoNotOptimize(&task);
    });
}
BENCHMARK(BM_GroupSwitch)->Unit(benchmark::kMillisecond)->Iterations(20);

// Loading and saving the whole list with the event loop running: the worst
// lateness of a 5 ms timer meanwhile.
void BM_LoadAndSaveStall(benchmark::State &state)
{
    StoredBigList stored;
    double worst = 0;
    for (auto _ : state) {
        PreferenceStore::useFileForTesting(stored.dir.filePath(QStringLiteral("prefs.json")));
        LatenessProbe probe;
        SubscriptionGroupList list = QCoro::waitFor(loadSubscriptions());
        list.front().name = QStringLiteral("renamed");
        QCoro::waitFor(saveSubscriptions(std::move(list)));
        PreferenceStore::instance().flush();
        worst = std::max(worst, probe.worstMs());
    }
    state.counters["worst_stall_ms"] = worst;
}
BENCHMARK(BM_LoadAndSaveStall)->Unit(benchmark::kMillisecond)->Iterations(3);

long peakRssKb()
{
    QFile status(QStringLiteral("/proc/self/status"));
    status.open(QIODevice::ReadOnly);
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').front().toLong();
    }
    return 0;
}

long rssKb()
{
    QFile status(QStringLiteral("/proc/self/status"));
    status.open(QIODevice::ReadOnly);
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').front().toLong();
    }
    return 0;
}

// 5 MiB of the shortest share links: the most nodes a body can hold.
std::string worstBody()
{
    std::string body;
    for (int i = 0; body.size() < 5 * 1024 * 1024 - 64; ++i)
        body += "ss://YWVzLTEyOC1nY206cA@1.2.3.4:" + std::to_string(1000 + i % 60000) + "\n";
    return body;
}

// Run on its own for the memory figure:
// --benchmark_filter=BM_WorstBodyParse
void BM_WorstBodyParse(benchmark::State &state)
{
    app();
    const std::string body = worstBody();
    const long before = rssKb();
    double worst = 0;
    size_t nodes = 0;
    for (auto _ : state) {
        LatenessProbe probe;
        QFuture<NodeList> parsing = QtConcurrent::run([&body] { return parseSubscriptionText(body, kMaxSubscriptionNodes); });
        pumpUntil([&] { return parsing.isFinished(); });
        const NodeList parsed = parsing.result();
        nodes = parsed.size();
        worst = std::max(worst, probe.worstMs());
    }
    state.counters["nodes_read"] = double(nodes);
    state.counters["worst_stall_ms"] = worst;
    state.counters["peak_rss_growth_mb"] = double(peakRssKb() - before) / 1024.0;
}
BENCHMARK(BM_WorstBodyParse)->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace
