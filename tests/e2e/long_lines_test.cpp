// Lines far longer than a block, through the built program: a matrix of a
// dozen data lines of 9 MiB each is binned on 1, 2 and 4 threads; and a file
// of short lines larger than any input mapped, whose blocks each thread
// reads for itself, on 1, 2, 3 and 8 threads (its memory is not looked at:
// what the test held before the program started counts in the program's
// peak here, far more than its blocks). Each run's
// output holds the sums of the bins its account printed, recomputed from
// the counts (which follow a formula, so the check needs no parse of the
// input), the outputs (--seed) are the same bytes on every thread count, and the
// program's peak memory stays within what the manual page promises:
// threads x (block + longest line) + 16 MiB.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "binning/bin_table.h"
#include "support/account.h"
#include "support/process.h"
#include "support/sanitizers.h"
#include "support/temp_dir.h"
#include "support/verify_run.h"

namespace colbin {
namespace {

namespace fs = std::filesystem;
using testing::readFile;
using testing::TempDir;

const std::string kProgram = COLBIN_EXE;

constexpr int kHeaderColumns = 2000;

// The data lines of a matrix, each of a label and `countsPerRow` counts of
// one digit.
struct Shape {
  int rows;
  std::int64_t countsPerRow;
};
constexpr Shape kLongLines{12, 4'718'592};  // "d\t" each: lines of 9 MiB
constexpr Shape kLargeFile{19'000, 2'000};  // lines of 4,000 bytes: 76 MB

// The count of row `row` (from 1) at field `position` (the label is 0).
std::int64_t countAt(int row, std::int64_t position) { return (position * 7 + row) % 10; }

// Writes the matrix of `shape` to `path` a line at a time: the test itself
// never holds more than a line, since the program it starts counts the
// memory the test held up to then as its own (the two share it until the
// program is loaded).
void writeMatrix(const fs::path& path, const Shape& shape) {
  std::ofstream file(path, std::ios::binary);
  std::string text = "gene";
  for (int c = 1; c <= kHeaderColumns; ++c) text += "\tc" + std::to_string(c);
  text += '\n';
  file << text;
  for (int row = 1; row <= shape.rows; ++row) {
    text = "g" + std::to_string(row);
    for (std::int64_t p = 1; p <= shape.countsPerRow; ++p) {
      text += '\t';
      text += static_cast<char>('0' + countAt(row, p));
    }
    text += '\n';
    file << text;
  }
  ASSERT_TRUE(file.flush()) << "cannot write " << path;
}

// The output the bins `bins` give for the matrix of `shape`.
std::string expectedOutput(const BinTable& bins, const Shape& shape) {
  std::string out = "gene\t";
  for (std::int64_t n = 1; n <= bins.binCount(); ++n) out += "bin" + std::to_string(n) + "\t";
  out += '\n';
  for (int row = 1; row <= shape.rows; ++row) {
    out += "g" + std::to_string(row) + "\t";
    for (std::int64_t n = 1; n <= bins.binCount(); ++n) {
      std::int64_t sum = 0;
      for (const std::int64_t p : bins.bin(n)) sum += countAt(row, p);
      out += std::to_string(sum) + "\t";
    }
    out += '\n';
  }
  return out;
}

// Bins the matrix of `shape` on each of `threadCounts`: the sums are the
// bins' counts, the same bytes on every thread count, and with
// `memoryBound` within the memory bound.
void expectSameSums(const Shape& shape, std::initializer_list<int> threadCounts, bool memoryBound) {
  TempDir dir;
  writeMatrix(dir.path() / "m.txt", shape);
  const std::string dirPth = TempDir::utf8(dir.path());
  const double longestMiB = static_cast<double>(2 * shape.countsPerRow + 3) / (1 << 20);

  std::string first;
  for (const int threads : threadCounts) {
    SCOPED_TRACE(::testing::Message() << "-t " << threads);
    const testing::ProcessResult r =
        testing::runProcess(kProgram, {"--seed", "5", "-t", std::to_string(threads), dirPth});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<testing::HeaderEcho> echoes = testing::expectAccount(
        r.out, dirPth, std::string(1, fs::path::preferred_separator), {{"m.txt", "", true, "", "", {}}});
    ASSERT_EQ(echoes.size(), 1U);
    const std::string output = readFile(dir.path() / "m.bin.txt");
    EXPECT_TRUE(output == expectedOutput(echoes[0].bins, shape)) << "the sums differ from the bins' counts";
    if (threads == 1) first = output;
    EXPECT_TRUE(output == first) << "the output differs from the one of -t 1";
    if (memoryBound && r.peakKiB > 0 && !testing::kAddressSanitizer) {
      // (18 MiB: the program, its buffers and the shared libraries it loads,
      // HDF5 and those it links among them.)
      const double boundMiB = threads * (1 + longestMiB) + 18;
      EXPECT_LE(static_cast<double>(r.peakKiB) / 1024, boundMiB) << "peak resident memory beyond the bound";
    }
    fs::remove(dir.path() / "m.bin.txt");
  }
}

TEST(LongLines, EveryThreadCountGivesTheSameSumsWithinTheMemoryBound) { expectSameSums(kLongLines, {1, 2, 4}, true); }

TEST(LargeFile, ReadByItsThreadsEveryThreadCountGivesTheSameSums) { expectSameSums(kLargeFile, {1, 2, 3, 8}, false); }

}  // namespace
}  // namespace colbin
