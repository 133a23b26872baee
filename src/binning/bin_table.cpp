/*
 * Draws one bin's distinct positions from a generator seeded for that bin alone.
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
  // Comes before the range check so a refused draw leaves no old positions.
  nums.clear();
  // Ten distinct values from [1, 10), which holds nine, would keep drawDistinct looping forever.
  if (!rangeHolds(start, end, count)) return;
  Xoshiro256ss r(seeds.seedForBin(bin));
  drawDistinct(start, end, count, r, nums);
}

}  // namespace colbin
