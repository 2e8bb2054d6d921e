#include "app/platform/background_work.h"

#include "support/async_test.h"
#include "support/test_environment.h"

#include <QCoreApplication>
#include <QSemaphore>
#include <QThread>
#include <QThreadPool>
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <vector>

namespace velto {
namespace {

// The raster paint engine splits large fills over Qt's global pool and waits
// for them on the UI thread: with every background thread busy, work on the
// global pool still runs at once.
TEST(BackgroundWorkTest, BusyBackgroundThreadsLeaveQtsGlobalPoolFree)
{
    testing::ensureApp();
    QSemaphore held;
    const int threads = backgroundPool().maxThreadCount();
    std::vector<QFuture<void>> busy;
    for (int k = 0; k < threads; ++k)
        busy.push_back(runInBackground([&held] { held.acquire(); }));

    EXPECT_EQ(QThreadPool::globalInstance()->activeThreadCount(), 0);
    QSemaphore painted;
    QThreadPool::globalInstance()->start([&painted] { painted.release(); });
    EXPECT_TRUE(painted.tryAcquire(1, 5'000));

    held.release(threads);
    for (QFuture<void> &f : busy)
        f.waitForFinished();
}

// Awaiting a future directly hands out a copy and keeps the original until
// the watcher goes; the taken result is the only one.
TEST(BackgroundWorkTest, TakenResultLeavesNoCopyInTheFuture)
{
    testing::ensureApp();
    QFuture<std::shared_ptr<int>> making = runInBackground([] { return std::make_shared<int>(7); });
    const std::shared_ptr<int> taken = testing::runTask(takenResult(std::move(making)));
    ASSERT_TRUE(taken);
    EXPECT_EQ(*taken, 7);
    EXPECT_EQ(taken.use_count(), 1);
}

TEST(BackgroundWorkTest, ReleasesRunOffTheUiThreadOneAtATimeInOrder)
{
    testing::ensureApp();
    std::mutex lock;
    std::vector<int> order;
    // Where each ran, read while it runs: a pool deletes its threads once idle.
    std::vector<bool> offUiAndGlobalPool;
    QThread *const ui = QThread::currentThread();
    for (int k = 0; k < 20; ++k) {
        releaseInBackground([&, k] {
            std::lock_guard<std::mutex> hold(lock);
            order.push_back(k);
            const QThread *here = QThread::currentThread();
            offUiAndGlobalPool.push_back(here != ui && !QThreadPool::globalInstance()->contains(here));
        });
    }
    waitForBackgroundThreads();

    std::vector<int> expected(20);
    for (int k = 0; k < 20; ++k)
        expected[k] = k;
    EXPECT_EQ(order, expected);
    EXPECT_EQ(offUiAndGlobalPool, std::vector<bool>(20, true));
}

// The application owns the threads: its end waits for work still running
// with a bound (a thread stuck in the system never holds the end of the
// program), and values let go of after it are freed where they are.
TEST(BackgroundWorkTest, TheApplicationsEndWaitsForStuckWorkWithABoundThenReleasesInPlace)
{
    // Ends the application: run as a process of its own (as ctest does).
    if (QCoreApplication::instance())
        GTEST_SKIP() << "needs a process of its own";
    int argc = 1;
    char name[] = "background_work_test";
    char *argv[] = {name, nullptr};
    auto application = std::make_unique<QCoreApplication>(argc, argv);
    QSemaphore stuck;
    QSemaphore started;
    QFuture<void> work = runInBackground([&] {
        started.release();
        stuck.acquire();
    });
    releaseInBackground([&] {
        started.release();
        stuck.acquire();
    });
    ASSERT_TRUE(started.tryAcquire(2, 5'000));

    application.reset(); // returns only because the wait is bounded

    QThread *releasedOn = nullptr;
    releaseInBackground([&releasedOn] { releasedOn = QThread::currentThread(); });
    EXPECT_EQ(releasedOn, QThread::currentThread());

    stuck.release(2);
    work.waitForFinished();
}

} // namespace
} // namespace velto
