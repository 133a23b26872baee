// The block kernels, written once and compiled for each x86-64 family: the
// including file defines, in its own namespace, `byteMask64(block, byte)`
// (bit i set when block[i] == byte, for 64 readable bytes), `popcount64` and
// `lowestBit64`, and `addToBins`. Lines are scanned 64 bytes at a time; the tail of a line is
// copied into a zeroed local block first, so no load ever reads past the
// line's end. A set that can load part of a block without touching the rest
// defines COLBIN_SCAN_PARTIAL_MASK and `byteMaskPartial64(block, avail, byte)`
// (the mask over the first `avail` bytes, fewer than 64) instead of the copy;
// one with a fast bit deposit defines COLBIN_SCAN_OWN_SELECTOR and its own
// `BitSelector` (constructed from a word; `select(n)`, the offset of set bit
// number n) instead of the broadword one. One that scans lines its own way
// defines COLBIN_SCAN_OWN_PARSE_LINE and declares its `parseLine` before
// this file, and defines it after, with the helpers here.
// Kernels here assume a little-endian CPU, as x86-64 is.

namespace {

// kSelectInByte.at[(n << 8) | byte]: the offset of set bit number n of byte.
struct SelectInByte {
  std::uint8_t at[8 * 256] = {};
  constexpr SelectInByte() {
    for (unsigned byte = 0; byte < 256; ++byte) {
      unsigned seen = 0;
      for (unsigned bit = 0; bit < 8; ++bit) {
        if (byte & (1u << bit)) at[(seen++ << 8) | byte] = static_cast<std::uint8_t>(bit);
      }
    }
  }
};
constexpr SelectInByte kSelectInByte{};

#ifndef COLBIN_SCAN_OWN_SELECTOR
// Finds the n-th set bit of a 64-bit word without a loop over its bits (the
// broadword select of Vigna, "Broadword Implementation of Rank/Select
// Queries", 2008): byte-wise running counts locate the byte, a table the bit.
class BitSelector {
 public:
  explicit BitSelector(std::uint64_t word) : word_(word) {
    constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
    std::uint64_t sums = word - ((word & 0xAAAAAAAAAAAAAAAAULL) >> 1);
    sums = (sums & 0x3333333333333333ULL) + ((sums >> 2) & 0x3333333333333333ULL);
    sums = (sums + (sums >> 4)) & 0x0F0F0F0F0F0F0F0FULL;
    byteSums_ = sums * kOnes;  // byte i: the set bits in bytes 0 to i
  }

  // The offset of set bit number `n` (from 0, lowest first); n must be below
  // the number of set bits.
  int select(unsigned n) const {
    constexpr std::uint64_t kOnes = 0x0101010101010101ULL, kHighs = 0x8080808080808080ULL;
    const std::uint64_t below = ((n * kOnes | kHighs) - byteSums_) & kHighs;  // bytes whose running count <= n
    const int place = static_cast<int>(popcount64(below)) * 8;
    const unsigned rank = n - static_cast<unsigned>(((byteSums_ << 8) >> place) & 0xFF);
    return place + kSelectInByte.at[((word_ >> place) & 0xFF) | (rank << 8)];
  }

 private:
  std::uint64_t word_;
  std::uint64_t byteSums_;
};
#endif

// The mask of `byte` over [block, block + avail): whole blocks are read in
// place, a shorter tail through the set's partial load or a padded copy.
inline std::uint64_t maskAt(const char* block, std::size_t avail, char byte) {
  if (avail >= 64) return byteMask64(block, byte);
#ifdef COLBIN_SCAN_PARTIAL_MASK
  return byteMaskPartial64(block, avail, byte);
#else
  alignas(64) char padded[64] = {};
  std::memcpy(padded, block, avail);
  return byteMask64(padded, byte) & ((std::uint64_t{1} << avail) - 1);
#endif
}

const char* findNewline(const char* p, const char* e) {
  for (; p < e; p += 64) {
    const std::uint64_t mask = maskAt(p, static_cast<std::size_t>(e - p), '\n');
    if (mask != 0) return p + lowestBit64(mask);
  }
  return e;
}

// The count in [start, end): a lone digit, the commonest field of sparse
// count data, directly; everything else through parseCount.
inline std::int64_t parseField(const char* start, const char* end) {
  if (end - start == 1) {
    const unsigned digit = static_cast<unsigned char>(*start) - unsigned{'0'};
    if (digit < 10) return digit;
  }
  return parseCount(start, static_cast<std::size_t>(end - start));
}

// The end of the line's field starting at `q`, whose block showed no tab or
// line feed after it: the next tab, or the line's end with the CRs before
// it taken off.
inline const char* fieldEndInLine(const char* q, const char* e) {
  const char* end = q;
  while (end < e && *end != '\t' && *end != '\n') ++end;
  if (end == e || *end == '\n') {
    while (end > q && end[-1] == '\r') --end;
  }
  return end;
}

// How far ahead of the bytes in hand parseLine asks for the line's bytes.
constexpr std::size_t kPrefetchAhead = 2048;

// Finds the picked fields by their positions, the block's tabs counted and
// the tab before each picked field selected among them.
const char* parseLineByPositions(const char* p, const char* e, const FieldPicks& picks, std::int64_t* values,
                                 std::size_t* found) {
  const std::int64_t* const positions = picks.positions();
  const std::size_t count = picks.count();
  std::size_t k = 0;
  std::int64_t target = count > 0 ? positions[0] : 0;  // the field wanted next: after tab number `target`
  std::int64_t tabsBefore = 0;                         // tabs of the line in [p, block)
  for (const char* block = p; block < e; block += 64) {
    // The line a few pages on is asked for ahead: a mapped file comes
    // from memory, not from a block just copied into the cache, and the
    // processor's own prefetch stops at the end of each page. A prefetch
    // never faults, past the line's end or the file's.
    __builtin_prefetch(block + kPrefetchAhead);
    const auto avail = static_cast<std::size_t>(e - block);
    const std::uint64_t newlines = maskAt(block, avail, '\n');
    if (k == count) {
      // Every field is found: only the line's end is sought.
      if (newlines != 0) {
        *found = k;
        return block + lowestBit64(newlines);
      }
      continue;
    }
    std::uint64_t mask = maskAt(block, avail, '\t');
    // Tabs past the line feed belong to the next line.
    if (newlines != 0) mask &= (std::uint64_t{1} << lowestBit64(newlines)) - 1;
    const std::int64_t tabs = popcount64(mask);
    if (tabsBefore + tabs >= target) {
      const BitSelector tabsHere(mask);
      do {
        // Its tab is number target - tabsBefore of this block, counting from 1.
        const int at = tabsHere.select(static_cast<unsigned>(target - tabsBefore - 1));
        const char* start = block + at + 1;
        const std::uint64_t after = (mask >> at) >> 1;
        const char* end = after != 0 ? start + lowestBit64(after) : fieldEndInLine(start, e);
        values[k] = parseField(start, end);
        if (++k == count) break;
        target = positions[k];
      } while (target <= tabsBefore + tabs);
    }
    if (newlines != 0) {
      *found = k;
      return block + lowestBit64(newlines);
    }
    tabsBefore += tabs;
  }
  *found = k;
  return e;
}

}  // namespace

#ifdef COLBIN_SCAN_OWN_PARSE_LINE
const ScanKernels kKernels{kName, findNewline, parseLine, addToBins};
#else
const ScanKernels kKernels{kName, findNewline, parseLineByPositions, addToBins};
#endif
