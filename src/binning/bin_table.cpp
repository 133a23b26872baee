/*
 * Draws a bin's distinct positions from a half-open range with a generator seeded for that bin.
 * Small bins are searched for repeats; larger or disjoint ones use a mark per value of the range.
 * Both redraw repeats from the same sequence, so a bin that isn't disjoint gets the same positions
 * either way.
 */
#include "binning/bin_table.h"

namespace colbin {

BinPositions generateRandomNumber(std::int64_t start, std::int64_t end, std::int64_t count, SeedSource& seeds,
                                  std::int64_t bin) {
  BinPositions nums;
  generateRandomNumber(start, end, count, seeds, bin, nums);
  return nums;
}

void generateRandomNumber(std::int64_t start, std::int64_t end, std::int64_t count, SeedSource& seeds, std::int64_t bin,
                          BinPositions& nums) {
  nums.clear();
  if (!rangeHolds(start, end, count)) return;
  Xoshiro256ss r(seeds.seedForBin(bin));
  drawDistinct(start, end, count, r, nums);
}

BinDraw::BinDraw(std::int64_t start, std::int64_t end, const BinShape& shape)
    : start_(start), end_(end), shape_(shape), fits_(rangeHolds(start, end, shape.size)) {
  possible_ = fits_;
  if (shape.disjoint && fits_) {
    // count x size values, without the product overflowing.
    const std::uint64_t width = static_cast<std::uint64_t>(end) - static_cast<std::uint64_t>(start);
    // With a width of 100 and 3 bins the quotient is 33: size 33 passes, 34 does not.
    possible_ = static_cast<std::uint64_t>(shape.size) <= width / static_cast<std::uint64_t>(shape.count);
  }
  if (possible_ && (shape.disjoint || shape.size > kFewPositions)) {
    marked_.assign(static_cast<std::size_t>(end - start), false);
  }
}

void BinDraw::draw(std::int64_t bin, SeedSource& seeds, BinPositions& nums) {
  nums.clear();
  if (!fits_ || (shape_.disjoint && !possible_)) return;
  if (marked_.empty()) {
    generateRandomNumber(start_, end_, shape_.size, seeds, bin, nums);
    return;
  }
  Xoshiro256ss r(seeds.seedForBin(bin));
  const std::uint64_t width = static_cast<std::uint64_t>(end_) - static_cast<std::uint64_t>(start_);
  nums.reserve(static_cast<std::size_t>(shape_.size));
  // For a disjoint table this ends only while unmarked values remain: possible_ leaves room for
  // each bin drawn once.
  while (static_cast<std::int64_t>(nums.size()) < shape_.size) {
    const std::uint64_t offset = r.below(width);
    if (marked_[offset]) continue;
    marked_[offset] = true;
    nums.push_back(static_cast<std::int64_t>(static_cast<std::uint64_t>(start_) + offset));
  }
  // Unmarking just this bin's values costs its size, not the range's; disjoint tables keep their
  // marks for later bins.
  if (!shape_.disjoint) {
    for (const std::int64_t num : nums) marked_[static_cast<std::size_t>(num - start_)] = false;
  }
}

}  // namespace colbin
