// The matrix reader on several threads against the same reader on one: for
// random matrices cut into blocks as small as one byte, the console text,
// the output bytes and the report are the same whatever the number of
// threads, with reads and writes that fail part way through too; and one
// engine serves file after file. Then the block pool alone, with rows that
// echo their lines: an exception, from a read or from the rows, ends the
// input exactly where it was thrown on every number of threads.
#include <gtest/gtest.h>

#include <new>
#include <random>
#include <stdexcept>

#include "binning/matrix_reader.h"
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

// `mapped`: the input is a file whose rest may be taken in place (its
// reads never fail); set to whether it was. `byOffset`: a file whose rest
// may be read by offset, on several threads at once; set to whether it was.
Outcome run(MatrixReader& reader, const Case& c, bool* mapped = nullptr, bool* byOffset = nullptr) {
  testing::CapturedEcho console;
  testing::FakeClock clock;
  FixedSeeds seeds(9);
  seeds.startFile("m.txt");
  testing::MemorySource readSource(c.input, c.chunk, c.failReadAfter);
  testing::MappedMemorySource mappedSource(c.input, 0, c.chunk);
  testing::PositionalMemorySource offsetSource(c.input, 0, c.chunk);
  ByteSource* const source = mapped != nullptr     ? static_cast<ByteSource*>(&mappedSource)
                             : byOffset != nullptr ? static_cast<ByteSource*>(&offsetSource)
                                                   : &readSource;
  testing::MemorySink sink(c.failWriteAfter);
  Outcome outcome;
  {
    OutputBuffer out(&sink, 256);
    outcome.report =
        reader.read(*source, out, ReaderServices{console, clock, seeds, simd::bestScanKernels()}, c.lineBlock);
    out.flush();
    outcome.outputFailed = out.error().has_value();
  }
  if (mapped != nullptr) *mapped = mappedSource.given();
  if (byOffset != nullptr) *byOffset = offsetSource.given();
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
  EXPECT_EQ(got.report.rowsChecked, want.report.rowsChecked);
  EXPECT_EQ(got.report.rowsOneFieldMore, want.report.rowsOneFieldMore);
  EXPECT_EQ(got.report.firstRowNul, want.report.firstRowNul);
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
  ParallelRows onePool(1);
  MatrixReader one(onePool);
  std::vector<Outcome> want;
  std::vector<std::string> whole;
  for (const Case& c : cases) {
    want.push_back(run(one, c));
    Case unfailed = c;
    unfailed.failWriteAfter = SIZE_MAX;
    whole.push_back(run(one, unfailed).output);
  }

  // Read, taken in place where the rest is at least a block (cut where it
  // stands, with no line copied), and read by offset on several threads.
  int mappedRuns = 0;
  int byOffsetRuns = 0;
  for (const unsigned threads : {1U, 2U, 3U, 8U}) {
    for (const std::size_t block : {std::size_t{1}, std::size_t{7}, std::size_t{64}, std::size_t{4096}}) {
      SCOPED_TRACE(::testing::Message() << threads << " threads, blocks of " << block);
      ParallelRows pool(threads, block);  // one engine for every case in turn
      MatrixReader rows(pool);
      for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        expectSame(run(rows, cases[i]), want[i], cases[i], whole[i]);
        if (cases[i].failReadAfter != SIZE_MAX) continue;
        SCOPED_TRACE("in place");
        bool mapped = false;
        expectSame(run(rows, cases[i], &mapped), want[i], cases[i], whole[i]);
        mappedRuns += mapped ? 1 : 0;
        SCOPED_TRACE("by offset");
        bool byOffset = false;
        expectSame(run(rows, cases[i], nullptr, &byOffset), want[i], cases[i], whole[i]);
        byOffsetRuns += byOffset ? 1 : 0;
      }
    }
  }
  EXPECT_GT(mappedRuns, 200);
  EXPECT_GT(byOffsetRuns, 200);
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
  ParallelRows onePool(1);
  MatrixReader one(onePool);
  const Outcome want = run(one, Case{input});
  ASSERT_GT(input.size(), 4 * ParallelRows::kDefaultBlockSize);
  for (const unsigned threads : {2U, 3U}) {
    ParallelRows pool(threads);
    MatrixReader rows(pool);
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
  ParallelRows pool(3, 50);
  MatrixReader rows(pool);
  const Outcome got = run(rows, Case{input});
  EXPECT_EQ(got.report.shortLines, 2);
  EXPECT_EQ(got.report.firstShortLine, 302);
}

