#include "support/async_test.h"

#include "app/platform/background_work.h"
#include "app/platform/detached.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QThread>
#include <cstdio>
#include <gtest/gtest.h>

namespace velto::testing {

bool waitUntil(const std::function<bool()> &pred, std::chrono::milliseconds limit)
{
    QDeadlineTimer deadline(limit);
    while (!pred()) {
        if (deadline.hasExpired())
            return pred();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(1);
    }
    return true;
}

void spinEventLoop(std::chrono::milliseconds duration)
{
    QDeadlineTimer deadline(duration);
    while (!deadline.hasExpired()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(1);
    }
}

bool waitForBackgroundWork(std::chrono::milliseconds limit)
{
    if (backgroundTaskCount() == 0)
        return true;
    if (!QCoreApplication::instance())
        return false;
    return waitUntil([] { return backgroundTaskCount() == 0; }, limit);
}

namespace {

// Runs after each test's fixture is gone: its servers are closed, so work
// still talking to them fails fast and ends here instead of in the next test.
class BackgroundWorkGuard : public ::testing::EmptyTestEventListener {
    void OnTestEnd(const ::testing::TestInfo &info) override
    {
        if (waitForBackgroundWork()) {
            // Decoding, parsing, file writes and frees it started end here too.
            velto::waitForBackgroundThreads();
            return;
        }
        std::fprintf(stderr, "[background] %s.%s left %d task(s) running after %lld s\n", info.test_suite_name(),
                     info.name(), backgroundTaskCount(),
                     static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(kBackgroundWorkLimit).count()));
    }
};

} // namespace

void installBackgroundWorkGuard()
{
    static bool installed = false;
    if (installed)
        return;
    installed = true;
    ::testing::UnitTest::GetInstance()->listeners().Append(new BackgroundWorkGuard);
}

} // namespace velto::testing
