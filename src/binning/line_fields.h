// Line-end stripping, and the fields of a line at given positions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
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

// The fields of a stripped line at `positions` (sorted, distinct, from 0),
// found in one scan that stops after the last of them: `fields[i]` gets the
// field at `positions[i]`, empty when the line has no such field. `fields`
// holds as many entries as `positions`.
inline void fieldsAt(std::string_view line, std::span<const std::int64_t> positions,
                     std::span<std::string_view> fields) {
  std::size_t next = 0;
  std::int64_t field = 0;
  while (next < positions.size()) {
    const auto tab = line.find('\t');
    const std::string_view text = line.substr(0, tab);
    if (positions[next] == field) fields[next++] = text;
    if (tab == std::string_view::npos) break;
    line.remove_prefix(tab + 1);
    ++field;
  }
  for (; next < positions.size(); ++next) fields[next] = {};
}

}  // namespace colbin
