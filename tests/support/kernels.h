// The kernel set a test is about. The end-to-end tests whose results depend
// on the kernels (they bin matrices and check the sums and rows) run once per
// set of the table (binning/simd/kernel_sets.def): their fixture takes the
// set as its parameter and they are instantiated with
// COLBIN_PER_KERNEL_SET(Suite), under CTest names
// PerKernelSet/Suite.Test/SET. A set this CPU cannot run skips its tests.
// Every other test runs once, with the default set.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "binning/simd/kernels.h"

namespace colbin::testing {

// The set of a test that runs once: the one COLBIN_KERNELS names, as for the
// built program, else the best one.
inline const simd::ScanKernels& kernelsUnderTest() {
  std::string error;
  const simd::ScanKernels* set = simd::chooseScanKernels(std::getenv("COLBIN_KERNELS"), error);
  return set != nullptr ? *set : simd::bestScanKernels();
}

// Skips the calling test when this CPU cannot run `set`. Called from a
// fixture's SetUp, it skips the test body.
inline void skipUnlessThisCpuRuns(const simd::KernelSet& set) {
  if (!simd::canRun(set, simd::cpuFeatures())) GTEST_SKIP() << "this CPU cannot run the kernel set " << set.name;
}

// The environment that makes the built program run `set`.
inline std::vector<std::pair<std::string, std::string>> kernelsEnvironment(const simd::KernelSet& set) {
  return {{"COLBIN_KERNELS", set.name}};
}

// The fixture of a test run once per kernel set, over `Base`.
template <typename Base = ::testing::Test>
class PerKernelSet : public Base, public ::testing::WithParamInterface<simd::KernelSet> {
 protected:
  void SetUp() override {
    Base::SetUp();
    skipUnlessThisCpuRuns(set());
  }
  const simd::KernelSet& set() const { return this->GetParam(); }
  const simd::ScanKernels& kernels() const { return *set().kernels; }
  std::vector<std::pair<std::string, std::string>> environment() const { return kernelsEnvironment(set()); }
};

// Every set of the table, as the parameters of a suite.
inline auto everyKernelSet() { return ::testing::ValuesIn(simd::kernelSets().begin(), simd::kernelSets().end()); }

inline std::string kernelSetName(const ::testing::TestParamInfo<simd::KernelSet>& info) { return info.param.name; }

}  // namespace colbin::testing

namespace colbin::simd {
inline void PrintTo(const KernelSet& set, std::ostream* os) { *os << set.name; }
}  // namespace colbin::simd

// Instantiates the tests of a PerKernelSet suite once per kernel set.
#define COLBIN_PER_KERNEL_SET(Suite) \
  INSTANTIATE_TEST_SUITE_P(PerKernelSet, Suite, ::colbin::testing::everyKernelSet(), ::colbin::testing::kernelSetName)
