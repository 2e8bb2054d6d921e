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
#include "app/subscriptions/subscription_page_actions.h"
#include "app/ui/modal_dialog.h"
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
#include <QPlainTextEdit>
#include <QPushButton>
#include <QPixmap>
#include <QTemporaryDir>
#include <QTimer>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <map>
#include <optional>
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
    // The store the pages of a case work with.
    SubscriptionStore subscriptions;
    explicit StoredList(const SubscriptionGroupList &list)
    {
        app();
        store(list);
    }
    // Stores `list` and reopens the store over it.
    void store(const SubscriptionGroupList &list)
    {
        reopen();
        subscriptions.writeStoredSubscriptions(list);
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
        auto page = std::make_unique<SubscriptionsPage>(benchdata::noLocalProxyEngine(), stored.subscriptions);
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
    auto page = std::make_unique<SubscriptionsPage>(benchdata::noLocalProxyEngine(), stored.subscriptions);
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

// ---- Both shapes of 50,000 nodes: 50 URL groups × 1,000 plus a manual
// group of 10,000 (Arg 0), and three URL-less groups of 10,000 around 20 URL
// groups of 1,000 (Arg 1). Each case reports the UI thread's time of the
// action itself (the timed part) and the worst lateness of a 5 ms timer from
// the action until its save is stored (worst_stall_ms).

SubscriptionGroupList shapeList(int shape)
{
    return shape == 0 ? benchdata::bigList() : benchdata::pastedShapeList();
}

const char *shapeName(int shape)
{
    return shape == 0 ? "50 x 1,000 + manual 10,000" : "3 x 10,000 without URL + 20 x 1,000";
}

// An opened page over the shape's list, loaded, its cards all made, on the
// manual tab.
struct OpenedPage {
    StoredList stored;
    std::unique_ptr<SubscriptionsPage> page;
    explicit OpenedPage(int shape) : stored(shapeList(shape))
    {
        page = std::make_unique<SubscriptionsPage>(benchdata::noLocalProxyEngine(), stored.subscriptions);
        page->resize(420, 760);
        page->setCurrentTab(SubscriptionsPage::ManualTab);
        page->show();
        pumpUntil([&] { return !page->isLoading(); });
        const size_t urlGroups = subscriptionGroupIndices(page->groups()).size();
        pumpUntil([&] { return size_t(page->groupCards().size()) == urlGroups; });
        settle();
        waitForBackgroundThreads();
    }
    ~OpenedPage()
    {
        PreferenceStore::instance().flush();
        page.reset();
        QCoreApplication::processEvents();
    }
    // Until every save is stored and the loop has been idle a while (the
    // loop keeps running: the probe sees any stall meanwhile).
    void settle()
    {
        const QString key = QString::fromLatin1(kSubscriptionsKey);
        quint64 seen = PreferenceStore::instance().generation(key);
        for (;;) {
            QElapsedTimer quiet;
            quiet.start();
            while (quiet.elapsed() < 200)
                QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 20);
            const quint64 now = PreferenceStore::instance().generation(key);
            if (now == seen)
                break;
            seen = now;
        }
    }
    // The index of the first URL-less group holding `nodes` or more nodes.
    int bigManual() const
    {
        const SubscriptionGroupList &groups = page->groups();
        for (int i = 0; i < int(groups.size()); ++i) {
            if (!isSubscriptionGroup(groups[size_t(i)]) && groups[size_t(i)].nodes.size() >= 10'000)
                return i;
        }
        return -1;
    }
};

// Runs `action` timed, then (untimed) the loop until the page has settled,
// recording the worst lateness of the probe timer from the action on. The
// bench's own preparations and its waits for the workers are outside the
// probe's window.
template<typename Action>
void measureAction(benchmark::State &state, Action action, bool saves = true)
{
    const int shape = int(state.range(0));
    OpenedPage opened(shape);
    double worst = 0;
    int round = 0;
    for (auto _ : state) {
        std::optional<LatenessProbe> probe;
        action(opened, round++, probe);
        state.PauseTiming();
        if (saves)
            opened.settle();
        else
            QCoreApplication::processEvents();
        worst = std::max(worst, probe ? probe->worstMs() : 0.0);
        probe.reset();
        waitForBackgroundThreads();
        state.ResumeTiming();
    }
    state.counters["worst_stall_ms"] = worst;
    state.SetLabel(shapeName(shape));
}

void BM_TabSwitch(benchmark::State &state)
{
    measureAction(
        state,
        [](OpenedPage &opened, int round, std::optional<LatenessProbe> &probe) {
            probe.emplace();
            opened.page->setCurrentTab(round % 2 == 0 ? SubscriptionsPage::GroupsTab : SubscriptionsPage::ManualTab);
            // The frame that shows it.
            const QPixmap frame = opened.page->grab();
            benchmark::DoNotOptimize(frame.cacheKey());
        },
        false);
}
BENCHMARK(BM_TabSwitch)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(20);

// A change the store applies for someone else (as an update merge does):
// one URL group's 1,000 nodes replaced by new ones, shown by the open page.
void BM_ChangeFromElsewhere(benchmark::State &state)
{
    measureAction(state, [&state](OpenedPage &opened, int round, std::optional<LatenessProbe> &probe) {
        state.PauseTiming();
        const std::vector<int> urlGroups = subscriptionGroupIndices(opened.page->groups());
        const QString id = opened.page->groups()[size_t(urlGroups[size_t(round) % urlGroups.size()])].id;
        NodeList fresh;
        fresh.reserve(benchdata::kBigGroupNodes);
        for (int i = 0; i < benchdata::kBigGroupNodes; ++i)
            fresh.push_back(benchdata::vlessNode(200 + round, i));
        auto nodes = std::make_shared<GroupNodes>(std::move(fresh));
        probe.emplace();
        state.ResumeTiming();
        SubscriptionChange change = [id, nodes, round](SubscriptionGroupList &list) {
            for (SubscriptionGroup &group : list) {
                if (group.id == id) {
                    group.nodes = std::move(*nodes);
                    group.updatedAtMs = benchdata::kOldUpdateMs + 1000 + round;
                }
            }
        };
        QCoro::Task<QFuture<QString>> applying = opened.stored.subscriptions.changeSubscriptions(std::move(change));
        benchmark::DoNotOptimize(&applying);
    });
}
BENCHMARK(BM_ChangeFromElsewhere)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(20);

// Two node switches in a 10,000-node URL-less group, the second while the
// first one's save is still being encoded (it shares the group's nodes).
void BM_BackToBackNodeSwitches(benchmark::State &state)
{
    measureAction(state, [](OpenedPage &opened, int round, std::optional<LatenessProbe> &probe) {
        probe.emplace();
        const int group = opened.bigManual();
        QCoro::Task<> first = opened.page->setGroupNodeEnabled(group, 100, round % 2 == 0);
        QCoro::Task<> second = opened.page->setGroupNodeEnabled(group, 200, round % 2 == 0);
        benchmark::DoNotOptimize(&first);
        benchmark::DoNotOptimize(&second);
    });
}
BENCHMARK(BM_BackToBackNodeSwitches)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(10);

// Answers the page's open dialog: the paste dialog with `text` and Import,
// or the delete dialog with Delete.
void answerDialog(SubscriptionsPage &page, const QString &text)
{
    ModalDialog *dialog = nullptr;
    pumpUntil([&] {
        dialog = page.findChild<ModalDialog *>();
        return dialog && dialog->isVisible();
    });
    if (auto *edit = dialog->findChild<QPlainTextEdit *>())
        edit->setPlainText(text);
    dialog->actions().last()->click();
}

// 100 new links pasted into the manual group of 10,000: the whole paste
// (parsed on a worker) until it is stored; the timed part is the UI thread's
// from Import on, taken as the probe's worst lateness as well.
void BM_PasteIntoLargeManualGroup(benchmark::State &state)
{
    measureAction(state, [&state](OpenedPage &opened, int round, std::optional<LatenessProbe> &probe) {
        state.PauseTiming();
        QString text;
        for (int i = 0; i < 100; ++i)
            text += QString::fromStdString(benchdata::vlessLink(300 + round, i)) + QLatin1Char('\n');
        QCoro::Task<> pasting = opened.page->importPastedNodes();
        const auto manualNodes = [&opened] {
            size_t n = 0;
            for (const SubscriptionGroup &group : opened.page->groups())
                n += isSubscriptionGroup(group) ? 0 : group.nodes.size();
            return n;
        };
        const size_t before = manualNodes();
        probe.emplace();
        state.ResumeTiming();
        answerDialog(*opened.page, text);
        pumpUntil([&] { return manualNodes() > before; });
        benchmark::DoNotOptimize(&pasting);
    });
}
BENCHMARK(BM_PasteIntoLargeManualGroup)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(5);

// A URL group deleted on its card (the dialog answered with Delete).
void BM_DeleteGroup(benchmark::State &state)
{
    measureAction(state, [&state](OpenedPage &opened, int, std::optional<LatenessProbe> &probe) {
        state.PauseTiming();
        const int at = subscriptionGroupIndices(opened.page->groups()).front();
        QCoro::Task<> deleting = opened.page->deleteGroup(at);
        const size_t before = opened.page->groups().size();
        probe.emplace();
        state.ResumeTiming();
        answerDialog(*opened.page, QString());
        pumpUntil([&] { return opened.page->groups().size() < before; });
        benchmark::DoNotOptimize(&deleting);
    });
}
BENCHMARK(BM_DeleteGroup)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(5);

// Loading and saving the whole list with the event loop running: the worst
// lateness of a 5 ms timer meanwhile.
void BM_LoadAndSaveStall(benchmark::State &state)
{
    StoredBigList stored;
    double worst = 0;
    for (auto _ : state) {
        stored.reopen();
        LatenessProbe probe;
        SubscriptionGroupList list = testing::runTask(stored.subscriptions.loadSubscriptions());
        list.front().name = QStringLiteral("renamed");
        testing::runTask(stored.subscriptions.saveSubscriptions(std::move(list)));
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
    benchdata::noLocalProxyEngine();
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
        auto page = std::make_unique<SubscriptionsPage>(benchdata::noLocalProxyEngine(), stored.subscriptions);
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
        co_await fetchSubscription(url, QString(), true, QString(), QString(),
                                  benchdata::noLocalProxyEngine().session().mixedPort);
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
    benchdata::noLocalProxyEngine();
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

