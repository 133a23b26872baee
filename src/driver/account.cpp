#include "driver/account.h"

#include <cstdint>

#include "binning/bin_table.h"
#include "binning/matrix_reader.h"
#include "binning/row_tally.h"
#include "driver/list_dir.h"

namespace colbin {

void Account::list(const std::vector<Input>& inputfiles) {
  std::string text = "[";
  for (std::size_t i = 0; i < inputfiles.size(); ++i) {
    if (i > 0) text += ' ';
    text += inputfiles[i].path;
  }
  text += "]\n";
  out_.write(text);
}

void Account::failure(Step step, std::string_view path, const IoError& error) {
  failed_ = true;
  const std::string detail = error.op + " " + std::string(path) + ": " + error.description + "\n";
  switch (step) {
    case Step::Listing:
      out_.write("Error happened in the file listing step!:" + detail);
      return;
    case Step::Creating:
      out_.write("创建文件错误 " + detail);
      return;
    // The opening message names the input only, and no line feed follows it:
    // the next text of the account continues its line. The reason (too many
    // open files, a permission) goes to standard error, so the account's
    // text stays as it has always been.
    case Step::Opening:
      out_.write("打开" + std::string(path) + "错误");
      err_.write("colbin: " + detail);
      return;
    case Step::Reading:
      out_.write("读取文件错误 " + detail);
      return;
    case Step::Writing:
      out_.write("写入文件错误 " + detail);
      return;
  }
}

void Account::binsUndrawable(std::string_view path, const MatrixReport& report) {
  failed_ = true;
  const BinShape& shape = report.shape;
  const std::int64_t cols = report.header ? report.header->cols : 0;
  const std::int64_t drawable = cols > 2 ? cols - 2 : 0;
  const std::string need = shape.size > INT64_MAX / shape.count ? "more than " + std::to_string(INT64_MAX)
                                                                : std::to_string(shape.count * shape.size);
  out_.write(std::string(path) + ": --disjoint: " + std::to_string(shape.count) +
             (shape.count == 1 ? " bin of " : " bins of ") + std::to_string(shape.size) +
             (shape.size == 1 ? " position needs " : " positions need ") + need +
             " distinct columns, and the header has " + std::to_string(drawable) + " to draw from" +
             (drawable > 0 ? " (positions 1 to " + std::to_string(drawable) + ")" : "") + ": no output is written\n");
}

void Account::skipped(std::string_view path, const Skip& skip) {
  std::string why;
  switch (skip.why) {
    case Skip::Why::IsManifest:
      why = "it is this run's manifest";
      break;
    case Skip::Why::NoTxt:
      why = "its name holds no \".txt\", so the output would overwrite it";
      break;
    case Skip::Why::NoTxtForOutputDir:
      why = "its name holds no \".txt\", which its output's name needs (\".txt\" becomes \".bin.txt\")";
      break;
    case Skip::Why::OutputIsManifest:
      why = "its output " + skip.output + " is this run's manifest, so writing it would overwrite the manifest";
      break;
    case Skip::Why::OutputIsInput:
      why = "its output " + skip.output + " is the same file, so writing it would overwrite the input";
      break;
    case Skip::Why::OutputIsUnreadInput:
      why = "its output " + skip.output + " is the same file as " + skip.other +
            ", an input not yet read, so writing it would overwrite that input";
      break;
    case Skip::Why::OutputIsEarlierOutput:
      why = "its output " + skip.output + " is the same file as " + skip.other +
            ", an output of this run, so writing it would overwrite that output";
      failed_ = true;
      break;
    case Skip::Why::NamesOfMatrix:
      why = "it holds the names of " + skip.other + ", read with that matrix";
      break;
  }
  out_.write("skipped " + std::string(path) + ": " + why + "\n");
}

void Account::shortLines(std::string_view path, std::int64_t count, std::int64_t firstLine) {
  out_.write(std::string(path) + ": " + std::to_string(count) + (count == 1 ? " data line had" : " data lines had") +
             " fewer fields than the bins need (first at line " + std::to_string(firstLine) +
             "); the missing fields were counted as 0\n");
}

void Account::fewerThreads(unsigned started, unsigned asked) {
  err_.write("colbin: the system started only " + std::to_string(started) + " of the " + std::to_string(asked) +
             " threads asked for (a limit on processes or memory, such as ulimit -u or a container's pids.max); "
             "running on " +
             std::to_string(started) + "\n");
}

void Account::invalidUtf16(std::string_view path, std::int64_t count, std::uint64_t firstByte) {
  out_.write(std::string(path) + ": " + std::to_string(count) +
             (count == 1 ? " invalid UTF-16 code unit was" : " invalid UTF-16 code units were") +
             " read as U+FFFD (first at byte " + std::to_string(firstByte) + ")\n");
}

void Account::matrixNotes(std::string_view path, const MatrixReport& report) {
  const std::string file(path);
  if ((report.header && report.header->nul) || report.firstRowNul) {
    out_.write(file + ": its header or first data line holds NUL bytes: the file does not look like text\n");
  }
  const BinShape& shape = report.shape;
  if (report.header && !report.header->undrawable && report.header->cols < shape.leastCols()) {
    const HeaderFacts& header = *report.header;
    std::string note = file + ": the header has " + std::to_string(header.cols) +
                       (header.cols == 1 ? " non-empty field" : " non-empty fields") + ", fewer than the " +
                       std::to_string(shape.leastCols()) + " that bins of " + std::to_string(shape.size) +
                       (shape.size == 1 ? " position" : " positions") + " need: every bin is empty and every sum is 0";
    if (header.moreCommasThanTabs) {
      note += "; it holds more commas than tabs: the file does not look tab-separated";
    }
    out_.write(note + "\n");
  }
  if (report.header && report.rowsOneFieldMore) {
    std::string lines;
    if (report.rowsChecked == 1) {
      lines = "its only data line has";
    } else if (report.rowsChecked < RowTally::kRowsToCheck) {
      lines = "each of its " + std::to_string(report.rowsChecked) + " data lines has";
    } else {
      lines = "each of its first " + std::to_string(report.rowsChecked) + " data lines has";
    }
    out_.write(file + ": " + lines +
               " one field more than the header: the header seems to lack the label column's name (as R's "
               "write.table writes it), so the column names, in the manifest too, are shifted by one; "
               "write.table(..., col.names = NA) writes that name\n");
  }
  if (report.decimalFields > 0) {
    const std::string lines = report.rowsCheckedForDecimals == 1
                                  ? "its first data line"
                                  : "its first " + std::to_string(report.rowsCheckedForDecimals) + " data lines";
    out_.write(file + ": " + std::to_string(report.decimalFields) + (report.decimalFields == 1 ? " field" : " fields") +
               " that the bins draw in " + lines +
               (report.decimalFields == 1 ? " is a decimal number" : " are decimal numbers") +
               " (such as 2.0 or 1.5), which count as 0: write the counts as integers (pandas: "
               "df.astype(int); R: storage.mode(m) <- \"integer\" after round())\n");
  }
}

void Account::add(const DeferredAccount& deferred, const std::function<void(const std::string&)>& manifestRows) {
  for (const DeferredAccount::Piece& piece : deferred.pieces_) {
    switch (piece.where) {
      case DeferredAccount::Where::Out:
        out_.write(piece.text);
        break;
      case DeferredAccount::Where::Err:
        err_.write(piece.text);
        break;
      case DeferredAccount::Where::Manifest:
        manifestRows(piece.text);
        break;
    }
  }
  if (deferred.account_.failed_) failed_ = true;
}

int Account::status() {
  // The outputs may all be written, but an account that did not arrive in
  // full is a failure too: say so where it can still be read.
  const std::string lost = out_.failure();
  if (!lost.empty()) {
    if (!lossReported_) err_.write("colbin: the account could not be written to standard output: " + lost + "\n");
    lossReported_ = true;
    return 1;
  }
  return failed_ ? 1 : 0;
}

}  // namespace colbin
