// The matrix reader and the data-line step, in memory: the header step, the
// edge cases of the input format, and whole random matrices checked against
// the reference with the bins the reader echoed.
#include <gtest/gtest.h>

#include <algorithm>
#include <new>
#include <numeric>
#include <random>

#include "binning/line_fields.h"
#include "binning/matrix_reader.h"
#include "support/account.h"
#include "support/fakes.h"
#include "support/reference.h"

namespace colbin {
namespace {

// What one run of the reader leaves behind, copied out of the fakes so that a test can look at it
// after they are gone. The console text holds the echoed bins, which a test needs to work out the
// sums it expects in the output.
struct ReaderRun {
  std::string console;
  std::string output;
  MatrixReport report;
  int pauses = 0;
  std::vector<std::int64_t> seededBins;
};

// Runs readMatrix over the input held in memory with fake services. A small block, chunk or output
// capacity moves the places where lines and rows are cut in two, which must not change the result;
// the SIZE_MAX defaults are larger than any input here, so by default neither the chunk nor the
// read failure comes into play.
ReaderRun runReader(const std::string& input, std::size_t block = LineReader::kDefaultBlockSize,
                    std::size_t chunk = SIZE_MAX, std::size_t failReadAfter = SIZE_MAX,
                    std::size_t outputCapacity = OutputBuffer::kDefaultCapacity) {
  testing::CapturedEcho console;
  testing::FakeClock clock;
  testing::CountingSeeds seeds;
  testing::MemorySource source(input, chunk, failReadAfter);
  testing::MemorySink sink;
  ReaderRun run;
  {
    // The buffer lives in a scope of its own, flushed and destroyed before the sink's bytes are
    // copied, so that no row is still waiting in it.
    OutputBuffer out(&sink, outputCapacity);
    run.report = readMatrix(source, out, ReaderServices{console, clock, seeds, simd::bestScanKernels()}, block);
    out.flush();
  }
  run.console = console.text();
  run.output = sink.bytes();
  run.pauses = clock.pauses();
  run.seededBins = seeds.bins();
  return run;
}

// The first output row for a header label: the label and bin1 to bin100, each followed by a tab,
// so the row ends in a tab before its line feed.
std::string headerRow(const std::string& label) {
  std::string row = label + "\t";
  for (int n = 1; n <= 100; ++n) row += "bin" + std::to_string(n) + "\t";
  return row + "\n";
}

std::string zeroRow(const std::string& label) {
  std::string row = label + "\t";
  for (int n = 1; n <= 100; ++n) row += "0\t";
  return row + "\n";
}

// The console text when no bin has positions: the counts line, fields then non-empty fields as in
// "13 11", and one "n []" line for each of the 100 bins.
std::string emptyBinsEcho(const std::string& counts) {
  std::string echo = counts + "\n";
  for (int n = 1; n <= 100; ++n) echo += std::to_string(n) + " []\n";
  return echo;
}

// The label counts as a field: headerWith(12) is gene and c1 to c11, so a full data line under it
// has a label and 11 values.
std::string headerWith(int fields) {
  std::string line = "gene";
  for (int i = 1; i < fields; ++i) line += "\tc" + std::to_string(i);
  return line;
}

TEST(MatrixReader, EmptyInputWritesAndPrintsNothing) {
  const ReaderRun run = runReader("");
  EXPECT_EQ(run.console, "");
  EXPECT_EQ(run.output, "");
  EXPECT_EQ(run.pauses, 0);
}

TEST(MatrixReader, SmallHeadersLeaveEveryBinEmpty) {
  // 13 fields, 2 empty: cols 11, too few for a bin. Every sum is 0.
  const ReaderRun run = runReader("g\ta\t\tb\tc\td\te\tf\t\th\ti\tj\tk\nr1\t1\t2\t3\t4\t5\t6\t7\t8\t9\t10\t11\t12\n");
  EXPECT_EQ(run.console, emptyBinsEcho("13 11"));
  EXPECT_EQ(run.output, headerRow("g") + zeroRow("r1"));
  // One pause for each bin echoed, empty bins included, while the seeds go unused because nothing
  // is drawn.
  EXPECT_EQ(run.pauses, 100);
  EXPECT_TRUE(run.seededBins.empty());

  // A header of only tabs: fields but no non-empty one.
  const ReaderRun tabs = runReader("\t\t\n");
  EXPECT_EQ(tabs.console, emptyBinsEcho("3 0"));
  EXPECT_EQ(tabs.output, headerRow(""));
}

TEST(MatrixReader, TwelveColumnsPutEveryPositionInEveryBin) {
  // The value at position 11 is 1000 so that a single draw of the last column would push a sum far
  // past the expected 55.
  const ReaderRun run = runReader(headerWith(12) + "\nr\t1\t2\t3\t4\t5\t6\t7\t8\t9\t10\t1000\n");
  std::size_t pos = 0;
  testing::HeaderEcho echo;
  ASSERT_TRUE(testing::parseHeaderEcho(run.console, pos, echo));
  EXPECT_EQ(echo.fields, 12);
  EXPECT_EQ(echo.cols, 12);
  for (int n = 1; n <= 100; ++n) {
    // The order within a bin depends on the draw, so a sorted copy is compared; with ten positions
    // to choose from and ten in a bin, the set is the same for every bin.
    BinPositions sorted = echo.bins.bin(n);
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, (BinPositions{1, 2, 3, 4, 5, 6, 7, 8, 9, 10})) << "bin " << n;
  }
  // Position 11, the last column, is never drawn: each sum is 1 + ... + 10.
  std::string row = "r\t";
  for (int n = 1; n <= 100; ++n) row += "55\t";
  EXPECT_EQ(run.output, headerRow("gene") + row + "\n");
  // A seed is asked for once per bin, in the order 1 to 100.
  std::vector<std::int64_t> bins(100);
  std::iota(bins.begin(), bins.end(), 1);
  EXPECT_EQ(run.seededBins, bins);
}

// The header's fields at chosen positions, found in one scan.
struct FieldsAtCase {
  const char* what;
  std::string line;
  // Ascending in every case, as one scan from left to right needs; fields holds the expected text,
  // one entry for each position.
  std::vector<std::int64_t> positions;
  std::vector<std::string> fields;
};

TEST(FieldsAt, TakesTheFieldAtEachPosition) {
  const FieldsAtCase cases[] = {
      {"first_and_last", "a\tb\tc", {0, 2}, {"a", "c"}},
      {"empty_fields_count", "a\t\t\tdd\t", {1, 2, 3, 4}, {"", "", "dd", ""}},
      {"beyond_the_line", "a\tb", {1, 5, 9}, {"b", "", ""}},
      {"one_field", "only", {0}, {"only"}},
      {"empty_line", "", {0, 1}, {"", ""}},
      {"none_asked", "a\tb", {}, {}},
      {"bytes_kept", "g\t\xE7\x9F\xA9 \r\x01\t z", {1, 2}, {"\xE7\x9F\xA9 \r\x01", " z"}},
  };
  for (const FieldsAtCase& c : cases) {
    SCOPED_TRACE(c.what);
    // Filled with "unset" so that a slot left unwritten differs from the empty field expected for
    // a position beyond the line.
    std::vector<std::string_view> got(c.positions.size(), "unset");
    fieldsAt(c.line, c.positions, got);
    EXPECT_EQ(std::vector<std::string>(got.begin(), got.end()), c.fields);
  }
}

TEST(MatrixReader, TellsTheListenerTheTrimmedHeaderAndItsBinsOnce) {
  auto listen = [](const std::string& input) {
    testing::CapturedEcho console;
    testing::FakeClock clock;
    testing::CountingSeeds seeds;
    testing::MemorySource source(input);
    testing::MemorySink sink;
    // The same object takes the console text and the listener's calls, so the echoed bins can be
    // compared with the table the listener was told.
    testing::CapturedEcho& listener = console;
    OutputBuffer out(&sink);
    readMatrix(source, out, ReaderServices{console, clock, seeds, simd::bestScanKernels()});
    std::size_t pos = 0;
    testing::HeaderEcho echo;
    // With no header there is neither a table nor an echo to parse, as for the empty input and the
    // blank first line.
    if (!listener.tables.empty()) {
      EXPECT_TRUE(testing::parseHeaderEcho(console.text(), pos, echo));
      for (int n = 1; n <= 100; ++n) EXPECT_EQ(listener.tables[0].bin(n), echo.bins.bin(n)) << n;
    }
    return listener.headers;
  };
  const std::string header = headerWith(30);
  EXPECT_EQ(listen("\r\n" + header + "\r\n"), std::vector<std::string>{}) << "a blank first line: no header";
  // The carriage returns at both ends are trimmed from what the listener gets, and the same text
  // further down is an ordinary data line that is not told again.
  EXPECT_EQ(listen("\r" + header + "\r\r\nr\t1\n" + header + "\n"), std::vector<std::string>{header});
  EXPECT_EQ(listen("g\ta\n"), std::vector<std::string>{"g\ta"}) << "told even when every bin is empty";
  EXPECT_EQ(listen(""), std::vector<std::string>{});
}

TEST(MatrixReader, BlankFirstLineMeansNoHeaderAndZeroSums) {
  // The first line is blank once its carriage returns are trimmed, so the would-be header becomes
  // a data row labelled gene. Without bins no position is needed, which is why even "r" with two
  // values is not short.
  const ReaderRun run = runReader("\r\r\n" + headerWith(20) + "\nr\t5\t5\n\n\n");
  EXPECT_EQ(run.console, "");
  EXPECT_EQ(run.output, zeroRow("gene") + zeroRow("r"));
  EXPECT_EQ(run.report.shortLines, 0);
}

TEST(MatrixReader, LineEndsAndBlankLines) {
  const std::string header = headerWith(12);
  // Eleven ones fill positions 1 to 11; each bin adds up ten of them, so every sum is 10 whichever
  // positions were drawn.
  std::string ones = "\t1\t1\t1\t1\t1\t1\t1\t1\t1\t1\t1";
  std::string tens = "r\t";
  for (int n = 1; n <= 100; ++n) tens += "10\t";
  tens += "\n";
  // CRLF lines, blank lines between rows, stray CRs at both ends, a last
  // line without its line feed, an empty label.
  const ReaderRun run = runReader(header + "\r\n\r\nr" + ones + "\r\n\n\n\rr" + ones + "\r\r\n" + ones);
  // The last line starts with a tab, so its row is the one for "r" without that letter, and it
  // ends in a line feed although the input line had none.
  std::string emptyLabel = tens;
  emptyLabel.erase(0, 1);
  EXPECT_EQ(run.output, headerRow("gene") + tens + tens + emptyLabel);
  EXPECT_FALSE(run.report.readError);
}

TEST(MatrixReader, ShortLinesCountAsZerosAndAreReported) {
  // Line numbers count every line read, blank ones included.
  const ReaderRun run =
      runReader(headerWith(14) + "\nfull\t1\t1\t1\t1\t1\t1\t1\t1\t1\t1\t1\t1\t1\n\nshort\t1\t1\nlabel\n");
  EXPECT_EQ(run.report.shortLines, 2);
  EXPECT_EQ(run.report.firstShortLine, 4);
  const std::vector<std::string> rows = testing::referenceLines(run.output);
  ASSERT_EQ(rows.size(), 5u);  // header, three rows, the empty rest
  // A line with a label alone has no value at any position, so its row is zeros whatever was
  // drawn. The sums of "short" do depend on the draw, so only its tabs are counted: one after the
  // label and one after each of 100 sums.
  EXPECT_EQ(rows[3], zeroRow("label"));
  EXPECT_EQ(std::count(rows[2].begin(), rows[2].end(), '\t'), 101);
}

TEST(MatrixReader, AFailedReadKeepsWhatCameBeforeIt) {
  const std::string input = headerWith(12) + "\nr\t1\t2\t3\t4\t5\t6\t7\t8\t9\t10\t11\nlast\t1\t1";
  // Leaving out the final two bytes, a tab and a 1, makes the read fail after "last\t1"; blocks of
  // 8 and chunks of 3 bytes spread every line over several reads.
  const ReaderRun run = runReader(input, 8, 3, input.size() - 2);
  ASSERT_TRUE(run.report.readError);
  EXPECT_EQ(run.report.readError->description, "Input/output error");
  // The partial line "last\t1" was processed: three rows, the last one short.
  const std::vector<std::string> rows = testing::referenceLines(run.output);
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[2].substr(0, 5), "last\t");
  EXPECT_EQ(run.report.shortLines, 1);
  EXPECT_EQ(run.report.firstShortLine, 3);
}