TEST(ParallelRows, TheHeaderWithoutTheLabelNameIsFoundAlikeOnEveryThreadCount) {
  // A header of 13 names and rows of a label and 13 counts, as R's
  // write.table writes a matrix; the first 1000 data lines (blank ones are
  // none) are compared, wherever the blocks cut them.
  std::string header = "c1";
  for (int i = 2; i <= 13; ++i) header += "\tc" + std::to_string(i);
  const std::string oneMore = "g\t1\t2\t3\t4\t5\t6\t7\t8\t9\t10\t11\t12\t13\n";
  const std::string same = "g\t1\t2\t3\t4\t5\t6\t7\t8\t9\t10\t11\t12\n";
  // `rows` data lines of one field more, but for the one (1-based) at `odd`.
  auto matrix = [&](int rows, int odd, bool blanks) {
    std::string text = header + "\r\n";
    for (int r = 1; r <= rows; ++r) {
      if (blanks && r % 3 == 0) text += "\n\r\n";
      text += r == odd ? same : oneMore;
    }
    return text;
  };
  struct Expected {
    const char* what;
    std::string input;
    std::int64_t rowsChecked;
    bool rowsOneFieldMore;
    bool firstRowNul;
  };
  const Expected cases[] = {
      {"more_lines_than_are_compared", matrix(1500, 0, false), 1000, true, false},
      {"the_last_line_compared_differs", matrix(1500, 1000, true), 1000, false, false},
      {"a_line_past_those_compared_differs", matrix(1500, 1001, false), 1000, true, false},
      {"few_lines_and_blank_ones", matrix(40, 0, true), 40, true, false},
      {"a_line_differs_midway", matrix(40, 17, true), 17, false, false},
      {"the_header_names_the_label_column", "gene\t" + matrix(300, 0, false), 1, false, false},
      {"the_first_line_holds_a_nul",
       header + "\n" + "g\t1\t2\t3\t4\t5\t6\t7\t8\t9\t10\t11\t12\t1" + std::string(1, '\0') + "3\n" +
           matrix(20, 0, false).substr(header.size() + 2),
       21, true, true},
      {"no_data_line", header + "\n\n", 0, false, false},
  };
  for (const Expected& c : cases) {
    for (const unsigned threads : {1U, 2U, 3U, 8U}) {
      for (const std::size_t block :
           {std::size_t{1}, std::size_t{64}, std::size_t{4096}, ParallelRows::kDefaultBlockSize}) {
        SCOPED_TRACE(::testing::Message() << c.what << ", " << threads << " threads, blocks of " << block);
        ParallelRows pool(threads, block);
        MatrixReader reader(pool);
        const Outcome got = run(reader, Case{c.input, 100, SIZE_MAX, SIZE_MAX, std::min<std::size_t>(block, 256)});
        ASSERT_TRUE(got.report.header);
        EXPECT_EQ(got.report.rowsChecked, c.rowsChecked);
        EXPECT_EQ(got.report.rowsOneFieldMore, c.rowsOneFieldMore);
        EXPECT_EQ(got.report.firstRowNul, c.firstRowNul);
      }
    }
  }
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
  ParallelRows pool(2, 16);
  MatrixReader rows(pool);
  testing::CapturedEcho console;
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
  ParallelRows onePool(1);
  MatrixReader one(onePool);
  const Outcome want = run(one, Case{input, 3});
  expectSame(run(rows, Case{input, 3}), want, Case{input}, want.output);
}

// Rows that are their lines: each line is written as it is, with a line
// feed when it has none. A line starting with "s" is short, and one that
// holds "boom" throws before it is written or counted.
class EchoRows final : public RowWriter {
 public:
  void writeRows(std::string_view lines, OutputBuffer& out, RowTally& tally) const override {
    while (!lines.empty()) {
      const std::size_t nl = lines.find('\n');
      const std::string_view line = lines.substr(0, nl);
      if (line.find("boom") != std::string_view::npos) throw std::runtime_error("boom");
      out.append(line);
      out.append('\n');
      tally.count(!line.empty() && line[0] == 's');
      lines.remove_prefix(nl == std::string_view::npos ? lines.size() : nl + 1);
    }
  }
};

