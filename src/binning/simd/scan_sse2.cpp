// SSE2 kernels: part of every x86-64 CPU.
#if defined(__x86_64__) || defined(_M_X64)

#include <emmintrin.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>

#include "binning/count_parse.h"
#include "binning/simd/kernels.h"

namespace colbin::simd::sse2 {

namespace {

constexpr const char* kName = "sse2";

// Bit i of the result is set when block[i] equals `byte`. All 64 bytes are read, so the caller
// must have that many readable.
inline std::uint64_t byteMask64(const char* block, char byte) {
  const __m128i needle = _mm_set1_epi8(byte);
  std::uint64_t mask = 0;
  for (int i = 0; i < 4; ++i) {
    // 16 * i is at most 48: no widening can change it.
    // NOLINTNEXTLINE(bugprone-implicit-widening-of-multiplication-result)
    const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 16 * i));
    const auto bits = static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(chunk, needle)));
    // Widened before the shift, since shifting 32 bits by 32 or 48 is undefined. A match at byte
    // 35 is bit 3 of chunk 2, so bit 32 + 3.
    mask |= static_cast<std::uint64_t>(bits) << (16 * i);
  }
  return mask;
}

// Baseline x86-64 has no POPCNT instruction: count with shifts and masks.
inline std::int64_t popcount64(std::uint64_t x) {
  x = x - ((x >> 1) & 0x5555555555555555ULL);
  x = (x & 0x3333333333333333ULL) + ((x >> 2) & 0x3333333333333333ULL);
  // Two nibble counts add to at most 8, which fits four bits, so masking after the addition loses
  // nothing.
  x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0FULL;
  // The multiplication gathers the eight byte counts in the top byte; their sum is at most 64, so
  // it cannot overflow.
  return static_cast<std::int64_t>((x * 0x0101010101010101ULL) >> 56);
}
// A zero mask gives 64, past the block's last byte.
inline int lowestBit64(std::uint64_t mask) { return std::countr_zero(mask); }

void addToBins(std::uint64_t* sums, const std::uint64_t* masks, std::uint64_t value, std::size_t lanes) {
  const __m128i v = _mm_set1_epi64x(static_cast<long long>(value));
  std::size_t i = 0;
  for (; i + 2 <= lanes; i += 2) {
    const __m128i m = _mm_loadu_si128(reinterpret_cast<const __m128i*>(masks + i));
    const __m128i s = _mm_loadu_si128(reinterpret_cast<const __m128i*>(sums + i));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(sums + i), _mm_add_epi64(s, _mm_and_si128(m, v)));
  }
  // With 5 lanes the loop stops at i = 4; another pair would touch memory past the last lane.
  if (i < lanes) sums[i] += masks[i] & value;
}

}  // namespace

#include "binning/simd/scan_generic.inl"

}  // namespace colbin::simd::sse2

#endif
