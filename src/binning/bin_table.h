// The bin table of one input file and the sampler that fills it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "binning/rng.h"
#include "binning/seeds.h"

namespace colbin {

// How many bins a file's table has and how many positions each draws
// (--bins, --bin-size), and whether no position may be in two bins of one
// file (--disjoint).
struct BinShape {
  static constexpr std::int64_t kMostBins = 100'000;

  std::int64_t count = 100;  // 1 to kMostBins
  std::int64_t size = 10;    // at least 1
  bool disjoint = false;

  // The fewest non-empty header fields (`cols`) whose bins hold positions:
  // they are drawn from 1 to cols - 2, the label column and the last one
  // left out.
  std::int64_t leastCols() const { return size + 2; }
  bool operator==(const BinShape&) const = default;
};

using BinPositions = std::vector<std::int64_t>;

// Bin number (1 to binCount()) to its field positions, in draw order. A bin
// that was never set reads as empty.
class BinTable {
 public:
  explicit BinTable(BinShape shape = {}) { reset(shape); }

  std::int64_t binCount() const { return shape_.count; }
  std::int64_t binSize() const { return shape_.size; }
  const BinShape& shape() const { return shape_; }

  const BinPositions& bin(std::int64_t n) const { return bins_[static_cast<std::size_t>(n - 1)]; }
  void set(std::int64_t n, BinPositions positions) { bins_[static_cast<std::size_t>(n - 1)] = std::move(positions); }
  // Bin `n`'s positions to be drawn into, their memory kept from an earlier
  // table.
  BinPositions& positionsToDraw(std::int64_t n) { return bins_[static_cast<std::size_t>(n - 1)]; }
  // Empties every bin, keeping the memory for the next file's.
  void clear() {
    for (BinPositions& nums : bins_) nums.clear();
  }
  // Empties every bin and takes `shape`.
  void reset(BinShape shape) {
    shape_ = shape;
    bins_.resize(static_cast<std::size_t>(shape.count));
    clear();
  }

 private:
  BinShape shape_;
  std::vector<BinPositions> bins_;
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

// Draws the bins of one table from [start, end), bin after bin, each with a
// generator of its own seeded for its number (SeedSource::seedForBin), so
// that bin n of any shape draws what bin n of the default shape draws while
// its size is the same. A value already in the bin is drawn again; with
// --disjoint, so is a value of any bin before it. Bins of up to
// kFewPositions are checked for repeats by a search of the bin, as they
// always were; larger bins and disjoint tables through a mark per value.
class BinDraw {
 public:
  static constexpr std::int64_t kFewPositions = 32;

  BinDraw(std::int64_t start, std::int64_t end, const BinShape& shape);
  // Whether the table can be drawn at all: with --disjoint, whether the
  // range holds count x size values; otherwise whether it holds a bin's
  // (when it does not, every bin is empty).
  bool possible() const { return possible_; }
  // Draws bin `bin` (1 to the shape's count, in order) into `nums`, emptied
  // first, whose memory is reused; empty, with no seed taken, when the
  // range is too small for a bin.
  void draw(std::int64_t bin, SeedSource& seeds, BinPositions& nums);

 private:
  std::int64_t start_, end_;
  BinShape shape_;
  bool possible_;
  bool fits_;                 // a bin fits in the range
  std::vector<bool> marked_;  // per value of the range, when marks are used: drawn already
};

// `count` distinct integers from [start, end), drawn with a generator of its
// own seeded for bin `bin`; empty, with no seed taken, when the range is too
// small.
BinPositions generateRandomNumber(std::int64_t start, std::int64_t end, std::int64_t count, SeedSource& seeds,
                                  std::int64_t bin);
// The same, drawn into `nums` (emptied first), whose memory is reused.
void generateRandomNumber(std::int64_t start, std::int64_t end, std::int64_t count, SeedSource& seeds, std::int64_t bin,
                          BinPositions& nums);

}  // namespace colbin
