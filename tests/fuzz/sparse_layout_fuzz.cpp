// The checks of a compressed sparse matrix (codec/sparse_layout.h) over
// arbitrary decoded arrays, against plain restatements of the rules: a
// pointer array is taken exactly when it has major + 1 values, starts at 0,
// never decreases and ends within the entries; indices exactly when all lie
// in the shape, the failure naming the first that does not; drawn cells
// exactly when they ascend within the cells; a value is whole exactly when
// it is an integer of 64 bits, and is then that integer.
//
// Input: four parameter bytes, then the arrays.
//   0  major: b % 17
//   1  pointers: major + 1, one fewer (b % 4 == 1) or one more (b % 4 == 2)
//   2  minor (and cells for the drawn list): b % 17
//   3  entries stored: b
//   then each pointer: the one before plus a signed byte (the first: a signed
//   byte with the high bit of parameter 0, else 0); then 8 bytes of a double;
//   then indices and drawn cells, one signed byte each, alternately.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "codec/sparse_layout.h"
#include "fuzz_input.h"

namespace colbin::fuzz {

namespace {

constexpr const char* kTarget = "sparse_layout";

template <class Describe>
void expect(bool ok, Describe&& what) {
  check(ok, kTarget, what);
}

bool contains(const std::optional<std::string>& text, const std::string& part) {
  return text && text->find(part) != std::string::npos;
}

}  // namespace

int sparseLayoutTarget(const std::uint8_t* data, std::size_t size) {
  ByteCursor in(data, size);
  const std::uint8_t b0 = in.byte(), b1 = in.byte(), b2 = in.byte(), b3 = in.byte();
  const std::int64_t major = b0 % 17;
  const std::int64_t minor = b2 % 17;
  const std::int64_t entries = b3;
  std::size_t pointers = static_cast<std::size_t>(major) + 1;
  if (b1 % 4 == 1) --pointers;
  if (b1 % 4 == 2) ++pointers;

  std::vector<std::int64_t> indptr;
  std::int64_t at = (b0 & 0x80) ? static_cast<std::int8_t>(in.byte()) : 0;
  for (std::size_t i = 0; i < pointers; ++i) {
    if (i > 0) at += static_cast<std::int8_t>(in.byte());
    indptr.push_back(at);
  }
  std::uint64_t bits = 0;
  for (int i = 0; i < 8; ++i) bits = (bits << 8) | in.byte();
  double value;
  std::memcpy(&value, &bits, sizeof value);
  std::vector<std::int64_t> indices, drawn;
  for (const char c : in.rest()) {
    (indices.size() <= drawn.size() ? indices : drawn).push_back(static_cast<std::int8_t>(c));
  }

  // Pointers.
  const bool pointersRight = indptr.size() == static_cast<std::size_t>(major) + 1 && indptr[0] == 0 &&
                             std::is_sorted(indptr.begin(), indptr.end()) && indptr.back() <= entries;
  const std::optional<std::string> pointerFault = codec::checkPointers(indptr, major, entries, "p");
  expect(pointerFault.has_value() != pointersRight,
         [&] { return "pointers " + std::string(pointersRight ? "refused: " + *pointerFault : "taken"); });
  if (pointerFault) expect(pointerFault->starts_with("p "), [&] { return "unnamed: " + *pointerFault; });
  if (pointersRight) {
    // Every list then lies within the entries stored.
    for (std::size_t m = 0; m + 1 < indptr.size(); ++m) {
      expect(indptr[m] >= 0 && indptr[m] <= indptr[m + 1] && indptr[m + 1] <= entries,
             [&] { return "list " + std::to_string(m) + " outside the entries"; });
    }
  }

  // Indices, numbered from an offset as the reader numbers a chunk's.
  const std::int64_t first = std::int64_t{b3} * 3;
  const auto bad = std::find_if(indices.begin(), indices.end(), [&](std::int64_t i) { return i < 0 || i >= minor; });
  const std::optional<std::string> indexFault = codec::checkIndices(indices, minor, first, "i");
  expect(indexFault.has_value() == (bad != indices.end()), [&] { return std::string("indices judged wrongly"); });
  if (indexFault) {
    const std::string where =
        " holds " + std::to_string(*bad) + " at entry " + std::to_string(first + (bad - indices.begin())) + ",";
    expect(contains(indexFault, where), [&] { return "wrong entry named: " + *indexFault; });
  }

  // Drawn cells.
  bool drawnRight = true;
  for (std::size_t i = 0; i < drawn.size(); ++i) {
    drawnRight = drawnRight && drawn[i] >= 0 && drawn[i] < minor && (i == 0 || drawn[i] > drawn[i - 1]);
  }
  expect(codec::checkDrawn(drawn, minor).has_value() != drawnRight,
         [&] { return std::string("drawn judged wrongly"); });

  // Shapes and name counts.
  std::vector<std::int64_t> shape;
  for (std::size_t i = 0; i < indices.size() && i < b1 % 4U; ++i) shape.push_back(indices[i]);
  const bool shapeRight =
      shape.size() == 2 && std::all_of(shape.begin(), shape.end(), [](std::int64_t v) { return v >= 0; });
  expect(codec::checkShape(shape, "s").has_value() != shapeRight, [&] { return std::string("shape judged wrongly"); });
  expect(codec::checkNameCount(major, minor, "n", "cells").has_value() == (major != minor),
         [&] { return std::string("name count judged wrongly"); });

  // Whole values.
  const std::optional<std::int64_t> whole = codec::wholeValue(value);
  constexpr double kTwoTo63 = 9223372036854775808.0;
  const bool isWhole =
      std::isfinite(value) && std::floor(value) == value && std::fabs(value) <= kTwoTo63 && value != kTwoTo63;
  expect(whole.has_value() == isWhole, [&] { return "value " + std::to_string(value) + " judged wrongly"; });
  if (whole)
    expect(static_cast<double>(*whole) == value, [&] { return "value " + std::to_string(value) + " changed"; });
  return 0;
}

}  // namespace colbin::fuzz
