// HDF5 count matrices through the built program: the 10x .h5 and AnnData
// .h5ad files of tests/fixtures/hdf5 (DropletUtils, anndata, h5py; made by
// its make_fixtures.sh), each binned exactly as its dense text form
// (counts.txt) is with the bins the account echoes, on every thread count;
// the output names, -o, --shard, --manifest and --layer; and every file that
// cannot be read as a read failure naming what is wrong.
#include <gtest/gtest.h>
#include <algorithm>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "codec/hdf5_matrix.h"
#include "driver/shard.h"
#include "platform/files.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/verify_run.h"

namespace colbin {
namespace {

namespace fs = std::filesystem;

const std::string kProgram = COLBIN_EXE;
const std::string kSep{platform::PthSep};
const std::string kReadFailure = "读取文件错误 read ";

fs::path hdf5Fixtures() { return testing::fromUtf8(COLBIN_TEST_DATA) / "fixtures" / "hdf5"; }

std::string fixtureBytes(const std::string& name) { return testing::readFile(hdf5Fixtures() / name); }

// The first `genes` rows and `cells` cells of the dense counts.
std::string denseCorner(std::size_t genes, std::size_t cells) {
  std::istringstream in(fixtureBytes("counts.txt"));
  std::string out;
  std::string line;
  // The bound is inclusive because row 0 is the header: denseCorner(20, 12) gives 21 lines of 13
  // fields. A shorter text ends the loop at getline, and a shorter row gives the fields it has.
  for (std::size_t r = 0; r <= genes && std::getline(in, line); ++r) {
    std::vector<std::string> f = testing::referenceSplit(line);
    // The tab goes before each field but the first, so no row ends in a tab.
    for (std::size_t c = 0; c <= cells && c < f.size(); ++c) out += (c ? "\t" : "") + f[c];
    out += "\n";
  }
  return out;
}

// A readable fixture: its name and the dense text it must bin as.
struct Readable {
  std::string name;
  std::string dense;
};

// Pairs each fixture that must bin with its expected text. The first six hold the whole of
// counts.txt; the types_ files and the user block file hold only its corner of 20 genes and 12
// cells.
std::vector<Readable> readableFixtures() {
  const std::string counts = fixtureBytes("counts.txt");
  std::vector<Readable> cases;
  for (const char* name : {"csc_float32.h5ad", "csr_int32.h5ad", "dense_float32.h5ad", "dense_int64_gzip.h5ad",
                           "tenx_v2.h5", "tenx_v3.h5"}) {
    cases.push_back({name, counts});
  }
  for (const char* type : {"float16", "float64", "int64", "int8", "uint16", "uint64", "chunked_uint16_gzip",
                           "chunked_uint64_shuffle", "chunked_float32_gzip_shuffle"}) {
    cases.push_back({std::string("types_") + type + ".h5", denseCorner(20, 12)});
  }
  cases.push_back({"userblock_512.h5", denseCorner(20, 12)});  // recognised by the signature at offset 512
  // In the order the account lists them.
  std::sort(cases.begin(), cases.end(), [](const Readable& a, const Readable& b) { return a.name < b.name; });
  return cases;
}

// Cuts at the last dot, so csr_int32.h5ad gives csr_int32 and its output is csr_int32.bin.txt.
// Names that differ only in extension therefore share one output name. A name without a dot comes
// back whole.
std::string stemOf(const std::string& name) { return name.substr(0, name.rfind('.')); }

// Builds the expected account entries in the order of the cases, which must be the order the
// account lists them in. The outPth argument is the directory the outputs land in: the -o
// directory, or the input directory when a run has no -o.
std::vector<testing::ListedInput> listedFor(const std::vector<Readable>& cases, const std::string& outPth) {
  std::vector<testing::ListedInput> listed;
  for (const Readable& c : cases) {
    testing::ListedInput in{c.name, "",      true,
                            "",     c.dense, testing::fromUtf8(outPth + kSep + stemOf(c.name) + ".bin.txt")};
    in.noteShortLines = true;
    listed.push_back(in);
  }
  return listed;
}

class Hdf5Inputs : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip raised in SetUp keeps the test body from running, so each test of this fixture can
    // take HDF5 support for granted. Hdf5Absent checks the opposite condition, so a given build
    // runs one group or the other.
    if (!codec::Hdf5Matrix::available()) GTEST_SKIP() << "this build reads no HDF5 files";
  }
};

