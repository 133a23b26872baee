// AVX2 kernels, compiled for AVX2, BMI and POPCNT in this file only and run
// only when the CPU has them. Everything this file includes comes before the
// target switch, so no shared inline function is built with AVX2.
#if defined(__x86_64__) || defined(_M_X64)

#include <immintrin.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>

#include "binning/count_parse.h"
#include "binning/simd/kernels.h"

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2,bmi,popcnt"))), apply_to = function)
#elif defined(__GNUC__)
#pragma GCC push_options
#pragma GCC target("avx2,bmi,popcnt")
#endif

namespace colbin::simd::avx2 {

namespace {

constexpr const char* kName = "avx2";

inline std::uint64_t byteMask64(const char* block, char byte) {
  const __m256i needle = _mm256_set1_epi8(byte);
  const __m256i lo = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(block));
  const __m256i hi = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(block + 32));
  const auto loBits = static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(lo, needle)));
  const auto hiBits = static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(hi, needle)));
  return (static_cast<std::uint64_t>(hiBits) << 32) | loBits;
}

inline std::int64_t popcount64(std::uint64_t mask) { return static_cast<std::int64_t>(_mm_popcnt_u64(mask)); }
inline int lowestBit64(std::uint64_t mask) { return static_cast<int>(_tzcnt_u64(mask)); }

void addToBins(std::uint64_t* sums, const std::uint64_t* masks, std::uint64_t value, std::size_t lanes) {
  const __m256i v = _mm256_set1_epi64x(static_cast<long long>(value));
  std::size_t i = 0;
  for (; i + 4 <= lanes; i += 4) {
    const __m256i m = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(masks + i));
    const __m256i s = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(sums + i));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(sums + i), _mm256_add_epi64(s, _mm256_and_si256(m, v)));
  }
  for (; i < lanes; ++i) sums[i] += masks[i] & value;
}

}  // namespace

#include "binning/simd/scan_generic.inl"

}  // namespace colbin::simd::avx2

#if defined(__clang__)
#pragma clang attribute pop
#elif defined(__GNUC__)
#pragma GCC pop_options
#endif

#endif
