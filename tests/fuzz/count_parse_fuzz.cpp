// Count parsing over arbitrary bytes, against the plain reference: parseCount
// on the whole input, and the field path of every kernel set this CPU runs,
// with the input as field 1 of a line held in an allocation of exactly its
// size (so the kernels' own field end and their fast paths are covered too).
#include <cstring>
#include <memory>
#include <string>

#include "binning/count_parse.h"
#include "binning/simd/kernels.h"
#include "fuzz_input.h"
#include "support/reference.h"

namespace colbin::fuzz {

namespace {

constexpr const char* kTarget = "count_parse";

std::string shown(std::string_view field) {
  std::string text = "field \"";
  for (const char c : field) {
    const auto b = static_cast<unsigned char>(c);
    if (b >= 0x20 && b < 0x7F) {
      text += c;
    } else {
      static const char kHex[] = "0123456789abcdef";
      text += "\\x";
      text += kHex[b >> 4];
      text += kHex[b & 15];
    }
  }
  return text + "\"";
}

}  // namespace

int countParseTarget(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::int64_t expected = testing::referenceParseCount(input);
  const std::int64_t got = parseCount(input);
  check(got == expected, kTarget, [&] {
    return "parseCount gives " + std::to_string(got) + ", the reference " + std::to_string(expected) + " for " +
           shown(input);
  });

  // In a line the field ends at the first tab, or at the line's end with
  // the CRs before it taken off.
  std::string_view field = input.substr(0, input.find_first_of("\t\n"));
  if (field.size() == input.size() || input[field.size()] == '\n') {
    while (!field.empty() && field.back() == '\r') field.remove_suffix(1);
  }
  const std::int64_t expectedField = testing::referenceParseCount(field);
  const std::string line = "label\t" + std::string(input);
  const std::unique_ptr<char[]> exact(new char[line.size()]);
  std::memcpy(exact.get(), line.data(), line.size());
  const std::int64_t positions[] = {1};
  const simd::FieldPicks picks(positions);
  for (const simd::ScanKernels* kernels : simd::availableScanKernels()) {
    std::int64_t value = -1;
    std::size_t found = 0;
    kernels->parseLine(exact.get(), exact.get() + line.size(), picks, &value, &found);
    check(found == 1, kTarget, [&] { return std::string(kernels->name) + " finds no field 1 in " + shown(line); });
    check(value == expectedField, kTarget, [&] {
      return std::string(kernels->name) + " gives " + std::to_string(value) + ", the reference " +
             std::to_string(expectedField) + " for " + shown(field);
    });
  }
  return 0;
}

}  // namespace colbin::fuzz
