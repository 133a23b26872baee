// The scanning kernels of the hot path, one set per CPU family behind a
// common interface: a plain scalar set that runs everywhere and is the
// reference the others are tested against, and on x86-64 an SSE2 set (always
// present there) and AVX2 and AVX-512 sets run only when the CPU has them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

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

  // sums[i] += masks[i] & value for i from 0 to kLanes - 1 (the 100 bins):
  // adds a count to the bins whose mask is all ones, with wrap-around.
  void (*addToBins)(std::uint64_t* sums, const std::uint64_t* masks, std::uint64_t value);
};

// The lanes of addToBins: one per bin.
inline constexpr std::size_t kLanes = 100;

// Every set this CPU can run: the scalar one first, then by CPU family, each
// set's instructions a superset of the one before.
std::vector<const ScanKernels*> availableScanKernels();

// The best set this CPU can run: the first of a ranking taken from
// measurements (kernels.cpp), which need not follow the families' order.
const ScanKernels& bestScanKernels();

// The set a run uses: the best one, or the one named by `forced` (the
// COLBIN_KERNELS setting) when it is given. Null with `error` saying why when
// the name is unknown or this CPU cannot run that set.
const ScanKernels* chooseScanKernels(const char* forced, std::string& error);

namespace scalar {
extern const ScanKernels kKernels;
}
#if defined(__x86_64__) || defined(_M_X64)
namespace sse2 {
extern const ScanKernels kKernels;
}
namespace avx2 {
extern const ScanKernels kKernels;
}
namespace avx512 {
extern const ScanKernels kKernels;
}
#endif

}  // namespace colbin::simd
