#include "binning/simd/cache_lines.h"

#include <cstdint>

#include "binning/simd/cpu_features.h"

#if defined(__x86_64__) || defined(_M_X64)
#include <immintrin.h>
#endif

namespace colbin::simd {

namespace {

#if (defined(__GNUC__) || defined(__clang__)) && defined(__x86_64__)
__attribute__((target("clflushopt"))) void dropWithClflushopt(const char* bytes, std::size_t size) {
  constexpr std::uintptr_t kLine = 64;
  const auto from = reinterpret_cast<std::uintptr_t>(bytes) & ~(kLine - 1);
  const std::uintptr_t to = reinterpret_cast<std::uintptr_t>(bytes) + size;
  for (std::uintptr_t line = from; line < to; line += kLine) _mm_clflushopt(reinterpret_cast<void*>(line));
  // Ordered before whatever this thread stores next (the block handed back).
  _mm_sfence();
}
#define COLBIN_HAS_CLFLUSHOPT 1
#endif

}  // namespace

DropLines lineDropper() {
#ifdef COLBIN_HAS_CLFLUSHOPT
  if ((cpuFeatures() & kClflushopt) != 0) return dropWithClflushopt;
#endif
  return nullptr;
}

}  // namespace colbin::simd
