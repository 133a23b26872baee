// Line-end stripping and splitting a line into its tab-separated fields.
#pragma once

#include <string_view>
#include <vector>

namespace colbin {

// The line without the carriage returns and line feeds at its start and end,
// however many and in any mix; those inside the line stay.
constexpr std::string_view seqTrim(std::string_view line) {
  auto isLineEnd = [](char c) { return c == '\r' || c == '\n'; };
  while (!line.empty() && isLineEnd(line.front())) line.remove_prefix(1);
  while (!line.empty() && isLineEnd(line.back())) line.remove_suffix(1);
  return line;
}

// The fields of a stripped line, split at every tab: no quoting, no trimming;
// a line without tabs is one field.
inline std::vector<std::string_view> splitFields(std::string_view line) {
  std::vector<std::string_view> matlineblocks;
  for (;;) {
    const auto tab = line.find('\t');
    if (tab == std::string_view::npos) {
      matlineblocks.push_back(line);
      return matlineblocks;
    }
    matlineblocks.push_back(line.substr(0, tab));
    line.remove_prefix(tab + 1);
  }
}

}  // namespace colbin
