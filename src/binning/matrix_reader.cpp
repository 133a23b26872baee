#include "binning/matrix_reader.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <string_view>

#include "binning/bin_table.h"
#include "binning/int_format.h"
#include "binning/line_fields.h"

namespace colbin {

namespace {

void appendInt(OutputBuffer& out, std::int64_t value) { out.commit(formatInt64(value, out.reserve(kMaxInt64Chars))); }

}  // namespace

HeaderFacts headerStep(std::string_view matfileRaw, BinTable& bin_indexmaps, OutputBuffer& out,
                       const ReaderServices& services) {
  // One pass over the line counts the fields and the non-empty ones; of the
  // fields themselves only the first, the label column's name, is kept, so
  // the header costs no memory beyond its line however many fields it has.
  std::int64_t fields = 0;
  std::int64_t cols = 0;
  std::string_view label;
  for (std::string_view rest = matfileRaw;;) {
    const auto tab = rest.find('\t');
    const std::string_view field = rest.substr(0, tab);
    if (fields == 0) label = field;
    ++fields;
    cols += field.empty() ? 0 : 1;
    if (tab == std::string_view::npos) break;
    rest.remove_prefix(tab + 1);
  }

  HeaderFacts facts;
  facts.fields = fields;
  facts.cols = cols;
  facts.nul = std::memchr(matfileRaw.data(), 0, matfileRaw.size()) != nullptr;
  const BinShape& shape = bin_indexmaps.shape();
  BinDraw draw(1, cols - 1, shape);
  if (shape.disjoint && !draw.possible()) {
    // No bin is drawn and no row written: the file fails, its counts told.
    facts.undrawable = true;
    services.header.headerRead(facts, matfileRaw, bin_indexmaps);
    return facts;
  }

  out.append(label);
  out.append('\t');
  for (std::int64_t n = 1; n <= shape.count; ++n) {
    out.append("bin");
    appendInt(out, n);
    out.append('\t');

    draw.draw(n, services.seeds, bin_indexmaps.positionsToDraw(n));
    services.clock.pauseNanosecond();
  }
  out.append('\n');

  if (cols < shape.leastCols()) {
    const auto commas = std::count(matfileRaw.begin(), matfileRaw.end(), ',');
    facts.moreCommasThanTabs = commas > fields - 1;
  }
  services.header.headerRead(facts, matfileRaw, bin_indexmaps);
  return facts;
}

namespace {

// The data rows of one file, on any thread of the pool: each run of lines is
// summed by a BinSums of its own over the file's lookup, which every thread
// shares and none writes.
class DataRows final : public RowWriter {
 public:
  DataRows(const BinLookup& lookup, const simd::ScanKernels& kernels, std::int64_t headerFields)
      : lookup_(lookup), kernels_(kernels), headerFields_(headerFields) {}
  void writeRows(std::string_view lines, OutputBuffer& out, RowTally& tally) const override {
    BinSums sums(lookup_, kernels_, headerFields_);
    sums.writeRows(lines, out, tally);
  }

 private:
  const BinLookup& lookup_;
  const simd::ScanKernels& kernels_;
  std::int64_t headerFields_;  // 0: no header
};

}  // namespace

MatrixReport MatrixReader::read(ByteSource& matfile, OutputBuffer& out, const ReaderServices& services,
                                std::size_t lineBlockSize, unsigned busyThreads) {
  MatrixReport report;
  report.shape = services.shape;
  LinesRead read;  // the lines after the header
  // Running out of memory (a line longer than memory can hold) ends this
  // file as a failed read would: the rows before it stand, and the batch
  // goes on with the next file.
  try {
    // The header step: the first line, when it is not blank.
    LineReader matfileReader(matfile, services.kernels, lineStorage_, lineBlockSize);
    const LineReader::Line first = matfileReader.next();
    BinTable& bin_indexmaps = bins_;
    bin_indexmaps.reset(services.shape);  // no bins when the first line is blank
    const std::string_view header = seqTrim(first.text);
    if (const SparseFormat* sparse = sparseFormatOf(header)) {
      if (first.last && matfileReader.error()) {
        report.readError = matfileReader.error();
        return report;
      }
      static const MatrixCompanions kNoCompanions;
      const MatrixCompanions& companions = services.companions ? *services.companions : kNoCompanions;
      const std::unique_ptr<SparseMatrix> matrix =
          sparse->open(header, first.last ? std::string_view() : matfileReader.buffered(), matfile, companions);
      binSparse(*matrix, out, services, bin_indexmaps, report);
      return report;
    }
    if (!header.empty()) report.header = headerStep(header, bin_indexmaps, out, services);
    if (report.header && report.header->undrawable) {
      // Not read further: the file fails, and no row of it is written.
    } else if (first.last) {
      read.error = matfileReader.error();
    } else {
      // A header line longer than a block grew the line buffer: what was
      // read past it (at most a block) is kept aside and the buffer given
      // back, so that the rows' blocks do not come on top of it.
      std::string_view carried = matfileReader.buffered();
      if (lineStorage_.grown(lineBlockSize)) {
        carried_.assign(carried);
        carried = carried_;
        lineStorage_.shrink(lineBlockSize);
      }
      lookup_.build(bin_indexmaps);
      const DataRows dataRows(lookup_, services.kernels, report.header ? report.header->fields : 0);
      pool_.run(matfile, carried, out, dataRows, services.kernels, busyThreads, read);
    }
  } catch (const std::bad_alloc&) {
    read.error = IoError{"read", "out of memory"};
  }
  report.readError = std::move(read.error);
  report.rows = read.tally.rows;
  report.shortLines = read.tally.shortLines;
  // Line numbers count from 1; the tally's lines start at line 2, after the
  // first line.
  if (read.tally.shortLines > 0) report.firstShortLine = read.tally.firstShort + 2;
  report.rowsChecked = read.tally.checkedRows;
  report.rowsOneFieldMore = read.tally.checkedRows > 0 && !read.tally.otherFields;
  report.firstRowNul = read.tally.firstRowNul;
  report.rowsCheckedForDecimals = static_cast<std::int64_t>(read.tally.decimalRows);
  report.decimalFields = read.tally.decimalFields();
  return report;
}

MatrixReport readMatrix(ByteSource& matfile, OutputBuffer& out, const ReaderServices& services, std::size_t blockSize) {
  ParallelRows oneThread(1, blockSize);
  return MatrixReader(oneThread).read(matfile, out, services, blockSize);
}

}  // namespace colbin
