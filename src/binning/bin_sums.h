// The data-line step: a row's label and the sums of its counts over the 100
// bins.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "binning/bin_table.h"
#include "binning/byte_io.h"
#include "binning/simd/kernels.h"

namespace colbin {

// The bin table rearranged for rows: the sorted distinct positions that any
// bin uses, each parsed once per row, and for each of them the bins that hold
// it, so a count is added only where it goes.
class BinSums {
 public:
  BinSums(const BinTable& bin_indexmaps, const simd::ScanKernels& kernels);

  // Writes the row of the stripped, non-blank data line `line`: its label,
  // a tab, the 100 sums each followed by a tab, a line feed. Missing fields
  // count as 0; returns false when the line had too few fields for some bin.
  bool writeRow(std::string_view line, OutputBuffer& out);

 private:
  const simd::ScanKernels& kernels_;
  std::vector<std::int64_t> positions_;          // sorted, distinct
  std::vector<std::int64_t> values_;             // this row's count at each position
  std::vector<std::uint32_t> binsFrom_;          // bins of position k: binsOf_[binsFrom_[k], binsFrom_[k + 1])
  std::vector<std::uint8_t> binsOf_;             // bin numbers minus 1
  std::array<std::uint64_t, kBinCount> sums_{};  // zero between rows
  static_assert(simd::kLanes == kBinCount);
  static constexpr std::size_t kDensePositions = 32;
  std::vector<std::uint64_t> dense_;  // with few positions: per position, all ones for its bins
  std::vector<std::pair<std::size_t, std::uint8_t>> moreBins_;  // (position, bin) past each first bin
};

}  // namespace colbin
