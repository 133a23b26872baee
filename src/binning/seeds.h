// Where each bin's generator seed comes from.
//
// By default a seed is the wall clock in nanoseconds, bumped past the last seed
// of the run so that no two bins ever share one (equal seeds would draw
// identical bins). With --seed, a seed is derived from the user's number, the
// input's entry name and the bin number, so a rerun gives the same bins on
// every platform whatever else the directory holds.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/clock.h"

namespace colbin {

class SeedSource {
 public:
  virtual ~SeedSource() = default;
  // The seed of bin `bin` (1 to 100) of the current input.
  virtual std::uint64_t seedForBin(std::int64_t bin) = 0;
};

// Clock seeds for a whole run: one object serves every input of the batch.
class ClockSeeds final : public SeedSource {
 public:
  explicit ClockSeeds(platform::Clock& clock) : clock_(clock) {}
  std::uint64_t seedForBin(std::int64_t bin) override;

 private:
  platform::Clock& clock_;
  bool haveLast_ = false;
  std::int64_t last_ = 0;
};

// 64-bit FNV-1a hash of a byte string.
std::uint64_t fnv1a64(std::string_view bytes);

// Seeds reproducible from (user seed, entry name, bin number):
//   fileSeed = splitMix64(userSeed ^ splitMix64(fnv1a64(name)))
//   seed(bin) = splitMix64(fileSeed + bin)
class FixedSeeds final : public SeedSource {
 public:
  FixedSeeds(std::uint64_t userSeed, std::string_view entryName);
  std::uint64_t seedForBin(std::int64_t bin) override;

 private:
  std::uint64_t fileSeed_;
};

}  // namespace colbin
