// What the CPU running colbin can do, as far as the kernels care.
#pragma once

namespace colbin::simd {

// True when the CPU and the operating system support AVX2, BMI1 and POPCNT.
bool cpuHasAvx2();

// True when the CPU and the operating system support AVX-512 F and BW (the
// ZMM registers and the mask registers saved), BMI1, BMI2 and POPCNT.
bool cpuHasAvx512();

}  // namespace colbin::simd
