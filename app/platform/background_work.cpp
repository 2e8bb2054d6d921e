#include "app/platform/background_work.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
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

// How long the end of the application waits for work still running, the
// background pool and the release thread together.
constexpr std::chrono::milliseconds kJoinAtExitLimit{5000};

// Gives the pages the C library keeps after frees back to the system: freed
// node lists otherwise stay resident (a closed page's 50,000 nodes held
// about 200 MB for good). The C library walks each of its heaps under that
// heap's lock, the UI thread's heap included, so a trim in the middle of a
// load or a save held the UI thread up to 100 ms: it waits until releases
// have been quiet this long, and runs on the release thread.
constexpr std::chrono::milliseconds kReturnMemoryAfterQuiet{1000};

void endAtApplicationExit();

void returnFreedMemory()
{
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
}

// The threads of our own heavy work and the one thread that lets go of large
// values. Owned by the application: its end waits for both with one bound
// (endAtApplicationExit); from then on values are let go of where they are.
class BackgroundThreads {
public:
    BackgroundThreads()
    {
        m_pool.setMaxThreadCount(std::max(2, QThread::idealThreadCount()));
        m_release.setMaxThreadCount(1);
        // Runs when the application object goes, before static objects are
        // destroyed: work still running there reads some of them.
        qAddPostRoutine(&endAtApplicationExit);
    }

    QThreadPool &pool() { return m_pool; }

    void release(std::function<void()> release)
    {
        // Values let go of while the program ends are freed where they are.
        if (m_ended.load()) {
            release();
            return;
        }
        ++m_pending;
        const quint64 serial = ++m_serial;
        m_release.start([this, release = std::move(release), serial]() mutable {
            release();
            release = nullptr;
            if (--m_pending == 0)
                returnFreedMemoryWhenQuiet(serial);
        });
    }

    void waitUntilIdle()
    {
        // Background work may hand values to the release thread as it ends.
        m_pool.waitForDone();
        m_release.waitForDone();
    }

    // Waits at most `limit` for both, then lets go of values in place.
    // False when work was still running at the limit.
    bool end(std::chrono::milliseconds limit)
    {
        const QDeadlineTimer deadline(limit);
        const bool poolDone = m_pool.waitForDone(int(deadline.remainingTime()));
        m_ended = true;
        const bool releasesDone = m_release.waitForDone(int(deadline.remainingTime()));
        return poolDone && releasesDone;
    }

private:
    // Once the release numbered `serial` was the last for a quiet while, the
    // freed memory goes back. Timed on the application's event loop.
    void returnFreedMemoryWhenQuiet(quint64 serial)
    {
        QCoreApplication *app = QCoreApplication::instance();
        if (!app)
            return;
        QMetaObject::invokeMethod(
            app,
            [this, serial] {
                QTimer::singleShot(kReturnMemoryAfterQuiet, QCoreApplication::instance(), [this, serial] {
                    if (m_serial != serial || m_pending != 0 || m_ended)
                        return;
                    m_release.start([this, serial] {
                        if (m_serial == serial && m_pending == 0)
                            returnFreedMemory();
                    });
                });
            },
            Qt::QueuedConnection);
    }

    QThreadPool m_pool;
    QThreadPool m_release;
    // Releases handed in and not yet done.
    std::atomic<int> m_pending{0};
    // Counts releases handed in, so a later step can tell whether more came.
    std::atomic<quint64> m_serial{0};
    std::atomic<bool> m_ended{false};
};

// The one instance, made at first use and never destroyed: values are let
// go of from destructors anywhere (node lists, groups, stored values), with
// no service in reach, also after the application object has gone; and a
// pool's destructor joins its threads without a bound, so one thread blocked
// in the system would hold the end of the program for good. The application
// ends it with a bound instead.
BackgroundThreads &backgroundThreads()
{
    static auto *threads = new BackgroundThreads;
    return *threads;
}

void endAtApplicationExit()
{
    if (!backgroundThreads().end(kJoinAtExitLimit))
        qWarning("background work still running at exit; not waited for");
}

} // namespace

QThreadPool &backgroundPool()
{
    return backgroundThreads().pool();
}

void releaseInBackground(std::function<void()> release)
{
    backgroundThreads().release(std::move(release));
}

void waitForBackgroundThreads()
{
    backgroundThreads().waitUntilIdle();
}

} // namespace velto