TEST_F(Hdf5Inputs, EveryFixtureBinsAsItsDenseTextOnEveryThreadCount) {
  const std::vector<Readable> cases = readableFixtures();
  testing::TempDir root;
  const std::string inPth = root.str() + kSep + "in";
  fs::create_directories(testing::fromUtf8(inPth));
  for (const Readable& c : cases) testing::writeFile(testing::fromUtf8(inPth + kSep + c.name), fixtureBytes(c.name));
  // Taken once the fixtures are written and before the first run, so the comparison at the end
  // shows that runs with -o add, change or remove nothing in the input directory.
  const auto inBefore = testing::snapshot(testing::fromUtf8(inPth));
  std::string firstOut;
  // The header row split into fields. Index 0 is the heading of the label column, so the first
  // cell is at index 1, the same numbering the manifest uses in its third column.
  const std::vector<std::string> cells =
      testing::referenceSplit(fixtureBytes("counts.txt").substr(0, fixtureBytes("counts.txt").find('\n')));
  for (const std::string threads : {"1", "2", "4"}) {
    SCOPED_TRACE("-t " + threads);
    // Each thread count gets its own output directory and manifest, so no run can pass on files an
    // earlier one left behind.
    const std::string outPth = root.str() + kSep + "out" + threads;
    const std::string manifest = root.str() + kSep + "manifest" + threads + ".tsv";
    const testing::ProcessResult r =
        testing::runProcess(kProgram, {"--seed", "5", "-t", threads, "-o", outPth, "--manifest", manifest, inPth});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.err, "");
    testing::expectAccount(r.out, inPth, kSep, listedFor(cases, outPth));
    if (firstOut.empty()) {
      firstOut = r.out;
    } else {
      // The output and manifest paths differ between the runs, so equal accounts also mean that
      // neither path is printed in them.
      EXPECT_EQ(r.out, firstOut);
    }
    // The manifest names the cells drawn.
    std::size_t rows = 0;
    std::istringstream in(testing::readFile(testing::fromUtf8(manifest)));
    for (std::string row; std::getline(in, row);) {
      const std::vector<std::string> f = testing::referenceSplit(row);
      // Only the rows of tenx_v3.h5 are checked, as the manifest covers every input of the run.
      if (f.size() != 4 || !f[0].ends_with("tenx_v3.h5")) continue;
      ++rows;
      // at() throws on an index past the header, so a cell number out of range fails the test
      // instead of reading beyond the vector.
      EXPECT_EQ(f[3], cells.at(std::stoul(f[2]))) << row;
    }
    // The exact total keeps the loop above from passing because no row matched.
    EXPECT_EQ(rows, 1000U);
  }
  EXPECT_EQ(testing::snapshot(testing::fromUtf8(inPth)), inBefore);
}

TEST_F(Hdf5Inputs, OutputsBesideTheInputsAndDealtByShardAsAnyInput) {
  std::vector<Readable> cases = readableFixtures();
  // Sorted by name, the first six are the csc, csr, two dense and two tenx files, since "tenx"
  // comes before "types". These are the ones holding the full counts.
  cases.resize(6);
  testing::TempDir root;
  const std::string inPth = root.str() + kSep + "in";
  fs::create_directories(testing::fromUtf8(inPth));
  for (const Readable& c : cases) testing::writeFile(testing::fromUtf8(inPth + kSep + c.name), fixtureBytes(c.name));
  // Without -o the outputs land beside the inputs. This run must come first: its files are the
  // reference the sharded runs are compared with, and those runs repeat its seed so that they draw
  // the same bins.
  testing::ProcessResult r = testing::runProcess(kProgram, {"--seed", "3", inPth});
  EXPECT_EQ(r.status, 0) << r.out;
  testing::expectAccount(r.out, inPth, kSep, listedFor(cases, inPth));
  const std::string outPth = root.str() + kSep + "out";
  std::size_t seen = 0;
  for (std::size_t s = 0; s < 2; ++s) {
    r = testing::runProcess(kProgram, {"--seed", "3", "-o", outPth, "--shard", std::to_string(s) + "/2", inPth});
    EXPECT_EQ(r.status, 0) << r.out;
    for (const Readable& c : cases) {
      const std::string out = stemOf(c.name) + ".bin.txt";
      // The shard is chosen by the output name, not the input name, so the test has to ask with
      // the .bin.txt name.
      if (!Shard{s, 2}.holds(out)) continue;
      EXPECT_NE(r.out.find(inPth + kSep + c.name), std::string::npos);
      EXPECT_EQ(testing::readFile(testing::fromUtf8(outPth + kSep + out)),
                testing::readFile(testing::fromUtf8(inPth + kSep + out)))
          << c.name;
      ++seen;
    }
  }
  // Over shards 0/2 and 1/2 the six outputs must be met six times in total; an output dropped by
  // both shards would leave the sum short.
  EXPECT_EQ(seen, cases.size());
}

