// AVX-512 kernels for the CPUs that also have VBMI and VBMI2 (byte
// permutes and byte compression: Ice Lake and later, Zen 4 and later), in
// this file only and run only where the CPU and the operating system support
// them. The line ends and the bins are the avx512 set's; the fields of a
// line are picked a block at a time without a branch per field:
//
// - the bitmap of the picked fields (FieldPicks::bits), at the number of the
//   block's first tab, deposited (PDEP) into the block's tab mask, marks the
//   tabs before a picked field, and so the picked fields' first bytes;
// - where every one of them is a field of one or two digits (most of the
//   fields of count data), all their values are made at once, in the bytes
//   of one register, packed to the front in order (VPCOMPRESSB) and stored
//   eight at a time as 64-bit counts;
// - the blocks with another picked field (more digits, a sign, a CR, one
//   cut by the block's end) parse their fields one by one, as avx512 does.
//
// Everything this file includes comes before the target switch, so no
// shared inline function is built with these extensions.
#if defined(__x86_64__) || defined(_M_X64)

#include <immintrin.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>

#include "binning/count_parse.h"
#include "binning/simd/kernels.h"

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx512f,avx512bw,avx512vbmi,avx512vbmi2,bmi,bmi2,popcnt"))), \
                             apply_to = function)
#elif defined(__GNUC__)
#pragma GCC push_options
#pragma GCC target("avx512f,avx512bw,avx512vbmi,avx512vbmi2,bmi,bmi2,popcnt")
#endif

