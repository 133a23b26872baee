// The scalar kernels: a byte at a time, on every CPU. The vector kernels'
// line ends are tested against these.
#include "binning/count_parse.h"
#include "binning/simd/kernels.h"

namespace colbin::simd::scalar {

namespace {

const char* findNewline(const char* p, const char* e) {
  while (p != e && *p != '\n') ++p;
  return p;
}

// The end of the line's field starting at `q`: the next tab, or the line's
// end with the CRs before it taken off.
const char* fieldEndInLine(const char* q, const char* e) {
  const char* end = q;
  while (end != e && *end != '\t' && *end != '\n') ++end;
  if (end == e || *end == '\n') {
    while (end != q && end[-1] == '\r') --end;
  }
  return end;
}

const char* parseLine(const char* p, const char* e, const FieldPicks& picks, std::int64_t* values, std::size_t* found) {
  const std::int64_t* const positions = picks.positions();
  const std::size_t count = picks.count();
  std::int64_t field = 0;  // `p` is the start of this field
  for (std::size_t k = 0; k < count; ++k) {
    while (field < positions[k]) {
      while (p != e && *p != '\t' && *p != '\n') ++p;
      if (p == e || *p == '\n') {  // the line ends before this field
        *found = k;
        return p;
      }
      ++p;
      ++field;
    }
    const char* fieldEnd = fieldEndInLine(p, e);
    values[k] = parseCount(p, static_cast<std::size_t>(fieldEnd - p));
  }
  *found = count;
  return findNewline(p, e);
}

void addToBins(std::uint64_t* sums, const std::uint64_t* masks, std::uint64_t value, std::size_t lanes) {
  for (std::size_t i = 0; i < lanes; ++i) sums[i] += masks[i] & value;
}

}  // namespace

const ScanKernels kKernels{"scalar", findNewline, parseLine, addToBins};

}  // namespace colbin::simd::scalar
