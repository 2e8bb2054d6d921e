#pragma once

#include "app/control_plane/account_identity.h"

#include <optional>

namespace velto::testing {

// A test's own account identity, made with the test and gone with it, for
// tests that need nothing else of the application's services. `identity()`
// is the identity. restart() puts a fresh one in its place, as the next start
// of the application finds it: nothing held in memory, the stores as they
// are. A reference taken before a restart names the fresh one.
class TestIdentity {
public:
    TestIdentity() = default;
    TestIdentity(const TestIdentity &) = delete;
    TestIdentity &operator=(const TestIdentity &) = delete;

    AccountIdentity &operator()() { return *m_identity; }
    void restart() { m_identity.emplace(); }

private:
    std::optional<AccountIdentity> m_identity{std::in_place};
};

} // namespace velto::testing
