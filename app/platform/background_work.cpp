#include "app/platform/background_work.h"

#include <QCoreApplication>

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

Q_GLOBAL_STATIC(BackgroundPool, backgroundPoolInstance)
Q_GLOBAL_STATIC(ReleaseThread, releaseThreadInstance)

void joinAtExit()
{
    if (!backgroundPoolInstance.isDestroyed())
        backgroundPoolInstance()->waitForDone(int(kJoinAtExitLimit.count()));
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

// Gives the pages the C library keeps after frees back to the system: freed
// node lists otherwise stay resident (a closed page's 50,000 nodes held
// about 200 MB for good). Once per burst of releases, on the release thread.
void returnFreedMemory()
{
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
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
    releaseThreadInstance()->start([release = std::move(release)]() mutable {
        release();
        release = nullptr;
        if (--pendingReleases() == 0)
            returnFreedMemory();
    });
}

void waitForBackgroundThreads()
{
    // Background work may hand values to the release thread as it ends.
    backgroundPoolInstance()->waitForDone();
    releaseThreadInstance()->waitForDone();
}

} // namespace velto