// Gives its bytes a few at a time, then throws once `throwAt` bytes are out.
class ThrowingAtSource final : public ByteSource {
 public:
  ThrowingAtSource(std::string data, std::size_t throwAt) : data_(std::move(data)), throwAt_(throwAt) {}
  ReadResult read(char* dst, std::size_t capacity) override {
    if (pos_ >= throwAt_) throw std::runtime_error("read");
    const std::size_t n = std::min({capacity, data_.size() - pos_, throwAt_ - pos_, std::size_t{37}});
    std::memcpy(dst, data_.data() + pos_, n);
    pos_ += n;
    return ReadResult{n, std::nullopt};
  }

 private:
  std::string data_;
  std::size_t throwAt_;
  std::size_t pos_ = 0;
};

struct PoolRun {
  std::string output;
  LinesRead read;
  std::string thrown;  // what the exception said, when one came out
};

// Runs `pool` over `source`, which gives the rest of `input` after its
// first `carried` bytes, every line echoed as its row.
PoolRun echoLines(ParallelRows& pool, ByteSource& source, const std::string& input, std::size_t carried) {
  testing::MemorySink sink;
  PoolRun run;
  OutputBuffer out(&sink, 64);
  try {
    pool.run(source, std::string_view(input).substr(0, carried), out, EchoRows{}, simd::bestScanKernels(), 0, run.read);
  } catch (const std::runtime_error& e) {
    run.thrown = e.what();
  }
  out.flush();
  run.output = sink.bytes();
  return run;
}

PoolRun runPool(ParallelRows& pool, const std::string& input, std::size_t carried, std::size_t throwAt) {
  ThrowingAtSource source(input.substr(carried), throwAt);
  return echoLines(pool, source, input, carried);
}

TEST(ParallelRowsPool, AnExceptionEndsTheInputWhereItIsThrownOnEveryThreadCount) {
  std::mt19937_64 gen(21);
  std::vector<std::string> lines;
  for (int i = 0; i < 400; ++i) {
    std::string line(gen() % 8 == 0 ? 300 + gen() % 3000 : gen() % 60, 'x');
    if (!line.empty() && gen() % 5 == 0) line[0] = 's';
    lines.push_back(line);
  }
  auto join = [&](std::size_t from, std::size_t to) {
    std::string text;
    for (std::size_t i = from; i < to; ++i) text += lines[i] + "\n";
    return text;
  };
  // What the first `n` lines come to.
  auto tallyOf = [&](std::size_t n) {
    RowTally tally;
    for (std::size_t i = 0; i < n; ++i) tally.count(!lines[i].empty() && lines[i][0] == 's');
    return tally;
  };
  const std::string clean = join(0, lines.size());

  // Either a line holds "boom", or a read throws once `throwAt` bytes of the
  // input are in: the rows that go out are those of the lines before it,
  // the line it cuts short dropped.
  struct Case {
    const char* what;
    std::size_t boomLine;  // none past the last line
    std::size_t throwAt;   // none: SIZE_MAX
    const char* thrown;
  };
  std::size_t midLine = lines.size() / 2;
  while (lines[midLine].size() < 2) ++midLine;
  const std::size_t mid = join(0, midLine).size();  // the start of a line of two bytes or more
  const Case cases[] = {
      {"rows_throw_early", 3, SIZE_MAX, "boom"},
      {"rows_throw_midway", 250, SIZE_MAX, "boom"},
      {"rows_throw_at_the_last_line", lines.size() - 1, SIZE_MAX, "boom"},
      {"read_throws_mid_line", lines.size(), mid + 1, "read"},
      {"read_throws_at_a_line_start", lines.size(), mid, "read"},
      {"read_throws_at_the_end", lines.size(), clean.size(), "read"},
  };
  for (const unsigned threads : {1U, 2U, 3U, 8U}) {
    for (const std::size_t block : {std::size_t{1}, std::size_t{200}, std::size_t{4096}}) {
      ParallelRows pool(threads, block);  // one pool for every case in turn
      for (const Case& c : cases) {
        for (const std::size_t carried : {std::size_t{0}, std::size_t{90}}) {
          SCOPED_TRACE(::testing::Message() << c.what << ", " << threads << " threads, blocks of " << block << ", "
                                            << carried << " bytes carried");
          std::string input = clean;
          std::size_t rowsOut = c.boomLine;
          if (c.boomLine < lines.size()) input = join(0, c.boomLine) + "boom\n" + join(c.boomLine + 1, lines.size());
          if (c.throwAt != SIZE_MAX) {
            rowsOut = static_cast<std::size_t>(
                std::count(clean.begin(), clean.begin() + static_cast<std::ptrdiff_t>(c.throwAt), '\n'));
          }
          const std::size_t throwAt = c.throwAt == SIZE_MAX ? SIZE_MAX : c.throwAt - carried;
          const PoolRun run = runPool(pool, input, carried, throwAt);
          EXPECT_EQ(run.thrown, c.thrown);
          EXPECT_EQ(run.output, join(0, rowsOut));
          const RowTally want = tallyOf(rowsOut);
          EXPECT_EQ(run.read.tally.lines, want.lines);
          EXPECT_EQ(run.read.tally.shortLines, want.shortLines);
          EXPECT_EQ(run.read.tally.firstShort, want.firstShort);
          EXPECT_FALSE(run.read.error);
        }
      }
      // The pool then reads a whole input, with nothing of the stopped ones.
      const PoolRun after = runPool(pool, clean, 0, SIZE_MAX);
      EXPECT_EQ(after.thrown, "");
      EXPECT_EQ(after.output, clean);
      EXPECT_EQ(after.read.tally.lines, static_cast<std::int64_t>(lines.size()));
    }
  }
}

