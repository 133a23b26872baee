// Reads the console account back: which files were listed and, for each
// header, its counts and the bins drawn, so a test can recompute every sum
// without knowing the seeds.
#pragma once

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "binning/bin_table.h"

namespace colbin::testing {

struct HeaderEcho {
  std::int64_t fields = 0;
  std::int64_t cols = 0;
  BinTable bins;
};

// Parses one header echo of `bins` bins (its counts, then a line per bin)
// starting at `pos` in `text`; advances `pos`. Returns false when the text
// there is not such an echo. `echo.bins` takes that many bins.
inline bool parseHeaderEcho(const std::string& text, std::size_t& pos, HeaderEcho& echo, std::int64_t bins = 100) {
  auto nextLine = [&](std::string& line) {
    const auto nl = text.find('\n', pos);
    if (nl == std::string::npos) return false;
    line = text.substr(pos, nl - pos);
    pos = nl + 1;
    return true;
  };
  std::string line;
  if (!nextLine(line)) return false;
  std::istringstream counts(line);
  if (!(counts >> echo.fields >> echo.cols)) return false;
  echo.bins.reset(BinShape{bins});
  for (std::int64_t n = 1; n <= bins; ++n) {
    if (!nextLine(line)) return false;
    const std::string prefix = std::to_string(n) + " [";
    if (line.rfind(prefix, 0) != 0 || line.back() != ']') return false;
    std::istringstream positions(line.substr(prefix.size(), line.size() - prefix.size() - 1));
    BinPositions bin;
    for (std::int64_t p; positions >> p;) bin.push_back(p);
    echo.bins.set(n, bin);
  }
  return true;
}

}  // namespace colbin::testing
