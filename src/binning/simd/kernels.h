// The scanning kernels of the hot path, one set per CPU family behind a
// common interface: a plain scalar set that runs everywhere and is the
// reference the others are tested against, and on x86-64 an SSE2 set (always
// present there) and AVX2 and AVX-512 sets run only when the CPU has them.
// The sets, what each needs and their order of preference are one table,
// kernel_sets.def.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "binning/simd/cpu_features.h"

namespace colbin::simd {

struct ScanKernels {
  const char* name;

  // The first line feed in [p, e), or e when there is none.
  const char* (*findNewline)(const char* p, const char* e);

  // The line starting at `p` and its fields in one scan: returns the line's
  // end (its first line feed in [p, e), or e), and stores in `values` the
  // counts of the fields at `positions` (sorted, distinct, each at least 1)
  // of that line split at tabs, with the CRs before its end taken off, and
  // in `found` how many it has: fewer than `count` when the line is short.
  // Never reads outside [p, e).
  const char* (*parseLine)(const char* p, const char* e, const std::int64_t* positions, std::size_t count,
                           std::int64_t* values, std::size_t* found);

  // sums[i] += masks[i] & value for i from 0 to lanes - 1 (one lane per
  // bin): adds a count to the bins whose mask is all ones, with wrap-around.
  void (*addToBins)(std::uint64_t* sums, const std::uint64_t* masks, std::uint64_t value, std::size_t lanes);
};

// One row of the table of kernel sets: its name (the COLBIN_KERNELS value),
// the CPU features it needs, and its kernels.
struct KernelSet {
  const char* name;
  CpuFeatures required;
  const ScanKernels* kernels;
};

// Every set this build has, whether or not this CPU can run it, in order of
// preference (kernel_sets.def): scalar, which needs nothing, last.
std::span<const KernelSet> kernelSets();

// True when a CPU with `features` can run `set`.
constexpr bool canRun(const KernelSet& set, CpuFeatures features) { return (set.required & ~features) == 0; }

// Every set a CPU with `features` (by default this one) can run, in reverse
// order of preference: scalar first.
std::vector<const ScanKernels*> availableScanKernels(CpuFeatures features);
std::vector<const ScanKernels*> availableScanKernels();

// The best set a CPU with `features` (by default this one) can run: the first
// of the table it can run.
const ScanKernels& bestScanKernels(CpuFeatures features);
const ScanKernels& bestScanKernels();

// The set a run uses: the best one, or the one named by `forced` (the
// COLBIN_KERNELS setting) when it is given. Null with `error` saying why when
// the name is unknown or a CPU with `features` (by default this one) cannot
// run that set.
const ScanKernels* chooseScanKernels(const char* forced, CpuFeatures features, std::string& error);
const ScanKernels* chooseScanKernels(const char* forced, std::string& error);

// Each set's kernels, defined in its source file.
#define COLBIN_KERNEL_SET(set, required) \
  namespace set {                        \
  extern const ScanKernels kKernels;     \
  }
#include "binning/simd/kernel_sets.def"
#undef COLBIN_KERNEL_SET

}  // namespace colbin::simd
