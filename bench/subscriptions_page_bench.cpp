// The subscriptions page over 50 groups of 1,000 nodes plus a manual group
// of 10,000: the first frame after opening, how long one node switch, node
// delete or group switch holds the UI thread, how late a 5 ms probe timer
// runs while the list is loaded and saved, during the automatic update of
// all groups from a loopback server, and while a 5 MiB body of short share
// links is parsed or fetched, and the peak memory that body costs.
#include "app/platform/background_work.h"
#include "app/platform/preference_store.h"
#include "app/screens/subscriptions_page.h"
#include "app/platform/velto_error.h"
#include "app/subscriptions/subscription_fetcher.h"
#include "app/subscriptions/subscription_parser.h"
#include "app/subscriptions/subscription_store.h"
#include "app/ui/theme.h"
#include "bench/subscription_bench_data.h"
#include "bench/widget_bench_app.h"
#include "tests/support/run_task.h"

#include <QApplication>
#include <QCoroFuture>
#include <QCoroTask>
#include <QElapsedTimer>
#include <QFile>
#include <QPixmap>
#include <QTemporaryDir>
#include <QTimer>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>

using namespace velto;

namespace {

QApplication &app()
{
    return benchdata::widgetApp();
}

// A preference file holding a list, as the page finds it on opening.
struct StoredList {
    QTemporaryDir dir;
    explicit StoredList(const SubscriptionGroupList &list)
    {
        app();
        store(list);
    }
    // Stores `list` and reopens the store over it.
    void store(const SubscriptionGroupList &list)
    {
        reopen();
        writeStoredSubscriptions(list);
        PreferenceStore::instance().flush();
        reopen();
        // The lists let go of here and by the case before are freed on
        // workers; each case measures its own work only.
        waitForBackgroundThreads();
    }
    // Read afresh from the file, as after a start: nothing decoded is left.
    void reopen() { PreferenceStore::useFileForTesting(dir.filePath(QStringLiteral("prefs.json"))); }
};

struct StoredBigList : StoredList {
    StoredBigList() : StoredList(benchdata::bigList()) {}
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
    void restart()
    {
        m_worst = 0;
        m_last = -1;
    }

private:
    QTimer m_timer;
    QElapsedTimer m_clock;
    qint64 m_last = -1;
    double m_worst = 0;
};

// Runs the event loop until `done` (true) or two minutes passed (false),
// sleeping while there is nothing to do: a loop spinning here would take the
// CPU the page and its workers are measured with.
bool pumpUntil(const std::function<bool()> &done)
{
    QTimer wake;
    wake.start(2);
    QElapsedTimer t;
    t.start();
    while (!done() && t.elapsed() < 120'000)
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    return done();
}

void BM_OpenSubscriptionsPageFirstFrame(benchmark::State &state)
{
    StoredBigList stored;
    double loadedMs = 0;
    for (auto _ : state) {
        // A fresh store each round: nothing decoded is left from the last.
        state.PauseTiming();
        stored.reopen();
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
// goes to its worker. Between edits the page is left to settle (its save
// stored), as between two taps of a user; an edit made while the last save
// is still being encoded copies the changed group's nodes first.
template<typename Edit>
void measureEdit(benchmark::State &state, Edit edit)
{
    StoredBigList stored;
    auto page = std::make_unique<SubscriptionsPage>();
    page->resize(420, 760);
    page->setCurrentTab(SubscriptionsPage::ManualTab);
    page->show();
    pumpUntil([&] { return !page->isLoading(); });
    const QString key = QString::fromLatin1(kSubscriptionsKey);
    int round = 0;
    for (auto _ : state) {
        const quint64 before = PreferenceStore::instance().generation(key);
        edit(*page, round++);
        state.PauseTiming();
        pumpUntil([&] { return PreferenceStore::instance().generation(key) != before; });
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
        stored.reopen();
        LatenessProbe probe;
        SubscriptionGroupList list = testing::runTask(loadSubscriptions());
        list.front().name = QStringLiteral("renamed");
        testing::runTask(saveSubscriptions(std::move(list)));
        worst = std::max(worst, probe.worstMs());
        // Waiting for the file blocks the loop: outside the probe's window.
        PreferenceStore::instance().flush();
    }
    state.counters["worst_stall_ms"] = worst;
}
BENCHMARK(BM_LoadAndSaveStall)->Unit(benchmark::kMillisecond)->Iterations(3);

// The automatic update opening the page starts, with all 50 groups due and
// served by a loopback server (1,000 nodes each, none of them stored yet):
// the time from opening until the merged list is handed to the store (its
// file is written on a worker after that), the part of it after the list
// was loaded, and the worst lateness of the probe timer over the whole
// update (and, apart, while the list was being loaded).
void BM_AutoUpdateAllGroups(benchmark::State &state)
{
    app();
    benchdata::useNoLocalProxy();
    std::map<QByteArray, QByteArray> bodies;
    for (int g = 0; g < benchdata::kBigGroupCount; ++g) {
        bodies.emplace("/sub/" + QByteArray::number(g),
                       benchdata::vlessLinksBody(g, benchdata::kBigGroupNodes, benchdata::kBigGroupNodes));
    }
    benchdata::LoopbackBodyServer server(std::move(bodies));
    SubscriptionGroupList list;
    for (int g = 0; g < benchdata::kBigGroupCount; ++g) {
        SubscriptionGroup group =
            benchdata::urlGroup(g, benchdata::kBigGroupNodes, server.url("/sub/" + QByteArray::number(g)));
        group.autoUpdate = true;
        group.allowInsecureHttp = true;
        list.push_back(std::move(group));
    }
    list.push_back(benchdata::manualGroup(benchdata::kBigManualNodes));
    StoredList stored(list);
    const QString key = QString::fromLatin1(kSubscriptionsKey);

    double worstUpdate = 0;
    double worstLoad = 0;
    double updateMs = 0;
    int groupsUpdated = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // Every group due again: the last round stored its update.
        stored.store(list);
        const quint64 before = PreferenceStore::instance().generation(key);
        const int requestsBefore = server.requests();
        state.ResumeTiming();

        LatenessProbe probe;
        QElapsedTimer opened;
        opened.start();
        auto page = std::make_unique<SubscriptionsPage>();
        page->resize(420, 760);
        page->show();
        pumpUntil([&] { return !page->isLoading(); });
        const qint64 loadedAt = opened.elapsed();
        worstLoad = std::max(worstLoad, probe.worstMs());
        probe.restart();
        const bool saved = pumpUntil([&] { return PreferenceStore::instance().generation(key) != before; });
        updateMs += double(opened.elapsed() - loadedAt);
        worstUpdate = std::max(worstUpdate, probe.worstMs());
        const SubscriptionGroupList &shown = page->groups();
        groupsUpdated = int(std::count_if(shown.begin(), shown.end(), [](const SubscriptionGroup &g) {
            return g.updatedAtMs > benchdata::kOldUpdateMs;
        }));
        const int requests = server.requests() - requestsBefore;
        if (!saved || requests != benchdata::kBigGroupCount) {
            const std::string why = QStringLiteral("saved: %1, requests: %2, groups updated: %3")
                                        .arg(saved)
                                        .arg(requests)
                                        .arg(groupsUpdated)
                                        .toStdString();
            state.SkipWithError(why.c_str());
            break;
        }

        state.PauseTiming();
        PreferenceStore::instance().flush();
        page.reset();
        QCoreApplication::processEvents();
        state.ResumeTiming();
    }
    state.counters["groups_updated"] = groupsUpdated;
    state.counters["update_ms"] = updateMs / double(state.iterations());
    state.counters["worst_stall_update_ms"] = worstUpdate;
    state.counters["worst_stall_load_ms"] = worstLoad;
}
BENCHMARK(BM_AutoUpdateAllGroups)->Unit(benchmark::kMillisecond)->Iterations(3);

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
        QFuture<NodeList> parsing = runInBackground([&body] { return parseSubscriptionText(body, kMaxSubscriptionNodes); });
        pumpUntil([&] { return parsing.isFinished(); });
        const NodeList parsed = parsing.takeResult();
        nodes = parsed.size();
        worst = std::max(worst, probe.worstMs());
    }
    state.counters["nodes_read"] = double(nodes);
    state.counters["worst_stall_ms"] = worst;
    state.counters["peak_rss_growth_mb"] = double(peakRssKb() - before) / 1024.0;
}
BENCHMARK(BM_WorstBodyParse)->Unit(benchmark::kMillisecond)->Iterations(3);

QCoro::Task<QString> fetchFailure(QString url)
{
    try {
        co_await fetchSubscription(url, QString(), true, QString(), QString());
    } catch (const VeltoError &e) {
        co_return e.message();
    }
    co_return QString();
}

// The same body fetched as a subscription over loopback, as an import of it
// runs: download, parse on a worker, refusal for too many nodes. Run on its
// own for the memory figure: --benchmark_filter=BM_WorstBodyFetch
void BM_WorstBodyFetch(benchmark::State &state)
{
    app();
    benchdata::useNoLocalProxy();
    benchdata::LoopbackBodyServer server({{"/worst", QByteArray::fromStdString(worstBody())}});
    const long before = rssKb();
    double worst = 0;
    bool refused = true;
    for (auto _ : state) {
        LatenessProbe probe;
        const QString failure = QCoro::waitFor(fetchFailure(server.url("/worst")));
        refused = refused && failure.startsWith(QStringLiteral("Subscription has too many nodes"));
        worst = std::max(worst, probe.worstMs());
    }
    if (!refused)
        state.SkipWithError("the body was not refused for too many nodes");
    state.counters["worst_stall_ms"] = worst;
    state.counters["peak_rss_growth_mb"] = double(peakRssKb() - before) / 1024.0;
}
BENCHMARK(BM_WorstBodyFetch)->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace

