#include "binning/seeds.h"

#include <limits>

#include "binning/rng.h"

namespace colbin {

std::uint64_t ClockSeeds::seedForBin(std::int64_t /*bin*/) {
  const std::lock_guard<std::mutex> lock(mutex_);
  std::int64_t seed = clock_.wallNanos();
  if (haveLast_ && seed <= last_) {
    // The clock has not moved past the last seed: take the next number up,
    // wrapping only in the unreachable case of a clock at its maximum.
    seed = last_ == std::numeric_limits<std::int64_t>::max() ? std::numeric_limits<std::int64_t>::min() : last_ + 1;
  }
  haveLast_ = true;
  last_ = seed;
  return static_cast<std::uint64_t>(seed);
}

std::uint64_t fnv1a64(std::string_view bytes) {
  std::uint64_t h = 0xCBF29CE484222325ULL;
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 0x100000001B3ULL;
  }
  return h;
}

void FixedSeeds::startFile(std::string_view name) { fileSeed_ = splitMix64(userSeed_ ^ splitMix64(fnv1a64(name))); }

std::uint64_t FixedSeeds::seedForBin(std::int64_t bin) {
  return splitMix64(fileSeed_ + static_cast<std::uint64_t>(bin));
}

}  // namespace colbin