// 400 lines of a few bytes to a few KiB (some starting with "s"), and the
// offset after each line's line feed.
struct LinesText {
  std::string text;
  std::vector<std::size_t> ends;
};
LinesText randomLines(std::uint64_t seed) {
  std::mt19937_64 gen(seed);
  LinesText lines;
  for (int i = 0; i < 400; ++i) {
    std::string line(gen() % 8 == 0 ? 300 + gen() % 6000 : gen() % 60, 'x');
    if (!line.empty() && gen() % 5 == 0) line[0] = 's';
    lines.text += line + "\n";
    lines.ends.push_back(lines.text.size());
  }
  return lines;
}

// A file taken in place that shrank under the reader: the rows of the
// blocks before the first that reaches past its new end go out, and the
// input ends there with the read failure; no row of that block or after it
// does, however the blocks were cut and on every number of threads. The
// reader says it is done with bytes only once their rows have gone out.
TEST(ParallelRowsPool, AMappedInputThatShrankEndsBeforeTheFirstBlockPastItsEnd) {
  const auto [clean, lineEnds] = randomLines(31);
  constexpr std::size_t kCarried = 90;  // read before the rest was taken in place
  const std::size_t mid = clean.size() / 2;
  for (const std::size_t shrunkTo : {std::size_t{0}, kCarried + 1, mid, clean.size() - 1, clean.size()}) {
    for (const unsigned threads : {1U, 2U, 3U, 8U}) {
      for (const std::size_t block : {std::size_t{1}, std::size_t{200}, std::size_t{4096}}) {
        SCOPED_TRACE(::testing::Message()
                     << "shrunk to " << shrunkTo << ", " << threads << " threads, blocks of " << block);
        ParallelRows pool(threads, block);
        testing::MappedMemorySource source(clean, kCarried, SIZE_MAX, shrunkTo);
        const PoolRun run = echoLines(pool, source, clean, kCarried);
        EXPECT_EQ(run.thrown, "");
        ASSERT_TRUE(source.given());
        const std::string& output = run.output;
        const LinesRead& read = run.read;
        const auto linesOut = static_cast<std::size_t>(
            std::lower_bound(lineEnds.begin(), lineEnds.end(), output.size() + 1) - lineEnds.begin());
        EXPECT_EQ(output, clean.substr(0, linesOut == 0 ? 0 : lineEnds[linesOut - 1]));
        EXPECT_EQ(read.tally.lines, static_cast<std::int64_t>(linesOut));
        if (shrunkTo >= clean.size()) {
          EXPECT_EQ(output, clean);
          EXPECT_FALSE(read.error);
        } else {
          ASSERT_TRUE(read.error);
          EXPECT_EQ(read.error->description, "the file shrank while it was read");
          EXPECT_LE(output.size(), shrunkTo);
          // A block a line: every line that ends before the new end goes out.
          if (block == 1) {
            EXPECT_EQ(linesOut, static_cast<std::size_t>(std::upper_bound(lineEnds.begin(), lineEnds.end(), shrunkTo) -
                                                         lineEnds.begin()));
          }
        }
        const std::vector<std::size_t>& taken = source.takenCalls();
        EXPECT_TRUE(std::is_sorted(taken.begin(), taken.end()) &&
                    std::adjacent_find(taken.begin(), taken.end()) == taken.end());
        // Done with exactly the bytes of the rows that went out, in order.
        const std::vector<std::size_t>& done = source.doneCalls();
        EXPECT_TRUE(std::is_sorted(done.begin(), done.end()));
        EXPECT_EQ(done.empty() ? 0 : done.back(), output.size());
      }
    }
  }
}

