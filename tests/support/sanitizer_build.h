#pragma once

// Whether this build runs under AddressSanitizer. Its quarantine keeps freed
// memory resident for a while (a bound on resident memory means nothing
// there), and its checks make every step several times slower.
namespace velto::testing {

#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kUnderAddressSanitizer = true;
#else
inline constexpr bool kUnderAddressSanitizer = false;
#endif

} // namespace velto::testing
