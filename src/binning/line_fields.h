// Line-end stripping.
#pragma once

#include <string_view>

namespace colbin {

// The line without the carriage returns and line feeds at its start and end,
// however many and in any mix; those inside the line stay.
constexpr std::string_view seqTrim(std::string_view line) {
  auto isLineEnd = [](char c) { return c == '\r' || c == '\n'; };
  while (!line.empty() && isLineEnd(line.front())) line.remove_prefix(1);
  while (!line.empty() && isLineEnd(line.back())) line.remove_suffix(1);
  return line;
}

}  // namespace colbin
