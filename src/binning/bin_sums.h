// The data-line step: a row's label and the sums of its counts over the 100
// bins.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include "binning/bin_table.h"
#include "binning/byte_io.h"

namespace colbin {

// The bin table rearranged for rows: the sorted distinct positions any bin
// uses, each parsed once per row, and for every bin the slots of its
// positions in that list.
class BinSums {
 public:
  explicit BinSums(const BinTable& bin_indexmaps);

  // Writes the row of the stripped, non-blank data line `line`: its label,
  // a tab, the 100 sums each followed by a tab, a line feed. Missing fields
  // count as 0; returns false when the line had too few fields for some bin.
  bool writeRow(std::string_view line, OutputBuffer& out);

  const std::vector<std::int64_t>& positions() const { return positions_; }

 private:
  std::vector<std::int64_t> positions_;
  std::vector<std::int64_t> values_;
  std::array<std::uint32_t, kBinCount * kPositionsPerBin> slots_{};
  std::array<std::uint8_t, kBinCount> slotCount_{};
};

// Locates the fields at `positions` (sorted, distinct, at least 1) of the line
// [p, e) and stores their parsed counts in `values`. Returns how many were
// found: fewer than positions.size() when the line is short, and the rest of
// `values` is then left for the caller to zero.
std::size_t parseNeededFields(const char* p, const char* e, const std::int64_t* positions,
                              std::size_t count, std::int64_t* values);

}  // namespace colbin
