#pragma once

#include <chrono>

namespace velto::testing {

// A name resolver of the test process's own, in front of the system's. A
// test binary that uses this class carries its own getaddrinfo, which the
// dynamic linker binds every library's lookups to (curl's resolver threads
// and Qt's alike): the names below are answered here, without any query
// leaving the machine, and every other name goes on to the system's
// resolver unchanged.
class TestResolver {
public:
    TestResolver() = delete;

    // 127.0.0.1, but only after the slow lookup time (4 s unless set).
    static constexpr const char *kSlowHost = "slow-lookup.velto.test";
    // Not found, at once.
    static constexpr const char *kMissingHost = "missing.velto.test";

    // Whether lookups of the process's libraries reach this resolver (false
    // when the linker did not export it).
    static bool active();
    static void setSlowLookupTime(std::chrono::milliseconds time);
    // Lookups of kSlowHost still waiting.
    static int slowLookupsWaiting();
    // Ends every waiting lookup of kSlowHost at once (not found) and returns
    // once none waits, or after `limit`: a test leaves no resolver thread
    // of curl's sleeping into the next.
    static bool releaseSlowLookups(std::chrono::milliseconds limit = std::chrono::seconds(2));
};

} // namespace velto::testing
