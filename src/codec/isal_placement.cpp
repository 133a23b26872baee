// The search for a unit of the right bucket (isal_placement.h); the mapping
// itself is isal_memory_posix.cpp's or isal_memory_windows.cpp's.
#include "codec/isal_placement.h"

#include <array>
#include <initializer_list>

namespace colbin::codec::isal {

namespace {

// The CRC-32C of a 32-bit word from zero, as the processor's crc32
// instruction gives it (bits reflected, no final inversion), a byte at a
// time.
constexpr std::array<std::uint32_t, 256> kCrc32cTable = [] {
  std::array<std::uint32_t, 256> t{};
  for (std::uint32_t b = 0; b < 256; ++b) {
    std::uint32_t c = b;
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0x82F63B78u & (0u - (c & 1u)));
    t[b] = c;
  }
  return t;
}();

std::uint32_t crc32c(std::uint32_t word) {
  std::uint32_t c = word;
  for (int k = 0; k < 4; ++k) c = (c >> 8) ^ kCrc32cTable[c & 0xffu];
  return c;
}

}  // namespace

std::uint32_t unitBucket(std::uintptr_t unit, std::uint32_t buckets) {
  return crc32c(static_cast<std::uint32_t>(unit)) & (buckets - 1);
}

void* mapPlaced(std::size_t size) {
  const std::uintptr_t start = unitNearby(size);
  int tries = 0;
  for (std::uintptr_t step = 0; step <= kMostSteps && tries < kMostTries; ++step) {
    for (const std::uintptr_t unit : {start - step, start + step}) {
      if (unit == 0 || unit >= kUnits || (step == 0 && unit != start)) continue;
      if (unitBucket(unit, IGZIP_LVL1_HASH_SIZE) != kThirdByteBucket) continue;
      ++tries;
      if (void* at = mapUnit(unit, size)) return at;
    }
  }
  return nullptr;
}

}  // namespace colbin::codec::isal
