// Inputs shared by the micro-benchmarks: synthetic matrices held in memory,
// a byte source over them, and a bin table drawn as colbin draws it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "binning/bin_table.h"
#include "binning/byte_io.h"
#include "binning/seeds.h"
#include "common/synthetic_matrix.h"

namespace colbin_bench {

// The two shapes the kernels meet: a wide line of 10,000 counts, and a narrow
// one of 14 where nearly every field is used.
inline constexpr std::uint64_t kWideCols = 10000;
inline constexpr std::uint64_t kNarrowCols = 14;

// A matrix in memory with its data lines cut out, line ends removed.
struct MatrixLines {
  std::string text;
  std::vector<std::string_view> dataLines;
  std::int64_t cols = 0;  // non-empty header fields, the label's included
  std::size_t dataBytes = 0;
};

inline MatrixLines matrixLines(std::uint64_t rows, std::uint64_t cols, std::uint64_t seed = 7) {
  MatrixLines m;
  m.text = syntheticMatrix({rows, cols, seed, false});
  m.cols = static_cast<std::int64_t>(cols) + 1;
  std::string_view rest = m.text;
  bool header = true;
  while (!rest.empty()) {
    const std::size_t nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
    if (header) {
      header = false;
      continue;
    }
    m.dataLines.push_back(line);
    m.dataBytes += line.size() + 1;
  }
  return m;
}

// The bins colbin draws with --seed 42 for a file named matrix.txt.
inline colbin::BinTable drawnBins(std::int64_t cols) {
  colbin::FixedSeeds seeds(42);
  seeds.startFile("matrix.txt");
  colbin::BinTable table;
  for (std::int64_t n = 1; n <= table.binCount(); ++n) {
    table.set(n, colbin::generateRandomNumber(1, cols - 1, table.binSize(), seeds, n));
  }
  return table;
}

// Hands out a string's bytes as a file would, as many as asked for each read.
class MemorySource final : public colbin::ByteSource {
 public:
  explicit MemorySource(std::string_view data) : data_(data) {}
  colbin::ReadResult read(char* dst, std::size_t capacity) override {
    const std::size_t n = std::min(capacity, data_.size() - pos_);
    if (n > 0) std::memcpy(dst, data_.data() + pos_, n);
    pos_ += n;
    return colbin::ReadResult{n, std::nullopt};
  }

 private:
  std::string_view data_;
  std::size_t pos_ = 0;
};

}  // namespace colbin_bench
