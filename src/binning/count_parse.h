// Parsing a count field into a signed 64-bit integer.
//
// The rules: an optional "+" or "-"; then one or more ASCII digits, leading
// zeros allowed. Any other form counts as 0. A value outside the signed 64-bit
// range counts as the bound of its sign. And when the digits before the first
// non-digit already exceed 2^64 - 1, the field counts as the bound of its sign
// whatever follows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string_view>

namespace colbin {

namespace detail {

inline constexpr std::int64_t kCountMax = std::numeric_limits<std::int64_t>::max();
inline constexpr std::int64_t kCountMin = std::numeric_limits<std::int64_t>::min();

constexpr std::int64_t boundOf(bool negative) { return negative ? kCountMin : kCountMax; }

// A magnitude of at most 2^64 - 1 with its sign, saturated to the signed range.
constexpr std::int64_t signedSaturated(std::uint64_t magnitude, bool negative) {
  if (!negative) {
    return magnitude > static_cast<std::uint64_t>(kCountMax) ? kCountMax : static_cast<std::int64_t>(magnitude);
  }
  if (magnitude > static_cast<std::uint64_t>(kCountMax) + 1) return kCountMin;
  return static_cast<std::int64_t>(0 - magnitude);  // modular: 2^63 gives the minimum
}

// Digits [p, e) after the sign, more than 19 of them: the checked path.
constexpr std::int64_t parseLongDigits(const char* p, const char* e, bool negative) {
  constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t v = 0;
  for (; p != e; ++p) {
    const unsigned d = static_cast<unsigned>(static_cast<unsigned char>(*p)) - '0';
    if (d > 9) return 0;
    if (v > (kU64Max - d) / 10) return boundOf(negative);  // prefix beyond 2^64 - 1
    v = v * 10 + d;
  }
  return signedSaturated(v, negative);
}

}  // namespace detail

// Parses the field [s, s + n).
constexpr std::int64_t parseCount(const char* s, std::size_t n) {
  const char* p = s;
  const char* const e = s + n;
  bool negative = false;
  if (p != e && (*p == '+' || *p == '-')) {
    negative = *p == '-';
    ++p;
  }
  if (p == e) return 0;
  // Nineteen digits stay below 2^64, so neither overflow nor the prefix rule
  // can arise: any non-digit simply makes the field 0.
  if (e - p <= 19) {
    std::uint64_t v = 0;
    for (; p != e; ++p) {
      const unsigned d = static_cast<unsigned>(static_cast<unsigned char>(*p)) - '0';
      if (d > 9) return 0;
      v = v * 10 + d;
    }
    return detail::signedSaturated(v, negative);
  }
  return detail::parseLongDigits(p, e, negative);
}

constexpr std::int64_t parseCount(std::string_view field) { return parseCount(field.data(), field.size()); }

}  // namespace colbin
