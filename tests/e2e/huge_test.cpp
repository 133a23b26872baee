// One matrix larger than 4 GiB through the built program: every byte offset,
// count and sum past the reach of 32 bits. The matrix is streamed to disk at
// test time from a deterministic generator (a few thousand rows of 600,000
// fields, a few of them counts above 2^32), and every output row is
// recomputed from that generator with the bins the account printed.
//
// Labelled "huge" and run only when COLBIN_HUGE_TEST=1 (make test-huge sets
// it): it writes about 4.4 GB and takes minutes.
#include <gtest/gtest.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/files.h"
#include "support/account.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace colbin {
namespace {

namespace fs = std::filesystem;

constexpr std::int64_t kFields = 600'000;  // a row's fields, the label included
constexpr std::int64_t kRows = 3'400;
constexpr std::uintmax_t kFourGiB = std::uintmax_t{1} << 32;

// The count at (row, field), field >= 1: mostly one digit, one in 64 a
// ten-digit count above 2^32, one in 64 negative.
std::int64_t countAt(std::int64_t row, std::int64_t field) {
  std::uint64_t h =
      static_cast<std::uint64_t>(row) * static_cast<std::uint64_t>(kFields) + static_cast<std::uint64_t>(field);
  h = (h ^ (h >> 31)) * 0x7FB5D329728EA185ULL;
  h = (h ^ (h >> 27)) * 0x81DADEF4BC2DD44DULL;
  h ^= h >> 33;
  switch (h & 63) {
    case 0:
      return 4'000'000'000 + static_cast<std::int64_t>(h >> 40);
    case 1:
      return -static_cast<std::int64_t>(h >> 58);
    default:
      return static_cast<std::int64_t>((h >> 8) % 10);
  }
}

std::string label(std::int64_t row) { return "r" + std::to_string(row); }

// Writes the matrix and returns its size in bytes.
std::uintmax_t writeMatrix(const fs::path& path) {
  const std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.string().c_str(), "wb"), std::fclose);
  if (!file) return 0;
  std::uintmax_t total = 0;
  std::vector<char> line;
  auto flushLine = [&] {
    total += std::fwrite(line.data(), 1, line.size(), file.get());
    line.clear();
  };
  const std::string_view gene = "gene";
  line.insert(line.end(), gene.begin(), gene.end());
  for (std::int64_t f = 1; f < kFields; ++f) {
    const std::string name = "\tc" + std::to_string(f);
    line.insert(line.end(), name.begin(), name.end());
  }
  line.push_back('\n');
  flushLine();
  for (std::int64_t r = 0; r < kRows; ++r) {
    const std::string l = label(r);
    line.insert(line.end(), l.begin(), l.end());
    for (std::int64_t f = 1; f < kFields; ++f) {
      char text[24];
      text[0] = '\t';
      const auto end = std::to_chars(text + 1, text + sizeof text, countAt(r, f)).ptr;
      line.insert(line.end(), text, end);
    }
    line.push_back('\n');
    flushLine();
  }
  return std::fflush(file.get()) == 0 ? total : 0;
}

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

TEST(HugeInput, MatrixBeyondFourGiBIsBinnedExactly) {
  const char* enabled = std::getenv("COLBIN_HUGE_TEST");
  if (enabled == nullptr || std::string(enabled) != "1") {
    GTEST_SKIP() << "writes 4.4 GB: run with COLBIN_HUGE_TEST=1 (make test-huge)";
  }
  testing::TempDir dir;
  const std::uintmax_t needed = 5 * kFourGiB / 4;
  const std::uintmax_t available = fs::space(dir.path()).available;
  ASSERT_GE(available, needed) << "the huge-input test needs " << needed << " bytes free in " << dir.path()
                               << ", and has " << available;

  const fs::path input = dir.path() / "huge.txt";
  auto start = std::chrono::steady_clock::now();
  const std::uintmax_t size = writeMatrix(input);
  ASSERT_EQ(size, fs::file_size(input)) << "writing the matrix failed";
  ASSERT_GT(size, kFourGiB + (kFourGiB >> 6)) << "the matrix must be well past 4 GiB";
  std::cout << "wrote " << size << " bytes in " << secondsSince(start) << " s\n";

  start = std::chrono::steady_clock::now();
  const testing::ProcessResult r = testing::runProcess(COLBIN_EXE, {"--seed", "7", dir.str()});
  std::cout << "colbin took " << secondsSince(start) << " s\n";
  fs::remove(input);  // 4.4 GB less on disk for the rest of the checks
  ASSERT_EQ(r.status, 0) << r.err;

  const std::string list = "[" + dir.str() + std::string(platform::PthSep) + "huge.txt]\n";
  ASSERT_EQ(r.out.substr(0, list.size()), list);
  std::size_t pos = list.size();
  testing::HeaderEcho echo;
  ASSERT_TRUE(testing::parseHeaderEcho(r.out, pos, echo));
  EXPECT_EQ(pos, r.out.size()) << r.out.substr(pos);
  EXPECT_EQ(echo.fields, kFields);
  EXPECT_EQ(echo.cols, kFields);

  // Every row: its label and each bin's sum, recomputed from the generator
  // with wrap-around.
  const std::string output = testing::readFile(dir.path() / "huge.bin.txt");
  std::size_t at = output.find('\n') + 1;
  EXPECT_EQ(output.substr(0, 13), "gene\tbin1\tbin");
  std::int64_t rows = 0;
  for (; at < output.size(); ++rows) {
    const std::size_t nl = output.find('\n', at);
    ASSERT_NE(nl, std::string::npos);
    const std::string_view row(output.data() + at, nl - at);
    at = nl + 1;
    std::string expected = label(rows) + "\t";
    for (std::int64_t n = 1; n <= echo.bins.binCount(); ++n) {
      std::uint64_t sum = 0;
      for (const std::int64_t p : echo.bins.bin(n)) sum += static_cast<std::uint64_t>(countAt(rows, p));
      expected += std::to_string(static_cast<std::int64_t>(sum)) + "\t";
    }
    ASSERT_EQ(row, expected) << "row " << rows;
  }
  EXPECT_EQ(rows, kRows);
}

}  // namespace
}  // namespace colbin
