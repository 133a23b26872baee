// What the CPU running colbin can do, as far as the kernels care.
#pragma once

namespace colbin::simd {

// True when the CPU and the operating system support AVX2, BMI1 and POPCNT.
bool cpuHasAvx2();

}  // namespace colbin::simd
