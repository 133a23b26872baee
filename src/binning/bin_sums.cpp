#include "binning/bin_sums.h"

#include <algorithm>
#include <cstring>

#include "binning/int_format.h"

namespace colbin {

namespace {

// "n\t" for n below 100, as the text's bytes and its length in the last byte,
// so a small sum and its tab are written with one 4-byte copy.
struct SmallSums {
  std::array<std::array<char, 4>, 100> text{};
  constexpr SmallSums() {
    for (int n = 0; n < 100; ++n) {
      auto& t = text[static_cast<std::size_t>(n)];
      if (n < 10) {
        t = {static_cast<char>('0' + n), '\t', 0, 2};
      } else {
        t = {static_cast<char>('0' + n / 10), static_cast<char>('0' + n % 10), '\t', 3};
      }
    }
  }
};
constexpr SmallSums kSmallSums;

// Writes the sum and its tab; needs kMaxInt64Chars + 4 bytes of room. A
// negative sum is 2^63 or more here and takes the general path.
inline char* writeSum(std::uint64_t sum, char* o) {
  if (sum < 100) {
    const auto& t = kSmallSums.text[static_cast<std::size_t>(sum)];
    std::memcpy(o, t.data(), 4);
    // The text's length is in its last byte: pointer plus a small integer.
    // cppcheck-suppress CastIntegerToAddressAtReturn
    return o + t[3];
  }
  o = formatInt64(static_cast<std::int64_t>(sum), o);  // two's complement: the wrapped sum
  *o = '\t';
  return o + 1;
}

}  // namespace

BinSums::BinSums(const BinTable& bin_indexmaps, const simd::ScanKernels& kernels) : kernels_(kernels) {
  for (std::int64_t n = 1; n <= kBinCount; ++n) {
    const BinPositions& bin = bin_indexmaps.bin(n);
    positions_.insert(positions_.end(), bin.begin(), bin.end());
  }
  std::sort(positions_.begin(), positions_.end());
  positions_.erase(std::unique(positions_.begin(), positions_.end()), positions_.end());
  values_.assign(positions_.size(), 0);

  // Group the (position, bin) pairs by position.
  std::vector<std::vector<std::uint8_t>> bins(positions_.size());
  for (std::int64_t n = 1; n <= kBinCount; ++n) {
    for (const std::int64_t index : bin_indexmaps.bin(n)) {
      const auto k = std::lower_bound(positions_.begin(), positions_.end(), index) - positions_.begin();
      bins[static_cast<std::size_t>(k)].push_back(static_cast<std::uint8_t>(n - 1));
    }
  }
  binsFrom_.push_back(0);
  for (const auto& b : bins) {
    binsOf_.insert(binsOf_.end(), b.begin(), b.end());
    binsFrom_.push_back(static_cast<std::uint32_t>(binsOf_.size()));
  }
  // With few columns each position feeds many bins: its count is added to
  // all 100 sums at once through a mask that is all ones for its bins, and
  // zero counts are skipped. Otherwise each position adds to its first bin
  // without a loop, and the few positions drawn into more than one bin add
  // to the others after.
  if (binsOf_.size() >= 4 * positions_.size() && positions_.size() <= kDensePositions) {
    dense_.assign(positions_.size() * kBinCount, 0);
    for (std::size_t k = 0; k < positions_.size(); ++k) {
      for (std::uint32_t i = binsFrom_[k]; i < binsFrom_[k + 1]; ++i)
        dense_[k * kBinCount + binsOf_[i]] = ~std::uint64_t{0};
    }
    return;
  }
  for (std::size_t k = 0; k < positions_.size(); ++k) {
    for (std::uint32_t i = binsFrom_[k] + 1; i < binsFrom_[k + 1]; ++i) moreBins_.push_back({k, binsOf_[i]});
  }
}

bool BinSums::writeRow(std::string_view line, OutputBuffer& out) {
  const char* const p = line.data();
  const char* const e = p + line.size();

  const std::size_t found = kernels_.parseNeededFields(p, e, positions_.data(), positions_.size(), values_.data());

  // Sums wrap around: added as unsigned, written back as two's complement.
  // The sums start at zero: the last row's were cleared as they were written.
  std::array<std::uint64_t, kBinCount>& sums = sums_;
  if (!dense_.empty()) {
    for (std::size_t k = 0; k < found; ++k) {
      const auto v = static_cast<std::uint64_t>(values_[k]);
      if (v == 0) continue;
      kernels_.addToBins(sums.data(), &dense_[k * kBinCount], v);
    }
  } else {
    for (std::size_t k = 0; k < found; ++k) sums[binsOf_[binsFrom_[k]]] += static_cast<std::uint64_t>(values_[k]);
    for (const auto& [k, bin] : moreBins_) {
      if (k < found) sums[bin] += static_cast<std::uint64_t>(values_[k]);
    }
  }

  const char* labelEnd = static_cast<const char*>(std::memchr(p, '\t', line.size()));
  out.append(std::string_view(p, static_cast<std::size_t>((labelEnd ? labelEnd : e) - p)));

  char* o = out.reserve(1 + kBinCount * (kMaxInt64Chars + 1) + 4);
  *o++ = '\t';
  for (std::uint64_t& sum : sums) {
    o = writeSum(sum, o);
    sum = 0;
  }
  *o++ = '\n';
  out.commit(o);
  return found == positions_.size();
}

}  // namespace colbin
