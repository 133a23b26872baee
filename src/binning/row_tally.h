// What a run of data lines added up to once their rows were written: the
// lines and the short ones among them, so that a short line is reported by
// its line number in the file however the lines were cut into runs; and the
// field counts of the file's first data lines, which say whether the header
// names the label column.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>

namespace colbin {

struct RowTally {
  // The most data lines whose fields are counted, the first ones of a file:
  // enough to tell how a matrix was written, few enough that a large file
  // costs nothing more.
  static constexpr std::int64_t kRowsToCheck = 1000;

  std::int64_t lines = 0;       // every line, blank ones included
  std::int64_t rows = 0;        // the lines that are not blank: each wrote a row
  std::int64_t shortLines = 0;  // data lines with too few fields for some bin
  std::int64_t firstShort = 0;  // the first of them, as an index among `lines`

  // The data lines (blank ones are none) whose field counts were compared
  // with the one a row is expected to have, from the first on: the
  // comparing stops at the first line with another count, or after
  // kRowsToCheck lines.
  std::int64_t checkedRows = 0;
  bool otherFields = false;  // the last of them has another count
  bool firstRowNul = false;  // the first of them holds a NUL byte
  bool skipChecks = false;   // the lines before these settled the comparing: none of these is compared

  // The file's first data lines whose drawn fields are looked at for
  // decimal numbers (2.0, 1.5), which count as 0: a few, since each costs a
  // walk over its fields, and a matrix written with floats has them on
  // every line. How many each of them has, from the first on.
  static constexpr std::size_t kRowsToCheckDecimals = 10;
  std::array<std::uint32_t, kRowsToCheckDecimals> decimals{};
  std::size_t decimalRows = 0;
  bool skipDecimals = false;  // the lines before these were enough

  bool checkingDecimals() const { return !skipDecimals && decimalRows < kRowsToCheckDecimals; }
  void checkDecimals(std::uint32_t fields) { decimals[decimalRows++] = fields; }
  std::int64_t decimalFields() const {
    std::int64_t sum = 0;
    for (std::size_t i = 0; i < decimalRows; ++i) sum += decimals[i];
    return sum;
  }

  // Counts the next line, a row unless it is blank.
  void count(bool isShort, bool isRow = true) {
    rows += isRow ? 1 : 0;
    if (isShort) {
      if (shortLines == 0) firstShort = lines;
      ++shortLines;
    }
    ++lines;
  }

  // Whether the next data line's fields are to be counted.
  bool checking() const { return !skipChecks && !settled(); }
  // Counts the next data line's comparison: whether it has the expected
  // number of fields, and whether it holds a NUL byte (looked at on the
  // first only).
  void check(bool expected, bool nul) {
    if (checkedRows == 0) firstRowNul = nul;
    ++checkedRows;
    otherFields = !expected;
  }
  // Whether the lines counted so far settle the comparing for the file.
  bool settled() const { return otherFields || checkedRows >= kRowsToCheck; }

  // A tally for lines that come after those of `before`, and perhaps after
  // more: it counts from zero, and compares no field counts when `before`
  // has settled them.
  static RowTally after(const RowTally& before) {
    RowTally next;
    next.skipChecks = before.settled();
    next.skipDecimals = !before.checkingDecimals();
    return next;
  }

  // Adds the tally of the lines that come right after these.
  void add(const RowTally& next) {
    if (next.shortLines > 0 && shortLines == 0) firstShort = lines + next.firstShort;
    shortLines += next.shortLines;
    lines += next.lines;
    rows += next.rows;
    if (!settled()) {
      const std::int64_t take = std::min(kRowsToCheck - checkedRows, next.checkedRows);
      if (checkedRows == 0 && take > 0) firstRowNul = next.firstRowNul;
      if (next.otherFields && next.checkedRows <= take) otherFields = true;
      checkedRows += take;
    }
    const std::size_t decimalTake = std::min(kRowsToCheckDecimals - decimalRows, next.decimalRows);
    for (std::size_t i = 0; i < decimalTake; ++i) decimals[decimalRows + i] = next.decimals[i];
    decimalRows += decimalTake;
  }
};

}  // namespace colbin