// Each run: the files, --layer's value (empty: none), and for each file the
// piece of its read failure, or empty when it bins as the dense counts.
struct LayerRun {
  std::string layer;
  std::vector<std::pair<std::string, std::string>> files;
};

TEST_F(Hdf5Inputs, LayerChoosesTheCountsAndEveryUnreadableFileFailsSayingWhy) {
  const std::string counts = fixtureBytes("counts.txt");
  // An empty failure text means the file must bin, except for bad_huge_extent.h5, which the loop
  // below handles by name. Only the "raw" run has no failing file.
  const std::vector<LayerRun> runs = {
      {"counts",
       {{"normalized.h5ad", ""},
        {"csr_int32.h5ad", "the file holds no layer counts: this file has no layers"},
        {"tenx_v3.h5", "a 10x file has no layers (asked for counts)"}}},
      {"raw", {{"normalized.h5ad", ""}}},
      {"spliced", {{"normalized.h5ad", "the file holds no layer spliced: this file's layers: counts, raw"}}},
      {"",
       {{"normalized.h5ad",
         "X/data holds 4.9688206 (gene CD79B, cell ATGCCAGAACGACT), not a whole number: the counts "
         "must be whole numbers; this file's layers: counts, raw"},
        {"lzf.h5ad", "X is compressed with the 'lzf' filter (HDF5 filter 32000), which this HDF5 library lacks"},
        {"bad_neither.h5", "neither a 10x matrix"},
        {"bad_two_genomes.h5", "genomes"},
        {"bad_barcodes_length.h5", "barcodes"},
        {"bad_data_text.h5", "data"},
        {"bad_huge_extent.h5", ""},
        {"bad_index_outside.h5", "indices"},
        {"bad_indptr_decreasing.h5", "indptr"},
        {"bad_indptr_past_data.h5", "indptr"},
        {"bad_missing_indices.h5", "indices"},
        {"bad_old_obs.h5ad", "obs"},
        {"bad_old_sparse.h5ad", "X"},
        {"bad_truncated_half.h5", "damaged or truncated HDF5 file"},
        {"bad_truncated_superblock.h5ad", "damaged or truncated HDF5 file"}}},
  };
  for (const LayerRun& run : runs) {
    SCOPED_TRACE("--layer " + run.layer);
    // A fresh directory for each run, so an output of one layer is never read as the result of
    // another.
    testing::TempDir root;
    const std::string inPth = root.str() + kSep + "in";
    fs::create_directories(testing::fromUtf8(inPth));
    for (const auto& [name, failure] : run.files) {
      testing::writeFile(testing::fromUtf8(inPth + kSep + name), fixtureBytes(name));
    }
    std::vector<std::string> args = {"--seed", "9", "-o", root.str() + kSep + "out"};
    if (!run.layer.empty()) args.insert(args.end(), {"--layer", run.layer});
    args.push_back(inPth);
    const testing::ProcessResult r = testing::runProcess(kProgram, args);
    bool failed = false;
    std::vector<Readable> good;
    for (const auto& [name, failure] : run.files) {
      SCOPED_TRACE(name);
      // The closing colon ties the match to the full name, so a .h5 name cannot match an .h5ad
      // file of the same stem.
      const std::string line = kReadFailure + inPth + kSep + name + ": ";
      const std::size_t at = r.out.find(line);
      // This must come before the test for an empty failure, which would otherwise expect the file
      // to bin.
      if (name == "bad_huge_extent.h5") {
        // Any failure: what the extent gives is the library's to say.
        EXPECT_NE(at, std::string::npos) << r.out;
        failed = true;
        continue;
      }
      if (failure.empty()) {
        EXPECT_EQ(at, std::string::npos) << r.out;
        good.push_back({name, counts});
        continue;
      }
      failed = true;
      // An assertion rather than an expectation, because the substr below needs a valid position.
      ASSERT_NE(at, std::string::npos) << r.out;
      // Keeps only the text from the end of the prefix to the end of the line. With the prefix at
      // 100, 50 bytes long, and the newline at 180, that is 30 bytes from 150. The file name has
      // to be cut off: bad_data_text.h5 itself contains "data", so searching the whole line would
      // prove nothing.
      const std::string said = r.out.substr(at + line.size(), r.out.find('\n', at) - at - line.size());
      EXPECT_NE(said.find(failure), std::string::npos) << said;
      // A failure leaves no row: at most the header row the bins gave.
      std::istringstream out(
          testing::readFile(testing::fromUtf8(root.str() + kSep + "out" + kSep + stemOf(name) + ".bin.txt")));
      std::size_t lines = 0;
      for (std::string l; std::getline(out, l);) ++lines;
      EXPECT_LE(lines, 1U);
    }
    // One unreadable file is enough to make the status of the whole run 1, even when others in it
    // were binned.
    EXPECT_EQ(r.status, failed ? 1 : 0) << r.out;
    if (!failed) testing::expectAccount(r.out, inPth, kSep, listedFor(good, root.str() + kSep + "out"));
  }
}

