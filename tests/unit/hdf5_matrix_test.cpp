// The HDF5 matrices over files the real writers made (DropletUtils'
// write10xCounts, anndata, h5py; tests/fixtures/hdf5/make_fixtures.sh): the
// names, gene IDs and entries of chosen cells equal the counts of the dense
// text the same script wrote, whatever the layout, value type and chunk of
// the read; every damaged file and layout no reader should take is a failure
// that names what is wrong. A build without HDF5 says it reads none.
#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <map>
#include <numeric>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "codec/hdf5_matrix.h"
#include "codec/sparse_layout.h"
#include "support/sanitizers.h"
#include "support/temp_dir.h"

namespace colbin {
namespace {

using codec::Hdf5Layout;
using codec::Hdf5Matrix;
using codec::MatrixEntry;

std::string fixture(const std::string& name) { return std::string(COLBIN_TEST_DATA) + "/fixtures/hdf5/" + name; }

// counts.txt: a header of cell names, then a row per gene, its ID first.
struct DenseCounts {
  std::vector<std::string> cells;
  std::vector<std::string> genes;
  std::vector<std::vector<std::int64_t>> values;  // [gene][cell]
};

const DenseCounts& counts() {
  static const DenseCounts dense = [] {
    DenseCounts d;
    std::istringstream in(testing::readFile(testing::fromUtf8(fixture("counts.txt"))));
    std::string line;
    auto fields = [](const std::string& l) {
      std::vector<std::string> f;
      std::istringstream s(l);
      for (std::string x; std::getline(s, x, '\t');) f.push_back(x);
      return f;
    };
    std::getline(in, line);
    d.cells = fields(line);
    d.cells.erase(d.cells.begin());
    while (std::getline(in, line)) {
      std::vector<std::string> f = fields(line);
      d.genes.push_back(f[0]);
      std::vector<std::int64_t> row;
      for (std::size_t i = 1; i < f.size(); ++i) row.push_back(std::stoll(f[i]));
      d.values.push_back(std::move(row));
    }
    return d;
  }();
  return dense;
}

// What a sink was handed: the sum at each (gene, cell), and whether every
// entry's place among the drawn cells was right.
class Collected : public codec::MatrixEntrySink {
 public:
  explicit Collected(std::vector<std::int64_t> drawn) : drawn_(std::move(drawn)) {}
  void take(std::span<const MatrixEntry> entries) override {
    for (const MatrixEntry& e : entries) {
      ASSERT_LT(e.drawn, drawn_.size());
      EXPECT_EQ(drawn_[e.drawn], e.cell);
      sums[{e.gene, e.cell}] += e.value;
    }
  }
  std::map<std::pair<std::int64_t, std::int64_t>, std::int64_t> sums;

 private:
  std::vector<std::int64_t> drawn_;
};

// The nonzero counts of the dense text in the given cells, and genes below
// `genes` (cells and genes from the first).
std::map<std::pair<std::int64_t, std::int64_t>, std::int64_t> expected(const std::vector<std::int64_t>& drawn,
                                                                       std::size_t genes) {
  std::map<std::pair<std::int64_t, std::int64_t>, std::int64_t> m;
  for (std::size_t g = 0; g < genes; ++g) {
    for (const std::int64_t c : drawn) {
      const std::int64_t v = counts().values[g][static_cast<std::size_t>(c)];
      if (v != 0) m[{static_cast<std::int64_t>(g), c}] = v;
    }
  }
  return m;
}

std::vector<std::int64_t> firstCells(std::int64_t n) {
  std::vector<std::int64_t> all(static_cast<std::size_t>(n));
  std::iota(all.begin(), all.end(), 0);
  return all;
}

std::unique_ptr<Hdf5Matrix> openOk(const std::string& name, std::string_view layer = {}) {
  auto r = Hdf5Matrix::open(fixture(name), layer);
  EXPECT_TRUE(r.ok()) << name << ": " << (r.error ? r.error->op + ": " + r.error->description : "");
  return std::move(r.value);
}

class Hdf5MatrixTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!Hdf5Matrix::available()) GTEST_SKIP() << "this build reads no HDF5 files";
  }
};

struct Readable {
  const char* file;
  const char* layer;
  Hdf5Layout layout;
  const char* dataset;
};

void PrintTo(const Readable& r, std::ostream* os) { *os << r.file << (*r.layer ? " --layer " : "") << r.layer; }

class Hdf5Readable : public Hdf5MatrixTest, public ::testing::WithParamInterface<Readable> {};

