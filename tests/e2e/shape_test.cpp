// The shape of the bins (--bins, --bin-size, --disjoint) through the built
// program: every sum recomputed from the bins the account printed, the
// draws checked against the shape, and the same bytes on any number of
// threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "platform/files.h"
#include "support/kernels.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/verify_run.h"

namespace colbin {
namespace {

namespace fs = std::filesystem;

const std::string kProgram = COLBIN_EXE;
const std::string kSep{platform::PthSep};

// A matrix of `cols` columns (the label's included) and `rows` rows, its
// counts made from their row and column.
std::string matrix(int cols, int rows) {
  std::string text = "gene";
  for (int c = 1; c < cols; ++c) text += "\tc" + std::to_string(c);
  text += '\n';
  for (int r = 1; r <= rows; ++r) {
    text += "g" + std::to_string(r);
    for (int c = 1; c < cols; ++c) text += '\t' + std::to_string((r * 31 + c * 7) % 23 - 5);
    text += '\n';
  }
  return text;
}

// Each bin of each echo holds `shape.size` distinct positions from 1 to
// cols - 2, or none when the header has too few columns; with
// --disjoint, no position is in two bins of one file.
void expectDrawnInShape(const std::vector<testing::HeaderEcho>& echoes, const BinShape& shape) {
  for (const testing::HeaderEcho& echo : echoes) {
    if (echo.fields == 0) continue;  // no header echoed: a skipped input, or a blank first line
    ASSERT_EQ(echo.bins.binCount(), shape.count);
    std::set<std::int64_t> seen;
    std::size_t drawn = 0;
    for (std::int64_t n = 1; n <= shape.count; ++n) {
      const BinPositions& bin = echo.bins.bin(n);
      if (echo.cols < shape.leastCols()) {
        EXPECT_TRUE(bin.empty()) << "bin " << n << " with cols " << echo.cols;
        continue;
      }
      ASSERT_EQ(static_cast<std::int64_t>(bin.size()), shape.size) << "bin " << n;
      EXPECT_EQ(std::set<std::int64_t>(bin.begin(), bin.end()).size(), bin.size()) << "bin " << n;
      for (const std::int64_t p : bin) EXPECT_TRUE(p >= 1 && p <= echo.cols - 2) << p;
      seen.insert(bin.begin(), bin.end());
      drawn += bin.size();
    }
    if (shape.disjoint) {
      EXPECT_EQ(seen.size(), drawn) << "a position in two bins";
    }
  }
}

struct ShapeCase {
  const char* name;
  std::vector<std::string> args;
  BinShape shape;
};

using Shapes = testing::PerKernelSet<>;
COLBIN_PER_KERNEL_SET(Shapes);

// Shapes far from the default over the fixtures, whose headers have from
// 11 to 400 columns: many bins (more than the 7 bits of 128), bins of one,
// bins larger than a search of the bin serves, many bins over few columns
// (each count added to all of them at once, their number no multiple of a
// vector's lanes), and disjoint bins that the wide fixture can hold.
TEST_P(Shapes, EverySumFollowsTheBinsTheAccountPrints) {
  std::vector<testing::InputFileBytes> inputs = testing::fixtureInputs();
  const std::vector<ShapeCase> cases = {
      {"1000 bins", {"--bins", "1000"}, {1000, 10}},
      {"bins of 1", {"--bin-size", "1"}, {100, 1}},
      {"3 bins of 40", {"--bins=3", "--bin-size=40"}, {3, 40}},
      {"203 bins of 3", {"--bins", "203", "--bin-size", "3"}, {203, 3}},
      {"2 bins of 1", {"--bins", "2", "--bin-size", "1"}, {2, 1}},
  };
  for (const ShapeCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::string firstOutputs;
    for (const char* threads : {"1", "3", "8"}) {
      testing::TempDir dir;
      testing::copyInputs(inputs, dir.path());
      std::vector<std::string> args = c.args;
      for (const char* a : {"--seed", "5", "-t"}) args.emplace_back(a);
      args.emplace_back(threads);
      args.push_back(dir.str());
      const testing::ProcessResult r = testing::runProcess(kProgram, args, {{}, environment(), false});
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(r.err, "");
      const std::vector<testing::HeaderEcho> echoes = testing::verifyRun(r.out, dir.str(), kSep, inputs, "", c.shape);
      expectDrawnInShape(echoes, c.shape);
      // The same bytes on any number of threads.
      std::string outputs = testing::replaceAll(r.out, dir.str(), "DIR");
      for (const auto& [name, bytes] : testing::snapshot(dir.path())) outputs += name + "\n" + bytes;
      if (firstOutputs.empty()) {
        firstOutputs = outputs;
      } else {
        EXPECT_EQ(outputs, firstOutputs) << "-t " << threads;
      }
    }
  }
}

TEST(Shapes, AHundredThousandBinsWithTheirManifest) {
  testing::TempDir parent;
  const fs::path dir = parent.path() / "d";
  fs::create_directory(dir);
  const std::vector<testing::InputFileBytes> inputs = {{"m.txt", matrix(40, 60)}};
  testing::copyInputs(inputs, dir);
  const std::string manifest = parent.str() + kSep + "bins.tsv";
  const testing::ProcessResult r = testing::runProcess(kProgram, {"--bins", "100000", "--bin-size", "2", "--manifest",
                                                                  manifest, "-t", "2", testing::TempDir::utf8(dir)});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  const BinShape shape{100'000, 2};
  const std::vector<testing::HeaderEcho> echoes =
      testing::verifyRun(r.out, testing::TempDir::utf8(dir), kSep, inputs, "", shape);
  expectDrawnInShape(echoes, shape);
  const std::string rows = testing::readFile(testing::fromUtf8(manifest));
  EXPECT_EQ(std::count(rows.begin(), rows.end(), '\n'), 1 + 200'000);
  EXPECT_NE(rows.find("\t100000\t"), std::string::npos);
}

// The default shape spelled out is the default: the golden account of
// --seed 42.
TEST(Shapes, TheDefaultShapeGivenIsTheDefault) {
  testing::TempDir parent;
  fs::create_directory(parent.path() / "data");
  testing::copyInputs(testing::fixtureInputs(), parent.path() / "data");
  const testing::ProcessResult r = testing::runProcess(
      kProgram, {"--seed", "42", "--bins", "100", "--bin-size=10", "data"}, {parent.str(), {}, false});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(testing::replaceAll(r.out, "data" + kSep, "DIR/"), testing::readFile(testing::goldenDir() / "account.txt"));
}

// With --seed, a bin's draw depends on its number alone: bin n of 1,000 is
// bin n of 100, a bin of 20 starts with the bin of 10 of its number, and
// the first disjoint bin is the first bin.
TEST(Shapes, SeededBinsOfOtherShapesExtendTheDefaultOnes) {
  const std::vector<testing::InputFileBytes> inputs = {{"m.txt", matrix(2000, 3)}};
  auto echoOf = [&](std::vector<std::string> args, const BinShape& shape) {
    testing::TempDir dir;
    testing::copyInputs(inputs, dir.path());
    for (const char* a : {"--seed", "9"}) args.emplace_back(a);
    args.push_back(dir.str());
    const testing::ProcessResult r = testing::runProcess(kProgram, args);
    EXPECT_EQ(r.status, 0);
    const std::vector<testing::HeaderEcho> echoes = testing::verifyRun(r.out, dir.str(), kSep, inputs, "", shape);
    expectDrawnInShape(echoes, shape);
    return echoes.at(0).bins;
  };
  const BinTable standard = echoOf({}, {});
  const BinTable many = echoOf({"--bins", "1000"}, {1000, 10});
  const BinTable larger = echoOf({"--bin-size", "20"}, {100, 20});
  const BinTable disjoint = echoOf({"--disjoint", "--bins", "150"}, {150, 10, true});
  for (std::int64_t n = 1; n <= 100; ++n) {
    EXPECT_EQ(many.bin(n), standard.bin(n)) << n;
    EXPECT_EQ(BinPositions(larger.bin(n).begin(), larger.bin(n).begin() + 10), standard.bin(n)) << n;
  }
  EXPECT_EQ(disjoint.bin(1), standard.bin(1));
}

// A file whose header cannot hold the disjoint bins fails alone: its counts
// are echoed, the failure told, nothing written at its output's name (an
// earlier output stays), and no manifest row; the run goes on and ends with
// status 1.
TEST(Shapes, DisjointBinsAFileCannotHoldFailThatFile) {
  testing::TempDir parent;
  const fs::path dir = parent.path() / "d";
  fs::create_directory(dir);
  const std::string exact = matrix(22, 4);  // 20 positions: 4 bins of 5 exactly
  const std::string narrow = matrix(21, 4);
  const std::string earlier = "an earlier output\n";
  testing::writeFile(dir / "a.txt", exact);
  testing::writeFile(dir / "b.txt", narrow);
  testing::writeFile(dir / "b.bin.txt", earlier);
  const std::string d = testing::TempDir::utf8(dir);
  const std::string manifest = parent.str() + kSep + "bins.tsv";
  for (const char* threads : {"1", "4"}) {
    SCOPED_TRACE(threads);
    const testing::ProcessResult r = testing::runProcess(
        kProgram, {"--disjoint", "--bins", "4", "--bin-size", "5", "--manifest", manifest, "-t", threads, d});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "");
    const BinShape shape{4, 5, true};
    // b.bin.txt, the earlier output, is an input too, read after b.txt: its
    // one field draws nothing, and fails the same way.
    const std::vector<testing::HeaderEcho> echoes = testing::expectAccount(
        r.out, d, kSep,
        {{"a.txt", "", true, "", exact, dir / "a.bin.txt", false, shape},
         {"b.bin.txt",
          "",
          false,
          "1 1\n" + d + kSep +
              "b.bin.txt: --disjoint: 4 bins of 5 positions need 20 distinct columns, and the header has 0 to draw "
              "from: no output is written\n",
          "",
          {}},
         {"b.txt",
          "",
          false,
          "21 21\n" + d + kSep +
              "b.txt: --disjoint: 4 bins of 5 positions need 20 distinct columns, and the header has 19 to draw from "
              "(positions 1 to 19): no output is written\n",
          "",
          {}}});
    ASSERT_FALSE(echoes.empty());
    expectDrawnInShape({echoes[0]}, shape);
    EXPECT_EQ(testing::readFile(dir / "b.bin.txt"), earlier);
    EXPECT_FALSE(fs::exists(dir / "b.bin.bin.txt"));
    const std::string rows = testing::readFile(testing::fromUtf8(manifest));
    EXPECT_EQ(std::count(rows.begin(), rows.end(), '\n'), 1 + 20);
    EXPECT_EQ(rows.find("b.txt"), std::string::npos);
    // Nothing left in the folder but the inputs and a's output.
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.insert(testing::TempDir::utf8(entry.path().filename()));
    EXPECT_EQ(names, (std::set<std::string>{"a.txt", "a.bin.txt", "b.txt", "b.bin.txt"}));
    fs::remove(dir / "a.bin.txt");
  }
}

}  // namespace
}  // namespace colbin
