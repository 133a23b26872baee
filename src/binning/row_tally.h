// What a run of data lines added up to once their rows were written: the
// lines and the short ones among them, so that a short line is reported by
// its line number in the file however the lines were cut into runs.
#pragma once

#include <cstdint>

namespace colbin {

struct RowTally {
  std::int64_t lines = 0;       // every line, blank ones included
  std::int64_t shortLines = 0;  // data lines with too few fields for some bin
  std::int64_t firstShort = 0;  // the first of them, as an index among `lines`

  // Counts the next line.
  void count(bool isShort) {
    if (isShort) {
      if (shortLines == 0) firstShort = lines;
      ++shortLines;
    }
    ++lines;
  }

  // Adds the tally of the lines that come right after these.
  void add(const RowTally& next) {
    if (next.shortLines > 0 && shortLines == 0) firstShort = lines + next.firstShort;
    shortLines += next.shortLines;
    lines += next.lines;
  }
};

}  // namespace colbin
