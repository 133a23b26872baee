// The kernel set a test run is about. The end-to-end suites run once per set
// this build has, with COLBIN_KERNELS naming it (see tests/CMakeLists.txt);
// the built program reads the same variable. A set this CPU cannot run skips
// the whole run rather than failing it.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "binning/simd/kernels.h"

namespace colbin::testing {

inline const simd::ScanKernels& kernelsUnderTest() {
  std::string error;
  const simd::ScanKernels* set = simd::chooseScanKernels(std::getenv("COLBIN_KERNELS"), error);
  return set != nullptr ? *set : simd::bestScanKernels();
}

// Skips every test of the program when COLBIN_KERNELS names a set that this
// CPU cannot run (or no set at all).
class KernelsEnvironment final : public ::testing::Environment {
 public:
  void SetUp() override {
    std::string error;
    if (simd::chooseScanKernels(std::getenv("COLBIN_KERNELS"), error) == nullptr) GTEST_SKIP() << error;
  }
};

}  // namespace colbin::testing
