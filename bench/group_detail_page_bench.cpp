// Opening the group detail page on a group of 10,000 nodes: the page built,
// its node model filled and the first frame painted (offscreen).
#include "app/screens/subscription_group_detail_page.h"
#include "app/screens/node_list_model.h"
#include "app/screens/node_list_view.h"
#include "app/ui/theme.h"
#include "bench/subscription_bench_data.h"
#include "bench/widget_bench_app.h"

#include <QApplication>
#include <QPixmap>
#include <QScrollBar>
#include <benchmark/benchmark.h>
#include <memory>

using namespace velto;

namespace {

QApplication &app()
{
    return benchdata::widgetApp();
}

SubscriptionGroup bigGroup(int count)
{
    SubscriptionGroup group =
        benchdata::urlGroup(1, count, QStringLiteral("https://sub.example.com/api/v1/client/subscribe?token=abc"));
    group.name = QStringLiteral("Big subscription");
    return group;
}

// The grab renders the page into a pixmap at once, so the first frame falls inside the timed part
// without waiting for a paint event. The group and the store are made beforehand and are not
// timed.
void BM_OpenGroupDetailPage10k(benchmark::State &state)
{
    app();
    const SubscriptionGroup group = bigGroup(int(state.range(0)));
    SubscriptionStore subscriptions;
    for (auto _ : state) {
        auto page = std::make_unique<SubscriptionGroupDetailPage>(benchdata::noLocalProxyEngine(), subscriptions, group);
        page->resize(Theme::kWindowDefault);
        page->show();
        const QPixmap frame = page->grab();
        benchmark::DoNotOptimize(frame.cacheKey());
        state.PauseTiming();
        // Tearing down 10,000 rows and handling the events still queued happen while the clock is
        // stopped, so they count neither here nor in the next pass.
        page.reset();
        QCoreApplication::processEvents();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_OpenGroupDetailPage10k)->Arg(10'000)->Unit(benchmark::kMillisecond);

// Scrolling: one step of a page down through the 10,000 rows and its repaint.
void BM_ScrollGroupDetailPage10k(benchmark::State &state)
{
    app();
    SubscriptionStore subscriptions;
    SubscriptionGroupDetailPage page(benchdata::noLocalProxyEngine(), subscriptions, bigGroup(10'000));
    page.resize(Theme::kWindowDefault);
    page.show();
    // Lets pending layout work finish, so that the scroll range and viewport height read below
    // belong to the shown page.
    QCoreApplication::processEvents();
    QScrollBar *bar = page.nodeList()->verticalScrollBar();
    QWidget *viewport = page.nodeList()->viewport();
    // Besides catching a list that is too short, this keeps the remainder in the loop from
    // dividing by zero.
    if (bar->maximum() <= 0) {
        state.SkipWithError("the list does not scroll");
        return;
    }
    int value = 0;
    for (auto _ : state) {
        // Steps one viewport height and wraps before the end. With a height of 600 and a maximum
        // of 1000 the positions are 600, 200, 800, 400, 0 and then 600 again.
        value = (value + viewport->height()) % bar->maximum();
        bar->setValue(value);
        const QPixmap frame = viewport->grab();
        benchmark::DoNotOptimize(frame.cacheKey());
    }
}
BENCHMARK(BM_ScrollGroupDetailPage10k)->Unit(benchmark::kMillisecond);

} // namespace

namespace {

// The parts of opening, apart: copying the group and working out the rows.
void BM_CopyGroup10k(benchmark::State &state)
{
    const SubscriptionGroup group = bigGroup(10'000);
    for (auto _ : state) {
        // The copy is destroyed at the end of each pass, so the figure includes releasing it.
        SubscriptionGroup copy = group;
        benchmark::DoNotOptimize(copy.nodes.list().data());
    }
}
BENCHMARK(BM_CopyGroup10k)->Unit(benchmark::kMillisecond);

// The rows are computed from the group alone, with no page or view, so this part can be set
// against the full opening time.
void BM_RowsOfGroup10k(benchmark::State &state)
{
    const SubscriptionGroup group = bigGroup(10'000);
    for (auto _ : state) {
        auto rows = NodeListModel::rowsOfGroup(group, true);
        benchmark::DoNotOptimize(rows.data());
    }
}
BENCHMARK(BM_RowsOfGroup10k)->Unit(benchmark::kMillisecond);

} // namespace