TEST(MatrixReader, RunningOutOfMemoryIsAReadFailureThatKeepsTheRowsBefore) {
  // A source whose next read finds no memory left, after two whole rows.
  class StarvedSource final : public ByteSource {
   public:
    explicit StarvedSource(std::string bytes) : bytes_(std::move(bytes)) {}
    ReadResult read(char* dst, std::size_t capacity) override {
      // The first read hands over all that fits the capacity, and any later one throws, so the
      // whole input has to fit in the first. It ends in a line feed, so no partial line is pending
      // when the exception comes.
      if (done_) throw std::bad_alloc();
      done_ = true;
      const std::size_t n = std::min(capacity, bytes_.size());
      std::copy_n(bytes_.data(), n, dst);
      return ReadResult{n, std::nullopt};
    }

   private:
    std::string bytes_;
    bool done_ = false;
  };
  const std::string input =
      headerWith(12) + "\nr1\t1\t2\t3\t4\t5\t6\t7\t8\t9\t10\t11\nr2\t1\t1\t1\t1\t1\t1\t1\t1\t1\t1\t1\n";
  testing::CapturedEcho console;
  testing::FakeClock clock;
  testing::CountingSeeds seeds;
  StarvedSource source(input);
  testing::MemorySink sink;
  OutputBuffer out(&sink);
  const MatrixReport report = readMatrix(source, out, ReaderServices{console, clock, seeds, simd::bestScanKernels()});
  out.flush();
  ASSERT_TRUE(report.readError);
  EXPECT_EQ(report.readError->op, "read");
  EXPECT_EQ(report.readError->description, "out of memory");
  const std::vector<std::string> rows = testing::referenceLines(sink.bytes());
  ASSERT_EQ(rows.size(), 4u) << sink.bytes();  // the header, two rows, and nothing after the last line feed
  EXPECT_EQ(rows[1].substr(0, 3), "r1\t");
  EXPECT_EQ(rows[2].substr(0, 3), "r2\t");
  EXPECT_EQ(rows[3], "");
}

