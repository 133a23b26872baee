// Checks a whole run from the outside: the account byte for byte, and every
// output recomputed from its input and the bins the account printed. The same
// check serves in-process runs and runs of the built program.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "support/account.h"
#include "support/reference.h"
#include "support/temp_dir.h"

namespace colbin::testing {

// The committed test data: fixture matrices, and the outputs and account of
// a --seed 42 run over them.
inline std::filesystem::path fixturesDir() { return fromUtf8(COLBIN_TEST_DATA) / "fixtures" / "matrices"; }
inline std::filesystem::path goldenDir() { return fromUtf8(COLBIN_TEST_DATA) / "golden" / "seed42"; }

struct InputFileBytes {
  std::string name;
  std::string bytes;
};

// The matrices of a folder, in name order.
inline std::vector<InputFileBytes> fixtureInputs(const std::filesystem::path& fixtures = fixturesDir()) {
  std::vector<InputFileBytes> inputs;
  for (const auto& entry : std::filesystem::directory_iterator(fixtures)) {
    inputs.push_back({TempDir::utf8(entry.path().filename()), readFile(entry.path())});
  }
  std::sort(inputs.begin(), inputs.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  return inputs;
}

inline void copyInputs(const std::vector<InputFileBytes>& inputs, const std::filesystem::path& dir) {
  for (const auto& in : inputs) writeFile(dir / fromUtf8(in.name), in.bytes);
}

inline std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// The short-line note for the input at `path` whose rows `expected` describes; empty
// when it has no short line.
inline std::string shortLinesNote(const std::string& path, const ReferenceResult& expected) {
  if (expected.shortLines == 0) return "";
  return path + ": " + std::to_string(expected.shortLines) +
         (expected.shortLines == 1 ? " data line had" : " data lines had") +
         " fewer fields than the bins need (first at line " + std::to_string(expected.firstShortLine) +
         "); the missing fields were counted as 0\n";
}

// Whether `field` is a decimal number that is no integer ("2.0", ".5",
// "3e2"), as a float column is written.
inline bool referenceDecimal(const std::string& field) {
  // A point or an exponent, only the characters of a decimal number, a
  // digit, and the C library's reading of a double takes all of it.
  if (field.find_first_of(".eE") == std::string::npos) return false;
  if (field.find_first_not_of("0123456789+-.eE") != std::string::npos) return false;
  if (field.find_first_of("0123456789") == std::string::npos) return false;
  char* end = nullptr;
  std::strtod(field.c_str(), &end);
  return end == field.c_str() + field.size();
}

// The notes about a suspicious matrix at `path` (a header too short to fill
// a bin, a header one field shorter than every data line of the first 1000,
// NUL bytes, decimal numbers in its first 10 data lines), worked out plainly
// from its bytes `input`; empty when there are none. With `bins`, the
// decimal numbers are counted at the positions they drew; without, at every
// position a bin may draw.
// `binSize` is the positions of a bin (--bin-size).
inline std::string matrixNotes(const std::string& path, std::string_view input, const BinTable* bins = nullptr,
                               std::int64_t binSize = 10) {
  const std::vector<std::string> lines = referenceLines(input);
  const std::string header(referenceTrim(lines[0]));
  if (header.empty()) return "";
  const std::vector<std::string> fields = referenceSplit(header);
  const auto cols = std::count_if(fields.begin(), fields.end(), [](const std::string& f) { return !f.empty(); });
  std::vector<std::string> rows;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    if (!referenceTrim(lines[i]).empty()) rows.emplace_back(referenceTrim(lines[i]));
  }
  auto holdsNul = [](const std::string& text) { return text.find('\0') != std::string::npos; };
  std::string notes;
  if (holdsNul(header) || (!rows.empty() && holdsNul(rows[0]))) {
    notes += path + ": its header or first data line holds NUL bytes: the file does not look like text\n";
  }
  if (cols < binSize + 2) {
    notes += path + ": the header has " + std::to_string(cols) +
             (cols == 1 ? " non-empty field" : " non-empty fields") + ", fewer than the " +
             std::to_string(binSize + 2) + " that bins of " + std::to_string(binSize) +
             (binSize == 1 ? " position" : " positions") + " need: every bin is empty and every sum is 0";
    const auto commas = std::count(header.begin(), header.end(), ',');
    if (commas > static_cast<std::ptrdiff_t>(fields.size()) - 1) {
      notes += "; it holds more commas than tabs: the file does not look tab-separated";
    }
    notes += "\n";
  }
  const std::size_t checked = std::min<std::size_t>(rows.size(), 1000);
  bool oneMore = checked > 0;
  for (std::size_t i = 0; i < checked; ++i) {
    // An empty last field (a line ending in a tab) shifts no name.
    const std::size_t rowFields = referenceSplit(rows[i]).size() - (rows[i].back() == '\t' ? 1 : 0);
    oneMore = oneMore && rowFields == fields.size() + 1;
  }
  if (oneMore) {
    const std::string n = std::to_string(checked);
    notes += path + ": " +
             (checked == 1     ? std::string("its only data line has")
              : checked < 1000 ? "each of its " + n + " data lines has"
                               : "each of its first " + n + " data lines has") +
             " one field more than the header: the header seems to lack the label column's name (as R's "
             "write.table writes it), so the column names, in the manifest too, are shifted by one; "
             "write.table(..., col.names = NA) writes that name\n";
  }
  std::set<std::int64_t> drawn;
  if (bins != nullptr) {
    for (std::int64_t n = 1; n <= bins->binCount(); ++n) drawn.insert(bins->bin(n).begin(), bins->bin(n).end());
  } else if (cols >= binSize + 2) {
    for (std::int64_t p = 1; p <= cols - 2; ++p) drawn.insert(p);
  }
  const std::size_t decimalRows = std::min<std::size_t>(rows.size(), 10);
  std::int64_t decimals = 0;
  for (std::size_t i = 0; i < decimalRows; ++i) {
    const std::vector<std::string> row = referenceSplit(rows[i]);
    for (const std::int64_t p : drawn)
      decimals += static_cast<std::size_t>(p) < row.size() && referenceDecimal(row[static_cast<std::size_t>(p)]);
  }
  if (decimals > 0) {
    notes += path + ": " + std::to_string(decimals) + (decimals == 1 ? " field" : " fields") +
             " that the bins draw in " +
             (decimalRows == 1 ? std::string("its first data line")
                               : "its first " + std::to_string(decimalRows) + " data lines") +
             (decimals == 1 ? " is a decimal number" : " are decimal numbers") +
             " (such as 2.0 or 1.5), which count as 0: write the counts as integers (pandas: df.astype(int); R: "
             "storage.mode(m) <- \"integer\" after round())\n";
  }
  return notes;
}

// One listed input and what the account must show for it, in order: `before`
// (a skip, a creation or opening failure), its header echo when `echoed`,
// then `after` (a write or read failure, a note). With `output` set, that
// file must hold exactly the rows of `input` computed with the bins the echo
// printed.
struct ListedInput {
  std::string name;
  std::string before;
  bool echoed = true;
  std::string after;
  std::string input;             // its bytes, when it is a matrix
  std::filesystem::path output;  // the output to check, or empty
  bool noteShortLines = false;  // `after` is followed by the short-line note the echoed bins give, and the matrix notes
  BinShape shape{};             // the bins of the run (--bins, --bin-size)
};

// Checks the account `out` of a run over `dirPth` (entries joined with `sep`)
// byte for byte: the list, then for each input its messages and header echo
// in place, and nothing more; and the outputs named. Returns the echoes.
inline std::vector<HeaderEcho> expectAccount(const std::string& out, const std::string& dirPth, const std::string& sep,
                                             const std::vector<ListedInput>& inputs) {
  std::vector<HeaderEcho> echoes;
  std::string list = "[";
  for (std::size_t i = 0; i < inputs.size(); ++i) list += (i ? " " : "") + dirPth + sep + inputs[i].name;
  list += "]\n";
  EXPECT_EQ(out.substr(0, list.size()), list);
  std::size_t pos = list.size();
  auto expectText = [&](const std::string& text) {
    EXPECT_EQ(out.substr(pos, text.size()), text) << "at byte " << pos;
    pos += text.size();
  };
  for (const ListedInput& in : inputs) {
    SCOPED_TRACE(in.name);
    expectText(in.before);
    HeaderEcho echo;
    echo.bins.reset(in.shape);  // without a header: empty bins, their sums 0
    if (in.echoed) {
      EXPECT_TRUE(parseHeaderEcho(out, pos, echo, in.shape.count)) << out.substr(pos, 300);
    }
    expectText(in.after);
    if (in.noteShortLines) {
      expectText(shortLinesNote(dirPth + sep + in.name, referenceProcess(in.input, echo.bins)));
      expectText(matrixNotes(dirPth + sep + in.name, in.input, &echo.bins, in.shape.size));
    }
    if (!in.output.empty()) {
      EXPECT_EQ(readFile(in.output), referenceProcess(in.input, echo.bins).output) << in.output;
    }
    echoes.push_back(echo);
  }
  EXPECT_EQ(pos, out.size()) << "unexpected account text: " << out.substr(std::min(pos, out.size()));
  return echoes;
}

// Verifies the account of a run over `dirPth` holding exactly `inputs`, none
// of them failing, and the output written beside each (or in `outputDirPth`,
// the -o of the run, when not empty), with bins of `shape`. Returns the bins
// each input drew, in order.
inline std::vector<HeaderEcho> verifyRun(const std::string& account, const std::string& dirPth, const std::string& sep,
                                         const std::vector<InputFileBytes>& inputs,
                                         const std::string& outputDirPth = "", const BinShape& shape = {}) {
  std::vector<ListedInput> listed;
  for (const auto& in : inputs) {
    const std::string path = dirPth + sep + in.name;
    if (in.name.find(".txt") == std::string::npos) {
      // Beside the input its output would be itself; elsewhere (-o) it has no name.
      const std::string why = outputDirPth.empty() ? "so the output would overwrite it"
                                                   : "which its output's name needs (\".txt\" becomes \".bin.txt\")";
      listed.push_back({in.name, "skipped " + path + ": its name holds no \".txt\", " + why + "\n", false, "", "", {}});
      continue;
    }
    const bool hasHeader = !referenceTrim(referenceLines(in.bytes)[0]).empty();
    const std::string outName = replaceAll(in.name, ".txt", ".bin.txt");
    const std::string outDir = outputDirPth.empty() ? dirPth : outputDirPth;
    listed.push_back({in.name, "", hasHeader, "", in.bytes, fromUtf8(outDir + sep + outName), true, shape});
  }
  std::vector<HeaderEcho> echoes = expectAccount(account, dirPth, sep, listed);
  // The header's counts as echoed.
  for (std::size_t i = 0; i < inputs.size() && i < echoes.size(); ++i) {
    if (!listed[i].echoed) continue;
    const ReferenceResult expected = referenceProcess(inputs[i].bytes, echoes[i].bins);
    EXPECT_EQ(echoes[i].fields, expected.headerFields) << inputs[i].name;
    EXPECT_EQ(echoes[i].cols, expected.cols) << inputs[i].name;
  }
  return echoes;
}

}  // namespace colbin::testing
