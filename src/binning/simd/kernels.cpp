/*
 * Expands kernel_sets.def into a table and answers from it which kernel set a CPU can run. The
 * search for the best set walks the table forwards and the list of runnable sets walks it
 * backwards, so row order alone decides preference. The choosers take the features as an argument,
 * with overloads that pass this CPU's own. The bitmap of picked fields is also built here.
 */
#include "binning/simd/kernels.h"

#include <iterator>
#include <string>
#include <string_view>

namespace colbin::simd {

namespace {

constexpr KernelSet kKernelSets[] = {
#define COLBIN_KERNEL_SET(set, required) {#set, required, &set::kKernels},
#include "binning/simd/kernel_sets.def"
#undef COLBIN_KERNEL_SET
};

static_assert(kKernelSets[std::size(kKernelSets) - 1].required == 0,
              "the last set is the fallback of every CPU: it must need no feature");

// The names of the sets a CPU with `features` can run, in reverse order of
// preference.
std::string namesOf(CpuFeatures features) {
  std::string names;
  for (const ScanKernels* set : availableScanKernels(features)) {
    if (!names.empty()) names += ' ';
    names += set->name;
  }
  return names;
}

}  // namespace

void FieldPicks::assign(std::span<const std::int64_t> positions) {
  positions_.assign(positions.begin(), positions.end());
  bits_.clear();
  // Positions are sorted, so the last one bounds the bitmap's size. The bitmap was cleared first,
  // so none from an earlier call outlives this return.
  if (!positions.empty() && positions.back() >= kMaxBitmapField) return;
  const std::size_t last = positions.empty() ? 0 : static_cast<std::size_t>(positions.back());
  // With 130 as the last position this makes 4 words: field 130 is bit 2 of word 2, and word 3
  // stays zero. No positions still give two zero words, so bits() is not null.
  bits_.assign(last / 64 + 2, 0);
  for (const std::int64_t field : positions) {
    const auto f = static_cast<std::size_t>(field);
    bits_[f / 64] |= std::uint64_t{1} << (f % 64);
  }
}

std::span<const KernelSet> kernelSets() { return kKernelSets; }

std::vector<const ScanKernels*> availableScanKernels(CpuFeatures features) {
  std::vector<const ScanKernels*> sets;
  for (auto it = std::rbegin(kKernelSets); it != std::rend(kKernelSets); ++it) {
    if (canRun(*it, features)) sets.push_back(it->kernels);
  }
  return sets;
}

std::vector<const ScanKernels*> availableScanKernels() { return availableScanKernels(cpuFeatures()); }

const ScanKernels& bestScanKernels(CpuFeatures features) {
  for (const KernelSet& set : kKernelSets) {
    if (canRun(set, features)) return *set.kernels;
  }
  return *kKernelSets[std::size(kKernelSets) - 1].kernels;  // not reached: the last set needs nothing
}

const ScanKernels& bestScanKernels() { return bestScanKernels(cpuFeatures()); }

const ScanKernels* chooseScanKernels(const char* forced, CpuFeatures features, std::string& error) {
  // An empty setting counts as unset. `error` is written only on failure.
  if (forced == nullptr || *forced == '\0') return &bestScanKernels(features);
  const std::string_view name = forced;
  const KernelSet* named = nullptr;
  for (const KernelSet& set : kKernelSets) {
    if (set.name == name) named = &set;
  }
  if (named != nullptr && canRun(*named, features)) return named->kernels;
  error = "COLBIN_KERNELS=";
  error += name;
  if (named != nullptr) {
    error += ": this CPU cannot run that kernel set (it runs: ";
    error += namesOf(features);
  } else {
    error += ": no such kernel set (known: ";
    // With every feature bit set, each set passes canRun, so this lists the whole table.
    error += namesOf(~CpuFeatures{0});
  }
  error += ')';
  return nullptr;
}

const ScanKernels* chooseScanKernels(const char* forced, std::string& error) {
  return chooseScanKernels(forced, cpuFeatures(), error);
}

}  // namespace colbin::simd
