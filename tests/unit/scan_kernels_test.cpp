// Every kernel set this CPU can run against the plain reference (and the
// scalar set's line ends): random lines of every length around the 64-byte
// block size, placed at the very end of their allocation so that a read past
// the line's end is caught by the address sanitizer.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>

#include "binning/bin_sums.h"
#include "binning/line_reader.h"
#include "binning/simd/kernels.h"
#include "support/fakes.h"
#include "support/reference.h"

namespace colbin {
namespace simd {
// A kernel set shows in test output by its name, not its address.
inline void PrintTo(const ScanKernels* kernels, std::ostream* os) { *os << kernels->name; }
}  // namespace simd
namespace {

using simd::ScanKernels;

// A copy of `text` in a heap block of exactly its size.
struct ExactCopy {
  explicit ExactCopy(const std::string& text)
      : bytes(new char[text.size() + (text.empty() ? 1 : 0)]), size(text.size()) {
    std::copy(text.begin(), text.end(), bytes.get());
  }
  const char* begin() const { return bytes.get(); }
  const char* end() const { return bytes.get() + size; }
  std::unique_ptr<char[]> bytes;
  std::size_t size;
};

std::string randomField(std::mt19937_64& gen) {
  switch (gen() % 12) {
    case 0:
      return "";
    case 1:
      return std::to_string(gen());
    case 2:
      return "-" + std::to_string(gen() % 100);
    case 3:
      return "+" + std::to_string(gen() % 100);
    case 4:
      return std::string(1 + gen() % 90, '7');  // long fields cross blocks
    case 5:
      return "x\r" + std::to_string(gen() % 10);
    case 6:
      return std::string(20 + gen() % 5, '9') + "z";
    default:
      return std::to_string(gen() % (gen() % 2 ? 10 : 1000));
  }
}

std::string randomLine(std::mt19937_64& gen, int fields) {
  std::string line = gen() % 4 ? "label" : "";
  for (int i = 1; i < fields; ++i) line += "\t" + randomField(gen);
  return line;
}

class ScanKernelsTest : public ::testing::TestWithParam<const ScanKernels*> {};

TEST_P(ScanKernelsTest, FindNewlineMatchesScalar) {
  const ScanKernels& kernels = *GetParam();
  std::mt19937_64 gen(11);
  for (int i = 0; i < 3000; ++i) {
    std::string text(gen() % 300, 'a');
    for (char& c : text) c = "a\t\n\r"[gen() % 4 == 0 ? 1 + gen() % 3 : 0];
    if (gen() % 3 == 0) std::replace(text.begin(), text.end(), '\n', 'b');
    const ExactCopy copy(text);
    const std::size_t from = text.empty() ? 0 : gen() % (text.size() + 1);
    EXPECT_EQ(kernels.findNewline(copy.begin() + from, copy.end()) - copy.begin(),
              simd::scalar::kKernels.findNewline(copy.begin() + from, copy.end()) - copy.begin());
  }
}

TEST_P(ScanKernelsTest, ParseLineOfOneLineMatchesTheReference) {
  // A line without a line feed, ending where its allocation ends.
  const ScanKernels& kernels = *GetParam();
  std::mt19937_64 gen(12);
  for (int i = 0; i < 4000; ++i) {
    const int fields = 1 + static_cast<int>(gen() % 70);
    const std::string text = randomLine(gen, fields);
    const ExactCopy line(text);
    // Positions from 1 up, some beyond the line's fields to make it short.
    std::vector<std::int64_t> positions;
    const int wanted = static_cast<int>(gen() % 40);
    for (int j = 0; j < wanted; ++j) positions.push_back(1 + static_cast<std::int64_t>(gen() % (fields + 5)));
    std::sort(positions.begin(), positions.end());
    positions.erase(std::unique(positions.begin(), positions.end()), positions.end());

    std::vector<std::int64_t> got(positions.size(), -7);
    std::size_t found = 99;
    const char* const end =
        kernels.parseLine(line.begin(), line.end(), simd::FieldPicks(positions), got.data(), &found);
    const std::vector<std::int64_t> expected = testing::referenceNeededFields(text, positions);
    ASSERT_EQ(end, line.end()) << text;
    ASSERT_EQ(found, expected.size()) << text;
    got.resize(found);
    ASSERT_EQ(got, expected) << text;
  }
}

TEST_P(ScanKernelsTest, ParseLineIsTheLineEndThenTheFieldsOfTheStrippedLine) {
  // Runs of lines of every length around the block size, whose ends have
  // CRs, tabs and empty fields next to the line feed, and a last line with
  // no line feed: one scan gives what the two scans give.
  const ScanKernels& kernels = *GetParam();
  std::mt19937_64 gen(15);
  const char* const endings[] = {"\n", "\r\n", "\r\r\n", "\t\n", "\t\r\n", "\t\t\r\n", ""};
  for (int i = 0; i < 1500; ++i) {
    std::string text;
    const int lines = 1 + static_cast<int>(gen() % 4);
    for (int j = 0; j < lines; ++j) {
      if (gen() % 8 == 0)
        text += std::string(gen() % 3, '\r');  // a line of CRs only, or blank
      else
        text += randomLine(gen, 1 + static_cast<int>(gen() % 50));
      text += endings[gen() % 6];
    }
    if (gen() % 2) text += randomLine(gen, 1 + static_cast<int>(gen() % 50)) + endings[gen() % 7];
    std::vector<std::int64_t> positions;
    const int wanted = static_cast<int>(gen() % 30);
    for (int j = 0; j < wanted; ++j) positions.push_back(1 + static_cast<std::int64_t>(gen() % 55));
    std::sort(positions.begin(), positions.end());
    positions.erase(std::unique(positions.begin(), positions.end()), positions.end());
    const simd::FieldPicks picks(positions);

    const ExactCopy copy(text);
    for (const char* p = copy.begin(); p < copy.end();) {
      const char* const nl = std::find(p, copy.end(), '\n');
      const std::string_view line = testing::referenceTrim(std::string_view(p, static_cast<std::size_t>(nl - p)));
      const std::vector<std::int64_t> expected = testing::referenceNeededFields(line, positions);
      std::vector<std::int64_t> got(positions.size(), -7);
      std::size_t found = 99;
      const char* const end = kernels.parseLine(p, copy.end(), picks, got.data(), &found);
      const std::string shown(p, static_cast<std::size_t>(nl - p));
      ASSERT_EQ(end, nl) << shown;
      ASSERT_EQ(found, expected.size()) << shown;
      got.resize(found);
      ASSERT_EQ(got, expected) << shown;
      p = nl == copy.end() ? nl : nl + 1;
    }
  }
}

TEST_P(ScanKernelsTest, ParseLinePicksFieldsOfCountDataOverManyBlocks) {
  // Lines of count data (mostly one or two digits, some empty, longer or
  // signed), hundreds of blocks long, a field picked now and then up to
  // past the line's end, the line cut at every length near its end (so that
  // it ends in a tab, inside a field or after a CR): picked fields fall at
  // every offset of a block and far into the bitmap of the picks.
  const ScanKernels& kernels = *GetParam();
  std::mt19937_64 gen(15);
  for (int i = 0; i < 40; ++i) {
    std::string text = "row";
    const int fields = 500 + static_cast<int>(gen() % 1500);
    for (int f = 0; f < fields; ++f) {
      const unsigned kind = gen() % 40;
      text += '\t';
      text += kind == 0   ? ""
              : kind == 1 ? "-3"
              : kind == 2 ? "1234"
              : kind < 6  ? std::to_string(10 + gen() % 90)
                          : std::to_string(gen() % 10);
    }
    std::vector<std::int64_t> positions;
    for (std::int64_t p = 1 + static_cast<std::int64_t>(gen() % 5); p < fields + 3;
         p += 1 + static_cast<std::int64_t>(gen() % (i % 2 ? 3 : 20))) {
      positions.push_back(p);
    }
    const simd::FieldPicks picks(positions);
    for (std::size_t cut = 0; cut < 80; ++cut) {
      std::string line = text.substr(0, text.size() - cut);
      if (cut % 3 == 1) line += "\r";
      const ExactCopy copy(line);
      std::vector<std::int64_t> got(positions.size(), -7);
      std::size_t found = 99;
      const char* const end = kernels.parseLine(copy.begin(), copy.end(), picks, got.data(), &found);
      const std::vector<std::int64_t> expected =
          testing::referenceNeededFields(testing::referenceTrim(line), positions);
      ASSERT_EQ(end, copy.end()) << i << " cut " << cut;
      ASSERT_EQ(found, expected.size()) << i << " cut " << cut;
      got.resize(found);
      ASSERT_EQ(got, expected) << i << " cut " << cut;
    }
  }
}

// The scalar set against the plain split of the reference, every field
// asked for about as often as not, so the chain of checks ends at code
// written without any of the kernels' tricks.
TEST(ScalarKernels, ParseLineMatchesThePlainSplit) {
  std::mt19937_64 gen(13);
  for (int i = 0; i < 2000; ++i) {
    const std::string text = randomLine(gen, 1 + static_cast<int>(gen() % 30));
    const std::vector<std::string> fields = testing::referenceSplit(text);
    std::vector<std::int64_t> positions;
    for (std::int64_t p = 1; p < static_cast<std::int64_t>(fields.size()) + 3; ++p) {
      if (gen() % 3 == 0) positions.push_back(p);
    }
    std::vector<std::int64_t> values(positions.size());
    std::size_t found = 99;
    const char* const end = simd::scalar::kKernels.parseLine(text.data(), text.data() + text.size(),
                                                             simd::FieldPicks(positions), values.data(), &found);
    ASSERT_EQ(end, text.data() + text.size()) << text;
    std::size_t expectedFound = 0;
    while (expectedFound < positions.size() && positions[expectedFound] < static_cast<std::int64_t>(fields.size())) {
      ++expectedFound;
    }
    ASSERT_EQ(found, expectedFound) << text;
    for (std::size_t k = 0; k < found; ++k) {
      ASSERT_EQ(values[k], testing::referenceParseCount(fields[static_cast<std::size_t>(positions[k])])) << text;
    }
  }
}

TEST_P(ScanKernelsTest, LineReaderSplitsLikeTheReferenceAtTinyBuffers) {
  std::mt19937_64 gen(14);
  for (int i = 0; i < 60; ++i) {
    std::string input;
    const int lines = static_cast<int>(gen() % 12);
    for (int j = 0; j < lines; ++j)
      input += randomLine(gen, 1 + static_cast<int>(gen() % 40)) + (gen() % 3 ? "\n" : "\r\n");
    if (gen() % 2) input += randomLine(gen, 3);
    for (const std::size_t block : {1, 3, 64, 100, 4096}) {
      testing::MemorySource source(input, 1 + gen() % 200);
      LineReader reader(source, *GetParam(), block);
      std::vector<std::string> got;
      for (;;) {
        const LineReader::Line line = reader.next();
        got.emplace_back(line.text);
        if (line.last) break;
      }
      ASSERT_EQ(got, testing::referenceLines(input)) << "block " << block;
    }
  }
}

TEST_P(ScanKernelsTest, RowsMatchTheReferenceForEveryShapeOfTable) {
  std::mt19937_64 gen(15);
  for (int i = 0; i < 300; ++i) {
    // From few columns (every position in many bins) to many (mostly one).
    const std::int64_t cols = 12 + static_cast<std::int64_t>(gen() % (i % 2 ? 20 : 600));
    testing::CountingSeeds seeds;
    BinTable table;
    for (std::int64_t n = 1; n <= table.binCount(); ++n) table.set(n, generateRandomNumber(1, cols - 1, 10, seeds, n));
    BinSums sums(table, *GetParam());
    std::string input = "h\n", expected;
    testing::MemorySink sink;
    OutputBuffer out(&sink, 256);
    for (int r = 0; r < 5; ++r) {
      const int fields =
          gen() % 5 == 0 ? 1 + static_cast<int>(gen() % static_cast<std::uint64_t>(cols)) : static_cast<int>(cols);
      const std::string line = randomLine(gen, fields);
      if (line.empty()) continue;
      input += line + "\n";
      const ExactCopy copy(line);
      RowTally tally;
      sums.writeRows(std::string_view(copy.begin(), copy.size), out, tally);
    }
    out.flush();
    std::string expectedRows = testing::referenceProcess(input, table).output;
    expectedRows.erase(0, expectedRows.find('\n') + 1);  // the header row
    ASSERT_EQ(sink.bytes(), expectedRows);
  }
}

// The choice of a run: unset or empty gives the best set, which this CPU must
// be able to run; each available set can be forced by its name; anything else
// is refused with the names known.
TEST(ChooseScanKernels, ForcesAvailableSetsAndRefusesUnknownNames) {
  const std::vector<const ScanKernels*> available = simd::availableScanKernels();
  const ScanKernels* best = &simd::bestScanKernels();
  EXPECT_NE(std::find(available.begin(), available.end(), best), available.end()) << best->name;
  std::string error;
  EXPECT_EQ(simd::chooseScanKernels(nullptr, error), best);
  EXPECT_EQ(simd::chooseScanKernels("", error), best);
  for (const ScanKernels* set : available) EXPECT_EQ(simd::chooseScanKernels(set->name, error), set);
  EXPECT_EQ(error, "");
  for (const char* name : {"bogus", "AVX2", "avx", "avx2 "}) {
    error.clear();
    EXPECT_EQ(simd::chooseScanKernels(name, error), nullptr) << name;
    EXPECT_NE(error.find("no such kernel set (known: scalar"), std::string::npos) << error;
  }
}

std::string kernelName(const ::testing::TestParamInfo<const ScanKernels*>& info) { return info.param->name; }

INSTANTIATE_TEST_SUITE_P(Available, ScanKernelsTest, ::testing::ValuesIn(simd::availableScanKernels()), kernelName);

}  // namespace
}  // namespace colbin
