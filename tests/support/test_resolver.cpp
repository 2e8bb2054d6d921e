/*
 * Answers two test host names inside the process and hands every other lookup on to the next
 * getaddrinfo in the linker's search order. A slow lookup sleeps on a condition variable in one
 * mutex-guarded state that it shares with the TestResolver calls, which set the waiting time,
 * count the sleepers or wake them. The same condition variable also tells the releasing call when
 * a sleeper has left.
 */
#include "support/test_resolver.h"

#include <condition_variable>
#include <cstring>
#include <dlfcn.h>
#include <mutex>
#include <netdb.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/types.h>

namespace velto::testing {

namespace {

using Clock = std::chrono::steady_clock;
using GetAddrInfo = int (*)(const char *, const char *, const addrinfo *, addrinfo **);

struct SlowLookups {
    std::mutex mutex;
    std::condition_variable changed;
    std::chrono::milliseconds time{4000};
    int waiting = 0;
    // Moved on by releaseSlowLookups: every lookup waiting before ends.
    unsigned releases = 0;
};

// Never destroyed: curl's resolver threads may still be inside a lookup
// while the process exits.
SlowLookups &slowLookups()
{
    static SlowLookups *lookups = new SlowLookups;
    return *lookups;
}

GetAddrInfo systemGetAddrInfo()
{
    // RTLD_NEXT searches only the objects after this one, so it does not find the getaddrinfo
    // defined below; a plain call by name would recurse.
    static const auto next = reinterpret_cast<GetAddrInfo>(dlsym(RTLD_NEXT, "getaddrinfo"));
    return next;
}

// The loopback address for `service`, built by the system's resolver so
// that its freeaddrinfo releases it.
int loopback(const char *service, const addrinfo *hints, addrinfo **result)
{
    addrinfo numeric{};
    if (hints)
        numeric = *hints;
    if (numeric.ai_family == AF_INET6)
        return EAI_NONAME;
    numeric.ai_family = AF_INET;
    numeric.ai_flags = (numeric.ai_flags & ~AI_CANONNAME) | AI_NUMERICHOST;
    return systemGetAddrInfo()("127.0.0.1", service, &numeric, result);
}

int slowLookup(const char *service, const addrinfo *hints, addrinfo **result)
{
    SlowLookups &lookups = slowLookups();
    std::unique_lock lock(lookups.mutex);
    // The count is compared, not a flag, so a lookup that begins after a release still waits its
    // full time.
    const unsigned release = lookups.releases;
    const Clock::time_point until = Clock::now() + lookups.time;
    ++lookups.waiting;
    const bool released = lookups.changed.wait_until(lock, until, [&] { return lookups.releases != release; });
    --lookups.waiting;
    // Wakes releaseSlowLookups, which sleeps on the same variable until waiting is 0.
    lookups.changed.notify_all();
    // The system call below runs without the mutex, so it holds up no other lookup or test call.
    lock.unlock();
    return released ? EAI_NONAME : loopback(service, hints, result);
}

} // namespace

bool TestResolver::active()
{
    return dlsym(RTLD_DEFAULT, "getaddrinfo") == reinterpret_cast<void *>(&::getaddrinfo)
        && systemGetAddrInfo() != nullptr && systemGetAddrInfo() != &::getaddrinfo;
}

void TestResolver::setSlowLookupTime(std::chrono::milliseconds time)
{
    std::lock_guard lock(slowLookups().mutex);
    // Lookups already waiting keep the deadline they worked out at their start.
    slowLookups().time = time;
}

int TestResolver::slowLookupsWaiting()
{
    std::lock_guard lock(slowLookups().mutex);
    return slowLookups().waiting;
}

bool TestResolver::releaseSlowLookups(std::chrono::milliseconds limit)
{
    SlowLookups &lookups = slowLookups();
    std::unique_lock lock(lookups.mutex);
    ++lookups.releases;
    lookups.changed.notify_all();
    return lookups.changed.wait_for(lock, limit, [&] { return lookups.waiting == 0; });
}

} // namespace velto::testing

// The process's getaddrinfo: the dynamic linker finds the executable's own
// before the C library's.
extern "C" int getaddrinfo(const char *name, const char *service, const addrinfo *hints, addrinfo **result)
{
    using velto::testing::TestResolver;
    if (name && strcasecmp(name, TestResolver::kSlowHost) == 0)
        return velto::testing::slowLookup(service, hints, result);
    if (name && strcasecmp(name, TestResolver::kMissingHost) == 0)
        return EAI_NONAME;
    return velto::testing::systemGetAddrInfo()(name, service, hints, result);
}
