#include "binning/bin_table.h"

namespace colbin {

BinPositions generateRandomNumber(std::int64_t start, std::int64_t end, std::int64_t count, SeedSource& seeds,
                                  std::int64_t bin) {
  if (!rangeHolds(start, end, count)) return {};
  Xoshiro256ss r(seeds.seedForBin(bin));
  return drawDistinct(start, end, count, r);
}

}  // namespace colbin
