// The seam of sparse formats, in memory: a matrix source of any kind binned
// by binSparse gives the account text, the bins and the output that reading
// its dense text form gives, byte for byte; the failures of its source and
// of its names stop it where they happen.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "binning/matrix_reader.h"
#include "binning/sparse_matrix.h"
#include "support/fakes.h"

namespace colbin {
namespace {

// A sparse matrix held as a list of entries, its names given or not.
class ListedMatrix final : public SparseMatrix {
 public:
  struct Entry {
    std::int64_t row, col, value;
  };
  Size shape;
  std::vector<std::string> cols, rows;
  std::vector<Entry> list;
  std::optional<IoError> failAfterSize, failInEntries;
  bool entriesRead = false;

  Result<Size> size() override { return {shape, std::nullopt}; }
  Result<std::vector<std::string>> columnNames() override { return {cols, failAfterSize}; }
  Result<std::vector<std::string>> rowLabels() override { return {rows, std::nullopt}; }
  std::optional<IoError> entries(EntrySink& sink) override {
    entriesRead = true;
    for (const Entry& e : list) sink.entry(e.row, e.col, e.value);
    return failInEntries;
  }

  // The dense text form, as the text path reads it.
  std::string dense() const {
    std::vector<std::uint64_t> counts(static_cast<std::size_t>(shape.rows * shape.cols), 0);
    for (const Entry& e : list) {
      counts[static_cast<std::size_t>(e.row * shape.cols + e.col)] += static_cast<std::uint64_t>(e.value);
    }
    std::string text(kSparseLabelName);
    for (std::int64_t c = 0; c < shape.cols; ++c) text += "\t" + (cols.empty() ? std::to_string(c + 1) : cols[c]);
    text += "\n";
    for (std::int64_t r = 0; r < shape.rows; ++r) {
      text += rows.empty() ? std::to_string(r + 1) : rows[static_cast<std::size_t>(r)];
      for (std::int64_t c = 0; c < shape.cols; ++c) {
        text += "\t" + std::to_string(static_cast<std::int64_t>(counts[static_cast<std::size_t>(r * shape.cols + c)]));
      }
      text += "\n";
    }
    return text;
  }
};

struct Binned {
  std::string console, output;
  MatrixReport report;
};

// `read` over an output and the services of a --seed run on file "m", with
// bins of `shape`.
template <class Read>
Binned binWith(const Read& read, const BinShape& shape) {
  testing::CapturedEcho console;
  testing::FakeClock clock;
  FixedSeeds seeds(99);
  seeds.startFile("m");
  testing::MemorySink sink;
  Binned binned;
  {
    OutputBuffer out(&sink);
    binned.report = read(out, ReaderServices{console, clock, seeds, simd::bestScanKernels(), shape});
    out.flush();
  }
  binned.console = console.text();
  binned.output = sink.bytes();
  return binned;
}

Binned sparse(ListedMatrix& matrix, const BinShape& shape = {}) {
  return binWith(
      [&](OutputBuffer& out, const ReaderServices& services) {
        MatrixReport report;
        BinTable bins;  // the default shape, which binSparse makes the run's
        binSparse(matrix, out, services, bins, report);
        return report;
      },
      shape);
}

Binned dense(const std::string& text, const BinShape& shape = {}) {
  return binWith(
      [&](OutputBuffer& out, const ReaderServices& services) {
        testing::MemorySource source(text);
        return readMatrix(source, out, services);
      },
      shape);
}

// A matrix of `shape` with entries at a third of its places, their values
// from `rng`.
ListedMatrix randomMatrix(SparseMatrix::Size shape, std::mt19937_64& rng) {
  ListedMatrix m;
  m.shape = shape;
  for (std::int64_t k = 0; shape.rows > 0 && shape.cols > 0 && k < shape.rows * shape.cols / 3; ++k) {
    const auto r = static_cast<std::int64_t>(rng() % static_cast<std::uint64_t>(shape.rows));
    const auto c = static_cast<std::int64_t>(rng() % static_cast<std::uint64_t>(shape.cols));
    const std::int64_t v = k % 97 == 0 ? INT64_MAX : static_cast<std::int64_t>(rng() % 20) - 3;
    m.list.push_back({r, c, v});
  }
  return m;
}

TEST(SparseMatrix, BinsAsItsDenseTextWhateverTheShapeNamesAndOrder) {
  std::mt19937_64 rng(3);
  // Wide and narrow, too few columns for a bin, no columns, no rows; values
  // that wrap, negative ones, entries at one place adding up.
  const std::vector<SparseMatrix::Size> shapes = {{40, 300}, {300, 13}, {20, 11}, {5, 0}, {0, 30}, {1, 12}};
  for (const SparseMatrix::Size shape : shapes) {
    for (const bool named : {false, true}) {
      SCOPED_TRACE(std::to_string(shape.rows) + " x " + std::to_string(shape.cols) + (named ? " named" : ""));
      ListedMatrix m = randomMatrix(shape, rng);
      if (named) {
        for (std::int64_t c = 0; c < shape.cols; ++c) m.cols.push_back(c % 7 == 3 ? "" : "cell" + std::to_string(c));
        for (std::int64_t r = 0; r < shape.rows; ++r) m.rows.push_back("g" + std::to_string(r));
      }
      const Binned fromSparse = sparse(m);
      const Binned fromDense = dense(m.dense());
      EXPECT_EQ(fromSparse.console, fromDense.console);
      EXPECT_EQ(fromSparse.output, fromDense.output);
      ASSERT_TRUE(fromSparse.report.header.has_value());
      EXPECT_EQ(fromSparse.report.header->fields, fromDense.report.header->fields);
      EXPECT_EQ(fromSparse.report.header->cols, fromDense.report.header->cols);
      EXPECT_EQ(fromSparse.report.rows, fromDense.report.rows);
      EXPECT_FALSE(fromSparse.report.readError);
    }
  }
}

// Every shape of the bins is the dense text's: the header row's bin names,
// the echo, each row's sums, the fewer-than-K+2 rule; bins --disjoint
// cannot draw leave the output empty, the entries unread.
TEST(SparseMatrix, FollowsTheBinShapeAsItsDenseText) {
  std::mt19937_64 rng(8);
  struct ShapeCase {
    BinShape bins;
    SparseMatrix::Size matrix;
    bool drawable;
  };
  const std::vector<ShapeCase> cases = {
      {{1000, 10}, {30, 200}, true},      // more bins than columns
      {{100, 1}, {25, 5}, true},          // bins of 1 over few columns
      {{3, 40}, {25, 41}, true},          // bins larger than a search of the bin serves
      {{300, 10}, {10, 11}, true},        // fewer columns than K + 2: every bin empty
      {{7, 10, true}, {20, 71}, true},    // disjoint bins the 70 positions hold exactly
      {{7, 10, true}, {20, 70}, false},   // one position short
      {{100, 10, true}, {20, 5}, false},  // fewer columns than K + 2 as well
  };
  for (const ShapeCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.bins.count) + " x " + std::to_string(c.bins.size) +
                 (c.bins.disjoint ? " disjoint" : "") + " over " + std::to_string(c.matrix.cols) + " columns");
    ListedMatrix m = randomMatrix(c.matrix, rng);
    const Binned fromSparse = sparse(m, c.bins);
    const Binned fromDense = dense(m.dense(), c.bins);
    EXPECT_EQ(fromSparse.console, fromDense.console);
    EXPECT_EQ(fromSparse.output, fromDense.output);
    ASSERT_TRUE(fromSparse.report.header.has_value());
    EXPECT_EQ(fromSparse.report.header->cols, fromDense.report.header->cols);
    EXPECT_EQ(fromSparse.report.header->undrawable, !c.drawable);
    EXPECT_EQ(fromDense.report.header->undrawable, !c.drawable);
    EXPECT_EQ(m.entriesRead, c.drawable);
    EXPECT_TRUE(c.drawable || fromSparse.output.empty());
  }
}

TEST(SparseMatrix, AFailureStopsItWhereItHappens) {
  ListedMatrix m;
  m.shape = {3, 20};
  m.list = {{0, 1, 5}};
  // A names file that fails: nothing drawn, nothing written.
  m.failAfterSize = IoError{"read", "barcodes.tsv: 3 names, fewer than the matrix's 20 cells"};
  Binned b = sparse(m);
  EXPECT_EQ(b.console, "");
  EXPECT_EQ(b.output, "");
  EXPECT_FALSE(b.report.header);
  ASSERT_TRUE(b.report.readError);
  EXPECT_EQ(b.report.readError->description, "barcodes.tsv: 3 names, fewer than the matrix's 20 cells");
  // A failure among the entries: the bins drawn and the header row, no row.
  m.failAfterSize.reset();
  m.failInEntries = IoError{"read", "line 9: more entries than the 1 of the size line"};
  b = sparse(m);
  EXPECT_EQ(b.output, dense(m.dense()).output.substr(0, b.output.size()));
  EXPECT_EQ(std::count(b.output.begin(), b.output.end(), '\n'), 1);
  ASSERT_TRUE(b.report.readError);
  EXPECT_TRUE(b.report.header);
}

}  // namespace
}  // namespace colbin
