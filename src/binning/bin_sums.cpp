#include "binning/bin_sums.h"

#include <algorithm>
#include <cstring>

#include "binning/count_parse.h"
#include "binning/int_format.h"

namespace colbin {

BinSums::BinSums(const BinTable& bin_indexmaps) {
  for (std::int64_t n = 1; n <= kBinCount; ++n) {
    const BinPositions& bin = bin_indexmaps.bin(n);
    positions_.insert(positions_.end(), bin.begin(), bin.end());
  }
  std::sort(positions_.begin(), positions_.end());
  positions_.erase(std::unique(positions_.begin(), positions_.end()), positions_.end());
  values_.assign(positions_.size(), 0);

  for (std::int64_t n = 1; n <= kBinCount; ++n) {
    const BinPositions& bin = bin_indexmaps.bin(n);
    const auto b = static_cast<std::size_t>(n - 1);
    for (const std::int64_t index : bin) {
      const auto slot = std::lower_bound(positions_.begin(), positions_.end(), index) - positions_.begin();
      slots_[b * kPositionsPerBin + slotCount_[b]] = static_cast<std::uint32_t>(slot);
      ++slotCount_[b];
    }
  }
}

std::size_t parseNeededFields(const char* p, const char* e, const std::int64_t* positions,
                              std::size_t count, std::int64_t* values) {
  // `p` is the start of field number `field`.
  std::int64_t field = 0;
  for (std::size_t k = 0; k < count; ++k) {
    while (field < positions[k]) {
      while (p != e && *p != '\t') ++p;
      if (p == e) return k;  // the line ends before this field
      ++p;
      ++field;
    }
    const char* fieldEnd = p;
    while (fieldEnd != e && *fieldEnd != '\t') ++fieldEnd;
    values[k] = parseCount(p, static_cast<std::size_t>(fieldEnd - p));
    // Stay at the start of this field: the next position is further on.
  }
  return count;
}

bool BinSums::writeRow(std::string_view line, OutputBuffer& out) {
  const char* const p = line.data();
  const char* const e = p + line.size();

  const std::size_t found = parseNeededFields(p, e, positions_.data(), positions_.size(), values_.data());
  std::fill(values_.begin() + static_cast<std::ptrdiff_t>(found), values_.end(), 0);

  const char* labelEnd = static_cast<const char*>(std::memchr(p, '\t', line.size()));
  out.append(std::string_view(p, static_cast<std::size_t>((labelEnd ? labelEnd : e) - p)));

  char* o = out.reserve(1 + kBinCount * (kMaxInt64Chars + 1) + 1);
  *o++ = '\t';
  for (std::size_t b = 0; b < static_cast<std::size_t>(kBinCount); ++b) {
    // Wrap-around addition: done unsigned, read back as two's complement.
    std::uint64_t sum = 0;
    const std::uint32_t* slot = &slots_[b * kPositionsPerBin];
    for (std::uint8_t j = 0; j < slotCount_[b]; ++j) sum += static_cast<std::uint64_t>(values_[slot[j]]);
    o = formatInt64(static_cast<std::int64_t>(sum), o);
    *o++ = '\t';
  }
  *o++ = '\n';
  out.commit(o);
  return found == positions_.size();
}

}  // namespace colbin
