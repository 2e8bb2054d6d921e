#include "app/platform/background_work.h"

#include <QCoreApplication>

#include <algorithm>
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