// A file read by offset that shrinks while it is read, or whose read fails:
// the rows that go out are those of the lines before some line end, exactly
// as they stood, and the input ends there with the failure; or, where the
// reader itself read the bytes of the block, as a read file ends (the line
// the end or the failure cut written as it was read). Never a row of bytes
// that were not read. On every number of threads and however the blocks are cut.
TEST(ParallelRowsPool, AnInputReadByOffsetThatShrinksOrFailsEndsAtALineEndWithTheFailure) {
  const LinesText lines = randomLines(37);
  const std::string& clean = lines.text;
  std::vector<std::size_t> lineEnds{0};  // 0, then the offset after each line's line feed
  lineEnds.insert(lineEnds.end(), lines.ends.begin(), lines.ends.end());
  constexpr std::size_t kCarried = 90;  // read before the rest was read by offset
  const std::size_t mid = clean.size() / 2 + 7;
  // A shrink or failure at each of these.
  struct Fault {
    std::size_t shrunkTo = SIZE_MAX;
    std::size_t failAt = SIZE_MAX;
  };
  std::vector<Fault> faults = {{},
                               {0, SIZE_MAX},
                               {kCarried + 1, SIZE_MAX},
                               {clean.size() - 1, SIZE_MAX},
                               {SIZE_MAX, kCarried + 1},
                               {SIZE_MAX, mid},
                               {SIZE_MAX, clean.size() - 1}};
  for (std::size_t at = mid; at < clean.size(); at += clean.size() / 40) faults.push_back({at, SIZE_MAX});
  int failedLoads = 0;
  for (const Fault& fault : faults) {
    for (const unsigned threads : {1U, 2U, 3U, 8U}) {
      for (const std::size_t block : {std::size_t{1}, std::size_t{200}, std::size_t{4096}}) {
        SCOPED_TRACE(::testing::Message() << "shrunk to " << fault.shrunkTo << ", failing at " << fault.failAt << ", "
                                          << threads << " threads, blocks of " << block);
        ParallelRows pool(threads, block);
        testing::PositionalMemorySource source(clean, kCarried, SIZE_MAX, fault.shrunkTo, fault.failAt);
        const PoolRun run = echoLines(pool, source, clean, kCarried);
        EXPECT_EQ(run.thrown, "");
        EXPECT_EQ(source.given(), threads > 1);
        const std::string& output = run.output;
        const LinesRead& read = run.read;
        const bool atLineEnd = clean.compare(0, output.size(), output) == 0 &&
                               std::binary_search(lineEnds.begin(), lineEnds.end(), output.size());
        // Or the input ended, as a read one does, in a line it cut.
        const bool cutLine = !output.empty() && output.back() == '\n' &&
                             clean.compare(0, output.size() - 1, output, 0, output.size() - 1) == 0;
        const auto lines = static_cast<std::int64_t>(std::count(output.begin(), output.end(), '\n'));
        EXPECT_EQ(read.tally.lines, lines);
        if (fault.failAt != SIZE_MAX) {
          ASSERT_TRUE(read.error);
          EXPECT_EQ(read.error->description, "Input/output error");
          EXPECT_TRUE(atLineEnd || cutLine) << output.size();
          EXPECT_LE(output.size(), fault.failAt + 1);
        } else if (read.error) {
          EXPECT_EQ(read.error->description, "the file shrank while it was read");
          EXPECT_TRUE(atLineEnd) << output.size();
          ++failedLoads;
        } else if (fault.shrunkTo < clean.size() && output != clean) {
          EXPECT_TRUE(atLineEnd || cutLine) << output.size();
        } else {
          EXPECT_EQ(output, clean);
        }
        const std::vector<std::uint64_t>& taken = source.takenCalls();
        EXPECT_TRUE(std::is_sorted(taken.begin(), taken.end()));
      }
    }
  }
  EXPECT_GT(failedLoads, 0);
}

}  // namespace
}  // namespace colbin