// Every writer's file gives the names and the counts of the dense text: all
// cells, a few chosen ones, and in reads of a few entries at a time (which
// cut cells and chunks anywhere).
TEST_P(Hdf5Readable, NamesAndEntriesAreTheCounts) {
  const Readable& p = GetParam();
  const std::unique_ptr<Hdf5Matrix> m = openOk(p.file, p.layer);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->layout(), p.layout);
  EXPECT_EQ(m->dataset(), p.dataset);
  EXPECT_EQ(m->geneIds(), counts().genes);
  EXPECT_EQ(m->cellNames(), counts().cells);
  if (p.layout == Hdf5Layout::TenX || p.layout == Hdf5Layout::TenXGenome) {
    EXPECT_EQ(m->geneNames(), counts().genes);  // write10xCounts takes the row names as symbols too
  }
  const std::vector<std::vector<std::int64_t>> draws = {firstCells(m->cells()), {0, 7, 41, 79}, {13}, {}};
  for (const unsigned threads : {1U, 4U}) {
    for (const std::size_t chunk : {Hdf5Matrix::kChunkEntries, std::size_t{3}}) {
      for (const std::vector<std::int64_t>& drawn : draws) {
        Collected got(drawn);
        const std::optional<IoError> error = m->readCells(drawn, got, chunk, threads);
        ASSERT_FALSE(error) << error->description;
        EXPECT_EQ(got.sums, expected(drawn, counts().genes.size()))
            << drawn.size() << " cells, chunks of " << chunk << ", " << threads << " threads";
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Writers, Hdf5Readable,
                         ::testing::Values(Readable{"tenx_v3.h5", "", Hdf5Layout::TenX, "matrix"},
                                           Readable{"tenx_v2.h5", "", Hdf5Layout::TenXGenome, "unknown"},
                                           Readable{"dense_float32.h5ad", "", Hdf5Layout::AnnDataDense, "X"},
                                           Readable{"dense_int64_gzip.h5ad", "", Hdf5Layout::AnnDataDense, "X"},
                                           Readable{"csr_int32.h5ad", "", Hdf5Layout::AnnDataCsr, "X"},
                                           Readable{"csc_float32.h5ad", "", Hdf5Layout::AnnDataCsc, "X"},
                                           Readable{"normalized.h5ad", "counts", Hdf5Layout::AnnDataCsr,
                                                    "layers/counts"},
                                           Readable{"normalized.h5ad", "raw", Hdf5Layout::AnnDataCsr, "raw/X"}),
                         [](const auto& info) {
                           std::string name = std::string(info.param.file) + "_" + info.param.layer;
                           for (char& c : name) c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                           return name;
                         });

// Data of every integer and floating type, narrow and wide, signed or not,
// reads as the same whole numbers; so do lists read from their chunks'
// bytes (gzip, shuffle or both, cells across chunks), on one thread or
// several, and a file behind a user block.
TEST_F(Hdf5MatrixTest, ValuesOfEveryTypeAreExact) {
  struct Case {
    const char* file;
    bool fromChunks;
  };
  for (const Case& c :
       {Case{"types_int8.h5", false}, Case{"types_uint16.h5", false}, Case{"types_int64.h5", false},
        Case{"types_uint64.h5", false}, Case{"types_float16.h5", false}, Case{"types_float64.h5", false},
        Case{"types_chunked_uint16_gzip.h5", true}, Case{"types_chunked_uint64_shuffle.h5", true},
        Case{"types_chunked_float32_gzip_shuffle.h5", true}, Case{"userblock_512.h5", true}}) {
    SCOPED_TRACE(c.file);
    const std::unique_ptr<Hdf5Matrix> m = openOk(c.file);
    ASSERT_TRUE(m);
    ASSERT_EQ(m->genes(), 20);
    ASSERT_EQ(m->cells(), 12);
    EXPECT_EQ(m->readsChunkBytes(), c.fromChunks);
    for (const std::vector<std::int64_t>& drawn : {firstCells(12), std::vector<std::int64_t>{1, 5, 11}}) {
      for (const unsigned threads : {1U, 3U}) {
        Collected got(drawn);
        ASSERT_FALSE(m->readCells(drawn, got, Hdf5Matrix::kChunkEntries, threads));
        EXPECT_EQ(got.sums, expected(drawn, 20)) << drawn.size() << " cells, " << threads << " threads";
      }
    }
  }
}

// The layers of an .h5ad, as --layer names them.
TEST_F(Hdf5MatrixTest, LayersAreListed) {
  EXPECT_EQ(openOk("normalized.h5ad")->layers(), (std::vector<std::string>{"counts", "raw"}));
  EXPECT_TRUE(openOk("csr_int32.h5ad")->layers().empty());
  EXPECT_TRUE(openOk("tenx_v3.h5")->layers().empty());
}

struct Refused {
  const char* file;
  const char* layer;
  bool atOpen;                     // refused when opened; otherwise when its cells are read
  std::vector<const char*> words;  // in the failure's description
};

void PrintTo(const Refused& r, std::ostream* os) { *os << r.file << (*r.layer ? " --layer " : "") << r.layer; }

class Hdf5Refused : public Hdf5MatrixTest, public ::testing::WithParamInterface<Refused> {};

// Each failure names the dataset and what is wrong with it.
TEST_P(Hdf5Refused, FailsNamingWhatIsWrong) {
  const Refused& p = GetParam();
  auto r = Hdf5Matrix::open(fixture(p.file), p.layer);
  std::optional<IoError> error = r.error;
  if (r.ok()) {
    ASSERT_FALSE(p.atOpen) << "opened";
    const std::vector<std::int64_t> drawn = firstCells(r.value->cells());
    Collected got(drawn);
    error = r.value->readCells(drawn, got);
  } else {
    EXPECT_TRUE(p.atOpen) << error->description;
  }
  ASSERT_TRUE(error) << "read without a failure";
  EXPECT_EQ(error->op, "read");
  for (const char* word : p.words) EXPECT_NE(error->description.find(word), std::string::npos) << error->description;
}

INSTANTIATE_TEST_SUITE_P(
    Files, Hdf5Refused,
    ::testing::Values(
        Refused{"normalized.h5ad",
                "",
                false,
                {"X/data holds ", "not a whole number", "this file's layers: counts, raw", "gene ", "cell "}},
        Refused{"normalized.h5ad", "spliced", true, {"no layer spliced", "this file's layers: counts, raw"}},
        Refused{"csr_int32.h5ad", "counts", true, {"no layer counts", "this file has no layers"}},
        Refused{"tenx_v3.h5", "counts", true, {"a 10x file has no layers"}},
        Refused{"lzf.h5ad", "", true, {"X is compressed with the 'lzf' filter", "32000", "gzip"}},
        Refused{"bad_truncated_half.h5", "", true, {"damaged or truncated HDF5 file", "truncated file"}},
        Refused{"bad_truncated_superblock.h5ad", "", true, {"damaged or truncated HDF5 file"}},
        Refused{"bad_indptr_decreasing.h5", "", true, {"matrix/indptr decreases at position 6 (15 then 12)"}},
        Refused{"bad_indptr_past_data.h5", "", true, {"matrix/indptr ends at 52, past the 47 entries stored"}},
        Refused{"bad_index_outside.h5", "", false, {"matrix/indices holds 20 at entry 8, outside the shape's 20"}},
        Refused{"bad_chunk_damaged.h5", "", false, {"matrix/data (chunk 0): a compressed chunk"}},
        Refused{"bad_barcodes_length.h5", "", true, {"matrix/barcodes holds 11 names for the 12 cells"}},
        Refused{"bad_missing_indices.h5", "", true, {"the file holds no matrix/indices"}},
        Refused{"bad_data_text.h5", "", true, {"matrix/data holds no numbers"}},
        Refused{"bad_two_genomes.h5", "", true, {"a 10x file of 2 genomes (GRCh38, mm10)"}},
        Refused{"bad_neither.h5", "", true, {"neither a 10x matrix", "nor an AnnData file", "holds results"}},
        Refused{"bad_old_obs.h5ad", "", true, {"obs is a compound dataset", "anndata before 0.7"}},
        Refused{
            "bad_old_sparse.h5ad", "", true, {"X is an h5sparse group (h5sparse_format 'csr')", "anndata before 0.7"}},
        Refused{"counts.txt", "", true, {"not an HDF5 file"}}),
    [](const auto& info) {
      std::string name = std::string(info.param.file) + "_" + info.param.layer;
      for (char& c : name) c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
      return name;
    });

// Where the file keeps a list per cell, only the drawn cells' entries are
// read: a bad index in an undrawn cell goes unseen, in a drawn one it fails.
TEST_F(Hdf5MatrixTest, OnlyTheDrawnCellsAreRead) {
  const std::unique_ptr<Hdf5Matrix> m = openOk("bad_index_outside.h5");  // cell 3's first entry is bad
  ASSERT_TRUE(m);
  const std::vector<std::int64_t> without = {0, 2, 4, 11};
  Collected got(without);
  EXPECT_FALSE(m->readCells(without, got));
  EXPECT_EQ(got.sums, expected(without, 20));
  const std::vector<std::int64_t> with = {0, 3};
  Collected failed(with);
  EXPECT_TRUE(m->readCells(with, failed));
}

TEST_F(Hdf5MatrixTest, DrawnCellsMustAscendWithinTheMatrix) {
  const std::unique_ptr<Hdf5Matrix> m = openOk("tenx_v3.h5");
  ASSERT_TRUE(m);
  for (const std::vector<std::int64_t>& drawn : std::vector<std::vector<std::int64_t>>{{5, 5}, {7, 3}, {80}, {-1}}) {
    Collected got(drawn);
    EXPECT_TRUE(m->readCells(drawn, got)) << drawn[0];
  }
}

// An extent far past memory (here, 2^40 barcodes never written) fails that
// file; the sanitizer build reports such an allocation itself, so it is left
// out there.
TEST_F(Hdf5MatrixTest, AnExtentPastMemoryIsAFailure) {
  if (testing::kAddressSanitizer) GTEST_SKIP() << "AddressSanitizer reports allocations this large";
  auto r = Hdf5Matrix::open(fixture("bad_huge_extent.h5"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error->description, "out of memory");
}

TEST_F(Hdf5MatrixTest, AMissingFileFailsToOpen) {
  const testing::TempDir dir;
  auto r = Hdf5Matrix::open(dir.str() + "/none.h5");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error->op, "open");
}

// A file cut short anywhere fails, whatever its layout. A 10x file (fixed
// length names) with a stretch of its bytes zeroed fails or reads, but never
// crashes or hangs. (Zeroed bytes in the global heap that holds the
// variable-length names of an .h5ad can make HDF5 1.10 itself loop for ever:
// that damage is left out here.)
TEST_F(Hdf5MatrixTest, DamagedFilesFailCleanly) {
  const testing::TempDir dir;
  const auto path = dir.path() / "damaged";
  auto readAll = [&](unsigned threads = 1) -> std::optional<IoError> {
    auto r = Hdf5Matrix::open(testing::TempDir::utf8(path));
    if (!r.ok()) return r.error;
    const std::vector<std::int64_t> drawn = firstCells(r.value->cells());
    Collected got(drawn);
    return r.value->readCells(drawn, got, Hdf5Matrix::kChunkEntries, threads);
  };
  // The 10x files are read from their chunks' bytes (gzip with shuffle, and
  // gzip alone, read in part), on one thread and on several.
  for (const char* name : {"tenx_v3.h5", "types_chunked_uint16_gzip.h5", "csr_int32.h5ad"}) {
    SCOPED_TRACE(name);
    const std::string whole = testing::readFile(testing::fromUtf8(fixture(name)));
    for (std::size_t size = 0; size < whole.size(); size += 1999) {
      testing::writeFile(path, whole.substr(0, size));
      EXPECT_TRUE(readAll()) << "cut at " << size;
    }
    if (std::string_view(name).ends_with(".h5ad")) continue;
    for (std::size_t at = 0; at + 64 < whole.size(); at += 1499) {
      std::string damaged = whole;
      damaged.replace(at, 64, 64, '\0');
      testing::writeFile(path, damaged);
      static_cast<void>(readAll());
      static_cast<void>(readAll(3));
    }
  }
}

// Without HDF5 every open says this build reads none.
TEST(Hdf5Absent, OpenSaysThisBuildReadsNoHdf5) {
  if (Hdf5Matrix::available()) GTEST_SKIP() << "this build reads HDF5 files";
  auto r = Hdf5Matrix::open(fixture("tenx_v3.h5"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error->description, codec::kNoHdf5);
}

TEST(Hdf5Signature, IsToldByTheFirstEightBytes) {
  EXPECT_TRUE(codec::isHdf5Signature(testing::readFile(testing::fromUtf8(fixture("tenx_v3.h5"))).substr(0, 8)));
  EXPECT_FALSE(codec::isHdf5Signature(std::string_view("\x89HDF\r\n\x1a", 7)));
  EXPECT_FALSE(codec::isHdf5Signature("gene\tc1\tc2\n"));
  for (const std::uint64_t at : {0, 512, 1024, 4096, 1 << 20}) EXPECT_TRUE(codec::isHdf5SignatureOffset(at)) << at;
  for (const std::uint64_t at : {1, 256, 511, 768, 1536}) EXPECT_FALSE(codec::isHdf5SignatureOffset(at)) << at;
}

// Whole numbers are exact to the ends of the 64-bit integers; nothing else
// is one.
TEST(SparseLayout, WholeValues) {
  EXPECT_EQ(codec::wholeValue(3.0), 3);
  EXPECT_EQ(codec::wholeValue(-0.0), 0);
  EXPECT_EQ(codec::wholeValue(-9223372036854775808.0), INT64_MIN);
  EXPECT_EQ(codec::wholeValue(9223372036854774784.0), 9223372036854774784);  // the largest double below 2^63
  for (const double v : {0.5, -1.25, 9223372036854775808.0, 1e300, -1e300, HUGE_VAL, double{NAN}}) {
    EXPECT_FALSE(codec::wholeValue(v)) << v;
  }
}

}  // namespace
}  // namespace colbin
