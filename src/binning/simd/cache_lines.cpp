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
  if (size == 0) return;
  constexpr std::size_t kLine = 64;
  // The line `bytes` is in, then each line that starts within the bytes:
  // every pointer stays inside them.
  _mm_clflushopt(bytes);
  const std::size_t intoLine = reinterpret_cast<std::uintptr_t>(bytes) % kLine;
  for (std::size_t at = kLine - intoLine; at < size; at += kLine) _mm_clflushopt(bytes + at);
  // Ordered before whatever this thread stores next (the block handed back).
  _mm_sfence();
}
#define COLBIN_HAS_CLFLUSHOPT 1
#endif

}  // namespace

DropLines lineDropper() {
#ifdef COLBIN_HAS_CLFLUSHOPT
  // Asked once: on a virtual machine the host answers CPUID, slowly.
  static const DropLines dropper = (cpuFeatures() & kClflushopt) != 0 ? dropWithClflushopt : nullptr;
  return dropper;
#else
  return nullptr;
#endif
}

}  // namespace colbin::simd
