// The matrix reader on several threads against the same reader on one: for
// random matrices cut into blocks as small as one byte, the console text,
// the output bytes and the report are the same whatever the number of
// threads, with reads and writes that fail part way through too; and one
// engine serves file after file.
#include <gtest/gtest.h>

#include <new>
#include <random>

#include "binning/parallel_rows.h"
#include "support/fakes.h"

namespace colbin {
namespace {

struct Outcome {
  std::string console;
  std::string output;
  bool outputFailed = false;
  MatrixReport report;
};

struct Case {
  std::string input;
  std::size_t chunk = SIZE_MAX;          // bytes a read gives at most
  std::size_t failReadAfter = SIZE_MAX;  // a read fails once this much is in
  std::size_t failWriteAfter = SIZE_MAX;
  std::size_t lineBlock = LineReader::kDefaultBlockSize;
};

Outcome run(ParallelRows& rows, const Case& c) {
  testing::CapturedConsole console;
  testing::FakeClock clock;
  FixedSeeds seeds(9);
  seeds.startFile("m.txt");
  testing::MemorySource source(c.input, c.chunk, c.failReadAfter);
  testing::MemorySink sink(c.failWriteAfter);
  Outcome outcome;
  {
    OutputBuffer out(&sink, 256);
    outcome.report =
        rows.read(source, out, ReaderServices{console, clock, seeds, simd::bestScanKernels()}, c.lineBlock);
    out.flush();
    outcome.outputFailed = out.error().has_value();
  }
  outcome.console = console.text();
  outcome.output = sink.bytes();
  return outcome;
}

// `whole` is the output when no write fails. After a failed write, what
// reached the sink depends on how the rows were cut into writes: it must
// be a beginning of the whole output, and nothing is written after it.
void expectSame(const Outcome& got, const Outcome& want, const Case& c, const std::string& whole) {
  EXPECT_EQ(got.console, want.console);
  if (want.outputFailed) {
    EXPECT_EQ(whole.compare(0, got.output.size(), got.output), 0) << "input:\n" << c.input;
    EXPECT_LE(got.output.size(), c.failWriteAfter);
  } else {
    EXPECT_EQ(got.output, want.output) << "input:\n" << c.input;
  }
  EXPECT_EQ(got.outputFailed, want.outputFailed);
  EXPECT_EQ(got.report.readError.has_value(), want.report.readError.has_value());
  EXPECT_EQ(got.report.shortLines, want.report.shortLines);
  EXPECT_EQ(got.report.firstShortLine, want.report.firstShortLine);
}

// Rows of any length (some far longer than a block), blank lines, CRLF,
// short rows, and sometimes no line feed at the end.
std::string randomMatrix(std::mt19937_64& gen) {
  const int fields = 10 + static_cast<int>(gen() % 60);
  std::string text = gen() % 20 == 0 ? "\n" : "gene";
  for (int i = 1; i < fields; ++i) text += "\tc" + std::to_string(i);
  text += gen() % 3 == 0 ? "\r\n" : "\n";
  const int rows = static_cast<int>(gen() % 120);
  for (int r = 0; r < rows; ++r) {
    if (gen() % 10 == 0) {
      text += gen() % 2 ? "\n" : "\r\n";
      continue;
    }
    text += "r" + std::to_string(r);
    const int have = gen() % 8 == 0 ? static_cast<int>(gen() % static_cast<std::uint64_t>(fields)) : fields;
    for (int i = 1; i < have; ++i) text += "\t" + std::to_string(gen() % (gen() % 3 ? 4 : 100000));
    text += gen() % 4 == 0 ? "\r\n" : "\n";
  }
  if (gen() % 2 == 0 && !text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

TEST(ParallelRows, EveryThreadCountGivesTheOneThreadBytes) {
  std::mt19937_64 gen(11);
  std::vector<Case> cases;
  for (int i = 0; i < 60; ++i) {
    Case c;
    c.input = randomMatrix(gen);
    c.chunk = gen() % 3 == 0 ? SIZE_MAX : 1 + gen() % 500;
    c.lineBlock = std::size_t{1} << (gen() % 10);
    if (gen() % 3 == 0) c.failReadAfter = gen() % (c.input.size() + 1);
    if (gen() % 4 == 0) c.failWriteAfter = gen() % (c.input.size() * 4 + 1);
    cases.push_back(std::move(c));
  }
  ParallelRows one(1);
  std::vector<Outcome> want;
  std::vector<std::string> whole;
  for (const Case& c : cases) {
    want.push_back(run(one, c));
    Case unfailed = c;
    unfailed.failWriteAfter = SIZE_MAX;
    whole.push_back(run(one, unfailed).output);
  }

  for (const unsigned threads : {2U, 3U, 8U}) {
    for (const std::size_t block : {std::size_t{1}, std::size_t{7}, std::size_t{64}, std::size_t{4096}}) {
      SCOPED_TRACE(::testing::Message() << threads << " threads, blocks of " << block);
      ParallelRows rows(threads, block);  // one engine for every case in turn
      for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        expectSame(run(rows, cases[i]), want[i], cases[i], whole[i]);
      }
    }
  }
}

TEST(ParallelRows, BlocksSizedByTheirRowsGiveTheOneThreadBytes) {
  // At the default block size, a block's input is sized from the rows the
  // blocks before it made: narrow rows (output far longer than input) shrink
  // the blocks, then wide rows (output far shorter) grow them, mid-file.
  std::mt19937_64 gen(5);
  std::string input = "gene";
  for (int i = 1; i < 400; ++i) input += "\tc" + std::to_string(i);
  input += "\n";
  auto addRows = [&](int rows, int fields) {
    for (int r = 0; r < rows; ++r) {
      input += "r" + std::to_string(r);
      for (int i = 1; i < fields; ++i) input += "\t" + std::to_string(gen() % 1000);
      input += "\n";
    }
  };
  addRows(60000, 12);  // short rows: the missing fields count as 0
  addRows(3000, 400);
  addRows(60000, 12);
  ParallelRows one(1);
  const Outcome want = run(one, Case{input});
  ASSERT_GT(input.size(), 4 * ParallelRows::kDefaultBlockSize);
  for (const unsigned threads : {2U, 3U}) {
    ParallelRows rows(threads);
    const Outcome got = run(rows, Case{input});
    EXPECT_EQ(got.output, want.output) << threads << " threads";
    EXPECT_EQ(got.report.shortLines, want.report.shortLines);
    EXPECT_EQ(got.report.firstShortLine, want.report.firstShortLine);
  }
}

TEST(ParallelRows, ShortLinesAreNumberedAcrossBlocks) {
  // The short line is far into the file, after blank lines in other blocks.
  std::string input = "h";
  for (int i = 1; i < 14; ++i) input += "\tc" + std::to_string(i);
  input += "\n";
  for (int r = 0; r < 300; ++r) input += r % 7 == 0 ? "\n" : "r\t1\t2\t3\t4\t5\t6\t7\t8\t9\t10\t11\t12\t13\n";
  input += "short\t1\n";
  input += "r\t1\t2\t3\t4\t5\t6\t7\t8\t9\t10\t11\t12\t13\nshort\t2\n";
  ParallelRows rows(3, 50);
  const Outcome got = run(rows, Case{input});
  EXPECT_EQ(got.report.shortLines, 2);
  EXPECT_EQ(got.report.firstShortLine, 302);
}

// A source that gives its bytes a few at a time and then runs out of memory.
class ThrowingSource final : public ByteSource {
 public:
  explicit ThrowingSource(std::string data) : data_(std::move(data)) {}
  ReadResult read(char* dst, std::size_t capacity) override {
    if (pos_ >= data_.size()) throw std::bad_alloc();
    const std::size_t n = std::min({capacity, data_.size() - pos_, std::size_t{5}});
    std::memcpy(dst, data_.data() + pos_, n);
    pos_ += n;
    return ReadResult{n, std::nullopt};
  }

 private:
  std::string data_;
  std::size_t pos_ = 0;
};

TEST(ParallelRows, RunningOutOfMemoryStopsTheFileAndTheEngineGoesOn) {
  std::string input = "h";
  for (int i = 1; i < 14; ++i) input += "\tc" + std::to_string(i);
  input += "\n";
  for (int r = 0; r < 100; ++r) input += "r\t1\t2\t3\t4\t5\t6\t7\t8\t9\t10\t11\t12\t13\n";
  ParallelRows rows(2, 16);
  testing::CapturedConsole console;
  testing::FakeClock clock;
  FixedSeeds seeds(1);
  ThrowingSource source(input);
  testing::MemorySink sink;
  OutputBuffer out(&sink);
  // Running out of memory is the file's read failure.
  const MatrixReport report = rows.read(source, out, ReaderServices{console, clock, seeds, simd::bestScanKernels()});
  ASSERT_TRUE(report.readError);
  EXPECT_EQ(report.readError->description, "out of memory");
  // The next file is read in full.
  ParallelRows one(1);
  const Outcome want = run(one, Case{input, 3});
  expectSame(run(rows, Case{input, 3}), want, Case{input}, want.output);
}

}  // namespace
}  // namespace colbin
