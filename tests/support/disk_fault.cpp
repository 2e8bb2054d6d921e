/*
 * Gets the fault library into the test process and switches its rule on and off. The loader reads
 * LD_PRELOAD at program start, so the process replaces itself by exec with that variable set, and
 * the fresh image finds the library's setter by symbol lookup. The rule is one per process: a
 * second DiskFault replaces the first one's rule, and the end of either clears it.
 */
#include "support/disk_fault.h"

#include <QByteArray>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>
#include <vector>

namespace velto::testing {

namespace {

using SetRule = void (*)(const char *, const char *, int);

SetRule setRule()
{
    return reinterpret_cast<SetRule>(dlsym(RTLD_DEFAULT, "velto_disk_fault_set"));
}

// The address sanitizer's runtime must come first among preloaded
// libraries; a sanitized build names it first.
std::string sanitizerRuntime()
{
    void *symbol = dlsym(RTLD_DEFAULT, "__asan_init");
    Dl_info info{};
    if (!symbol || !dladdr(symbol, &info) || !info.dli_fname)
        return {};
    // A shared runtime gives a path with ".so"; one linked statically gives the program itself,
    // which cannot be preloaded.
    const std::string file = info.dli_fname;
    return file.find(".so") != std::string::npos ? file : std::string();
}

} // namespace

void DiskFault::preloadIntoThisProcess()
{
    // The marker crosses the exec, so a library that fails to load cannot cause endless restarts.
    if (setRule() || std::getenv("VELTO_DISK_FAULT_STARTED"))
        return;
    std::ifstream cmdline("/proc/self/cmdline", std::ios::binary);
    const std::string all((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
    std::vector<std::string> args;
    // NUL ends each argument: "test\0-x\0" gives "test" and "-x".
    for (size_t start = 0; start < all.size();) {
        const size_t end = all.find('\0', start);
        args.push_back(all.substr(start, end - start));
        start = end == std::string::npos ? all.size() : end + 1;
    }
    if (args.empty())
        return;
    std::string preload = VELTO_DISK_FAULT_LIBRARY;
    if (const std::string runtime = sanitizerRuntime(); !runtime.empty())
        preload = runtime + ":" + preload;
    if (const char *existing = std::getenv("LD_PRELOAD"); existing && *existing)
        preload += std::string(":") + existing;
    setenv("LD_PRELOAD", preload.c_str(), 1);
    setenv("VELTO_DISK_FAULT_STARTED", "1", 1);
    std::vector<char *> argv;
    for (std::string &arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    // Returns only on failure; the tests then run on without the library, and available() is
    // false.
    execv("/proc/self/exe", argv.data());
    std::fprintf(stderr, "cannot start again with the disk fault library: %s\n", std::strerror(errno));
}

bool DiskFault::available()
{
    return setRule() != nullptr;
}

DiskFault::DiskFault(const QString &pattern, const QString &at, int error)
{
    if (const SetRule set = setRule())
        set(pattern.toLocal8Bit().constData(), at.toLatin1().constData(), error);
}

DiskFault::~DiskFault()
{
    if (const SetRule set = setRule())
        set("", "", 0);
}

} // namespace velto::testing
