// The block scanner of every kernel set this CPU runs: line ends against the
// scalar set's, and each line's fields against the plain reference, on lines
// that end exactly where their heap allocation ends (so the address
// sanitizer catches any read past the line) and start at every offset from
// the allocation's 64-byte alignment.
//
// Input: parameter bytes, then the line.
//   0  the line's offset in its allocation: b & 63
//   1  how many field positions are wanted: b % 48
//   2  bytes cut off the line's end for a second pass: b & 127
//   then one byte per position, the step up from the last one (from 0):
//   1 + (b & 15) below 0xF0, whole 64-byte blocks (b - 0xEF) * 64 from 0xF0
//   to 0xFE, and for 0xFF a position beyond any line, near the largest
//   signed 64-bit value
#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "binning/simd/kernels.h"
#include "fuzz_input.h"
#include "support/reference.h"

namespace colbin::fuzz {

namespace {

constexpr const char* kTarget = "scan_kernels";

template <class Describe>
void expect(bool ok, const simd::ScanKernels& kernels, Describe&& what) {
  check(ok, kTarget, [&] { return std::string(kernels.name) + ": " + what(); });
}

// Every line end found from each start of interest in [p, e) agrees.
void compareFindNewline(const simd::ScanKernels& kernels, const char* p, const char* e) {
  const auto n = static_cast<std::size_t>(e - p);
  for (std::size_t s = 0; s <= n; ++s) {
    // Every alignment near each end, and every start the line reader uses.
    const bool wanted = s < 128 || n - s < 128 || p[s - 1] == '\n';
    if (!wanted) continue;
    const char* got = kernels.findNewline(p + s, e);
    const char* expected = simd::scalar::kKernels.findNewline(p + s, e);
    expect(got == expected, kernels, [&] {
      return "findNewline from " + std::to_string(s) + " of " + std::to_string(n) + " gives " +
             std::to_string(got - p) + ", not " + std::to_string(expected - p);
    });
  }
}

// Line by line through [p, e), each set's one-scan parseLine against the
// scalar line end and the reference fields of the stripped line.
void compareParseLine(const simd::ScanKernels& kernels, const char* p, const char* e,
                      const std::vector<std::int64_t>& positions) {
  std::vector<std::int64_t> got(positions.size(), -1);
  const simd::FieldPicks picks(positions);
  for (const char* at = p; at < e;) {
    const char* nl = simd::scalar::kKernels.findNewline(at, e);
    const std::string_view line = testing::referenceTrim(std::string_view(at, static_cast<std::size_t>(nl - at)));
    const std::vector<std::int64_t> expected = testing::referenceNeededFields(line, positions);
    std::size_t found = 0;
    const char* end = kernels.parseLine(at, e, picks, got.data(), &found);
    expect(end == nl, kernels, [&] {
      return "parseLine from " + std::to_string(at - p) + " ends at " + std::to_string(end - p) + ", not " +
             std::to_string(nl - p);
    });
    expect(found == expected.size(), kernels, [&] {
      return "parseLine from " + std::to_string(at - p) + " finds " + std::to_string(found) + " fields, not " +
             std::to_string(expected.size());
    });
    for (std::size_t k = 0; k < std::min(found, expected.size()); ++k) {
      expect(got[k] == expected[k], kernels, [&] {
        return "parseLine from " + std::to_string(at - p) + ": field " + std::to_string(positions[k]) + " parses as " +
               std::to_string(got[k]) + ", not " + std::to_string(expected[k]);
      });
    }
    at = nl == e ? e : nl + 1;
  }
}

}  // namespace

int scanKernelsTarget(const std::uint8_t* data, std::size_t size) {
  ByteCursor in(data, size);
  const std::size_t offset = in.byte() & 63;
  const std::size_t wanted = in.byte() % 48;
  const std::size_t cut = in.byte() & 127;
  constexpr std::int64_t kFar = std::numeric_limits<std::int64_t>::max() - (std::int64_t{1} << 20);
  std::vector<std::int64_t> positions;
  std::int64_t position = 0;
  for (std::size_t k = 0; k < wanted; ++k) {
    const std::uint8_t step = in.byte();
    if (step == 0xFF) {
      position = std::max(position + 1, kFar);
    } else if (step >= 0xF0) {
      position += std::int64_t{step - 0xEF} * 64;
    } else {
      position += 1 + (step & 15);
    }
    positions.push_back(position);
  }

  const std::string_view line = in.rest();
  const std::size_t allocated = offset + line.size();
  const std::unique_ptr<char[]> block(new char[allocated]);
  if (!line.empty()) std::memcpy(block.get() + offset, line.data(), line.size());
  const char* p = block.get() + offset;
  const char* e = p + line.size();
  const char* shorter = e - std::min(cut, line.size());

  for (const simd::ScanKernels* kernels : simd::availableScanKernels()) {
    compareFindNewline(*kernels, p, e);
    compareFindNewline(*kernels, p, shorter);
    compareParseLine(*kernels, p, e, positions);
    compareParseLine(*kernels, p, shorter, positions);
  }
  return 0;
}

}  // namespace colbin::fuzz
