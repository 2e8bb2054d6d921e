#include "app/platform/detached.h"

namespace velto {

namespace {
// Counts every task started without waiting, whoever started it: the end of
// one test waits for it to reach zero, so no work of that test runs on into
// the next. Process-wide on purpose: runDetached is a free function called
// from code that holds no service (timers, signal handlers, pages), and the
// count belongs to the event loop those tasks run on, of which a process has
// one. Only the UI thread starts and ends them.
int &runningCount()
{
    static int count = 0;
    return count;
}
} // namespace

int backgroundTaskCount()
{
    return runningCount();
}

namespace detail {
void backgroundTaskStarted()
{
    ++runningCount();
}
void backgroundTaskEnded()
{
    --runningCount();
}
} // namespace detail

} // namespace velto
