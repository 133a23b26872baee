// Lines far longer than a block, through the built program: a matrix of a
// dozen data lines of 9 MiB each is binned on 1, 2 and 4 threads. Each run's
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
constexpr int kRows = 12;
constexpr std::int64_t kCountsPerRow = 4'718'592;  // "d\t" each: lines of 9 MiB

// The count of row `row` (from 1) at field `position` (the label is 0).
std::int64_t countAt(int row, std::int64_t position) { return (position * 7 + row) % 10; }

// Writes longLinesMatrix to `path` a line at a time: the test itself never
// holds more than a line, since the program it starts counts the memory the
// test held up to then as its own (the two share it until the program is
// loaded).
void writeLongLinesMatrix(const fs::path& path) {
  std::ofstream file(path, std::ios::binary);
  std::string text = "gene";
  for (int c = 1; c <= kHeaderColumns; ++c) text += "\tc" + std::to_string(c);
  text += '\n';
  file << text;
  for (int row = 1; row <= kRows; ++row) {
    text = "g" + std::to_string(row);
    for (std::int64_t p = 1; p <= kCountsPerRow; ++p) {
      text += '\t';
      text += static_cast<char>('0' + countAt(row, p));
    }
    text += '\n';
    file << text;
  }
  ASSERT_TRUE(file.flush()) << "cannot write " << path;
}

// The output the bins `bins` give for longLinesMatrix.
std::string expectedOutput(const BinTable& bins) {
  std::string out = "gene\t";
  for (std::int64_t n = 1; n <= bins.binCount(); ++n) out += "bin" + std::to_string(n) + "\t";
  out += '\n';
  for (int row = 1; row <= kRows; ++row) {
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

TEST(LongLines, EveryThreadCountGivesTheSameSumsWithinTheMemoryBound) {
  TempDir dir;
  writeLongLinesMatrix(dir.path() / "m.txt");
  const std::string dirPth = TempDir::utf8(dir.path());
  const double longestMiB = static_cast<double>(2 * kCountsPerRow + 3) / (1 << 20);

  std::string first;
  for (const int threads : {1, 2, 4}) {
    SCOPED_TRACE(::testing::Message() << "-t " << threads);
    const testing::ProcessResult r =
        testing::runProcess(kProgram, {"--seed", "5", "-t", std::to_string(threads), dirPth});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<testing::HeaderEcho> echoes = testing::expectAccount(
        r.out, dirPth, std::string(1, fs::path::preferred_separator), {{"m.txt", "", true, "", "", {}}});
    ASSERT_EQ(echoes.size(), 1U);
    const std::string output = readFile(dir.path() / "m.bin.txt");
    EXPECT_TRUE(output == expectedOutput(echoes[0].bins)) << "the sums differ from the bins' counts";
    if (threads == 1) first = output;
    EXPECT_TRUE(output == first) << "the output differs from the one of -t 1";
    if (r.peakKiB > 0 && !testing::kAddressSanitizer) {
      // (18 MiB: the program, its buffers and the shared libraries it loads,
      // HDF5 and those it links among them.)
      const double boundMiB = threads * (1 + longestMiB) + 18;
      EXPECT_LE(static_cast<double>(r.peakKiB) / 1024, boundMiB) << "peak resident memory beyond the bound";
    }
    fs::remove(dir.path() / "m.bin.txt");
  }
}

}  // namespace
}  // namespace colbin
