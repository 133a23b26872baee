#include "binning/bin_sums.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "binning/int_format.h"
#include "binning/line_fields.h"

namespace colbin {

namespace {

// "n\t" for a sum n below 100 (whatever the number of bins), as the text's
// bytes and its length in the last byte, so a small sum and its tab are
// written with one 4-byte copy.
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

// Whether [p, e) is a decimal number that is no integer: an optional sign,
// digits with a decimal point among or around them, or digits (and a point)
// with an exponent, as float columns are written ("2.0", ".5", "3e2",
// "-1.5E-3").
bool isDecimalNumber(const char* p, const char* e) {
  if (p < e && (*p == '+' || *p == '-')) ++p;
  auto digits = [&] {
    const char* start = p;
    while (p < e && *p >= '0' && *p <= '9') ++p;
    return p - start;
  };
  std::ptrdiff_t mantissa = digits();
  bool point = false;
  if (p < e && *p == '.') {
    ++p;
    point = true;
    mantissa += digits();
  }
  if (mantissa == 0) return false;
  bool exponent = false;
  if (p < e && (*p == 'e' || *p == 'E')) {
    ++p;
    if (p < e && (*p == '+' || *p == '-')) ++p;
    if (digits() == 0) return false;
    exponent = true;
  }
  return p == e && (point || exponent);
}

}  // namespace

void BinLookup::build(const BinTable& bin_indexmaps) {
  // Every (position, bin) pair as one key, the position above the bits of
  // the bin number (7 for 100 bins, 17 for 100,000), in bin order;
  // positions are below the header's field count.
  binCount_ = bin_indexmaps.binCount();
  const auto binBits = static_cast<unsigned>(std::bit_width(static_cast<std::uint64_t>(binCount_)));
  const std::uint64_t binMask = (std::uint64_t{1} << binBits) - 1;
  keys_.clear();
  std::uint64_t all = 0;
  for (std::int64_t n = 1; n <= binCount_; ++n) {
    for (const std::int64_t index : bin_indexmaps.bin(n)) {
      const std::uint64_t key = static_cast<std::uint64_t>(index) << binBits | static_cast<std::uint64_t>(n - 1);
      keys_.push_back(key);
      all |= key;
    }
  }
  // Least significant digit first, 11 bits a pass, only as many passes as
  // the largest key needs: two for up to 16,384 columns of 100 bins. Each
  // pass is stable, so the bins of one position stay in bin order.
  constexpr unsigned kDigitBits = 11;
  constexpr std::size_t kDigits = std::size_t{1} << kDigitBits;
  sorted_.resize(keys_.size());
  for (unsigned shift = 0; shift < 64 && (all >> shift) != 0; shift += kDigitBits) {
    std::array<std::uint32_t, kDigits> count{};
    for (const std::uint64_t key : keys_) ++count[(key >> shift) & (kDigits - 1)];
    std::uint32_t at = 0;
    for (std::uint32_t& c : count) {
      const std::uint32_t n = c;
      c = at;
      at += n;
    }
    for (const std::uint64_t key : keys_) sorted_[count[(key >> shift) & (kDigits - 1)]++] = key;
    keys_.swap(sorted_);
  }

  // Group the pairs by position.
  positions_.clear();
  binsFrom_.clear();
  binsOf_.clear();
  for (const std::uint64_t key : keys_) {
    const auto index = static_cast<std::int64_t>(key >> binBits);
    if (positions_.empty() || positions_.back() != index) {
      binsFrom_.push_back(static_cast<std::uint32_t>(binsOf_.size()));
      positions_.push_back(index);
    }
    binsOf_.push_back(static_cast<std::uint32_t>(key & binMask));
  }
  binsFrom_.push_back(static_cast<std::uint32_t>(binsOf_.size()));
  picks_.assign(positions_);

  // With few columns and few bins each position feeds many bins: its count
  // is added to all the sums at once through a mask that is all ones for its
  // bins, and zero counts are skipped. Otherwise each bin adds up the counts
  // of its positions, in a register: no sum is read back from memory after
  // a store to it, as adding each count to its bins in turn would (built
  // for every table: with no position, every bin sums nothing).
  const auto bins = static_cast<std::size_t>(binCount_);
  binFrom_.assign(bins + 1, 0);
  for (const std::uint32_t bin : binsOf_) ++binFrom_[bin + 1];
  for (std::size_t b = 0; b < bins; ++b) binFrom_[b + 1] += binFrom_[b];
  kOfBin_.resize(binsOf_.size());
  std::vector<std::uint32_t> at(binFrom_.begin(), binFrom_.end() - 1);
  for (std::size_t k = 0; k < positions_.size(); ++k) {
    for (std::uint32_t i = binsFrom_[k]; i < binsFrom_[k + 1]; ++i) {
      kOfBin_[at[binsOf_[i]]++] = static_cast<std::uint32_t>(k);
    }
  }
  dense_.clear();
  if (binsOf_.size() >= 4 * positions_.size() && positions_.size() <= kDensePositions && bins <= kDenseBins) {
    dense_.assign(positions_.size() * bins, 0);
    for (std::size_t k = 0; k < positions_.size(); ++k) {
      for (std::uint32_t i = binsFrom_[k]; i < binsFrom_[k + 1]; ++i) dense_[k * bins + binsOf_[i]] = ~std::uint64_t{0};
    }
  }
}

BinSums::BinSums(const BinTable& bin_indexmaps, const simd::ScanKernels& kernels)
    : kernels_(kernels), own_(bin_indexmaps), lookup_(&own_) {}

BinSums::BinSums(const BinLookup& lookup, const simd::ScanKernels& kernels, std::int64_t headerFields)
    : kernels_(kernels), rowFields_(headerFields > 0 ? headerFields + 1 : 0), lookup_(&lookup) {}

void BinSums::writeRows(std::string_view lines, OutputBuffer& out, RowTally& tally) {
  const std::vector<std::int64_t>& positions = lookup_->positions_;
  if (values_.size() < positions.size()) values_.resize(positions.size());
  const char* p = lines.data();
  const char* const e = p + lines.size();
  // Writes the row of the line at `p`, counts it, and gives the line after
  // seqTrim; `p` moves to the next line.
  auto writeLine = [&]() {
    std::size_t found = 0;
    const char* const nl = kernels_.parseLine(p, e, lookup_->picks_, values_.data(), &found);
    const std::string_view line = seqTrim(std::string_view(p, static_cast<std::size_t>(nl - p)));
    const bool isRow = !line.empty();
    if (isRow) writeSums(line, found, out);
    tally.count(isRow && found != positions.size(), isRow);
    p = nl == e ? e : nl + 1;
    return line;
  };
  // The file's first data lines have their fields counted too, in a loop of
  // their own, so that the lines after them cost nothing more.
  if (rowFields_ > 0) {
    while (p < e && (tally.checking() || tally.checkingDecimals())) {
      const std::string_view line = writeLine();
      if (line.empty()) continue;
      if (tally.checking()) {
        // An empty last field (a line ending in a tab) names nothing and
        // shifts no name: it is not the label column the header lacks.
        const auto fields =
            static_cast<std::int64_t>(std::count(line.begin(), line.end(), '\t')) + 1 - (line.back() == '\t' ? 1 : 0);
        const bool nul = tally.checkedRows == 0 && std::memchr(line.data(), 0, line.size()) != nullptr;
        tally.check(fields == rowFields_, nul);
      }
      if (tally.checkingDecimals()) tally.checkDecimals(decimalFields(line));
    }
  }
  while (p < e) writeLine();
}

std::uint32_t BinSums::decimalFields(std::string_view line) const {
  const std::vector<std::int64_t>& positions = lookup_->positions_;
  if (positions.empty()) return 0;
  std::uint32_t decimals = 0;
  const char* p = line.data();
  const char* const e = p + line.size();
  // A decimal number has a point or an exponent: where the fields from the
  // first one looked at on (past the label, which may hold an 'e') have no
  // '.', 'e' nor 'E', none of them is one, and they need not be split (a
  // line of 200,000 fields took 0.1 ms a field at a time).
  const char* from = p;
  if (positions.front() >= 1) {
    const auto* tab = static_cast<const char*>(std::memchr(p, '\t', line.size()));
    from = tab != nullptr ? tab : e;
  }
  const auto size = static_cast<std::size_t>(e - from);
  if (std::memchr(from, '.', size) == nullptr && std::memchr(from, 'e', size) == nullptr &&
      std::memchr(from, 'E', size) == nullptr) {
    return 0;
  }
  std::size_t k = 0;
  for (std::int64_t field = 0; k < positions.size(); ++field) {
    const auto* tab = static_cast<const char*>(std::memchr(p, '\t', static_cast<std::size_t>(e - p)));
    const char* const end = tab != nullptr ? tab : e;
    if (field == positions[k]) {
      if (isDecimalNumber(p, end)) ++decimals;
      ++k;
    }
    if (tab == nullptr) break;
    p = tab + 1;
  }
  return decimals;
}

void BinSums::writeSums(std::string_view line, std::size_t found, OutputBuffer& out) {
  const char* const p = line.data();
  const char* const e = p + line.size();
  const BinLookup& lookup = *lookup_;

  // Sums wrap around: added as unsigned, written back as two's complement.
  // The sums start at zero: the last row's were cleared as they were written.
  const auto bins = static_cast<std::size_t>(lookup.binCount_);
  if (sums_.size() != bins) sums_.assign(bins, 0);
  std::uint64_t* const sums = sums_.data();
  if (!lookup.dense_.empty()) {
    for (std::size_t k = 0; k < found; ++k) {
      const auto v = static_cast<std::uint64_t>(values_[k]);
      if (v == 0) continue;
      kernels_.addToBins(sums, &lookup.dense_[k * bins], v, bins);
    }
  } else {
    // The fields a short line lacks count as 0.
    std::fill(values_.begin() + static_cast<std::ptrdiff_t>(found),
              values_.begin() + static_cast<std::ptrdiff_t>(lookup.positions_.size()), 0);
    const std::uint32_t* const kOfBin = lookup.kOfBin_.data();
    const std::int64_t* const values = values_.data();
    for (std::size_t b = 0; b < bins; ++b) {
      std::uint64_t sum = 0;
      for (std::uint32_t i = lookup.binFrom_[b]; i < lookup.binFrom_[b + 1]; ++i) {
        sum += static_cast<std::uint64_t>(values[kOfBin[i]]);
      }
      sums[b] = sum;
    }
  }

  const char* labelEnd = static_cast<const char*>(std::memchr(p, '\t', line.size()));
  out.append(std::string_view(p, static_cast<std::size_t>((labelEnd ? labelEnd : e) - p)));

  // Room for the tab, the sums, the line feed and the 4-byte copies of
  // writeSum, in runs of at most kSumsPerReserve sums, so that a row of many
  // bins asks the buffer for room piece by piece; 100 bins are one run.
  static constexpr std::size_t kSumsPerReserve = 256;
  const auto room = [bins](std::size_t from) {
    return 1 + std::min(bins - from, kSumsPerReserve) * (kMaxInt64Chars + 1) + 5;
  };
  char* o = out.reserve(room(0));
  *o++ = '\t';
  for (std::size_t from = 0;;) {
    const std::size_t to = std::min(bins, from + kSumsPerReserve);
    for (std::size_t b = from; b < to; ++b) {
      o = writeSum(sums[b], o);
      sums[b] = 0;
    }
    if (to == bins) break;
    out.commit(o);
    from = to;
    o = out.reserve(room(from));
  }
  *o++ = '\n';
  out.commit(o);
}

}  // namespace colbin
