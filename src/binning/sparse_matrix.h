// Matrices that are not line text (Matrix Market, and any sparse format after
// it): a source yields the column names, then its entries, and the code here
// does the rest exactly as the text path would for the dense form of the same
// matrix. The bins are drawn by headerStep from a header line made of the
// label column's name and the column names, so the account's header counts,
// the bin echo, the bins' shape, the fewer-than-BinShape::leastCols() rule,
// --disjoint's failure and the manifest are the text path's; each row's bin
// sums are added up straight from the entries, in a table of rows x
// binCount() 64-bit sums (never the dense matrix), and the rows are written
// in row order once every entry is in.
//
// A new format is a SparseMatrix of its own and one line in the table of
// formats: sparseFormats() (sparse_matrix.cpp) for a format of the core, the
// driver's table (driver/sparse_inputs.cpp) for one read through a library
// of codec/; nothing else in the reader, the driver or the account changes.
// A format read by random access (HDF5) opens the input again by its path,
// which the companions carry.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "binning/byte_io.h"
#include "binning/io_error.h"

namespace colbin {

struct ReaderServices;
struct MatrixReport;

// The name of the label column of every sparse matrix's output: the header
// of the dense form is this, then the column (cell) names.
inline constexpr std::string_view kSparseLabelName = "gene";

// A file of names that comes with a matrix (a 10x folder's barcodes.tsv.gz,
// say): its name as messages tell it, and how to open its decoded text.
struct NamesFile {
  std::string name;
  std::function<Result<std::unique_ptr<ByteSource>>()> open;
};

// The files a matrix input takes its names from, found by the driver beside
// the matrix. Without a file, the columns are numbered from 1 and the rows
// labelled by their numbers from 1.
struct MatrixCompanions {
  std::optional<NamesFile> columns;  // one name a line, in column order
  std::optional<NamesFile> rows;     // one row a line, its label the first tab-separated field
  // The matrix file's name, for messages, when the input is a folder that
  // holds it; empty when the input is the matrix file itself.
  std::string matrixName;
  // The input's path as the system takes it, for a format that reads the
  // file itself rather than its decoded stream; empty: none.
  std::string systemPath;
  // The dataset a file of several matrices is read from (--layer); empty:
  // the file's own default.
  std::string layer;
  // The readers a format may read its file with at once (the run's threads).
  unsigned readers = 1;
  // Held by a format whose readers take every thread of the run for the
  // whole file, so that the run reads such files one at a time, whichever
  // thread reads them; none: nothing else reads at once.
  std::mutex* oneAtATime = nullptr;
};

// Told every entry of a sparse matrix, in any order: row and column from 0,
// within the size the source gave. Entries at one place add up.
class EntrySink {
 public:
  virtual ~EntrySink() = default;
  virtual void entry(std::int64_t row, std::int64_t col, std::int64_t value) = 0;
  // The columns whose entries count (ascending, distinct, each from 0 to
  // the matrix's columns less 1): the entries of any other column may be
  // left unread, or read and not told.
  virtual std::span<const std::int64_t> drawnColumns() const = 0;
};

// One sparse matrix being read. The calls come in this order: size(), then
// columnNames() and rowLabels() (either may be skipped by a failure before
// it), then entries(). A failure is the input's read failure, its
// description naming the file and the line when there is one.
class SparseMatrix {
 public:
  struct Size {
    std::int64_t rows = 0;
    std::int64_t cols = 0;
  };
  virtual ~SparseMatrix() = default;
  // Reads up to the entries: the matrix's size.
  virtual Result<Size> size() = 0;
  // The `cols` column names; an empty vector: none, the columns are numbered.
  virtual Result<std::vector<std::string>> columnNames() = 0;
  // The `rows` row labels; an empty vector: none, the rows are numbered.
  virtual Result<std::vector<std::string>> rowLabels() = 0;
  // Reads every entry to the end of the matrix, telling each to `sink`.
  virtual std::optional<IoError> entries(EntrySink& sink) = 0;
};

// A sparse format: whether the first line of a decoded input announces it,
// and the matrix read from that input: its first line (`firstLine`, without
// its line end), then the bytes `ahead` already read past it, then the rest
// of `text`. `text` and `companions` outlive the matrix; the others are
// valid during the call only.
struct SparseFormat {
  std::string_view name;
  bool (*announces)(std::string_view firstLine);
  std::unique_ptr<SparseMatrix> (*open)(std::string_view firstLine, std::string_view ahead, ByteSource& text,
                                        const MatrixCompanions& companions);
};

// The sparse formats of the core (the reader's default; the driver's table
// adds those read through codec/).
std::span<const SparseFormat> sparseFormats();
// The format of `formats` that `firstLine` announces, or null: the input is
// line text.
const SparseFormat* sparseFormatOf(std::string_view firstLine, std::span<const SparseFormat> formats = sparseFormats());

// Reads the names of `file` as a names file is read: one a line, the first
// tab-separated field of each (a CR before the line feed dropped), `expected`
// of them; more or fewer is a failure naming the file, and with more the
// first line too much. `what` names what the names are of ("cells", "genes").
Result<std::vector<std::string>> readNames(const NamesFile& file, std::int64_t expected, std::string_view what);

// Bins `matrix` into `out` as the text path bins its dense form: the header
// row and the bins from the label column's name and the column names, then a
// row for every matrix row in order, its label and its sums, `bins` drawn
// in the shape of `services`. Fills the header facts, the rows written and the read failure
// of `report`; with bins that cannot be drawn (--disjoint), it reads no
// entry.
void binSparse(SparseMatrix& matrix, OutputBuffer& out, const ReaderServices& services, class BinTable& bins,
               MatrixReport& report);

}  // namespace colbin
