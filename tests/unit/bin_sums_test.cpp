// The data-line step on hand-made bin tables: wrap-around, signs, shared
// positions and short lines.
#include <gtest/gtest.h>

#include "binning/bin_sums.h"
#include "support/fakes.h"
#include "support/reference.h"

namespace colbin {
namespace {

// The row BinSums writes for `line`, and whether the line had every field.
std::pair<std::string, bool> row(const BinTable& table, const std::string& line) {
  testing::MemorySink sink;
  OutputBuffer out(&sink);
  BinSums sums(table, simd::bestScanKernels());
  RowTally tally;
  sums.writeRows(line, out, tally);
  out.flush();
  return {sink.bytes(), tally.shortLines == 0};
}

// Splits a written row into its label and 100 sums.
std::vector<std::string> cells(const std::string& written) {
  std::vector<std::string> parts = testing::referenceSplit(written);
  EXPECT_EQ(parts.size(), 102u);
  EXPECT_EQ(parts.back(), "\n");
  parts.pop_back();
  return parts;
}

const std::string kMax = "9223372036854775807";

TEST(BinSums, WrapAroundAndSigns) {
  BinTable table;
  table.set(1, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10});  // ten times 2^63 - 1
  table.set(2, {1, 11, 2, 3, 4, 5, 6, 7, 8, 9});  // ... nine of them and 1
  table.set(3, {11, 12, 13, 14, 15, 16, 17, 18, 19, 20});
  table.set(100, {12, 13, 14, 15, 16, 17, 18, 19, 20, 21});
  std::string line = "label";
  for (int i = 1; i <= 10; ++i) line += "\t" + kMax;
  line += "\t1\t-5\t-5\t0\t+3\t-0\t007\tjunk\t-9223372036854775808\t" + std::string(25, '9') + "\t-1";
  const auto [written, complete] = row(table, line);
  const std::vector<std::string> c = cells(written);
  EXPECT_TRUE(complete);
  EXPECT_EQ(c[0], "label");
  EXPECT_EQ(c[1], "-10");                  // 10 * (2^63 - 1) wraps to -10
  EXPECT_EQ(c[2], "9223372036854775800");  // 9 * (2^63 - 1) + 1 wraps to 2^63 - 8
  EXPECT_EQ(c[3], "0");                    // 1 - 5 - 5 + 0 + 3 + 0 + 7 + 0 - 2^63 + (2^63 - 1)
  EXPECT_EQ(c[100], "-2");                 // the same without the 1, and with -1
  for (int n = 4; n < 100; ++n) EXPECT_EQ(c[static_cast<std::size_t>(n)], "0") << "bin " << n;
}

TEST(BinSums, SharedPositionsAddToEveryBinThatHoldsThem) {
  BinTable table;
  table.set(1, {3, 1, 2, 4, 5, 6, 7, 8, 9, 10});
  table.set(2, {3, 11, 12, 13, 14, 15, 16, 17, 18, 19});
  std::string line = "\t1\t1\t100";  // an empty label
  for (int i = 4; i <= 19; ++i) line += "\t1";
  const auto [written, complete] = row(table, line);
  EXPECT_TRUE(complete);
  const std::vector<std::string> c = cells(written);
  EXPECT_EQ(c[0], "");
  EXPECT_EQ(c[1], "109");
  EXPECT_EQ(c[2], "109");
}

TEST(BinSums, ShortLinesCountMissingFieldsAsZero) {
  BinTable table;
  table.set(1, {1, 2, 3, 4, 5, 6, 7, 8, 9, 30});
  table.set(2, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
  const auto [written, complete] = row(table, "r\t1\t1\t1\t1\t1\t1\t1\t1\t1\t1\t1");
  EXPECT_FALSE(complete);
  const std::vector<std::string> c = cells(written);
  EXPECT_EQ(c[1], "9");
  EXPECT_EQ(c[2], "10");

  // A label alone: every field is missing.
  const auto [alone, aloneComplete] = row(table, "r");
  EXPECT_FALSE(aloneComplete);
  EXPECT_EQ(cells(alone)[1], "0");

  // Without bins no line is short.
  EXPECT_TRUE(row(BinTable{}, "r").second);
}

TEST(BinSums, HugeLabelsPassThroughWhole) {
  const std::string label(3 << 20, 'L');
  testing::MemorySink sink;
  OutputBuffer out(&sink, 4096);
  BinSums sums{BinTable{}, simd::bestScanKernels()};
  RowTally tally;
  sums.writeRows(label + "\t1", out, tally);
  out.flush();
  EXPECT_EQ(sink.bytes().substr(0, label.size() + 3), label + "\t0\t");
  EXPECT_EQ(sink.bytes().size(), label.size() + 1 + 200 + 1);
}

}  // namespace
}  // namespace colbin
