// Pseudo-random generation for the bin sampler.
//
// The generator is xoshiro256** (Blackman and Vigna), its 256-bit state filled
// from a 64-bit seed by SplitMix64 as its authors recommend. Bounded draws use
// Lemire's multiply-and-reject method, which is exactly uniform. Both are
// specified bit for bit, so a seed gives the same draws on every compiler and
// standard library (std::uniform_int_distribution does not).
#pragma once

#include <cstdint>

namespace colbin {

// One step of SplitMix64: advances `state` and returns the next output.
constexpr std::uint64_t splitMix64Next(std::uint64_t& state) {
  state += 0x9E3779B97F4A7C15ULL;
  std::uint64_t z = state;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

// SplitMix64's finaliser as a pure mixing function.
constexpr std::uint64_t splitMix64(std::uint64_t x) { return splitMix64Next(x); }

// High and low halves of the 128-bit product of two 64-bit values, written with
// 32-bit limbs so it needs no compiler extension.
struct Product128 {
  std::uint64_t hi;
  std::uint64_t lo;
};

constexpr Product128 multiply64(std::uint64_t a, std::uint64_t b) {
  const std::uint64_t aLo = a & 0xFFFFFFFFULL, aHi = a >> 32;
  const std::uint64_t bLo = b & 0xFFFFFFFFULL, bHi = b >> 32;
  const std::uint64_t ll = aLo * bLo;
  const std::uint64_t lh = aLo * bHi;
  const std::uint64_t hl = aHi * bLo;
  const std::uint64_t hh = aHi * bHi;
  const std::uint64_t mid = (ll >> 32) + (lh & 0xFFFFFFFFULL) + (hl & 0xFFFFFFFFULL);
  return {hh + (lh >> 32) + (hl >> 32) + (mid >> 32), (mid << 32) | (ll & 0xFFFFFFFFULL)};
}

class Xoshiro256ss {
 public:
  explicit constexpr Xoshiro256ss(std::uint64_t seed) {
    std::uint64_t sm = seed;
    for (auto& word : s_) word = splitMix64Next(sm);
  }

  constexpr std::uint64_t next() {
    const std::uint64_t result = rotl(s_[1] * 5, 7) * 9;
    const std::uint64_t t = s_[1] << 17;
    s_[2] ^= s_[0];
    s_[3] ^= s_[1];
    s_[1] ^= s_[2];
    s_[0] ^= s_[3];
    s_[2] ^= t;
    s_[3] = rotl(s_[3], 45);
    return result;
  }

  // A uniform integer in [0, n) for n >= 1 (Lemire, "Fast Random Integer
  // Generation in an Interval", 2019): no modulo bias.
  constexpr std::uint64_t below(std::uint64_t n) {
    Product128 m = multiply64(next(), n);
    if (m.lo < n) {
      const std::uint64_t threshold = (0 - n) % n;
      while (m.lo < threshold) m = multiply64(next(), n);
    }
    return m.hi;
  }

 private:
  static constexpr std::uint64_t rotl(std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
  std::uint64_t s_[4]{};
};

}  // namespace colbin
