// Resident memory of the process with 50 groups of 1,000 nodes stored (a
// heavy user's lists, no manual group), against an empty store: at the home
// screen (its custom pool count, and the pool the connect flow loads), with
// the subscriptions page open and loaded, and after it has closed. One run,
// figures as counters (MB); recorded in bench/README.md, never asserted.
#include "app/platform/background_work.h"
#include "app/platform/preference_store.h"
#include "app/screens/subscriptions_page.h"
#include "app/subscriptions/subscription_store.h"
#include "bench/subscription_bench_data.h"
#include "bench/widget_bench_app.h"
#include "tests/support/run_task.h"

#include <QElapsedTimer>
#include <QFile>
#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QThread>
#include <benchmark/benchmark.h>

#include <cstdio>
#include <unistd.h>

using namespace velto;

namespace {

double residentMb()
{
    long pages = 0;
    long resident = 0;
    if (FILE *f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2)
            resident = 0;
        std::fclose(f);
    }
    return double(resident) * double(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

// Longer than the quiet while after which freed memory goes back to the
// system, so every figure is taken after that.
constexpr int kSettleMs = 1300;

void settle(int ms = kSettleMs)
{
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < ms) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(5);
    }
    waitForBackgroundThreads();
    QCoreApplication::processEvents();
}

void BM_ResidentMemory(benchmark::State &state)
{
    benchdata::widgetApp();
    QTemporaryDir dir;
    const QString prefs = dir.filePath(QStringLiteral("prefs.json"));
    for (auto _ : state) {
        // The empty store: the home screen's count, the page open and closed.
        PreferenceStore::useFileForTesting(prefs);
        auto store = std::make_unique<SubscriptionStore>();
        (void)testing::runTask(store->loadCustomPoolCount());
        settle();
        const double emptyHome = residentMb();
        {
            auto *page = new SubscriptionsPage(benchdata::noLocalProxyEngine(), *store);
            page->resize(420, 800);
            page->show();
            while (page->isLoading())
                QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
            settle();
            state.counters["empty_page_MB"] = residentMb();
            delete page;
            settle();
        }

        // 50 × 1,000 written as an earlier run left it; what making it cost
        // is let go of before the figures are taken.
        {
            const QByteArray text = encodeSubscriptions(benchdata::urlGroups(50, 1000)).toUtf8();
            const QString path = PreferenceStore::instance().largeValuePath(QString::fromLatin1(kSubscriptionsKey));
            QDir().mkpath(QFileInfo(path).absolutePath());
            QFile file(path);
            file.open(QIODevice::WriteOnly | QIODevice::Truncate);
            file.write(text);
        }
        // A run anew: a store of its own.
        store = std::make_unique<SubscriptionStore>();
        PreferenceStore::useFileForTesting(prefs);
        settle();
        state.counters["stored_before_home_MB"] = residentMb();

        // The home screen: its count of the custom pool.
        const int count = testing::runTask(store->loadCustomPoolCount());
        settle();
        const double home = residentMb();
        // The connect flow's pool (loaded, used, let go of).
        {
            NodeList pool = testing::runTask(store->loadCustomPoolNodes());
            benchmark::DoNotOptimize(pool.size());
        }
        settle();
        const double afterPool = residentMb();

        auto *page = new SubscriptionsPage(benchdata::noLocalProxyEngine(), *store);
        page->resize(420, 800);
        page->show();
        while (page->isLoading())
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        settle();
        const double pageOpen = residentMb();
        delete page;
        settle();
        const double pageClosed = residentMb();

        state.counters["pool_count"] = count;
        state.counters["empty_home_MB"] = emptyHome;
        state.counters["home_MB"] = home;
        state.counters["home_over_empty_MB"] = home - emptyHome;
        state.counters["after_connect_pool_MB"] = afterPool;
        state.counters["page_open_MB"] = pageOpen;
        state.counters["page_open_over_empty_MB"] = pageOpen - emptyHome;
        state.counters["page_closed_MB"] = pageClosed;
        state.counters["page_closed_over_home_MB"] = pageClosed - home;
    }
}
BENCHMARK(BM_ResidentMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace
