// Plain reference implementations, written straight from the rules with no
// regard for speed, that the tool's own code is checked against.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "binning/bin_table.h"

namespace colbin::testing {

// The count rules, by comparing digit strings rather than doing arithmetic.
inline std::int64_t referenceParseCount(std::string_view field) {
  bool negative = false;
  if (!field.empty() && (field[0] == '+' || field[0] == '-')) {
    negative = field[0] == '-';
    field.remove_prefix(1);
  }
  std::size_t run = 0;
  while (run < field.size() && field[run] >= '0' && field[run] <= '9') ++run;
  if (run == 0) return 0;  // empty, a sign alone, or no digit first

  std::string digits(field.substr(0, run));
  digits.erase(0, std::min(digits.find_first_not_of('0'), digits.size() - 1));
  auto above = [&](std::string_view limit) {
    return digits.size() > limit.size() || (digits.size() == limit.size() && digits > limit);
  };
  const std::int64_t bound = negative ? INT64_MIN : INT64_MAX;
  if (above("18446744073709551615")) return bound;  // the prefix rule wins over what follows
  if (run != field.size()) return 0;                // anything after the digits
  if (above(negative ? "9223372036854775808" : "9223372036854775807")) return bound;

  std::uint64_t magnitude = 0;
  for (const char c : digits) magnitude = magnitude * 10 + static_cast<std::uint64_t>(c - '0');
  return negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
}

inline std::string_view referenceTrim(std::string_view line) {
  while (!line.empty() && (line.front() == '\r' || line.front() == '\n')) line.remove_prefix(1);
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  return line;
}

inline std::vector<std::string> referenceSplit(std::string_view line) {
  std::vector<std::string> fields(1);
  for (const char c : line) {
    if (c == '\t') {
      fields.emplace_back();
    } else {
      fields.back() += c;
    }
  }
  return fields;
}

// The counts of the fields at `positions` (sorted, distinct, each at least
// 1) of the stripped line `line`, for as many of them as the line has
// fields: what a kernel set's parseLine finds in that line.
inline std::vector<std::int64_t> referenceNeededFields(std::string_view line,
                                                       const std::vector<std::int64_t>& positions) {
  const std::vector<std::string> fields = referenceSplit(line);
  std::vector<std::int64_t> values;
  for (const std::int64_t position : positions) {
    if (position < 0 || static_cast<std::uint64_t>(position) >= fields.size()) break;
    values.push_back(referenceParseCount(fields[static_cast<std::size_t>(position)]));
  }
  return values;
}

// The lines of an input as the reader sees them: up to and including each
// line feed, then whatever follows the last one (possibly nothing).
inline std::vector<std::string> referenceLines(std::string_view input) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t i = 0; i < input.size(); ++i) {
    if (input[i] == '\n') {
      lines.emplace_back(input.substr(start, i + 1 - start));
      start = i + 1;
    }
  }
  lines.emplace_back(input.substr(start));
  return lines;
}

struct ReferenceResult {
  std::string output;              // the output file's bytes
  std::int64_t headerFields = -1;  // -1 when there was no header step
  std::int64_t cols = -1;
  std::int64_t shortLines = 0;
  std::int64_t firstShortLine = 0;
};

// The whole file, row by row, with the bins given (as the header step would
// have drawn them, as many as the table has): each bin parses its own fields
// and sums with wrap-around.
inline ReferenceResult referenceProcess(std::string_view input, const BinTable& bins) {
  ReferenceResult result;
  const std::vector<std::string> lines = referenceLines(input);
  for (std::size_t flag = 0; flag < lines.size(); ++flag) {
    const std::string_view raw = referenceTrim(lines[flag]);
    if (raw.empty()) continue;
    const std::vector<std::string> fields = referenceSplit(raw);
    if (flag == 0) {
      result.headerFields = static_cast<std::int64_t>(fields.size());
      result.cols = 0;
      for (const auto& f : fields) result.cols += f.empty() ? 0 : 1;
      result.output += fields[0] + "\t";
      for (std::int64_t n = 1; n <= bins.binCount(); ++n) result.output += "bin" + std::to_string(n) + "\t";
      result.output += "\n";
      continue;
    }
    bool isShort = false;
    result.output += fields[0] + "\t";
    for (std::int64_t n = 1; n <= bins.binCount(); ++n) {
      std::uint64_t sum = 0;
      for (const std::int64_t index : bins.bin(n)) {
        if (static_cast<std::size_t>(index) < fields.size()) {
          sum += static_cast<std::uint64_t>(referenceParseCount(fields[static_cast<std::size_t>(index)]));
        } else {
          isShort = true;
        }
      }
      result.output += std::to_string(static_cast<std::int64_t>(sum)) + "\t";
    }
    result.output += "\n";
    if (isShort) {
      if (result.shortLines == 0) result.firstShortLine = static_cast<std::int64_t>(flag) + 1;
      ++result.shortLines;
    }
  }
  return result;
}

}  // namespace colbin::testing
