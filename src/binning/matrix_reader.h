// The matrix reader: reads one input matrix, draws the bin table from its
// header line, and writes the output's header row, then the data rows of
// the lines after it, block by block on the threads of a ParallelRows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "binning/bin_sums.h"
#include "binning/bin_table.h"
#include "binning/byte_io.h"
#include "binning/clock.h"
#include "binning/io_error.h"
#include "binning/line_reader.h"
#include "binning/parallel_rows.h"
#include "binning/seeds.h"
#include "binning/simd/kernels.h"
#include "binning/sparse_matrix.h"

namespace colbin {

// What a header line says about its file.
struct HeaderFacts {
  std::int64_t fields = 0;  // its fields, empty ones included
  std::int64_t cols = 0;    // its non-empty fields: below BinShape::leastCols(), every bin is empty
  bool nul = false;         // it holds a NUL byte
  // With --disjoint, the header has too few columns for count x size
  // distinct positions: no bin is drawn, and the file fails.
  bool undrawable = false;
  // Looked at only when `cols` is below BinShape::leastCols():
  bool moreCommasThanTabs = false;  // it holds more commas than tabs
};

// Told what a header line says and the bins drawn from it, once they are
// all drawn, with the header line (after seqTrim) they were drawn from: the
// reader reports facts, and its listener says them in words (the account)
// or keeps them (the manifest). Both are valid during the call only. An
// undrawable header (HeaderFacts::undrawable) is told with no bin drawn.
class HeaderListener {
 public:
  virtual ~HeaderListener() = default;
  virtual void headerRead(const HeaderFacts& facts, std::string_view header, const BinTable& bin_indexmaps) = 0;
};

// What the reader needs from outside: who is told each header's facts and
// bins, the pause after each bin, the seeds of the bins (already told which
// file this is), the kernel set the run uses, the shape of the bins, and the
// files a sparse matrix takes its names from (none when null).
struct ReaderServices {
  HeaderListener& header;
  Clock& clock;
  SeedSource& seeds;
  const simd::ScanKernels& kernels;
  BinShape shape{};  // the bins each file's table has
  const MatrixCompanions* companions = nullptr;
};

// How the reading of one input went.
struct MatrixReport {
  BinShape shape;                     // the bins drawn
  std::optional<IoError> readError;   // the failed read the input ended with
  std::int64_t rows = 0;              // the data rows written: the lines after the header that are not blank
  std::int64_t shortLines = 0;        // data lines with too few fields for some bin
  std::int64_t firstShortLine = 0;    // 1-based line number of the first of them
  std::optional<HeaderFacts> header;  // none when the first line is blank, or there is none
  // The first data lines (at most RowTally::kRowsToCheck) whose field counts
  // were compared with the header's, and whether each has exactly one
  // field more than the header.
  std::int64_t rowsChecked = 0;
  bool rowsOneFieldMore = false;
  bool firstRowNul = false;  // the first data line holds a NUL byte
  // The first data lines (at most RowTally::kRowsToCheckDecimals) whose
  // drawn fields were looked at, and how many of those are decimal numbers.
  std::int64_t rowsCheckedForDecimals = 0;
  std::int64_t decimalFields = 0;
};

// Reads matrices one after another, the rows of each on the threads of a
// ParallelRows, keeping its buffers (the header line's, the bin table and
// its lookup) from one file to the next.
class MatrixReader {
 public:
  explicit MatrixReader(ParallelRows& pool) : pool_(pool) {}
  MatrixReader(const MatrixReader&) = delete;
  MatrixReader& operator=(const MatrixReader&) = delete;

  // Reads `matfile` to its end, writing rows to `out`. A first line that
  // announces a sparse format (sparseFormatOf) makes the input that matrix,
  // binned as binSparse does, with the names of `services.companions`.
  // Otherwise the header line
  // (read in blocks of `lineBlockSize`) has its facts and bins told to the
  // services' listener once they are drawn; the rows of the lines after it
  // are written on the pool's threads (see ParallelRows::run for
  // `busyThreads`). The output, the report and what the listener is told
  // are the same byte for byte whatever the number of threads. Running out of
  // memory, on any of them, is the file's read failure.
  MatrixReport read(ByteSource& matfile, OutputBuffer& out, const ReaderServices& services,
                    std::size_t lineBlockSize = LineReader::kDefaultBlockSize, unsigned busyThreads = 0);

 private:
  ParallelRows& pool_;
  LineReader::Storage lineStorage_;
  std::string carried_;  // the bytes read past a long header line, once its buffer is given back
  BinTable bins_;        // the file in hand's, drawn into the last file's memory
  BinLookup lookup_;     // the file in hand's, shared read-only by the pool's threads
};

// One matrix read as MatrixReader does, on the calling thread alone, its
// lines read in blocks of `blockSize`.
MatrixReport readMatrix(ByteSource& matfile, OutputBuffer& out, const ReaderServices& services,
                        std::size_t blockSize = LineReader::kDefaultBlockSize);

// The header step: counts the fields and `cols` of the stripped, non-blank
// header line `matfileRaw`, writes the output's header row and draws the bins
// into `bin_indexmaps` (in its shape), then tells the services' listener
// what the header says about the file, and gives it. When the bins cannot
// be drawn (`undrawable`), no bin is drawn, nothing is written, and the
// listener is told the facts with every bin empty.
HeaderFacts headerStep(std::string_view matfileRaw, BinTable& bin_indexmaps, OutputBuffer& out,
                       const ReaderServices& services);

}  // namespace colbin
