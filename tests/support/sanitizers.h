// Whether this test program is built with AddressSanitizer, which changes
// what some tests can measure (memory, which it reserves far more of) and
// how some faults end a process (its handler reports them first).
#pragma once

namespace colbin::testing {

#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kAddressSanitizer = true;
#else
inline constexpr bool kAddressSanitizer = false;
#endif
#else
inline constexpr bool kAddressSanitizer = false;
#endif

}  // namespace colbin::testing