TEST(MatrixReader, StopsWritingAfterAFailedWrite) {
  testing::CapturedEcho console;
  testing::FakeClock clock;
  testing::CountingSeeds seeds;
  std::string input = headerWith(30) + "\n";
  // Each row takes over 200 bytes, so 2000 of them fill the 4096-byte buffer about a hundred
  // times: many chances to write again after the failure.
  for (int i = 0; i < 2000; ++i) input += "row\t1\t2\t3\n";
  testing::MemorySource source(input);
  testing::MemorySink sink(1000);
  OutputBuffer out(&sink, 4096);
  readMatrix(source, out, ReaderServices{console, clock, seeds, simd::bestScanKernels()});
  out.flush();
  EXPECT_TRUE(out.error());
  // Neither the later rows nor the final flush reach the sink once its first write has failed.
  EXPECT_EQ(sink.writes(), 1);
  EXPECT_EQ(sink.bytes(), "");
}

// A random count field: mostly small numbers, some signs, leading zeros,
// huge values and text.
std::string randomCount(std::mt19937_64& gen) {
  // Cases 0 to 7 come up once in twenty each, the plain small numbers in the other twelve. The two
  // 64-bit limits and the full-range unsigned value take sums past the ordinary range, and the
  // text cases show how a field that is not a whole number counts.
  switch (gen() % 20) {
    case 0:
      return "-" + std::to_string(gen() % 1000);
    case 1:
      return "+00" + std::to_string(gen() % 100);
    case 2:
      return "9223372036854775807";
    case 3:
      return "-9223372036854775808";
    case 4:
      return std::string(22, '9') + "x";
    case 5:
      return "1.5";
    case 6:
      return "";
    case 7:
      return std::to_string(gen());
    default:
      return std::to_string(gen() % (gen() % 2 ? 4 : 200));
  }
}