TEST_F(Hdf5Inputs, OneOutputNameForTwoInputsIsRefusedAsForCaseTwins) {
  // s1.h5 and s1.txt both give s1.bin.txt: the first writes it, the second
  // is passed over as a failure, as an output of this run would be
  // overwritten.
  testing::TempDir root;
  const std::string inPth = root.str() + kSep + "in";
  fs::create_directories(testing::fromUtf8(inPth));
  testing::writeFile(testing::fromUtf8(inPth + kSep + "s1.h5"), fixtureBytes("tenx_v3.h5"));
  testing::writeFile(testing::fromUtf8(inPth + kSep + "s1.txt"), fixtureBytes("counts.txt"));
  // With no -o both outputs fall in the input directory under the same name. s1.h5 sorts before
  // s1.txt, which makes it the one that writes.
  const testing::ProcessResult r = testing::runProcess(kProgram, {"--seed", "5", inPth});
  EXPECT_EQ(r.status, 1);
  const std::string out = inPth + kSep + "s1.bin.txt";
  testing::expectAccount(r.out, inPth, kSep,
                         {{"s1.h5", "", true, "", fixtureBytes("counts.txt"), testing::fromUtf8(out)},
                          {"s1.txt",
                           "skipped " + inPth + kSep + "s1.txt: its output " + out + " is the same file as " + out +
                               ", an output of this run, so writing it would overwrite that output\n",
                           false,
                           "",
                           "",
                           {}}});
}

// A build without HDF5 (Windows, under wine; the portable build): each HDF5
// file fails saying this build reads none, status 1, and the other inputs
// are binned.
TEST(Hdf5Absent, EachHdf5FileFailsSayingThisBuildReadsNoneAndTheOthersAreBinned) {
  if (codec::Hdf5Matrix::available()) GTEST_SKIP() << "this build reads HDF5 files";
  testing::TempDir root;
  const std::string inPth = root.str() + kSep + "in";
  fs::create_directories(testing::fromUtf8(inPth));
  for (const char* name : {"csr_int32.h5ad", "tenx_v3.h5"}) {
    testing::writeFile(testing::fromUtf8(inPth + kSep + name), fixtureBytes(name));
  }
  testing::writeFile(testing::fromUtf8(inPth + kSep + "m.txt"), fixtureBytes("counts.txt"));
  const testing::ProcessResult r = testing::runProcess(kProgram, {"--seed", "2", inPth});
  EXPECT_EQ(r.status, 1) << r.out;
  // The expected entry of a refused file. The failure is worded "open" and not "read" as in
  // kReadFailure, so that constant cannot be used here.
  auto fails = [&](const std::string& name) {
    return testing::ListedInput{
        name, "", false, "读取文件错误 open " + inPth + kSep + name + ": " + std::string(codec::kNoHdf5) + "\n",
        "",   {}};
  };
  testing::ListedInput text{
      "m.txt", "", true, "", fixtureBytes("counts.txt"), testing::fromUtf8(inPth + kSep + "m.bin.txt")};
  text.noteShortLines = true;
  // In name order the text file falls between the two HDF5 files, so this also shows that a
  // failure does not stop the inputs after it.
  testing::expectAccount(r.out, inPth, kSep, {fails("csr_int32.h5ad"), text, fails("tenx_v3.h5")});
}

}  // namespace
}  // namespace colbin
