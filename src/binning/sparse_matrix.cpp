#include "binning/sparse_matrix.h"

#include <algorithm>
#include <array>
#include <limits>
#include <new>

#include "binning/bin_table.h"
#include "binning/int_format.h"
#include "binning/matrix_market.h"
#include "binning/matrix_reader.h"
#include "binning/stream_lines.h"

namespace colbin {

namespace {

// The one registration of each sparse format.
constexpr std::array kSparseFormats{
    SparseFormat{"Matrix Market", announcesMatrixMarket, openMatrixMarket},
};

constexpr std::int64_t kSumsPerReserve = 256;

std::string numberText(std::int64_t n) {
  char digits[kMaxInt64Chars];
  return std::string(digits, formatInt64(n, digits));
}

// The bins each column is in, from the bin table: column c (from 0) is field
// c + 1 of the dense form's lines, after the label.
class ColumnBins {
 public:
  ColumnBins(const BinTable& bins, std::int64_t cols) : from_(static_cast<std::size_t>(cols) + 2, 0) {
    auto columnOf = [cols](std::int64_t position) { return position >= 1 && position <= cols ? position - 1 : -1; };
    for (std::int64_t n = 1; n <= bins.binCount(); ++n) {
      for (const std::int64_t p : bins.bin(n)) {
        if (const std::int64_t c = columnOf(p); c >= 0) ++from_[static_cast<std::size_t>(c) + 2];
      }
    }
    for (std::size_t k = 2; k < from_.size(); ++k) {
      if (from_[k] > 0) drawn_.push_back(static_cast<std::int64_t>(k) - 2);
      from_[k] += from_[k - 1];
    }
    bins_.resize(from_.back());
    for (std::int64_t n = 1; n <= bins.binCount(); ++n) {
      for (const std::int64_t p : bins.bin(n)) {
        if (const std::int64_t c = columnOf(p); c >= 0) {
          bins_[from_[static_cast<std::size_t>(c) + 1]++] = static_cast<std::uint32_t>(n - 1);
        }
      }
    }
  }
  // The columns in some bin, ascending.
  std::span<const std::int64_t> drawn() const { return drawn_; }
  // The bins of column `c` (from 0), by their numbers less 1, each as often
  // as the column is drawn into it.
  std::span<const std::uint32_t> of(std::int64_t c) const {
    const auto k = static_cast<std::size_t>(c);
    return {bins_.data() + from_[k], from_[k + 1] - from_[k]};
  }

 private:
  std::vector<std::uint32_t> from_;  // column c's bins: bins_[from_[c], from_[c + 1])
  std::vector<std::uint32_t> bins_;
  std::vector<std::int64_t> drawn_;
};

// The sums of every row, `binCount` a row, added up as the text path adds
// them: unsigned, so that they wrap around, written back as two's
// complement. They are held bin by bin, a bin's sums of every row side by
// side: the entries of a column (a cell) come in the order of their rows
// in the files 10x and most writers make, so they add to one stretch of
// memory read forward, not to a line of the table a row (800 bytes apart
// at 100 bins) that the cache has long dropped.
class RowSums final : public EntrySink {
 public:
  RowSums(const ColumnBins& columns, std::int64_t rows, std::int64_t binCount)
      : columns_(columns),
        rows_(static_cast<std::size_t>(rows)),
        binCount_(static_cast<std::size_t>(binCount)),
        sums_(rows_ * binCount_, 0) {}
  void entry(std::int64_t row, std::int64_t col, std::int64_t value) override {
    std::uint64_t* const sums = sums_.data() + static_cast<std::size_t>(row);
    for (const std::uint32_t bin : columns_.of(col)) sums[bin * rows_] += static_cast<std::uint64_t>(value);
  }
  std::span<const std::int64_t> drawnColumns() const override { return columns_.drawn(); }
  // Row r's sums, bin by bin, into `into` (binCount of them).
  void row(std::int64_t r, std::uint64_t* into) const {
    const std::uint64_t* from = sums_.data() + static_cast<std::size_t>(r);
    for (std::size_t b = 0; b < binCount_; ++b, from += rows_) into[b] = *from;
  }

