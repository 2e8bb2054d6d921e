#include "app/platform/background_work.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QTimer>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>

namespace velto {

namespace {

// How long the end of the application waits for work still running.
constexpr std::chrono::milliseconds kJoinAtExitLimit{5000};

void joinAtExit();

struct BackgroundPool : QThreadPool {
    BackgroundPool()
    {
        setMaxThreadCount(std::max(2, QThread::idealThreadCount()));
        // Joined when the application object goes, before static objects
        // are destroyed: work still running there reads some of them.
        qAddPostRoutine(&joinAtExit);
    }
};

struct ReleaseThread : QThreadPool {
    ReleaseThread() { setMaxThreadCount(1); }
};

// Never destroyed: a pool's destructor joins its threads without a bound,
// and one blocked in the system would hold the end of the program for good.
// The end waits for it with a bound instead (joinAtExit).
BackgroundPool *backgroundPoolInstance()
{
    static auto *pool = new BackgroundPool;
    return pool;
}
Q_GLOBAL_STATIC(ReleaseThread, releaseThreadInstance)

void joinAtExit()
{
    if (!backgroundPoolInstance()->waitForDone(int(kJoinAtExitLimit.count())))
        qWarning("background work still running at exit; not waited for");
}

} // namespace

QThreadPool &backgroundPool()
{
    return *backgroundPoolInstance();
}

namespace {

// Releases handed in and not yet done.
std::atomic<int> &pendingReleases()
{
    static std::atomic<int> pending{0};
    return pending;
}

// Counts releases handed in, so a later step can tell whether more came.
std::atomic<quint64> &releaseSerial()
{
    static std::atomic<quint64> serial{0};
    return serial;
}

// Gives the pages the C library keeps after frees back to the system: freed
// node lists otherwise stay resident (a closed page's 50,000 nodes held
// about 200 MB for good). The C library walks each of its heaps under that
// heap's lock, the UI thread's heap included, so a trim in the middle of a
// load or a save held the UI thread up to 100 ms: it waits until releases
// have been quiet this long, and runs on the release thread.
constexpr std::chrono::milliseconds kReturnMemoryAfterQuiet{1000};

void returnFreedMemory()
{
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
}

// Once the release numbered `serial` was the last for a quiet while, the
// freed memory goes back. Timed on the application's event loop.
void returnFreedMemoryWhenQuiet(quint64 serial)
{
    QCoreApplication *app = QCoreApplication::instance();
    if (!app)
        return;
    QMetaObject::invokeMethod(
        app,
        [serial] {
            QTimer::singleShot(kReturnMemoryAfterQuiet, QCoreApplication::instance(), [serial] {
                if (releaseSerial() != serial || pendingReleases() != 0 || releaseThreadInstance.isDestroyed())
                    return;
                releaseThreadInstance()->start([serial] {
                    if (releaseSerial() == serial && pendingReleases() == 0)
                        returnFreedMemory();
                });
            });
        },
        Qt::QueuedConnection);
}

} // namespace

void releaseInBackground(std::function<void()> release)
{
    // Values let go of while the program ends are freed where they are.
    if (releaseThreadInstance.isDestroyed()) {
        release();
        return;
    }
    ++pendingReleases();
    const quint64 serial = ++releaseSerial();
    releaseThreadInstance()->start([release = std::move(release), serial]() mutable {
        release();
        release = nullptr;
        if (--pendingReleases() == 0)
            returnFreedMemoryWhenQuiet(serial);
    });
}

void waitForBackgroundThreads()
{
    // Background work may hand values to the release thread as it ends.
    backgroundPoolInstance()->waitForDone();
    releaseThreadInstance()->waitForDone();
}

} // namespace velto
