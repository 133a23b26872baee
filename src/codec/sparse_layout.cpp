/*
 * Tests the arrays that describe a compressed sparse matrix and answers with a sentence naming the
 * first fault met, or nothing when the array passes. The functions share no state and read just
 * what they are given, so a caller picks the order and may check a long index array piece by
 * piece. wholeValue stands apart: it converts a number and gives none where the conversion would
 * not be exact.
 */
#include "codec/sparse_layout.h"

#include <cmath>

namespace colbin::codec {

namespace {

std::string str(std::int64_t v) { return std::to_string(v); }

}  // namespace

std::optional<std::string> checkPointers(std::span<const std::int64_t> indptr, std::int64_t major, std::int64_t entries,
                                         std::string_view name) {
  const std::string n(name);
  // The sign is tested before the cast, and 1 is added unsigned so that the largest major cannot
  // overflow. Past this line indptr holds at least one value, which indptr[0] and back() rely on.
  if (major < 0 || static_cast<std::uint64_t>(major) + 1 != indptr.size()) {
    return n + " holds " + str(static_cast<std::int64_t>(indptr.size())) + " pointers where the shape asks for " +
           str(major) + " + 1";
  }
  if (indptr[0] != 0) return n + " starts at " + str(indptr[0]) + ", not 0";
  // For {0, 3, 2} this stops at position 2 and reports "3 then 2".
  for (std::size_t m = 1; m < indptr.size(); ++m) {
    if (indptr[m] < indptr[m - 1]) {
      return n + " decreases at position " + str(static_cast<std::int64_t>(m)) + " (" + str(indptr[m - 1]) + " then " +
             str(indptr[m]) + ")";
    }
  }
  // As the pointers never decrease, the last is the largest, so this one comparison bounds them
  // all.
  if (indptr.back() > entries) {
    return n + " ends at " + str(indptr.back()) + ", past the " + str(entries) + " entries stored";
  }
  return std::nullopt;
}

std::optional<std::string> checkIndices(std::span<const std::int64_t> indices, std::int64_t minor, std::int64_t first,
                                        std::string_view name) {
  for (std::size_t i = 0; i < indices.size(); ++i) {
    if (indices[i] < 0 || indices[i] >= minor) {
      // With first = 1000, a bad index at i = 5 is reported as entry 1005.
      return std::string(name) + " holds " + str(indices[i]) + " at entry " +
             str(first + static_cast<std::int64_t>(i)) + ", outside the shape's " + str(minor);
    }
  }
  return std::nullopt;
}

std::optional<std::string> checkNameCount(std::int64_t count, std::int64_t expected, std::string_view name,
                                          std::string_view what) {
  if (count == expected) return std::nullopt;
  return std::string(name) + " holds " + str(count) + " names for the " + str(expected) + " " + std::string(what) +
         " of the matrix";
}

std::optional<std::string> checkShape(std::span<const std::int64_t> values, std::string_view name) {
  if (values.size() != 2) {
    return std::string(name) + " holds " + str(static_cast<std::int64_t>(values.size())) + " values, not 2";
  }
  if (values[0] < 0 || values[1] < 0) {
    return std::string(name) + " is " + str(values[0]) + " x " + str(values[1]);
  }
  return std::nullopt;
}

std::optional<std::int64_t> wholeValue(double v) {
  // [-2^63, 2^63): both bounds are exact doubles, so every double inside
  // converts exactly.
  constexpr double kLimit = 9223372036854775808.0;
  // Written as a negated range so that NaN, which fails every comparison, is refused too; 2.5 is
  // refused because it truncates to 2.
  if (!(v >= -kLimit && v < kLimit) || std::trunc(v) != v) return std::nullopt;
  return static_cast<std::int64_t>(v);
}

std::optional<std::string> checkDrawn(std::span<const std::int64_t> drawn, std::int64_t cells) {
  for (std::size_t i = 0; i < drawn.size(); ++i) {
    // An equal neighbour is refused as well, so {4, 4} fails at its second value.
    if (drawn[i] < 0 || drawn[i] >= cells || (i > 0 && drawn[i] <= drawn[i - 1])) {
      return "drawn cell " + str(drawn[i]) + " is not in ascending order within the " + str(cells) + " cells";
    }
  }
  return std::nullopt;
}

}  // namespace colbin::codec
