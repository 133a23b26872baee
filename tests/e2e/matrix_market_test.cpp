// Sparse single-cell counts through the built program: 10x folders and
// Matrix Market files written by the real writers (DropletUtils, Matrix,
// scipy; tests/fixtures/mtx/make_fixtures.sh), in every entry order, plain,
// gzip and BGZF, each binned exactly as its dense text form is with the bins
// the account echoes; the output names, -o, --shard and -t; and every kind of
// bad Matrix Market input as a read failure naming the file and the line.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "driver/shard.h"
#include "platform/files.h"
#include "support/gzip_bytes.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/verify_run.h"

namespace colbin {
namespace {

namespace fs = std::filesystem;

const std::string kProgram = COLBIN_EXE;
const std::string kSep{platform::PthSep};

fs::path mtxFixtures() { return testing::fromUtf8(COLBIN_TEST_DATA) / "fixtures" / "mtx"; }

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::vector<std::string> firstFields(const std::string& text) {
  std::vector<std::string> names;
  for (const std::string& line : linesOf(text)) names.push_back(line.substr(0, line.find('\t')));
  return names;
}

// The dense text form of the Matrix Market text `mtx`, worked out plainly:
// a header "gene" and the cell names, then every gene's line, its ID and a
// count for every cell (a pattern entry counts 1).
std::string denseOf(const std::string& mtx, const std::vector<std::string>& cells,
                    const std::vector<std::string>& genes) {
  std::istringstream in(mtx);
  std::string banner;
  std::getline(in, banner);
  const bool pattern = banner.find("pattern") != std::string::npos;
  std::string line;
  while (std::getline(in, line) && line.starts_with('%')) {
  }
  std::istringstream size(line);
  std::size_t rows = 0, cols = 0, entries = 0;
  size >> rows >> cols >> entries;
  EXPECT_EQ(rows, genes.size());
  EXPECT_EQ(cols, cells.size());
  std::vector<std::uint64_t> counts(rows * cols, 0);
  std::size_t read = 0;
  while (std::getline(in, line)) {
    if (line.starts_with('%')) continue;
    std::istringstream entry(line);
    std::size_t r = 0, c = 0;
    std::string v = "1";
    entry >> r >> c;
    if (!pattern) entry >> v;
    if (r < 1 || r > rows || c < 1 || c > cols) {
      ADD_FAILURE() << "an entry outside the matrix: " << line;
      break;
    }
    const auto value =
        v.find_first_of(".eE") == std::string::npos ? std::stoll(v) : static_cast<std::int64_t>(std::stod(v));
    counts[(r - 1) * cols + (c - 1)] += static_cast<std::uint64_t>(value);
    ++read;
  }
  EXPECT_EQ(read, entries);
  std::string dense = "gene";
  for (const std::string& cell : cells) dense += "\t" + cell;
  dense += "\n";
  for (std::size_t r = 0; r < rows; ++r) {
    dense += genes[r];
    for (std::size_t c = 0; c < cols; ++c) {
      dense += "\t" + std::to_string(static_cast<std::int64_t>(counts[r * cols + c]));
    }
    dense += "\n";
  }
  return dense;
}

// `text` in BGZF as bgzip writes it: members of at most 64 KiB, then the
// empty end-of-file member.
std::string bgzfOf(const std::string& text) {
  std::string bytes;
  for (std::size_t at = 0; at < text.size(); at += 60000) bytes += testing::bgzfMember(text.substr(at, 60000));
  return bytes + testing::bgzfMember("");
}

// A Matrix Market input of the test folder: its files (name, bytes), the one
// listed input it is (a folder, or the matrix file), and its dense form.
struct SparseCase {
  std::string listed;                                      // the listed name
  std::vector<std::pair<std::string, std::string>> files;  // relative path, bytes
  std::vector<std::string> namesFiles;                     // listed names files beside it, passed over
  std::string dense;
  std::string outName;
};

// Every fixture as an input, and gzip and BGZF copies of one, each with the
// dense text form worked out from the plain matrix and its names.
std::vector<SparseCase> realWriterCases() {
  const fs::path dir = mtxFixtures();
  const std::string cells = testing::readFile(dir / "tenx_v2" / "barcodes.tsv");
  const std::string genes = testing::readFile(dir / "tenx_v2" / "genes.tsv");
  const std::string tenx = testing::readFile(dir / "tenx_v2" / "matrix.mtx");
  const std::string tenxDense = denseOf(tenx, firstFields(cells), firstFields(genes));
  // The plain reference agrees with R's own dense export of the same counts.
  EXPECT_EQ(tenxDense, testing::readFile(dir / "dense" / "pbmc.txt"));

  std::vector<SparseCase> cases;
  auto folder = [&](const std::string& name, const std::string& fixture) {
    SparseCase c{name, {}, {}, tenxDense, name + ".bin.txt"};
    for (const auto& entry : fs::directory_iterator(dir / fixture)) {
      const std::string file = testing::TempDir::utf8(entry.path().filename());
      c.files.push_back({name + "/" + file, testing::readFile(entry.path())});
    }
    cases.push_back(c);
  };
  folder("v2", "tenx_v2");  // matrix.mtx, genes.tsv, barcodes.tsv; sorted by cell
  folder("v3", "tenx_v3");  // matrix.mtx.gz, features.tsv.gz, barcodes.tsv.gz
  // A lone matrix with the names files of its stem.
  auto lone = [&](const std::string& stem, const std::string& mtx, const std::string& cellsName,
                  const std::string& cellsBytes, const std::string& genesName, const std::string& genesBytes,
                  const std::string& plainMtx) {
    SparseCase c{stem + mtx, {}, {stem + cellsName, stem + genesName}, "", stem + ".bin.txt"};
    c.dense = denseOf(plainMtx, firstFields(cellsBytes), firstFields(genesBytes));
    return c;
  };
  auto fixtureFiles = [&](const std::string& sub, const std::string& stem, const std::string& genesName) {
    const std::string mtx = testing::readFile(dir / sub / (stem + ".mtx"));
    const std::string c = testing::readFile(dir / sub / (stem + ".barcodes.tsv"));
    const std::string g = testing::readFile(dir / sub / (stem + genesName));
    SparseCase sc = lone(stem, ".mtx", ".barcodes.tsv", c, genesName, g, mtx);
    sc.files = {{stem + ".mtx", mtx}, {stem + ".barcodes.tsv", c}, {stem + genesName, g}};
    return sc;
  };
  cases.push_back(fixtureFiles("writemm", "pbmc", ".genes.tsv"));            // Matrix::writeMM, by cell
  cases.push_back(fixtureFiles("scipy", "by_gene", ".features.tsv"));        // scipy, by gene
  cases.push_back(fixtureFiles("scipy", "shuffled_real", ".features.tsv"));  // real, shuffled
  cases.push_back(fixtureFiles("scipy", "pattern", ".features.tsv"));        // pattern
  EXPECT_EQ(cases.back().dense, testing::readFile(dir / "dense" / "pattern.txt"));
  // Every order of the entries holds the same counts.
  for (std::size_t k = 2; k < 5; ++k) EXPECT_EQ(cases[k].dense, tenxDense) << cases[k].listed;
  // The shuffled matrix gzip-compressed, and in BGZF, with gzip names files.
  const SparseCase shuffled = cases[4];
  for (const auto& [stem, bgzf] : {std::pair{std::string("shuffled_gz"), false}, {"shuffled_bgzf", true}}) {
    SparseCase c = shuffled;
    c.listed = stem + ".mtx.gz";
    c.outName = stem + ".bin.txt";
    const std::string& mtx = shuffled.files[0].second;
    c.files = {{c.listed, bgzf ? bgzfOf(mtx) : testing::gzipped(mtx)},
               {stem + ".barcodes.tsv.gz", testing::gzipped(shuffled.files[1].second)},
               {stem + ".features.tsv.gz", testing::gzipped(shuffled.files[2].second)}};
    c.namesFiles = {stem + ".barcodes.tsv.gz", stem + ".features.tsv.gz"};
    cases.push_back(c);
  }
  return cases;
}

void writeCases(const std::vector<SparseCase>& cases, const std::string& inPth) {
  for (const SparseCase& c : cases) {
    for (const auto& [file, bytes] : c.files) {
      const fs::path path = testing::fromUtf8(inPth + "/" + file);
      fs::create_directories(path.parent_path());
      testing::writeFile(path, bytes);
    }
  }
}

// The account's entries of `cases`, in listing order: names files passed
// over, matrices echoed and checked against their dense form (outputs in
// `outPth`).
std::vector<testing::ListedInput> listedFor(const std::vector<SparseCase>& cases, const std::string& inPth,
                                            const std::string& outPth, const BinShape& shape = {}) {
  std::map<std::string, testing::ListedInput> listed;
  for (const SparseCase& c : cases) {
    testing::ListedInput in{c.listed, "", true, "", c.dense, testing::fromUtf8(outPth + kSep + c.outName)};
    in.noteShortLines = true;  // the notes of the dense form (the default shape's: none)
    in.shape = shape;
    listed[c.listed] = in;
    for (const std::string& names : c.namesFiles) {
      listed[names] = {names,
                       "skipped " + inPth + kSep + names + ": it holds the names of " + inPth + kSep + c.listed +
                           ", read with that matrix\n",
                       false,
                       "",
                       "",
                       {}};
    }
  }
  std::vector<testing::ListedInput> inputs;
  for (auto& [name, in] : listed) inputs.push_back(in);
  return inputs;
}

TEST(MatrixMarket, RealWritersBinAsTheirDenseTextOnEveryThreadCount) {
  const std::vector<SparseCase> cases = realWriterCases();
  testing::TempDir root;
  const std::string inPth = root.str() + kSep + "in";
  writeCases(cases, inPth);
  const auto inBefore = testing::snapshot(testing::fromUtf8(inPth));
  std::string firstOut;
  for (const std::string threads : {"1", "2", "4"}) {
    SCOPED_TRACE("-t " + threads);
    const std::string outPth = root.str() + kSep + "out" + threads;
    const std::string manifest = root.str() + kSep + "manifest" + threads + ".tsv";
    const testing::ProcessResult r =
        testing::runProcess(kProgram, {"--seed", "11", "-t", threads, "-o", outPth, "--manifest", manifest, inPth});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.err, "");
    testing::expectAccount(r.out, inPth, kSep, listedFor(cases, inPth, outPth));
    // The same bytes whatever the threads.
    if (firstOut.empty()) {
      firstOut = r.out;
    } else {
      EXPECT_EQ(r.out, firstOut);
    }
    // The manifest names the cells (barcodes) at the positions drawn.
    const std::vector<std::string> cells = firstFields(testing::readFile(mtxFixtures() / "tenx_v2" / "barcodes.tsv"));
    std::size_t rows = 0;
    for (const std::string& row : linesOf(testing::readFile(testing::fromUtf8(manifest)))) {
      std::vector<std::string> f = testing::referenceSplit(row);
      // (The manifest writes a backslash in a path as two.)
      if (f.size() != 4 || !f[0].ends_with("v3")) continue;
      ++rows;
      EXPECT_EQ(f[3], cells.at(std::stoul(f[2]) - 1)) << row;
    }
    EXPECT_EQ(rows, 1000U);
  }
  EXPECT_EQ(testing::snapshot(testing::fromUtf8(inPth)), inBefore);
}

TEST(MatrixMarket, OutputsBesideTheInputsAndDealtByShardAsAnyInput) {
  std::vector<SparseCase> cases = realWriterCases();
  cases.resize(3);  // v2, v3, pbmc.mtx
  testing::TempDir root;
  const std::string inPth = root.str() + kSep + "in";
  writeCases(cases, inPth);
  // Beside the inputs: NAME.bin.txt for a folder, X.bin.txt for X.mtx.
  testing::ProcessResult r = testing::runProcess(kProgram, {"--seed", "3", inPth});
  EXPECT_EQ(r.status, 0) << r.out;
  const std::vector<testing::HeaderEcho> whole =
      testing::expectAccount(r.out, inPth, kSep, listedFor(cases, inPth, inPth));

  // Two shards under -o: each input in the shard of its output name, with
  // the bins and output of the one run.
  const std::string outPth = root.str() + kSep + "out";
  std::vector<std::string> seen;
  for (std::size_t s = 0; s < 2; ++s) {
    SCOPED_TRACE("shard " + std::to_string(s));
    std::vector<SparseCase> mine;
    for (const SparseCase& c : cases) {
      if (Shard{s, 2}.holds(c.outName)) mine.push_back(c);
    }
    r = testing::runProcess(kProgram, {"--seed", "3", "-o", outPth, "--shard", std::to_string(s) + "/2", inPth});
    EXPECT_EQ(r.status, 0) << r.out;
    // Names files sit in the shard of their own (no ".txt") output names;
    // only the matrices are compared.
    const std::string out = r.out;
    for (const SparseCase& c : mine) {
      EXPECT_NE(out.find(inPth + kSep + c.listed), std::string::npos);
      EXPECT_EQ(testing::readFile(testing::fromUtf8(outPth + kSep + c.outName)),
                testing::readFile(testing::fromUtf8(inPth + kSep + c.outName)))
          << c.listed;
      seen.push_back(c.listed);
    }
  }
  EXPECT_EQ(seen.size(), cases.size());
}

TEST(MatrixMarket, OneOutputNameForTwoInputsIsRefusedAsForCaseTwins) {
  // s1/ and s1.txt both give s1.bin.txt: the first writes it, the second is
  // passed over as a failure, as an output of this run would be overwritten.
  std::vector<SparseCase> cases = realWriterCases();
  SparseCase folder = cases[1];
  for (auto& [file, bytes] : folder.files) file = "s1" + file.substr(2);
  folder.listed = "s1";
  folder.outName = "s1.bin.txt";
  testing::TempDir root;
  const std::string inPth = root.str() + kSep + "in";
  writeCases({folder}, inPth);
  const std::string text = testing::readFile(mtxFixtures() / "dense" / "pbmc.txt");
  testing::writeFile(testing::fromUtf8(inPth + kSep + "s1.txt"), text);
  const testing::ProcessResult r = testing::runProcess(kProgram, {"--seed", "5", inPth});
  EXPECT_EQ(r.status, 1);
  const std::string out = inPth + kSep + "s1.bin.txt";
  testing::expectAccount(r.out, inPth, kSep,
                         {{"s1", "", true, "", folder.dense, testing::fromUtf8(out)},
                          {"s1.txt",
                           "skipped " + inPth + kSep + "s1.txt: its output " + out + " is the same file as " + out +
                               ", an output of this run, so writing it would overwrite that output\n",
                           false,
                           "",
                           "",
                           {}}});
}

TEST(MatrixMarket, AFolderGivenAsDirIsBinnedAsItsMatrix) {
  const fs::path dir = mtxFixtures() / "tenx_v3";
  testing::TempDir root;
  const std::string inPth = root.str() + kSep + "filtered_feature_bc_matrix";
  fs::create_directory(testing::fromUtf8(inPth));
  for (const auto& entry : fs::directory_iterator(dir)) fs::copy(entry.path(), testing::fromUtf8(inPth));
  const testing::ProcessResult r = testing::runProcess(kProgram, {"--seed", "8", inPth});
  EXPECT_EQ(r.status, 0) << r.out;
  const std::string skip = ": it holds the names of " + inPth + kSep + "matrix.mtx.gz, read with that matrix\n";
  testing::expectAccount(r.out, inPth, kSep,
                         {{"barcodes.tsv.gz", "skipped " + inPth + kSep + "barcodes.tsv.gz" + skip, false, "", "", {}},
                          {"features.tsv.gz", "skipped " + inPth + kSep + "features.tsv.gz" + skip, false, "", "", {}},
                          {"matrix.mtx.gz", "", true, "", realWriterCases()[1].dense,
                           testing::fromUtf8(inPth + kSep + "matrix.bin.txt")}});
}

TEST(MatrixMarket, WithoutNamesFilesCellsAreNumberedAndGenesLabelledByNumber) {
  testing::TempDir root;
  const std::string mtx =
      "%%MatrixMarket matrix coordinate integer general\n% made by hand\n3 14 4\n"
      "3 14 -2\n1 1 7\n2 5 9223372036854775807\n2 6 9223372036854775807\n";
  testing::writeFile(root.path() / "m.mtx", mtx);
  std::vector<std::string> cells, genes{"1", "2", "3"};
  for (int c = 1; c <= 14; ++c) cells.push_back(std::to_string(c));
  const testing::ProcessResult r = testing::runProcess(kProgram, {"--seed", "4", root.str()});
  EXPECT_EQ(r.status, 0) << r.out;
  // The sums wrap around as the text path's do.
  testing::expectAccount(r.out, root.str(), kSep,
                         {{"m.mtx", "", true, "", denseOf(mtx, cells, genes), root.path() / "m.bin.txt"}});
}

TEST(MatrixMarket, ManyBlocksOfEntriesInAnyLayoutBinAsTheDenseText) {
  // Entries in random order over several of the reader's blocks, plain and
  // gzip; now and then written another way (tabs, more spaces, CRLF, a sign,
  // a comment line), which the reader takes apart from the rest.
  constexpr std::size_t kGenes = 2000, kCells = 100;
  std::mt19937_64 rng(5);
  std::vector<std::pair<std::size_t, std::size_t>> places;
  for (std::size_t g = 1; g <= kGenes; ++g) {
    for (std::size_t c = 1; c <= kCells; ++c) {
      if (rng() % 10 < 4) places.emplace_back(g, c);
    }
  }
  std::shuffle(places.begin(), places.end(), rng);
  std::string mtx = "%%MatrixMarket matrix coordinate integer general\n%\n" + std::to_string(kGenes) + " " +
                    std::to_string(kCells) + " " + std::to_string(places.size()) + "\n";
  for (const auto& [g, c] : places) {
    const std::string v = std::to_string(1 + rng() % 300);
    switch (rng() % 50) {
      case 0:
        mtx += std::to_string(g) + "\t" + std::to_string(c) + "\t" + v + "\n";
        break;
      case 1:
        mtx += " " + std::to_string(g) + "  " + std::to_string(c) + " +" + v + "\r\n";
        break;
      case 2:
        mtx += "% a comment\n" + std::to_string(g) + " " + std::to_string(c) + " " + v + "\n";
        break;
      default:
        mtx += std::to_string(g) + " " + std::to_string(c) + " " + v + "\n";
    }
  }
  ASSERT_GT(mtx.size(), 3U << 18);
  testing::TempDir root;
  testing::writeFile(root.path() / "a.mtx", mtx);
  testing::writeFile(root.path() / "b.mtx.gz", testing::gzipped(mtx));
  std::vector<std::string> cells, genes;
  for (std::size_t c = 1; c <= kCells; ++c) cells.push_back(std::to_string(c));
  for (std::size_t g = 1; g <= kGenes; ++g) genes.push_back(std::to_string(g));
  std::string plain = mtx;
  for (std::size_t at = 0; (at = plain.find('+', at)) != std::string::npos;) plain.erase(at, 1);
  const std::string dense = denseOf(plain, cells, genes);
  const testing::ProcessResult r = testing::runProcess(kProgram, {"--seed", "6", root.str()});
  EXPECT_EQ(r.status, 0) << r.out.substr(0, 2000);
  testing::expectAccount(r.out, root.str(), kSep,
                         {{"a.mtx", "", true, "", dense, root.path() / "a.bin.txt"},
                          {"b.mtx.gz", "", true, "", dense, root.path() / "b.bin.txt"}});
}

// The shape of the bins (--bins, --bin-size, --disjoint) over a 10x folder
// of 80 cells and a hand-made matrix of 3: each binned as its dense text
// form with the bins the account prints in that shape, the fewer-than-K+2
// note when K + 2 exceeds its columns, the same bytes on any thread count;
// with --disjoint bins its cells cannot hold, the text path's failure, no
// entry summed and no output written.
TEST(MatrixMarket, TheBinShapeIsTheDenseTextsOne) {
  const SparseCase folder = realWriterCases()[0];  // v2: 80 cells, positions 1 to 79
  const std::string small = "%%MatrixMarket matrix coordinate integer general\n3 3 3\n1 1 4\n3 2 -1\n2 3 6\n";
  SparseCase few{
      "small.mtx", {{"small.mtx", small}}, {}, denseOf(small, {"1", "2", "3"}, {"1", "2", "3"}), "small.bin.txt"};
  struct ShapeCase {
    const char* name;
    std::vector<std::string> args;
    BinShape shape;
    bool fits;  // with --disjoint: the 80 cells hold the bins (3 cells never do)
  };
  const std::vector<ShapeCase> cases = {
      {"1000 bins", {"--bins", "1000"}, {1000, 10}, true},
      {"bins of 1", {"--bin-size", "1"}, {100, 1}, true},
      {"disjoint, 7 bins", {"--disjoint", "--bins", "7"}, {7, 10, true}, true},
      {"disjoint, 100 bins", {"--disjoint"}, {100, 10, true}, false},
  };
  for (const ShapeCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::string firstOutputs;
    for (const char* threads : {"1", "4"}) {
      SCOPED_TRACE(std::string("-t ") + threads);
      testing::TempDir root;
      const std::string inPth = root.str() + kSep + "in";
      writeCases({folder, few}, inPth);
      std::vector<std::string> args = c.args;
      for (const std::string a : {"--seed", "12", "-t", threads}) args.push_back(a);
      args.push_back(inPth);
      const testing::ProcessResult r = testing::runProcess(kProgram, args);
      const bool fails = c.shape.disjoint;  // the small matrix never holds disjoint bins
      EXPECT_EQ(r.status, fails ? 1 : 0) << r.out.substr(0, 2000);
      EXPECT_EQ(r.err, "");
      std::vector<testing::ListedInput> listed = listedFor({folder, few}, inPth, inPth, c.shape);
      auto undrawable = [&](testing::ListedInput& in, std::int64_t cols) {
        const std::int64_t drawable = cols - 2;
        in.echoed = false;
        in.noteShortLines = false;
        in.output.clear();
        in.after = std::to_string(cols) + " " + std::to_string(cols) + "\n" + inPth + kSep + in.name +
                   ": --disjoint: " + std::to_string(c.shape.count) + " bins of 10 positions need " +
                   std::to_string(c.shape.count * 10) + " distinct columns, and the header has " +
                   std::to_string(drawable) + " to draw from (positions 1 to " + std::to_string(drawable) +
                   "): no output is written\n";
      };
      for (testing::ListedInput& in : listed) {
        if (c.shape.disjoint && in.name == "small.mtx") undrawable(in, 4);
        if (!c.fits && in.name == "v2") undrawable(in, 81);
      }
      testing::expectAccount(r.out, inPth, kSep, listed);
      EXPECT_EQ(fs::exists(testing::fromUtf8(inPth + kSep + folder.outName)), c.fits);
      EXPECT_EQ(fs::exists(testing::fromUtf8(inPth + kSep + few.outName)), !c.shape.disjoint);
      // The same bytes on any number of threads.
      std::string outputs = testing::replaceAll(r.out, inPth, "DIR");
      for (const auto& [name, bytes] : testing::snapshot(testing::fromUtf8(inPth))) outputs += name + "\n" + bytes;
      if (firstOutputs.empty()) {
        firstOutputs = outputs;
      } else {
        EXPECT_EQ(outputs, firstOutputs);
      }
    }
  }
}

// A bad Matrix Market file: what it holds and what its read failure says.
struct BadCase {
  BadCase(std::string n, std::string m, std::string f, bool d = false, std::string c = "", std::string g = "")
      : name(std::move(n)),
        mtx(std::move(m)),
        failure(std::move(f)),
        drawn(d),
        cells(std::move(c)),
        genes(std::move(g)) {}
  std::string name;
  std::string mtx;
  std::string failure;  // the description after "read PATH: "
  bool drawn = false;   // the bins were drawn before it failed
  std::string cells;    // its barcodes file, when it has one
  std::string genes;    // its features file, when it has one
};

TEST(MatrixMarket, BadInputIsAReadFailureNamingTheFileAndLine) {
  const std::string head = "%%MatrixMarket matrix coordinate integer general\n";
  std::string cells14;
  for (int c = 1; c <= 14; ++c) cells14 += "c" + std::to_string(c) + "\n";
  const std::string supported =
      " is not supported (colbin reads \"%%MatrixMarket matrix coordinate\" integer, real or pattern, general)";
  const std::vector<BadCase> cases = {
      {"a_no_size", head + "% only a comment\n", "no size line (rows, columns and entries) after the banner"},
      {"b_size_two", head + "3 14\n1 1 1\n",
       "line 2: the size line is not three numbers (rows, columns, entries): \"3 14\""},
      {"c_size_word", head + "%\n3 x 1\n1 1 1\n",
       "line 3: the size line is not three numbers (rows, columns, entries): \"3 x 1\""},
      {"d_row_outside", head + "3 14 2\n1 1 1\n4 2 1\n",
       "line 4: the entry at row 4, column 2 is outside the 3 x 14 matrix of the size line", true},
      {"e_col_zero", head + "3 14 1\n1 0 1\n",
       "line 3: the entry at row 1, column 0 is outside the 3 x 14 matrix of the size line", true},
      {"f_fewer", head + "3 14 3\n1 1 1\n2 2 2\n", "the size line says 3 entries, the file has 2", true},
      {"g_more", head + "3 14 1\n1 1 1\n2 2 2\n", "line 4: more entries than the 1 of the size line", true},
      {"h_real_not_whole", "%%MatrixMarket matrix coordinate real general\n3 14 2\n1 1 2.0\n2 2 1.5\n",
       "line 4: the value 1.5 is not a whole number: colbin sums counts (round them, or write an integer matrix)",
       true},
      {"i_integer_decimal", head + "3 14 1\n1 1 2.0\n", "line 3: the value 2.0 is not an integer", true},
      {"j_short_entry", head + "3 14 1\n1 1\n", "line 3: an entry is 3 fields (row, column, value): \"1 1\"", true},
      {"k_complex", "%%MatrixMarket matrix coordinate complex general\n3 14 1\n1 1 1 0\n",
       "line 1: a complex matrix" + supported},
      {"l_array", "%%MatrixMarket matrix array integer general\n3 14\n",
       "line 1: an array (dense) Matrix Market matrix" + supported},
      {"m_symmetric", "%%MatrixMarket matrix coordinate integer symmetric\n3 3 1\n1 1 1\n",
       "line 1: a symmetric matrix" + supported},
      {"n_skew", "%%MatrixMarket matrix coordinate real skew-symmetric\n3 3 1\n2 1 1\n",
       "line 1: a skew-symmetric matrix" + supported},
      {"o_fewer_cells", head + "3 14 1\n1 1 1\n",
       "o_fewer_cells.barcodes.tsv: 13 names, fewer than the matrix's 14 cells", false,
       cells14.substr(0, cells14.rfind("c14"))},
      {"p_more_genes", head + "3 14 1\n1 1 1\n",
       "p_more_genes.features.tsv line 4: more names than the matrix's 3 genes", false, cells14, "g1\ng2\ng3\ng4\n"},
      // Of 100,000 columns the bins draw at most 1,000: the entries of the
      // others are read and checked all the same.
      {"q_undrawn_decimal", head + "3 100000 2\n1 1 1\n2 77777 1.5\n", "line 4: the value 1.5 is not an integer", true},
      {"r_undrawn_row_outside", head + "3 100000 2\n1 1 1\n4 77777 1\n",
       "line 4: the entry at row 4, column 77777 is outside the 3 x 100000 matrix of the size line", true},
      {"s_undrawn_fewer", head + "3 100000 3\n1 77777 1\n2 88888 2\n", "the size line says 3 entries, the file has 2",
       true},
  };
  testing::TempDir root;
  std::vector<testing::ListedInput> listed;
  for (const BadCase& c : cases) {
    testing::writeFile(root.path() / (c.name + ".mtx"), c.mtx);
    if (!c.cells.empty()) testing::writeFile(root.path() / (c.name + ".barcodes.tsv"), c.cells);
    if (!c.genes.empty()) testing::writeFile(root.path() / (c.name + ".features.tsv"), c.genes);
  }
  for (const BadCase& c : cases) {
    const std::string path = root.str() + kSep + c.name + ".mtx";
    const std::string skip = ": it holds the names of " + path + ", read with that matrix\n";
    if (!c.cells.empty()) {
      const std::string file = c.name + ".barcodes.tsv";
      listed.push_back({file, "skipped " + root.str() + kSep + file + skip, false, "", "", {}});
    }
    if (!c.genes.empty()) {
      const std::string file = c.name + ".features.tsv";
      listed.push_back({file, "skipped " + root.str() + kSep + file + skip, false, "", "", {}});
    }
    listed.push_back({c.name + ".mtx", "", c.drawn, "读取文件错误 read " + path + ": " + c.failure + "\n", "", {}});
  }
  std::sort(listed.begin(), listed.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  const testing::ProcessResult r = testing::runProcess(kProgram, {"--seed", "1", root.str()});
  EXPECT_EQ(r.status, 1);
  testing::expectAccount(r.out, root.str(), kSep, listed);
  // A failure leaves no row: at most the header row the bins gave.
  for (const BadCase& c : cases) {
    const std::string out = testing::readFile(root.path() / (c.name + ".bin.txt"));
    EXPECT_EQ(linesOf(out).size(), c.drawn ? 1U : 0U) << c.name;
  }
}

}  // namespace
}  // namespace colbin
