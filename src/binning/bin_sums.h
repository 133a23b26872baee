// The data-line step: a row's label and the sums of its counts over the
// bins of its file.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "binning/bin_table.h"
#include "binning/byte_io.h"
#include "binning/row_tally.h"
#include "binning/simd/kernels.h"

namespace colbin {

// The bin table rearranged for rows: the sorted distinct positions that any
// bin uses, each parsed once per row, and for each of them the bins that hold
// it, so a count is added only where it goes. Built once per file and read,
// never written, by every thread that writes that file's rows; rebuilding it
// for the next file reuses its storage.
class BinLookup {
 public:
  BinLookup() = default;
  explicit BinLookup(const BinTable& bin_indexmaps) { build(bin_indexmaps); }

  // Rebuilds the lookup for `bin_indexmaps`, with no sort: the (position,
  // bin) pairs are ordered by a radix pass over the bits positions use.
  void build(const BinTable& bin_indexmaps);

  const std::vector<std::int64_t>& positions() const { return positions_; }
  // The bins of the table it was built from.
  std::int64_t binCount() const { return binCount_; }

 private:
  friend class BinSums;
  static constexpr std::size_t kDensePositions = 32;
  static constexpr std::size_t kDenseBins = 256;  // the most bins of a dense lookup

  std::int64_t binCount_ = 0;
  std::vector<std::int64_t> positions_;  // sorted, distinct
  simd::FieldPicks picks_;               // the same, for the kernels
  std::vector<std::uint32_t> binsFrom_;  // bins of position k: binsOf_[binsFrom_[k], binsFrom_[k + 1])
  std::vector<std::uint32_t> binsOf_;    // bin numbers minus 1
  std::vector<std::uint64_t> dense_;     // with few positions and bins: per position, all ones for its bins
  // Without dense_: the positions (their k) of bin b in kOfBin_[binFrom_[b], binFrom_[b + 1]).
  std::vector<std::uint32_t> binFrom_;
  std::vector<std::uint32_t> kOfBin_;
  std::vector<std::uint64_t> keys_, sorted_;  // scratch of build()
};

class BinSums {
 public:
  // With a lookup of its own, made from `bin_indexmaps`.
  BinSums(const BinTable& bin_indexmaps, const simd::ScanKernels& kernels);
  // Over a lookup shared with other threads; `lookup` must outlive this and
  // may be rebuilt between rows. With `headerFields`, the fields of the
  // header, empty ones included (0: no header), the first data lines'
  // fields are counted against it, one more expected, while the tally
  // asks for it (RowTally::checking), and the fields the bins draw from
  // are looked at for decimal numbers (RowTally::checkingDecimals).
  BinSums(const BinLookup& lookup, const simd::ScanKernels& kernels, std::int64_t headerFields = 0);
  BinSums(const BinSums&) = delete;
  BinSums& operator=(const BinSums&) = delete;

  // Writes the rows of `lines`, whole lines each up to and including its
  // line feed (the last one may have none), and counts them in `tally`. A
  // line's end and its fields are found in one scan; a line blank after
  // seqTrim gives no row. A row is the label, a tab, the bins' sums each
  // followed by a tab, and a line feed; missing fields count as 0, and
  // make the line short.
  void writeRows(std::string_view lines, OutputBuffer& out, RowTally& tally);

 private:
  // Adds up the `found` counts in values_ and writes the row of the stripped
  // line `line`.
  void writeSums(std::string_view line, std::size_t found, OutputBuffer& out);
  // How many of the fields at the lookup's positions in the stripped line
  // `line` are decimal numbers (2.0, 1.5, 3e2), which count as 0.
  std::uint32_t decimalFields(std::string_view line) const;

  const simd::ScanKernels& kernels_;
  std::int64_t rowFields_ = 0;  // the fields a row is expected to have (0: none compared)
  BinLookup own_;
  const BinLookup* lookup_;
  std::vector<std::int64_t> values_;  // this row's count at each position
  std::vector<std::uint64_t> sums_;   // one per bin, zero between rows
};

}  // namespace colbin
