// The table of kernel sets and the choice made from it: what each set needs,
// the order of preference, and COLBIN_KERNELS, for CPUs described by their
// features.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "binning/simd/cpu_features.h"
#include "binning/simd/kernels.h"

namespace colbin {
namespace {

using simd::CpuFeatures;
using simd::KernelSet;
using simd::ScanKernels;

std::vector<std::string> namesOf(const std::vector<const ScanKernels*>& sets) {
  std::vector<std::string> names;
  for (const ScanKernels* set : sets) names.emplace_back(set->name);
  return names;
}

// Every row names its own kernels, once; the last needs nothing, so every
// CPU has a set; every set a CPU can run is offered, and the best is the
// first of the table it can run.
TEST(KernelSets, TableRowsAreDistinctAndEveryCpuRunsOne) {
  const auto sets = simd::kernelSets();
  ASSERT_FALSE(sets.empty());
  EXPECT_EQ(sets.back().required, CpuFeatures{0});
  EXPECT_EQ(sets.back().kernels, &simd::scalar::kKernels);
  std::set<std::string_view> names;
  for (const KernelSet& set : sets) {
    ASSERT_NE(set.kernels, nullptr) << set.name;
    EXPECT_EQ(std::string_view(set.name), set.kernels->name);
    EXPECT_TRUE(names.insert(set.name).second) << set.name << " twice";
  }
  for (const KernelSet& row : sets) {
    // A CPU with exactly what this row needs runs it, and no set before it
    // that needs more.
    const std::vector<const ScanKernels*> available = simd::availableScanKernels(row.required);
    EXPECT_NE(std::find(available.begin(), available.end(), row.kernels), available.end()) << row.name;
    const KernelSet* first =
        &*std::find_if(sets.begin(), sets.end(), [&](const KernelSet& set) { return simd::canRun(set, row.required); });
    EXPECT_EQ(&simd::bestScanKernels(row.required), first->kernels) << row.name;
    EXPECT_EQ(available.back(), first->kernels) << row.name;  // the most preferred last
  }
  EXPECT_EQ(&simd::bestScanKernels(~CpuFeatures{0}), sets.front().kernels);
  EXPECT_EQ(simd::availableScanKernels(~CpuFeatures{0}).size(), sets.size());
}

TEST(KernelSets, ThisCpuIsDescribedByItsFeatures) {
  const CpuFeatures features = simd::cpuFeatures();
  EXPECT_EQ(&simd::bestScanKernels(), &simd::bestScanKernels(features));
  EXPECT_EQ(simd::availableScanKernels(), simd::availableScanKernels(features));
#if defined(__x86_64__) || defined(_M_X64)
  EXPECT_NE(features & simd::kSse2, 0u) << "every x86-64 CPU has SSE2";
#endif
}

#if defined(__x86_64__) || defined(_M_X64)
using namespace simd;  // the feature bits

// What each x86-64 set needs: one feature fewer keeps a CPU off it.
struct CpuCase {
  const char* what;
  CpuFeatures features;
  const char* best;
  const char* available;
};

class X86Cpus : public ::testing::TestWithParam<CpuCase> {};

constexpr CpuFeatures kAvx2Cpu = kSse2 | kPopcnt | kBmi1 | kBmi2 | kAvx2;
constexpr CpuFeatures kAvx512Cpu = kAvx2Cpu | kAvx512F | kAvx512Bw;
constexpr CpuFeatures kVbmi2Cpu = kAvx512Cpu | kAvx512Vbmi | kAvx512Vbmi2;

TEST_P(X86Cpus, RunTheBestSetTheyHave) {
  const CpuCase& c = GetParam();
  EXPECT_STREQ(bestScanKernels(c.features).name, c.best);
  std::string available;
  for (const std::string& name : namesOf(availableScanKernels(c.features))) {
    available += (available.empty() ? "" : " ") + name;
  }
  EXPECT_EQ(available, c.available);
  std::string error;
  EXPECT_EQ(chooseScanKernels(nullptr, c.features, error), &bestScanKernels(c.features));
}

INSTANTIATE_TEST_SUITE_P(
    Features, X86Cpus,
    ::testing::Values(
        CpuCase{"none", 0, "scalar", "scalar"}, CpuCase{"sse2", kSse2, "sse2", "scalar sse2"},
        CpuCase{"avx2", kAvx2Cpu, "avx2", "scalar sse2 avx2"},
        CpuCase{"avx2_without_popcnt", kAvx2Cpu & ~kPopcnt, "sse2", "scalar sse2"},
        CpuCase{"avx2_without_bmi1", kAvx2Cpu & ~kBmi1, "sse2", "scalar sse2"},
        CpuCase{"avx512", kAvx512Cpu, "avx512", "scalar sse2 avx2 avx512"},
        CpuCase{"avx512_without_bw", kAvx512Cpu & ~kAvx512Bw, "avx2", "scalar sse2 avx2"},
        CpuCase{"avx512_without_bmi2", kAvx512Cpu & ~kBmi2, "avx2", "scalar sse2 avx2"},
        CpuCase{"avx512vbmi2", kVbmi2Cpu, "avx512vbmi2", "scalar sse2 avx2 avx512 avx512vbmi2"},
        CpuCase{"avx512vbmi2_without_vbmi", kVbmi2Cpu & ~kAvx512Vbmi, "avx512", "scalar sse2 avx2 avx512"},
        CpuCase{"avx512vbmi2_without_vbmi2", kVbmi2Cpu & ~kAvx512Vbmi2, "avx512", "scalar sse2 avx2 avx512"},
        CpuCase{"vbmi2_without_bw", kVbmi2Cpu & ~kAvx512Bw, "avx2", "scalar sse2 avx2"}),
    [](const auto& info) { return std::string(info.param.what); });

// COLBIN_KERNELS forces a set the CPU runs; a set it cannot run and an
// unknown name are refused with the names it may take.
TEST(KernelSets, ForcedByNameOnlyWhereTheCpuRunsThem) {
  struct Forced {
    const char* name;
    CpuFeatures features;
    const char* chosen;  // or null, with the error
    const char* error;
  };
  for (const Forced& f : {
           Forced{"sse2", kAvx512Cpu, "sse2", ""},
           Forced{"scalar", kAvx2Cpu, "scalar", ""},
           Forced{"avx2", kAvx2Cpu, "avx2", ""},
           Forced{"avx512", kAvx2Cpu, nullptr,
                  "COLBIN_KERNELS=avx512: this CPU cannot run that kernel set (it runs: scalar sse2 avx2)"},
           Forced{"avx512", kVbmi2Cpu, "avx512", ""},
           Forced{"avx512vbmi2", kAvx512Cpu, nullptr,
                  "COLBIN_KERNELS=avx512vbmi2: this CPU cannot run that kernel set (it runs: scalar sse2 avx2 avx512)"},
           Forced{"avx2", kSse2, nullptr,
                  "COLBIN_KERNELS=avx2: this CPU cannot run that kernel set (it runs: scalar sse2)"},
           Forced{"neon", kAvx512Cpu, nullptr,
                  "COLBIN_KERNELS=neon: no such kernel set (known: scalar sse2 avx2 avx512 avx512vbmi2)"},
           Forced{"AVX2", kAvx512Cpu, nullptr,
                  "COLBIN_KERNELS=AVX2: no such kernel set (known: scalar sse2 avx2 avx512 avx512vbmi2)"},
       }) {
    SCOPED_TRACE(f.name);
    std::string error;
    const ScanKernels* chosen = chooseScanKernels(f.name, f.features, error);
    if (f.chosen != nullptr) {
      ASSERT_NE(chosen, nullptr) << error;
      EXPECT_STREQ(chosen->name, f.chosen);
    } else {
      EXPECT_EQ(chosen, nullptr);
    }
    EXPECT_EQ(error, f.error);
  }
}
#endif

}  // namespace
}  // namespace colbin
