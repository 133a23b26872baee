#include "binning/simd/cache_lines.h"

#include <cstdint>

#include "binning/simd/cpu_features.h"

#if defined(__x86_64__) || defined(_M_X64)
#include <immintrin.h>
#endif

namespace colbin::simd {

namespace {

#if (defined(__GNUC__) || defined(__clang__)) && defined(__x86_64__)
__attribute__((target("clflushopt"))) void dropWithClflushopt(char* bytes, std::size_t size) {
  constexpr std::size_t kLine = 64;
  // From the start of the line `bytes` is in, a line at a time.
  char* line = bytes - (reinterpret_cast<std::uintptr_t>(bytes) % kLine);
  for (const char* const end = bytes + size; line < end; line += kLine) _mm_clflushopt(line);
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
