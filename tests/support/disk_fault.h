#pragma once

#include <QString>

#include <cerrno>

namespace velto::testing {

// The system failing for the files whose paths match a pattern, as a full or
// broken disk makes it fail: the test process runs with the fault library
// (tests/support/disk_fault) preloaded, and this object sets its rule for
// its lifetime. Nothing else of the process is touched.
class DiskFault {
public:
    // Starts the test program again with the fault library preloaded when
    // it is not yet. Called before main, by a static object of a test file
    // that uses DiskFault (see VELTO_PRELOAD_DISK_FAULT).
    static void preloadIntoThisProcess();
    // Whether the library is in this process (else a test reports it).
    static bool available();

    // `pattern` as fnmatch takes it; `at`: open, read, write,
    // write-after:<bytes>, fsync, close.
    DiskFault(const QString &pattern, const QString &at, int error = ENOSPC);
    ~DiskFault();
    DiskFault(const DiskFault &) = delete;
    DiskFault &operator=(const DiskFault &) = delete;
};

} // namespace velto::testing

// Put once in a test file whose tests use DiskFault.
#define VELTO_PRELOAD_DISK_FAULT                                                                                \
    namespace {                                                                                                 \
    const int veltoDiskFaultPreloaded = (velto::testing::DiskFault::preloadIntoThisProcess(), 0);              \
    }
