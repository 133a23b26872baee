#include "binning/simd/cpu_features.h"

#if defined(_MSC_VER) && !defined(__clang__) && defined(_M_X64)
#include <immintrin.h>
#include <intrin.h>
#elif (defined(__GNUC__) || defined(__clang__)) && defined(__x86_64__)
#include <cpuid.h>
#endif

namespace colbin::simd {

namespace {

// `feature` when `present`, else none.
constexpr CpuFeatures when(bool present, CpuFeatures feature) { return present ? feature : CpuFeatures{0}; }

#if (defined(__GNUC__) || defined(__clang__)) && defined(__x86_64__)
// CLFLUSHOPT, which not every compiler's runtime check names: leaf 7's EBX,
// bit 23. It needs no state saved by the operating system.
bool clflushoptBit() {
  unsigned eax = 0;
  unsigned ebx = 0;
  unsigned ecx = 0;
  unsigned edx = 0;
  return __get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) != 0 && (ebx & (1U << 23)) != 0;
}
#endif

}  // namespace

CpuFeatures cpuFeatures() {
#if (defined(__GNUC__) || defined(__clang__)) && defined(__x86_64__)
  // The compiler's runtime checks both the CPU bits and, for AVX2 and
  // AVX-512, that the operating system saves the YMM, mask, upper ZMM and
  // high ZMM state.
  __builtin_cpu_init();
  return when(__builtin_cpu_supports("sse2"), kSse2) | when(__builtin_cpu_supports("popcnt"), kPopcnt) |
         when(__builtin_cpu_supports("bmi"), kBmi1) | when(__builtin_cpu_supports("bmi2"), kBmi2) |
         when(__builtin_cpu_supports("avx2"), kAvx2) | when(__builtin_cpu_supports("avx512f"), kAvx512F) |
         when(__builtin_cpu_supports("avx512bw"), kAvx512Bw) | when(__builtin_cpu_supports("avx512vbmi"), kAvx512Vbmi) |
         when(__builtin_cpu_supports("avx512vbmi2"), kAvx512Vbmi2) | when(clflushoptBit(), kClflushopt);
#elif defined(_MSC_VER) && defined(_M_X64)
  int info[4];
  __cpuid(info, 1);
  const bool osxsave = (info[2] & (1 << 27)) != 0;
  CpuFeatures features = when((info[3] & (1 << 26)) != 0, kSse2) | when((info[2] & (1 << 23)) != 0, kPopcnt);
  // XMM and YMM state (bits 1, 2), then opmask, upper ZMM and high ZMM (5, 6, 7).
  const unsigned long long saved = osxsave ? _xgetbv(0) : 0;
  const bool ymmSaved = (saved & 0x6) == 0x6;
  const bool zmmSaved = (saved & 0xE6) == 0xE6;
  __cpuidex(info, 7, 0);
  features |= when((info[1] & (1 << 3)) != 0, kBmi1) | when((info[1] & (1 << 8)) != 0, kBmi2) |
              when((info[1] & (1 << 23)) != 0, kClflushopt);
  features |= when(ymmSaved && (info[1] & (1 << 5)) != 0, kAvx2);
  features |= when(zmmSaved && (info[1] & (1 << 16)) != 0, kAvx512F);
  features |= when(zmmSaved && (info[1] & (1 << 30)) != 0, kAvx512Bw);
  features |= when(zmmSaved && (info[2] & (1 << 1)) != 0, kAvx512Vbmi);
  features |= when(zmmSaved && (info[2] & (1 << 6)) != 0, kAvx512Vbmi2);
  return features;
#else
  return 0;
#endif
}

}  // namespace colbin::simd