 private:
  const ColumnBins& columns_;
  std::size_t rows_;
  std::size_t binCount_;
  std::vector<std::uint64_t> sums_;
};

}  // namespace

std::span<const SparseFormat> sparseFormats() { return kSparseFormats; }

const SparseFormat* sparseFormatOf(std::string_view firstLine, std::span<const SparseFormat> formats) {
  for (const SparseFormat& format : formats) {
    if (format.announces(firstLine)) return &format;
  }
  return nullptr;
}

Result<std::vector<std::string>> readNames(const NamesFile& file, std::int64_t expected, std::string_view what) {
  Result<std::vector<std::string>> names;
  Result<std::unique_ptr<ByteSource>> opened = file.open();
  if (!opened.ok()) {
    names.error = IoError{opened.error->op, file.name + ": " + opened.error->description};
    return names;
  }
  StreamLines lines(*opened.value);
  while (const std::optional<std::string_view> line = lines.next()) {
    if (static_cast<std::int64_t>(names.value.size()) == expected) {
      return Result<std::vector<std::string>>::failure("read", file.name + " line " + numberText(lines.lineNumber()) +
                                                                   ": more names than the matrix's " +
                                                                   numberText(expected) + " " + std::string(what));
    }
    names.value.emplace_back(line->substr(0, line->find('\t')));
  }
  if (lines.error()) {
    return Result<std::vector<std::string>>::failure(lines.error()->op, file.name + ": " + lines.error()->description);
  }
  if (static_cast<std::int64_t>(names.value.size()) < expected) {
    return Result<std::vector<std::string>>::failure(
        "read", file.name + ": " + numberText(static_cast<std::int64_t>(names.value.size())) +
                    " names, fewer than the matrix's " + numberText(expected) + " " + std::string(what));
  }
  return names;
}

void binSparse(SparseMatrix& matrix, OutputBuffer& out, const ReaderServices& services, BinTable& bins,
               MatrixReport& report) {
  bins.reset(services.shape);
  const std::int64_t binCount = bins.binCount();
  const Result<SparseMatrix::Size> size = matrix.size();
  if (!size.ok()) {
    report.readError = size.error;
    return;
  }
  // The sums take rows x binCount x 8 bytes, and a column a few more: a
  // size no memory could hold is the read failure running out of it is.
  const auto most =
      static_cast<std::int64_t>(std::numeric_limits<std::size_t>::max() / 2 / (static_cast<std::size_t>(binCount) * 8));
  if (size.value.rows > most || size.value.cols > most) {
    report.readError = IoError{"read", "out of memory"};
    return;
  }
  Result<std::vector<std::string>> columns = matrix.columnNames();
  if (!columns.ok()) {
    report.readError = columns.error;
    return;
  }
  Result<std::vector<std::string>> labels = matrix.rowLabels();
  if (!labels.ok()) {
    report.readError = labels.error;
    return;
  }

  // The dense form's header line, and the bins drawn from it.
  std::string header(kSparseLabelName);
  for (std::int64_t c = 0; c < size.value.cols; ++c) {
    header += '\t';
    if (columns.value.empty()) {
      header += numberText(c + 1);
    } else {
      header += columns.value[static_cast<std::size_t>(c)];
    }
  }
  columns.value = {};
  report.header = headerStep(header, bins, out, services);
  header = {};
  // With --disjoint and too few columns, no bin is drawn: the file fails
  // with no row written, its entries unread, as the text path reads no row.
  if (report.header->undrawable) return;

  const ColumnBins columnBins(bins, size.value.cols);
  RowSums sums(columnBins, size.value.rows, binCount);
  if (std::optional<IoError> err = matrix.entries(sums)) {
    report.readError = std::move(err);
    return;
  }
  std::vector<std::uint64_t> rowSums(static_cast<std::size_t>(binCount));
  for (std::int64_t r = 0; r < size.value.rows; ++r) {
    const std::string label = labels.value.empty() ? numberText(r + 1) : labels.value[static_cast<std::size_t>(r)];
    // The dense line of a matrix without columns is its label alone: blank,
    // it gives no row, as in the text path.
    if (size.value.cols == 0 && label.empty()) continue;
    out.append(label);
    out.append('\t');
    // Room for the sums in runs of at most kSumsPerReserve, so that a row of
    // many bins asks the buffer for room piece by piece.
    sums.row(r, rowSums.data());
    const std::uint64_t* const row = rowSums.data();
    for (std::int64_t from = 0; from < binCount; from += kSumsPerReserve) {
      const std::int64_t to = std::min(binCount, from + kSumsPerReserve);
      char* o = out.reserve(static_cast<std::size_t>(to - from) * (kMaxInt64Chars + 1));
      for (std::int64_t b = from; b < to; ++b) {
        o = formatInt64(static_cast<std::int64_t>(row[b]), o);  // two's complement: the wrapped sum
        *o++ = '\t';
      }
      out.commit(o);
    }
    out.append('\n');
    ++report.rows;  // counted as the text path counts its data rows
  }
}

}  // namespace colbin
