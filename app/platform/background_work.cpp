#include "app/platform/background_work.h"

#include <algorithm>

namespace velto {

namespace {

struct BackgroundPool : QThreadPool {
    BackgroundPool() { setMaxThreadCount(std::max(2, QThread::idealThreadCount())); }
};

struct ReleaseThread : QThreadPool {
    ReleaseThread() { setMaxThreadCount(1); }
};

Q_GLOBAL_STATIC(BackgroundPool, backgroundPoolInstance)
Q_GLOBAL_STATIC(ReleaseThread, releaseThreadInstance)

} // namespace

QThreadPool &backgroundPool()
{
    return *backgroundPoolInstance();
}

void releaseInBackground(std::function<void()> release)
{
    // Values let go of while the program ends are freed where they are.
    if (releaseThreadInstance.isDestroyed()) {
        release();
        return;
    }
    releaseThreadInstance()->start(std::move(release));
}

void waitForBackgroundThreads()
{
    // Background work may hand values to the release thread as it ends.
    backgroundPoolInstance()->waitForDone();
    releaseThreadInstance()->waitForDone();
}

} // namespace velto
