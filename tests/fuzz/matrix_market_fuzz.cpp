// The Matrix Market reader over arbitrary bytes after a banner's first words,
// with the bins of a fixed seed: whatever the input, it must not crash; when
// it reads the matrix without a failure, the output must be that of the
// plain reference over the matrix's dense text form with the bins it
// printed, and when it fails, no row but the header may have been written.
//
// Input: two parameter bytes, then the rest of the banner line and the file.
//   0  bytes handed over per read: b, or as many as asked when 0
//   1  with the high bit: reads fail once (b & 0x7F) / 127 of the file is in
#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "binning/matrix_reader.h"
#include "binning/parallel_rows.h"
#include "fuzz_input.h"
#include "support/account.h"
#include "support/fakes.h"
#include "support/reference.h"

namespace colbin::fuzz {

namespace {

constexpr const char* kTarget = "matrix_market";
// Matrices beyond this many places are read but not compared: the dense
// reference would take too long.
constexpr std::int64_t kMostCompared = 1 << 16;
// Sizes beyond these are not read at all (their sums would take memory the
// fuzzer counts as a leak of its own).
constexpr std::int64_t kMostRows = 1 << 14;
constexpr std::int64_t kMostCols = 1 << 14;

template <class Describe>
void expect(bool ok, Describe&& what) {
  check(ok, kTarget, what);
}

std::vector<std::string_view> words(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t at = 0;
  while (at < line.size()) {
    while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
    std::size_t end = at;
    while (end < line.size() && line[end] != ' ' && line[end] != '\t') ++end;
    if (end > at) out.push_back(line.substr(at, end - at));
    at = end;
  }
  return out;
}

std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

std::optional<std::int64_t> number(std::string_view word) {
  if (word.empty() || word.size() > 18 || word.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  return std::stoll(std::string(word));
}

// A value as the reader must take it (none: it must fail): integers with a
// sign, beyond 64 bits the bound of their sign; real ones whole numbers.
std::optional<std::int64_t> value(std::string_view word, bool real) {
  std::string_view digits = word;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  if (!digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos) {
    if (real && word.size() > 18) return std::nullopt;  // read as a double, and so not compared
    return testing::referenceParseCount(word);
  }
  return std::nullopt;
}

}  // namespace

int matrixMarketTarget(const std::uint8_t* data, std::size_t size) {
  ByteCursor in(data, size);
  const std::uint8_t b0 = in.byte(), b1 = in.byte();
  const std::string matrix = "%%MatrixMarket matrix coordinate " + std::string(in.rest());
  const std::size_t chunk = b0 == 0 ? SIZE_MAX : b0;
  const std::size_t failReadAfter = (b1 & 0x80) ? matrix.size() * (b1 & 0x7F) / 127 : SIZE_MAX;

  // The reference's reading of it: banner, size line, entries.
  const std::vector<std::string_view> text = lines(matrix);
  const std::vector<std::string_view> banner = words(text[0]);
  std::string field = banner.size() > 3 ? std::string(banner[3]) : "";
  std::transform(field.begin(), field.end(), field.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; });
  std::size_t k = 1;
  while (k < text.size() && (text[k].starts_with('%') || words(text[k]).empty())) ++k;
  std::optional<std::int64_t> rows, cols, entries;
  if (k < text.size() && words(text[k]).size() == 3) {
    rows = number(words(text[k])[0]);
    cols = number(words(text[k])[1]);
    entries = number(words(text[k])[2]);
  }
  if (rows && cols && (*rows > kMostRows || *cols > kMostCols)) return 0;

  testing::CapturedEcho console;
  testing::FakeClock clock;
  FixedSeeds seeds(42);
  seeds.startFile("fuzz.mtx");
  testing::MemorySource source(matrix, chunk, failReadAfter);
  testing::MemorySink sink;
  OutputBuffer out(&sink);
  ParallelRows pool(1);
  MatrixReader reader(pool);
  const MatrixReport report = reader.read(source, out, ReaderServices{console, clock, seeds, simd::bestScanKernels()});
  out.flush();
  const std::string& output = sink.bytes();
  testing::HeaderEcho echo;
  std::size_t pos = 0;
  const bool echoed = testing::parseHeaderEcho(console.text(), pos, echo);
  expect(pos == console.text().size(), [&] { return "unexpected account text: " + console.text().substr(pos); });
  expect(echoed == report.header.has_value(), [&] { return std::string("header facts and echo disagree"); });
  if (report.readError) {
    // At most the header row.
    expect(std::count(output.begin(), output.end(), '\n') <= 1, [&] { return std::string("rows after a failure"); });
    return 0;
  }
  expect(failReadAfter > matrix.size(), [&] { return std::string("a failed read not reported"); });
  expect(rows && cols && entries, [&] { return std::string("read without a size line"); });
  expect(field == "integer" || field == "real" || field == "pattern" || field == "double",
         [&] { return "read a field " + field; });
  if (*rows * std::max<std::int64_t>(*cols, 1) > kMostCompared) return 0;

  // The dense form of the entries, as the reader must have read them.
  const bool pattern = field == "pattern";
  const bool real = field == "real" || field == "double";
  std::vector<std::uint64_t> counts(static_cast<std::size_t>(*rows * *cols), 0);
  std::int64_t seen = 0;
  for (++k; k < text.size(); ++k) {
    if (text[k].starts_with('%')) continue;
    const std::vector<std::string_view> w = words(text[k]);
    if (w.empty()) continue;
    expect(w.size() == (pattern ? 2U : 3U), [&] { return "read the entry " + std::string(text[k]); });
    const std::optional<std::int64_t> r = number(w[0]), c = number(w[1]);
    expect(r && c && *r >= 1 && *r <= *rows && *c >= 1 && *c <= *cols,
           [&] { return "read the entry " + std::string(text[k]); });
    std::int64_t v = 1;
    if (!pattern) {
      const std::optional<std::int64_t> parsed = value(w[2], real);
      if (!parsed && real) return 0;  // a decimal form: the reader's own reading of a double
      expect(parsed.has_value(), [&] { return "read the value " + std::string(w[2]); });
      v = *parsed;
    }
    counts[static_cast<std::size_t>((*r - 1) * *cols + (*c - 1))] += static_cast<std::uint64_t>(v);
    ++seen;
  }
  expect(seen == *entries, [&] { return "read " + std::to_string(seen) + " entries"; });
  std::string dense(kSparseLabelName);
  for (std::int64_t c = 1; c <= *cols; ++c) dense += "\t" + std::to_string(c);
  dense += "\n";
  for (std::int64_t r = 0; r < *rows; ++r) {
    dense += std::to_string(r + 1);
    for (std::int64_t c = 0; c < *cols; ++c) {
      dense += "\t" + std::to_string(static_cast<std::int64_t>(counts[static_cast<std::size_t>(r * *cols + c)]));
    }
    dense += "\n";
  }
  expect(output == testing::referenceProcess(dense, echo.bins).output,
         [&] { return std::string("output differs from the dense reference"); });
  return 0;
}

}  // namespace colbin::fuzz
