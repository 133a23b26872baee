// AVX-512 kernels (F and BW, with BMI1, BMI2 and POPCNT), compiled for them in this
// file only and run only when the CPU and the operating system support them.
// One compare of 64 bytes gives the block's 64-bit mask directly, and a line's
// tail is read with a masked load, which never touches the bytes it leaves
// out. Everything this file includes comes before the target switch, so no
// shared inline function is built with AVX-512.
#if defined(__x86_64__) || defined(_M_X64)

#include <immintrin.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>

#include "binning/count_parse.h"
#include "binning/simd/kernels.h"

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx512f,avx512bw,bmi,bmi2,popcnt"))), apply_to = function)
#elif defined(__GNUC__)
#pragma GCC push_options
#pragma GCC target("avx512f,avx512bw,bmi,bmi2,popcnt")
#endif

namespace colbin::simd::avx512 {

namespace {

constexpr const char* kName = "avx512";

#include "binning/simd/scan_avx512.inl"

}  // namespace

#include "binning/simd/scan_generic.inl"

#undef COLBIN_SCAN_PARTIAL_MASK
#undef COLBIN_SCAN_OWN_SELECTOR

}  // namespace colbin::simd::avx512

#if defined(__clang__)
#pragma clang attribute pop
#elif defined(__GNUC__)
#pragma GCC pop_options
#endif

#endif
