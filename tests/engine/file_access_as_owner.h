#pragma once

// While it lives, the calling thread checks file permissions as an ordinary
// owner would, even when the tests run as the administrator: its effective
// set loses CAP_DAC_OVERRIDE and CAP_DAC_READ_SEARCH (kept in the permitted
// set, and given back at the end). A folder without write permission then
// refuses a write with the system's own EACCES, as it does for a user.
// Programs the thread starts get their usual rights.

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace velto::testing {

class FileAccessAsOwner {
public:
    FileAccessAsOwner()
    {
        m_header.version = _LINUX_CAPABILITY_VERSION_3;
        m_header.pid = 0;
        if (::syscall(SYS_capget, &m_header, m_saved) != 0)
            return;
        __user_cap_data_struct lowered[2] = {m_saved[0], m_saved[1]};
        lowered[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
        m_changed = ::syscall(SYS_capset, &m_header, lowered) == 0;
    }
    ~FileAccessAsOwner()
    {
        if (m_changed)
            ::syscall(SYS_capset, &m_header, m_saved);
    }
    FileAccessAsOwner(const FileAccessAsOwner &) = delete;
    FileAccessAsOwner &operator=(const FileAccessAsOwner &) = delete;

private:
    __user_cap_header_struct m_header{};
    __user_cap_data_struct m_saved[2]{};
    bool m_changed = false;
};

} // namespace velto::testing
