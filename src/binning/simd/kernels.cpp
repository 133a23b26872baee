#include "binning/simd/kernels.h"

#include "binning/simd/cpu_features.h"

namespace colbin::simd {

const ScanKernels& scanKernels() {
  static const ScanKernels& best = *availableScanKernels().back();
  return best;
}

std::vector<const ScanKernels*> availableScanKernels() {
  std::vector<const ScanKernels*> sets{&scalar::kKernels};
#if defined(__x86_64__) || defined(_M_X64)
  sets.push_back(&sse2::kKernels);
  if (cpuHasAvx2()) sets.push_back(&avx2::kKernels);
#endif
  return sets;
}

}  // namespace colbin::simd
