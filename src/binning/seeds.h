// Where each bin's generator seed comes from. One source serves a whole run;
// it is told which file the bins being drawn belong to.
//
// By default a seed is the wall clock in nanoseconds, bumped past the last seed
// of the run so that no two bins ever share one (equal seeds would draw
// identical bins). With --seed, a seed is derived from the user's number, the
// input's entry name and the bin number, so a rerun gives the same bins on
// every platform whatever else the directory holds.
#pragma once

#include <cstdint>
#include <mutex>
#include <string_view>

#include "binning/clock.h"

namespace colbin {

class SeedSource {
 public:
  virtual ~SeedSource() = default;
  // The bins drawn next belong to the input whose entry name is `name`.
  virtual void startFile(std::string_view name) = 0;
  // The seed of bin `bin` (1 to the bins of a table) of the current input.
  virtual std::uint64_t seedForBin(std::int64_t bin) = 0;
};

// Clock seeds, never the same twice in a run, whichever threads draw them
// (several small inputs are read at once): it holds no file of its own.
class ClockSeeds final : public SeedSource {
 public:
  explicit ClockSeeds(Clock& clock) : clock_(clock) {}
  void startFile(std::string_view /*name*/) override {}
  std::uint64_t seedForBin(std::int64_t bin) override;

 private:
  Clock& clock_;
  std::mutex mutex_;  // guards the last seed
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
  explicit FixedSeeds(std::uint64_t userSeed) : userSeed_(userSeed) {}
  void startFile(std::string_view name) override;
  std::uint64_t seedForBin(std::int64_t bin) override;

 private:
  std::uint64_t userSeed_;
  std::uint64_t fileSeed_ = 0;
};

}  // namespace colbin
