// The bin table of one input file and the sampler that fills it.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include "binning/rng.h"
#include "binning/seeds.h"

namespace colbin {

inline constexpr std::int64_t kBinCount = 100;
inline constexpr std::int64_t kPositionsPerBin = 10;
// The fewest non-empty header fields (`cols`) whose bins hold positions: they
// are drawn from 1 to cols - 2, the label column and the last one left out.
inline constexpr std::int64_t kLeastCols = kPositionsPerBin + 2;

using BinPositions = std::vector<std::int64_t>;

// Bin number (1 to kBinCount) to its field positions, in draw order. A bin
// that was never set reads as empty.
class BinTable {
 public:
  const BinPositions& bin(std::int64_t n) const { return bins_[static_cast<std::size_t>(n - 1)]; }
  void set(std::int64_t n, BinPositions positions) { bins_[static_cast<std::size_t>(n - 1)] = std::move(positions); }
  // Bin `n`'s positions to be drawn into, their memory kept from an earlier
  // table.
  BinPositions& positionsToDraw(std::int64_t n) { return bins_[static_cast<std::size_t>(n - 1)]; }
  // Empties every bin, keeping the memory for the next file's.
  void clear() {
    for (BinPositions& nums : bins_) nums.clear();
  }

 private:
  std::array<BinPositions, kBinCount> bins_;
};

// True when [start, end) holds at least `count` integers, that is when a draw
// of `count` distinct values can be made at all.
constexpr bool rangeHolds(std::int64_t start, std::int64_t end, std::int64_t count) {
  if (start > end) return false;
  const std::uint64_t width = static_cast<std::uint64_t>(end) - static_cast<std::uint64_t>(start);
  return count <= 0 || width >= static_cast<std::uint64_t>(count);
}

// Draws `count` distinct integers from [start, end) with `r` (anything with
// below(n) giving a uniform value in [0, n)), in draw order: a value already
// drawn is discarded and drawn again. The caller checks rangeHolds first.
// They go into `nums`, emptied first, whose memory is reused.
template <class Uniform>
void drawDistinct(std::int64_t start, std::int64_t end, std::int64_t count, Uniform& r, BinPositions& nums) {
  const std::uint64_t width = static_cast<std::uint64_t>(end) - static_cast<std::uint64_t>(start);
  nums.clear();
  nums.reserve(static_cast<std::size_t>(count));
  while (static_cast<std::int64_t>(nums.size()) < count) {
    const auto num = static_cast<std::int64_t>(static_cast<std::uint64_t>(start) + r.below(width));
    if (std::find(nums.begin(), nums.end(), num) == nums.end()) nums.push_back(num);
  }
}

template <class Uniform>
BinPositions drawDistinct(std::int64_t start, std::int64_t end, std::int64_t count, Uniform& r) {
  BinPositions nums;
  drawDistinct(start, end, count, r, nums);
  return nums;
}

// `count` distinct integers from [start, end), drawn with a generator of its
// own seeded for bin `bin`; empty, with no seed taken, when the range is too
// small.
BinPositions generateRandomNumber(std::int64_t start, std::int64_t end, std::int64_t count, SeedSource& seeds,
                                  std::int64_t bin);
// The same, drawn into `nums` (emptied first), whose memory is reused.
void generateRandomNumber(std::int64_t start, std::int64_t end, std::int64_t count, SeedSource& seeds, std::int64_t bin,
                          BinPositions& nums);

}  // namespace colbin
