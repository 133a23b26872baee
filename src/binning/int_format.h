// Writing signed 64-bit integers in decimal: "-" when negative, no "+", no
// leading zeros, zero as "0".
#pragma once

#include <cstdint>
#include <cstring>

namespace colbin {

// The longest text formatInt64 writes: "-9223372036854775808".
inline constexpr std::size_t kMaxInt64Chars = 20;

namespace detail {

inline constexpr char kDigitPairs[201] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

constexpr int decimalLength(std::uint64_t v) {
  int n = 1;
  for (;;) {
    if (v < 10) return n;
    if (v < 100) return n + 1;
    if (v < 1000) return n + 2;
    if (v < 10000) return n + 3;
    v /= 10000;
    n += 4;
  }
}

}  // namespace detail

// Writes `value` at `out` (room for kMaxInt64Chars bytes) and returns the end.
inline char* formatInt64(std::int64_t value, char* out) {
  std::uint64_t v = static_cast<std::uint64_t>(value);
  if (value < 0) {
    *out++ = '-';
    v = 0 - v;
  }
  if (v < 10) {
    *out = static_cast<char>('0' + v);
    return out + 1;
  }
  const int len = detail::decimalLength(v);
  char* p = out + len;
  while (v >= 100) {
    const auto pair = static_cast<std::size_t>(v % 100) * 2;
    v /= 100;
    p -= 2;
    std::memcpy(p, detail::kDigitPairs + pair, 2);
  }
  if (v >= 10) {
    p -= 2;
    std::memcpy(p, detail::kDigitPairs + static_cast<std::size_t>(v) * 2, 2);
  } else {
    *--p = static_cast<char>('0' + v);
  }
  return out + len;
}

}  // namespace colbin
