// The matrix reader and the data-line step over arbitrary bytes, with the bins
// of a fixed seed: whatever the input, the reader must not crash, every row it
// writes must have the row layout, the rows must be as many as the non-blank
// lines, and the output bytes must be those of the plain reference computed
// with the bins the reader printed. Sparse matrices are left to their own
// targets.
//
// Input: six parameter bytes, then the matrix.
//   0  line reader block size: (b & 0x7F) + 1, or 2^(b & 15) with the high bit
//   1  bytes handed over per read: b, or as many as asked when 0
//   2  output buffer capacity: 64 + 32 * b bytes
//   3  with the high bit: reads fail once (b & 0x7F) / 127 of the matrix is in
//   4  with the high bit: the output fails once more than (b & 0x7F) * 64
//      bytes are in
//   5  threads: (b & 7) + 1; blocks of 2^((b >> 3) & 15) bytes for them
#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "binning/matrix_reader.h"
#include "binning/parallel_rows.h"
#include "fuzz_input.h"
#include "support/account.h"
#include "support/fakes.h"
#include "support/reference.h"

namespace colbin::fuzz {

namespace {

constexpr const char* kTarget = "matrix_reader";

template <class Describe>
void expect(bool ok, Describe&& what) {
  check(ok, kTarget, what);
}

// Every row: 102 tab-separated fields, the last one empty, so the row ends
// with a tab and a line feed.
void expectRowLayout(const std::string& output) {
  expect(output.empty() || output.back() == '\n', [&] { return std::string("output does not end with a line feed"); });
  std::size_t start = 0;
  while (start < output.size()) {
    const std::size_t nl = output.find('\n', start);
    const std::string_view row(output.data() + start, nl - start);
    expect(std::count(row.begin(), row.end(), '\t') == 101,
           [&] { return "row " + std::string(row) + " does not have 102 fields"; });
    expect(!row.empty() && row.back() == '\t', [&] { return "row " + std::string(row) + " does not end with a tab"; });
    start = nl + 1;
  }
}

// The rows there must be: a header row when the first line is not blank, and
// one row for each later non-blank line.
std::size_t expectedRows(std::string_view input) {
  const std::vector<std::string> lines = testing::referenceLines(input);
  std::size_t rows = 0;
  for (const std::string& line : lines) rows += testing::referenceTrim(line).empty() ? 0 : 1;
  return rows;
}

void expectValidBins(const testing::HeaderEcho& echo) {
  for (std::int64_t n = 1; n <= echo.bins.binCount(); ++n) {
    const BinPositions& bin = echo.bins.bin(n);
    auto name = [n] { return "bin " + std::to_string(n); };
    if (echo.cols < 12) {
      expect(bin.empty(), [&] { return name() + " is not empty with cols " + std::to_string(echo.cols); });
      continue;
    }
    expect(bin.size() == 10, [&] { return name() + " does not hold 10 positions"; });
    expect(std::set<std::int64_t>(bin.begin(), bin.end()).size() == bin.size(),
           [&] { return name() + " repeats a position"; });
    for (const std::int64_t p : bin) {
      expect(p >= 1 && p <= echo.cols - 2, [&] { return name() + " holds position " + std::to_string(p); });
    }
  }
}

}  // namespace

int matrixReaderTarget(const std::uint8_t* data, std::size_t size) {
  ByteCursor in(data, size);
  const std::uint8_t b0 = in.byte(), b1 = in.byte(), b2 = in.byte(), b3 = in.byte(), b4 = in.byte(), b5 = in.byte();
  const std::size_t block = (b0 & 0x80) ? std::size_t{1} << (b0 & 15) : std::size_t{b0} + 1;
  const std::size_t chunk = b1 == 0 ? SIZE_MAX : b1;
  const std::size_t capacity = 64 + 32 * std::size_t{b2};
  const std::string matrix(in.rest());
  const std::size_t failReadAfter = (b3 & 0x80) ? matrix.size() * (b3 & 0x7F) / 127 : SIZE_MAX;
  const std::size_t sinkLimit = (b4 & 0x80) ? std::size_t{64} * (b4 & 0x7F) : SIZE_MAX;
  // A first line that announces a sparse format is that format's reader's
  // (fuzz target matrix_market).
  if (sparseFormatOf(testing::referenceTrim(testing::referenceLines(matrix)[0])) != nullptr) return 0;

  testing::CapturedEcho console;
  testing::FakeClock clock;
  FixedSeeds seeds(42);
  seeds.startFile("fuzz.txt");
  testing::MemorySource source(matrix, chunk, failReadAfter);
  testing::MemorySink sink(sinkLimit);
  OutputBuffer out(&sink, capacity);
  ParallelRows pool((b5 & 7) + 1U, std::size_t{1} << ((b5 >> 3) & 15));
  MatrixReader reader(pool);
  const MatrixReport report =
      reader.read(source, out, ReaderServices{console, clock, seeds, simd::bestScanKernels()}, block);
  out.flush();

  // What the reader saw: the matrix up to the failed read.
  const bool readFails = failReadAfter <= matrix.size();
  const std::string_view seen = std::string_view(matrix).substr(0, std::min(failReadAfter, matrix.size()));
  expect(report.readError.has_value() == readFails, [&] { return std::string("read failure reported wrongly"); });
  if (readFails) {
    expect(report.readError->description == "Input/output error",
           [&] { return "read error text " + report.readError->description; });
  }

  // The account: one header echo when the first line is not blank, nothing
  // else.
  const bool hasHeader = !testing::referenceTrim(testing::referenceLines(seen)[0]).empty();
  testing::HeaderEcho echo;
  std::size_t pos = 0;
  if (hasHeader) {
    expect(testing::parseHeaderEcho(console.text(), pos, echo), [&] { return "no header echo: " + console.text(); });
  }
  expect(pos == console.text().size(), [&] { return "unexpected account text: " + console.text().substr(pos); });
  if (hasHeader) expectValidBins(echo);

  const testing::ReferenceResult expected = testing::referenceProcess(seen, echo.bins);
  if (hasHeader) {
    expect(echo.fields == expected.headerFields, [&] { return "header field count " + std::to_string(echo.fields); });
    expect(echo.cols == expected.cols, [&] { return "cols " + std::to_string(echo.cols); });
  }
  expect(report.shortLines == expected.shortLines, [&] { return "short lines " + std::to_string(report.shortLines); });
  expect(report.firstShortLine == expected.firstShortLine,
         [&] { return "first short line " + std::to_string(report.firstShortLine); });

  // What the header and the first data lines say: their field counts
  // compared, from the first data line on, until one differs or 1000 were.
  expect(report.header.has_value() == hasHeader, [&] { return std::string("header facts wrongly given"); });
  if (hasHeader) {
    const std::vector<std::string> lines = testing::referenceLines(seen);
    const std::string header(testing::referenceTrim(lines[0]));
    expect(report.header->fields == echo.fields && report.header->cols == echo.cols,
           [&] { return std::string("header facts differ from the echo"); });
    expect(report.header->nul == (header.find('\0') != std::string::npos),
           [&] { return std::string("NUL in the header wrongly found"); });
    std::int64_t checked = 0;
    bool oneMore = false;
    bool firstNul = false;
    for (std::size_t i = 1; i < lines.size() && checked < RowTally::kRowsToCheck; ++i) {
      const std::string row(testing::referenceTrim(lines[i]));
      if (row.empty()) continue;
      if (checked == 0) firstNul = row.find('\0') != std::string::npos;
      ++checked;
      // An empty last field (a line ending in a tab) is no field more.
      const auto fields = static_cast<std::int64_t>(testing::referenceSplit(row).size()) - (row.back() == '\t' ? 1 : 0);
      oneMore = fields == echo.fields + 1;
      if (!oneMore) break;
    }
    expect(report.rowsChecked == checked, [&] { return "rows checked " + std::to_string(report.rowsChecked); });
    expect(report.rowsOneFieldMore == oneMore, [&] { return std::string("one field more wrongly found"); });
    expect(report.firstRowNul == firstNul, [&] { return std::string("NUL in the first data line wrongly found"); });
  }

  const std::string& output = sink.bytes();
  expect(out.error().has_value() == (expected.output.size() > sinkLimit),
         [&] { return std::string("output failure reported wrongly"); });
  if (out.error().has_value()) {
    // Whole writes went through before the failure, none after it.
    expect(expected.output.compare(0, output.size(), output) == 0,
           [&] { return std::string("output before the failure differs"); });
    return 0;
  }
  expectRowLayout(output);
  expect(static_cast<std::size_t>(std::count(output.begin(), output.end(), '\n')) == expectedRows(seen),
         [&] { return std::string("wrong number of rows"); });
  expect(output == expected.output, [&] { return std::string("output differs from the reference"); });
  return 0;
}

}  // namespace colbin::fuzz
