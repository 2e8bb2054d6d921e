#include "app/platform/detached.h"

namespace velto {

namespace {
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
