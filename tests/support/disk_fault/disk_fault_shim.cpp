// A small library preloaded into a test process (LD_PRELOAD) that makes the
// system fail as a full or broken disk does, for the paths a test names
// only: open, read, write (from the first byte or past a number of bytes),
// fsync and close fail with a chosen errno. Nothing is mounted, nothing
// needs privileges, and every other file of the process works as usual.
//
// The rule comes from the environment when the library loads:
//   VELTO_FAULT_PATHS  a shell pattern (fnmatch) the opened path must match
//   VELTO_FAULT_AT     open | read | write | write-after:<bytes> | fsync | close
//   VELTO_FAULT_ERRNO  the error number (default ENOSPC)
// and a test changes it at run time through velto_disk_fault_set (found with
// dlsym), an empty pattern ending it.

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <unistd.h>

namespace {

enum class Where { None, Open, Read, Write, WriteAfter, Fsync, Close };

struct Rule {
    std::string pattern;
    Where where = Where::None;
    long long afterBytes = 0;
    int error = ENOSPC;
};

std::mutex &ruleMutex()
{
    static std::mutex mutex;
    return mutex;
}

Rule &rule()
{
    static Rule current;
    return current;
}

constexpr int kMaxFds = 1 << 16;
// Descriptors opened on a matching path, and the bytes written to each.
std::array<std::atomic<bool>, kMaxFds> g_matched{};
std::array<std::atomic<long long>, kMaxFds> g_written{};

using OpenFn = int (*)(const char *, int, ...);
using OpenAtFn = int (*)(int, const char *, int, ...);
using Open2Fn = int (*)(const char *, int);
using ReadFn = ssize_t (*)(int, void *, size_t);
using WriteFn = ssize_t (*)(int, const void *, size_t);
using SyncFn = int (*)(int);
using CloseFn = int (*)(int);

template<typename F>
F next(const char *name)
{
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

Where whereOf(const char *text, long long *after)
{
    if (!text)
        return Where::None;
    if (!std::strcmp(text, "open"))
        return Where::Open;
    if (!std::strcmp(text, "read"))
        return Where::Read;
    if (!std::strcmp(text, "write"))
        return Where::Write;
    if (!std::strncmp(text, "write-after:", 12)) {
        *after = std::atoll(text + 12);
        return Where::WriteAfter;
    }
    if (!std::strcmp(text, "fsync"))
        return Where::Fsync;
    if (!std::strcmp(text, "close"))
        return Where::Close;
    return Where::None;
}

void setRule(const char *pattern, const char *where, int error)
{
    std::lock_guard<std::mutex> lock(ruleMutex());
    Rule next;
    if (pattern && *pattern) {
        next.pattern = pattern;
        next.where = whereOf(where, &next.afterBytes);
        next.error = error > 0 ? error : ENOSPC;
    }
    rule() = next;
}

// The fault for a descriptor at `where`, or 0.
int faultFor(int fd, Where where)
{
    if (fd < 0 || fd >= kMaxFds || !g_matched[size_t(fd)])
        return 0;
    std::lock_guard<std::mutex> lock(ruleMutex());
    const Rule &r = rule();
    if (r.where == where || (where == Where::Write && r.where == Where::WriteAfter))
        return r.error;
    return 0;
}

bool matches(const char *path)
{
    std::lock_guard<std::mutex> lock(ruleMutex());
    return path && !rule().pattern.empty() && fnmatch(rule().pattern.c_str(), path, 0) == 0;
}

int openFault(const char *path)
{
    if (!matches(path))
        return 0;
    std::lock_guard<std::mutex> lock(ruleMutex());
    return rule().where == Where::Open ? rule().error : 0;
}

int track(int fd, const char *path)
{
    if (fd >= 0 && fd < kMaxFds) {
        g_matched[size_t(fd)] = matches(path);
        g_written[size_t(fd)] = 0;
    }
    return fd;
}

mode_t modeOf(int flags, va_list args)
{
    return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? mode_t(va_arg(args, int)) : 0;
}

int openVia(const char *name, const char *path, int flags, mode_t mode)
{
    if (const int error = openFault(path)) {
        errno = error;
        return -1;
    }
    static const auto real = next<OpenFn>(name);
    return track(real(path, flags, mode), path);
}

int openAtVia(const char *name, int dirfd, const char *path, int flags, mode_t mode)
{
    if (const int error = openFault(path)) {
        errno = error;
        return -1;
    }
    static const auto real = next<OpenAtFn>(name);
    return track(real(dirfd, path, flags, mode), path);
}

__attribute__((constructor)) void loadRuleFromEnvironment()
{
    const char *errorText = std::getenv("VELTO_FAULT_ERRNO");
    setRule(std::getenv("VELTO_FAULT_PATHS"), std::getenv("VELTO_FAULT_AT"), errorText ? std::atoi(errorText) : ENOSPC);
}

} // namespace

extern "C" {

__attribute__((visibility("default"))) void velto_disk_fault_set(const char *pattern, const char *where, int error)
{
    setRule(pattern, where, error);
}

int open(const char *path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    const mode_t mode = modeOf(flags, args);
    va_end(args);
    return openVia("open", path, flags, mode);
}

int open64(const char *path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    const mode_t mode = modeOf(flags, args);
    va_end(args);
    return openVia("open64", path, flags, mode);
}

int openat(int dirfd, const char *path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    const mode_t mode = modeOf(flags, args);
    va_end(args);
    return openAtVia("openat", dirfd, path, flags, mode);
}

int openat64(int dirfd, const char *path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    const mode_t mode = modeOf(flags, args);
    va_end(args);
    return openAtVia("openat64", dirfd, path, flags, mode);
}

int __open_2(const char *path, int flags)
{
    return openVia("open", path, flags, 0);
}

int __open64_2(const char *path, int flags)
{
    return openVia("open64", path, flags, 0);
}

ssize_t read(int fd, void *buffer, size_t count)
{
    if (const int error = faultFor(fd, Where::Read)) {
        errno = error;
        return -1;
    }
    static const auto real = next<ReadFn>("read");
    return real(fd, buffer, count);
}

ssize_t write(int fd, const void *buffer, size_t count)
{
    static const auto real = next<WriteFn>("write");
    if (const int error = faultFor(fd, Where::Write)) {
        long long after = 0;
        bool partial = false;
        {
            std::lock_guard<std::mutex> lock(ruleMutex());
            partial = rule().where == Where::WriteAfter;
            after = rule().afterBytes;
        }
        if (!partial) {
            errno = error;
            return -1;
        }
        // The disk fills part way: what still fits is written (a short
        // write), then nothing more.
        const long long room = after - g_written[size_t(fd)];
        if (room <= 0) {
            errno = error;
            return -1;
        }
        const ssize_t done = real(fd, buffer, std::min<size_t>(count, size_t(room)));
        if (done > 0)
            g_written[size_t(fd)] += done;
        return done;
    }
    return real(fd, buffer, count);
}

int fsync(int fd)
{
    if (const int error = faultFor(fd, Where::Fsync)) {
        errno = error;
        return -1;
    }
    static const auto real = next<SyncFn>("fsync");
    return real(fd);
}

int fdatasync(int fd)
{
    if (const int error = faultFor(fd, Where::Fsync)) {
        errno = error;
        return -1;
    }
    static const auto real = next<SyncFn>("fdatasync");
    return real(fd);
}

int close(int fd)
{
    const int error = faultFor(fd, Where::Close);
    if (fd >= 0 && fd < kMaxFds)
        g_matched[size_t(fd)] = false;
    static const auto real = next<CloseFn>("close");
    const int result = real(fd);
    // As on a file system that reports a failed write-back at close: the
    // descriptor is gone all the same.
    if (result == 0 && error) {
        errno = error;
        return -1;
    }
    return result;
}

} // extern "C"
