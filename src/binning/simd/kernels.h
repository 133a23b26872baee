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

// The fields a line's scan picks, in two forms: their positions (sorted,
// distinct, each at least 1, since field 0 is the row's label), and a bitmap
// over the fields, bit f % 64 of word f / 64 set when field f is one of them,
// with a word of zeros past the last one's, so that any 64 bits from a field
// up to the last one picked are two words in range. Made once per file. The
// bitmap is left out (bits() null) when the last position is kMaxBitmapField
// or more, which no header of fewer fields than that asks for: a kernel
// then finds the fields by their positions.
class FieldPicks {
 public:
  static constexpr std::int64_t kMaxBitmapField = std::int64_t{1} << 26;

  FieldPicks() = default;
  explicit FieldPicks(std::span<const std::int64_t> positions) { assign(positions); }

  void assign(std::span<const std::int64_t> positions);

  const std::int64_t* positions() const { return positions_.data(); }
  std::size_t count() const { return positions_.size(); }
  const std::uint64_t* bits() const { return bits_.empty() ? nullptr : bits_.data(); }

 private:
  std::vector<std::int64_t> positions_;
  std::vector<std::uint64_t> bits_;
};

struct ScanKernels {
  const char* name;

  // The first line feed in [p, e), or e when there is none.
  const char* (*findNewline)(const char* p, const char* e);

  // The line starting at `p` and its fields in one scan: returns the line's
  // end (its first line feed in [p, e), or e), and stores in `values` the
  // counts of the fields `picks` names, in their order, of that line split
  // at tabs, with the CRs before its end taken off, and in `found` how many
  // it has: fewer than picks.count() when the line is short. Never reads
  // outside [p, e), nor writes past values[picks.count() - 1].
  const char* (*parseLine)(const char* p, const char* e, const FieldPicks& picks, std::int64_t* values,
                           std::size_t* found);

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