std::string randomMatrix(std::mt19937_64& gen) {
  // Between 10 and 49 fields, and some left empty below, so that headers too small for any bin
  // turn up beside ordinary ones.
  const int fields = 10 + static_cast<int>(gen() % 40);
  std::string text = "gene";
  for (int i = 1; i < fields; ++i) text += gen() % 15 == 0 ? "\t" : "\tc" + std::to_string(i);
  text += gen() % 3 == 0 ? "\r\n" : "\n";
  const int rows = static_cast<int>(gen() % 30);
  for (int r = 0; r < rows; ++r) {
    if (gen() % 10 == 0) {
      text += gen() % 2 ? "\n" : "\r\n";
      continue;
    }
    text += gen() % 12 == 0 ? "" : "r" + std::to_string(r);
    // One row in eight gets fewer fields than the header, from 0 up; 0 and 1 both leave the label
    // alone, and if that is empty too the line is blank.
    const int have = gen() % 8 == 0 ? static_cast<int>(gen() % static_cast<std::uint64_t>(fields)) : fields;
    for (int i = 1; i < have; ++i) text += "\t" + randomCount(gen);
    text += gen() % 4 == 0 ? "\r\n" : "\n";
  }
  // Half of the matrices lose their last line feed; after a CRLF line a carriage return stays at
  // the end, and with no rows it is the header that goes unterminated.
  if (gen() % 2 == 0 && !text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

TEST(MatrixReader, RandomMatricesMatchTheReferenceAtEveryBlockSize) {
  std::mt19937_64 gen(2026);
  for (int i = 0; i < 150; ++i) {
    const std::string input = randomMatrix(gen);
    // Blocks are powers of two from 1 to 2048 bytes, chunks 1 to 700 bytes and the output buffer
    // 64 to 5063 bytes, so most lines and rows get cut somewhere.
    const std::size_t block = std::size_t{1} << (gen() % 12);
    const std::size_t chunk = 1 + gen() % 700;
    const ReaderRun run = runReader(input, block, chunk, SIZE_MAX, 64 + gen() % 5000);

    std::size_t pos = 0;
    testing::HeaderEcho echo;
    // The header always starts with "gene", so it is never blank and there is always an echo to
    // parse.
    ASSERT_TRUE(testing::parseHeaderEcho(run.console, pos, echo)) << run.console;
    // Nothing may be printed after the header's echo, whatever the rows hold.
    EXPECT_EQ(pos, run.console.size());
    // The reference does not draw bins: it takes the ones echoed, so both sides add up the same
    // positions and the output can be compared byte for byte.
    const testing::ReferenceResult expected = testing::referenceProcess(input, echo.bins);
    EXPECT_EQ(echo.fields, expected.headerFields);
    EXPECT_EQ(echo.cols, expected.cols);
    ASSERT_EQ(run.output, expected.output) << "input:\n" << input;
    EXPECT_EQ(run.report.shortLines, expected.shortLines);
    EXPECT_EQ(run.report.firstShortLine, expected.firstShortLine);
  }
}

}  // namespace
}  // namespace colbin
