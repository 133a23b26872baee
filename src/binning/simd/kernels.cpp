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
// avx512 is left out until measured against avx2.
constexpr std::string_view kRanking[] = {"avx2", "sse2", "scalar"};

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
