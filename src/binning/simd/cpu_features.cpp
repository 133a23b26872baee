#include "binning/simd/cpu_features.h"

#if defined(_MSC_VER) && !defined(__clang__) && defined(_M_X64)
#include <immintrin.h>
#include <intrin.h>
#endif

namespace colbin::simd {

bool cpuHasAvx2() {
#if (defined(__GNUC__) || defined(__clang__)) && defined(__x86_64__)
  // The compiler's runtime checks both the CPU bits and that the operating
  // system saves the AVX registers.
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi") && __builtin_cpu_supports("popcnt");
#elif defined(_MSC_VER) && defined(_M_X64)
  int info[4];
  __cpuid(info, 1);
  const bool osxsave = (info[2] & (1 << 27)) != 0;
  const bool popcnt = (info[2] & (1 << 23)) != 0;
  if (!osxsave || !popcnt) return false;
  if ((_xgetbv(0) & 0x6) != 0x6) return false;  // XMM and YMM state saved by the OS
  __cpuidex(info, 7, 0);
  const bool avx2 = (info[1] & (1 << 5)) != 0;
  const bool bmi1 = (info[1] & (1 << 3)) != 0;
  return avx2 && bmi1;
#else
  return false;
#endif
}

bool cpuHasAvx512() {
#if (defined(__GNUC__) || defined(__clang__)) && defined(__x86_64__)
  // As for AVX2, the compiler's runtime also checks that the operating system
  // saves the mask, upper ZMM and high ZMM state.
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("bmi") &&
         __builtin_cpu_supports("bmi2") && __builtin_cpu_supports("popcnt");
#elif defined(_MSC_VER) && defined(_M_X64)
  int info[4];
  __cpuid(info, 1);
  const bool osxsave = (info[2] & (1 << 27)) != 0;
  const bool popcnt = (info[2] & (1 << 23)) != 0;
  if (!osxsave || !popcnt) return false;
  // XMM and YMM (bits 1, 2), then opmask, upper ZMM and high ZMM (5, 6, 7).
  if ((_xgetbv(0) & 0xE6) != 0xE6) return false;
  __cpuidex(info, 7, 0);
  const bool bmi1 = (info[1] & (1 << 3)) != 0;
  const bool bmi2 = (info[1] & (1 << 8)) != 0;
  const bool avx512f = (info[1] & (1 << 16)) != 0;
  const bool avx512bw = (info[1] & (1 << 30)) != 0;
  return bmi1 && bmi2 && avx512f && avx512bw;
#else
  return false;
#endif
}

}  // namespace colbin::simd
