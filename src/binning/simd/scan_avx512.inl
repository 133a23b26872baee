// The AVX-512 helpers of the block kernels (see scan_generic.inl), shared by
// the sets built for AVX-512: included inside a set's namespace, in an
// unnamed namespace, after its target switch. The CPUs with AVX-512 have
// BMI2 with a bit deposit (PDEP) of a few cycles.

inline std::uint64_t byteMask64(const char* block, char byte) {
  const __m512i bytes = _mm512_loadu_si512(block);
  return _mm512_cmpeq_epi8_mask(bytes, _mm512_set1_epi8(byte));
}

// The mask of `byte` over the first `avail` (below 64) bytes of `block`: the
// masked load touches only those bytes, so a block that runs past the line's
// end is read where it stands.
#define COLBIN_SCAN_PARTIAL_MASK 1
inline std::uint64_t byteMaskPartial64(const char* block, std::size_t avail, char byte) {
  const __mmask64 readable = (std::uint64_t{1} << avail) - 1;
  const __m512i bytes = _mm512_maskz_loadu_epi8(readable, block);
  return _mm512_mask_cmpeq_epi8_mask(readable, bytes, _mm512_set1_epi8(byte));
}

// The CPUs with AVX-512 have BMI2 (checked all the same) with a PDEP of a few
// cycles: depositing bit n into the word's set bits leaves set bit number n
// alone.
#define COLBIN_SCAN_OWN_SELECTOR 1
class BitSelector {
 public:
  explicit BitSelector(std::uint64_t word) : word_(word) {}
  int select(unsigned n) const { return static_cast<int>(_tzcnt_u64(_pdep_u64(std::uint64_t{1} << n, word_))); }

 private:
  std::uint64_t word_;
};

inline std::int64_t popcount64(std::uint64_t mask) { return static_cast<std::int64_t>(_mm_popcnt_u64(mask)); }
inline int lowestBit64(std::uint64_t mask) { return static_cast<int>(_tzcnt_u64(mask)); }

void addToBins(std::uint64_t* sums, const std::uint64_t* masks, std::uint64_t value, std::size_t lanes) {
  // Registers of 8 lanes, then the last lanes through a masked load and
  // store (for 100 bins: 12 registers, then 4 lanes).
  const std::size_t whole = lanes / 8 * 8;
  const __m512i v = _mm512_set1_epi64(static_cast<long long>(value));
  for (std::size_t i = 0; i < whole; i += 8) {
    const __m512i m = _mm512_loadu_si512(masks + i);
    const __m512i s = _mm512_loadu_si512(sums + i);
    _mm512_storeu_si512(sums + i, _mm512_add_epi64(s, _mm512_and_si512(m, v)));
  }
  if (whole < lanes) {
    const auto rest = static_cast<__mmask8>((1u << (lanes - whole)) - 1);
    const __m512i m = _mm512_maskz_loadu_epi64(rest, masks + whole);
    const __m512i s = _mm512_maskz_loadu_epi64(rest, sums + whole);
    _mm512_mask_storeu_epi64(sums + whole, rest, _mm512_add_epi64(s, _mm512_and_si512(m, v)));
  }
}
