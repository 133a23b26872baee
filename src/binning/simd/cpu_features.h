// What the CPU running colbin can do, as far as the kernels care: a set of
// features, one bit each, that the kernel sets' requirements are checked
// against (kernel_sets.def).
#pragma once

#include <cstdint>

namespace colbin::simd {

using CpuFeatures = std::uint32_t;

inline constexpr CpuFeatures kSse2 = 1u << 0;
inline constexpr CpuFeatures kPopcnt = 1u << 1;
inline constexpr CpuFeatures kBmi1 = 1u << 2;
inline constexpr CpuFeatures kBmi2 = 1u << 3;
inline constexpr CpuFeatures kAvx2 = 1u << 4;     // with the YMM registers saved by the OS
inline constexpr CpuFeatures kAvx512F = 1u << 5;  // with the mask and ZMM registers saved by the OS
inline constexpr CpuFeatures kAvx512Bw = 1u << 6;
inline constexpr CpuFeatures kAvx512Vbmi = 1u << 7;   // byte permutes
inline constexpr CpuFeatures kAvx512Vbmi2 = 1u << 8;  // byte compression
inline constexpr CpuFeatures kClflushopt = 1u << 9;   // cache lines written back and dropped, unordered

// The features this CPU has. A vector feature counts only when the operating
// system also saves its registers on a context switch: without that, its
// instructions fault or lose state.
CpuFeatures cpuFeatures();

}  // namespace colbin::simd
