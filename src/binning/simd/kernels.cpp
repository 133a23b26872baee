#include "binning/simd/kernels.h"

#include "binning/simd/cpu_features.h"

namespace colbin::simd {

namespace {

// Every set this build has, whether or not this CPU can run it.
std::vector<const ScanKernels*> builtScanKernels() {
  std::vector<const ScanKernels*> sets{&scalar::kKernels};
#if defined(__x86_64__) || defined(_M_X64)
  sets.push_back(&sse2::kKernels);
  sets.push_back(&avx2::kKernels);
  sets.push_back(&avx512::kKernels);
#endif
  return sets;
}

std::string namesOf(const std::vector<const ScanKernels*>& sets) {
  std::string names;
  for (const ScanKernels* set : sets) {
    if (!names.empty()) names += ' ';
    names += set->name;
  }
  return names;
}

}  // namespace

std::vector<const ScanKernels*> availableScanKernels() {
  std::vector<const ScanKernels*> sets{&scalar::kKernels};
#if defined(__x86_64__) || defined(_M_X64)
  sets.push_back(&sse2::kKernels);
  if (cpuHasAvx2()) sets.push_back(&avx2::kKernels);
  if (cpuHasAvx512()) sets.push_back(&avx512::kKernels);
#endif
  return sets;
}

// The sets in order of preference: a run uses the first one this CPU can run.
// The ranking is measured, not assumed: a wider set goes first only where it
// was faster. avx512 against avx2 on an Intel Xeon with AVX-512 (F, BW, VL,
// DQ, CD, VBMI, IFMA; 2 cores under KVM), medians, ratios paired in one run:
// locating and parsing the fields of a wide line 6.5 against 8.9 us (the PDEP
// select), adding to 100 bins 10.7 against 13.9 ns, line ends equal
// (4.6 / 4.7 GB/s); whole runs, CPU time avx512 / avx2, 15 pairs: 0.85 on
// 5,000 x 10,000, 0.94 on 500 x 200,000, 0.91 on 500,000 x 14. No AVX-512 CPU
// measured so far ran it slower (none that lowers its clock for these light
// integer instructions was at hand); one that does is ruled out with
// COLBIN_KERNELS=avx2.
constexpr std::string_view kRanking[] = {"avx512", "avx2", "sse2", "scalar"};

const ScanKernels& bestScanKernels() {
  const std::vector<const ScanKernels*> available = availableScanKernels();
  for (const std::string_view name : kRanking) {
    for (const ScanKernels* set : available) {
      if (set->name == name) return *set;
    }
  }
  return scalar::kKernels;
}

const ScanKernels* chooseScanKernels(const char* forced, std::string& error) {
  if (forced == nullptr || *forced == '\0') return &bestScanKernels();
  const std::string_view name = forced;
  const std::vector<const ScanKernels*> available = availableScanKernels();
  for (const ScanKernels* set : available) {
    if (set->name == name) return set;
  }
  error = "COLBIN_KERNELS=";
  error += name;
  bool built = false;
  for (const ScanKernels* set : builtScanKernels()) built = built || set->name == name;
  if (built) {
    error += ": this CPU cannot run that kernel set (it runs: ";
    error += namesOf(available);
  } else {
    error += ": no such kernel set (known: ";
    error += namesOf(builtScanKernels());
  }
  error += ')';
  return nullptr;
}

}  // namespace colbin::simd