namespace colbin::simd::avx512vbmi2 {

namespace {

constexpr const char* kName = "avx512vbmi2";

#include "binning/simd/scan_avx512.inl"

#define COLBIN_SCAN_OWN_PARSE_LINE 1
const char* parseLine(const char* p, const char* e, const FieldPicks& picks, std::int64_t* values, std::size_t* found);

}  // namespace

#include "binning/simd/scan_generic.inl"

namespace {

// Byte tables of one register. (The maskz forms of the intrinsics below
// spare GCC 12's headers a warning about their undefined first operand.)
struct alignas(64) ByteTable {
  std::uint8_t bytes[64];
};
// Ten times a digit, looked up by the digit in each 16-byte lane.
constexpr ByteTable kTensOf = [] {
  ByteTable t{};
  for (int i = 0; i < 64; ++i) t.bytes[i] = static_cast<std::uint8_t>(i % 16 < 10 ? i % 16 * 10 : 0);
  return t;
}();
// Byte i takes byte i + 1 (the last one byte 0, never used).
constexpr ByteTable kNextByte = [] {
  ByteTable t{};
  for (int i = 0; i < 64; ++i) t.bytes[i] = static_cast<std::uint8_t>((i + 1) % 64);
  return t;
}();
constexpr __mmask64 kAllBytes = ~__mmask64{0};

// 64 bits of the picked fields' bitmap from field `first` on: bit i set when
// field first + i is picked. `first` is at most the last field picked.
inline std::uint64_t picksFrom(const std::uint64_t* bits, std::uint64_t first) {
  const std::uint64_t lo = bits[first / 64];
  const std::uint64_t hi = bits[first / 64 + 1];
  const unsigned shift = first % 64;
  return shift == 0 ? lo : (lo >> shift) | (hi << (64 - shift));
}

const char* parseLine(const char* p, const char* e, const FieldPicks& picks, std::int64_t* values, std::size_t* found) {
  const std::uint64_t* const bits = picks.bits();
  const std::int64_t* const positions = picks.positions();
  const std::size_t count = picks.count();
  // With fewer picked fields than one in kSparsePicks, most blocks hold
  // none, and the plain count of their tabs passes them faster (measured:
  // 1 in 10 fields picked, this way is 1.5 times as fast; 1 in 200, 6 %
  // slower).
  constexpr std::size_t kSparsePicks = 32;
  if (bits == nullptr || count == 0 || count * kSparsePicks < static_cast<std::size_t>(positions[count - 1])) {
    return parseLineByPositions(p, e, picks, values, found);
  }
  const __m512i tabBytes = _mm512_set1_epi8('\t');
  const __m512i newlines = _mm512_set1_epi8('\n');
  const __m512i zeros = _mm512_set1_epi8('0');
  const __m512i nine = _mm512_set1_epi8(9);
  const __m512i tensOf = _mm512_load_si512(kTensOf.bytes);
  const __m512i nextByte = _mm512_load_si512(kNextByte.bytes);
  std::size_t k = 0;
  std::int64_t tabsBefore = 0;  // tabs of the line in [p, block)
  std::uint64_t carried = 0;    // 1: a picked field starts at the block's first byte (its tab ended the last one)
  for (const char* block = p; block < e; block += 64) {
    // See the avx512 set: a mapped file's line is asked for ahead.
    __builtin_prefetch(block + kPrefetchAhead);
    const auto avail = static_cast<std::size_t>(e - block);
    // A line's tail is read through a masked load, which touches only its
    // bytes and reads the others as zeros: neither a tab nor a line feed.
    const __m512i bytes =
        avail >= 64 ? _mm512_loadu_si512(block) : _mm512_maskz_loadu_epi8((std::uint64_t{1} << avail) - 1, block);
    const std::uint64_t lineFeeds = _mm512_cmpeq_epi8_mask(bytes, newlines);
    if (k == count) {
      // Every field is found: only the line's end is sought.
      if (lineFeeds != 0) {
        *found = k;
        return block + lowestBit64(lineFeeds);
      }
      continue;
    }
    const std::uint64_t allTabs = _mm512_cmpeq_epi8_mask(bytes, tabBytes);
    // Tabs past the line feed belong to the next line.
    const std::uint64_t mask = lineFeeds != 0 ? allTabs & ((std::uint64_t{1} << lowestBit64(lineFeeds)) - 1) : allTabs;
    // The tab before field f is the line's tab number f: the block's tabs
    // are numbers tabsBefore + 1 on. Fewer than k == count fields are
    // found, so the next is at most the last picked. With picked fields in
    // most blocks, a block with none takes the same steps (no branch to
    // mispredict), its values' store storing none.
    const std::int64_t tabs = popcount64(mask);
    const std::uint64_t pickedTabs = _pdep_u64(picksFrom(bits, static_cast<std::uint64_t>(tabsBefore) + 1), mask);
    const std::uint64_t starts = (pickedTabs << 1) | carried;
    carried = pickedTabs >> 63;
    const std::uint64_t isDigit = _mm512_cmple_epu8_mask(_mm512_sub_epi8(bytes, zeros), nine);
    const __m512i digits = _mm512_maskz_sub_epi8(isDigit, bytes, zeros);
    // The bytes that end a field: tabs and line feeds, and as bit 64 the
    // byte after the block (or the input's end right after it), so that
    // a field in the block's last bytes is one of digits too.
    const std::uint64_t ends = allTabs | lineFeeds;
    std::uint64_t endsAfter = avail == 64 ? 1 : 0;
    if (avail > 64) endsAfter = block[64] == '\t' || block[64] == '\n' ? 1 : 0;
    const std::uint64_t oneDigit = isDigit & ((ends >> 1) | (endsAfter << 63));
    const std::uint64_t twoDigits = isDigit & (isDigit >> 1) & ((ends >> 2) | (endsAfter << 62));
    if ((starts & ~(oneDigit | twoDigits)) == 0) {
      const __m512i next = _mm512_maskz_permutexvar_epi8(kAllBytes, nextByte, digits);
      const __m512i tens = _mm512_add_epi8(_mm512_shuffle_epi8(tensOf, digits), next);
      const __m512i value = _mm512_mask_mov_epi8(digits, twoDigits, tens);
      const auto n = static_cast<unsigned>(popcount64(starts));
      __m512i packed = _mm512_maskz_compress_epi8(starts, value);
      std::int64_t* const to = values + k;
      for (unsigned i = 0; i < n; i += 8) {
        // Only the lanes of fields found are stored.
        const auto lanes = static_cast<__mmask8>(n - i >= 8 ? 0xFF : (1u << (n - i)) - 1);
        _mm512_mask_storeu_epi64(to + i, lanes,
                                 _mm512_maskz_cvtepu8_epi64(0xFF, _mm512_maskz_extracti32x4_epi32(0xF, packed, 0)));
        packed = _mm512_maskz_alignr_epi64(0xFF, _mm512_setzero_si512(), packed, 1);
      }
      k += n;
    } else {
      for (std::uint64_t left = starts; left != 0; left &= left - 1) {
        const int at = lowestBit64(left);
        const char* const start = block + at;
        const std::uint64_t after = mask >> at;
        const char* const end = after != 0 ? start + lowestBit64(after) : fieldEndInLine(start, e);
        values[k++] = parseField(start, end);
      }
    }
    if (lineFeeds != 0) {
      *found = k;
      return block + lowestBit64(lineFeeds);
    }
    tabsBefore += tabs;
  }
  // A picked field after the last byte's tab: empty.
  if (carried != 0) values[k++] = 0;
  *found = k;
  return e;
}

}  // namespace

#undef COLBIN_SCAN_PARTIAL_MASK
#undef COLBIN_SCAN_OWN_SELECTOR
#undef COLBIN_SCAN_OWN_PARSE_LINE

}  // namespace colbin::simd::avx512vbmi2

#if defined(__clang__)
#pragma clang attribute pop
#elif defined(__GNUC__)
#pragma GCC pop_options
#endif

#endif
