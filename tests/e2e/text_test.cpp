// Text as Windows and Mac programs write it, through the built program: the
// same matrix as UTF-8, UTF-16 of either byte order with its mark, with CR
// or CRLF line ends, gives the account of the UTF-8 file byte for byte and
// the same rows, written back in the input's encoding.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <tuple>

#include "codec/gzip_stream.h"
#include "platform/files.h"
#include "support/fakes.h"
#include "support/gzip_bytes.h"
#include "support/kernels.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/utf16_reference.h"
#include "support/verify_run.h"

namespace colbin {
namespace {

namespace fs = std::filesystem;
const std::string kProgram = COLBIN_EXE;

// Labels and column names in several scripts: accents, CJK, Hangul,
// Cyrillic, Greek, Arabic, and U+1D11E, which UTF-16 holds as a pair.
std::string scriptsFixture() {
  return testing::readFile(testing::fromUtf8(COLBIN_TEST_DATA) / "fixtures" / "text" / "scripts_15cols.txt");
}

using testing::gzipped;

std::string gunzipped(const std::string& compressed) {
  bool clean = false;
  std::string out = testing::gunzipped(compressed, clean);
  EXPECT_TRUE(clean);
  return out;
}

enum class Utf16 { No, LE, BE };

struct Variant {
  const char* what;
  const char* lineEnd;  // put at its name of every LF
  Utf16 utf16;
  bool gzip;
};

void PrintTo(const Variant& v, std::ostream* os) { *os << v.what; }

// The file of the variant, from the UTF-8 text with LF line ends.
std::string encode(const std::string& utf8, const Variant& v) {
  std::string text = testing::replaceAll(utf8, "\n", v.lineEnd);
  if (v.utf16 != Utf16::No) text = testing::referenceEncodeUtf16(text, v.utf16 == Utf16::LE);
  return v.gzip ? gzipped(text) : text;
}

// The UTF-8 rows of an output of the variant, after checking its mark.
std::string decodeOutput(const std::string& written, const Variant& v) {
  std::string bytes = v.gzip ? gunzipped(written) : written;
  if (v.utf16 == Utf16::No) return bytes;
  EXPECT_EQ(bytes.substr(0, 2), v.utf16 == Utf16::LE ? "\xFF\xFE" : "\xFE\xFF") << "the mark";
  const testing::ReferenceDecoded d = testing::referenceDecodeUtf16(bytes.substr(2), v.utf16 == Utf16::LE);
  EXPECT_EQ(d.invalid, 0);
  return d.text;
}

// The account of a run over the folder "d" holding m.txt alone, as `text`
// gives it, and its output: every sum recomputed from the bins it printed.
void expectBinned(const std::string& account, const std::string& text, const fs::path& output) {
  testing::expectAccount(account, "d", std::string(platform::PthSep), {{"m.txt", "", true, "", text, output, true}});
}

// Runs the program with --seed 11 over a folder "d" holding m.txt as
// `plain` (its account checked sum by sum) and over another holding it as
// `input`, which must give the same account without a message and stay
// untouched, both with `environment` set. The outputs written: `plain`'s, and `input`'s as its bytes.
struct TwinOutputs {
  std::string plain;
  std::string input;
};

TwinOutputs runTwins(const std::string& plain, const std::string& input,
                     const std::vector<std::pair<std::string, std::string>>& environment = {}) {
  testing::TempDir plainDir, dir;
  fs::create_directory(plainDir.path() / "d");
  fs::create_directory(dir.path() / "d");
  testing::writeFile(plainDir.path() / "d" / "m.txt", plain);
  testing::writeFile(dir.path() / "d" / "m.txt", input);

  const testing::ProcessResult p =
      testing::runProcess(kProgram, {"--seed", "11", "d"}, {plainDir.str(), environment, false});
  EXPECT_EQ(p.status, 0);
  // The plain run itself: every sum recomputed from the bins it printed.
  expectBinned(p.out, plain, plainDir.path() / "d" / "m.bin.txt");

  const testing::ProcessResult r =
      testing::runProcess(kProgram, {"--seed", "11", "d"}, {dir.str(), environment, false});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, p.out);
  EXPECT_TRUE(testing::readFile(dir.path() / "d" / "m.txt") == input) << "the input is untouched";
  return {testing::readFile(plainDir.path() / "d" / "m.bin.txt"), testing::readFile(dir.path() / "d" / "m.bin.txt")};
}

// Each variant once per kernel set: the decoded text and its line ends go
// through the kernels.
class WindowsText : public ::testing::TestWithParam<std::tuple<Variant, simd::KernelSet>> {
 protected:
  void SetUp() override { testing::skipUnlessThisCpuRuns(std::get<1>(GetParam())); }
};

TEST_P(WindowsText, GivesTheAccountAndRowsOfTheUtf8File) {
  const Variant& v = std::get<0>(GetParam());
  const auto environment = testing::kernelsEnvironment(std::get<1>(GetParam()));
  const std::string utf8 = scriptsFixture();
  const TwinOutputs outputs = runTwins(utf8, encode(utf8, v), environment);
  EXPECT_EQ(decodeOutput(outputs.input, v), outputs.plain);
}

INSTANTIATE_TEST_SUITE_P(
    PerKernelSet, WindowsText,
    ::testing::Combine(
        ::testing::Values(Variant{"crlf", "\r\n", Utf16::No, false}, Variant{"cr", "\r", Utf16::No, false},
                          Variant{"utf16le", "\r\n", Utf16::LE, false}, Variant{"utf16be", "\r\n", Utf16::BE, false},
                          Variant{"utf16le_lf", "\n", Utf16::LE, false}, Variant{"utf16le_cr", "\r", Utf16::LE, false},
                          Variant{"utf16be_cr", "\r", Utf16::BE, false}, Variant{"gzip_cr", "\r", Utf16::No, true},
                          Variant{"gzip_utf16le", "\r\n", Utf16::LE, true}),
        testing::everyKernelSet()),
    [](const auto& info) { return std::string(std::get<0>(info.param).what) + "_" + std::get<1>(info.param).name; });

// UTF-16 units that are not text are read as U+FFFD, counted, and reported
// once after the file's rows; the run still succeeds.
TEST(WindowsText, InvalidUtf16UnitsAreReadAsReplacementsAndReported) {
  // A lone high surrogate at the start of the second line, a lone low one in
  // a count of it, and an odd byte at the end (a short last row of its own).
  const std::string text = scriptsFixture();
  const std::size_t row2 = text.find('\n') + 1;
  const std::string header = testing::referenceEncodeUtf16(text.substr(0, row2), true);  // the mark first
  std::string rows = testing::referenceEncodeUtf16(text.substr(row2), true).substr(2);
  const std::size_t tab = rows.find(std::string("\t\0", 2));
  ASSERT_EQ(tab % 2, 0u);
  rows.insert(tab + 2, "\x1E\xDD");
  const std::string utf16 = header + "\x34\xD8" + rows + "Z";
  const std::uint64_t firstByte = header.size() + 1;  // counted from 1

  testing::TempDir dir;
  fs::create_directory(dir.path() / "d");
  testing::writeFile(dir.path() / "d" / "m.txt", utf16);
  const testing::ProcessResult r = testing::runProcess(kProgram, {"d"}, {dir.str(), {}, false});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");

  const std::string sep(platform::PthSep);
  const testing::ReferenceDecoded decoded = testing::referenceDecodeUtf16(utf16.substr(2), true, 2);
  ASSERT_EQ(decoded.invalid, 3);
  ASSERT_EQ(decoded.firstInvalid + 1, firstByte);
  const std::string note = "d" + sep + "m.txt: 3 invalid UTF-16 code units were read as U+FFFD (first at byte " +
                           std::to_string(firstByte) + ")\n";
  ASSERT_TRUE(r.out.ends_with(note)) << r.out;
  // The rest: the echo, and the short-line note of the last row.
  const std::vector<testing::HeaderEcho> echoes = testing::expectAccount(
      r.out.substr(0, r.out.size() - note.size()), "d", sep, {{"m.txt", "", true, "", decoded.text, {}, true}});
  ASSERT_EQ(echoes.size(), 1u);
  const Variant le{"utf16le", "\n", Utf16::LE, false};
  EXPECT_EQ(decodeOutput(testing::readFile(dir.path() / "d" / "m.bin.txt"), le),
            testing::referenceProcess(decoded.text, echoes[0].bins).output);
}

// A UTF-8 byte-order mark is data: it stays at the front of the header's
// label in the output, as every earlier run wrote it.
TEST(WindowsText, AUtf8MarkStaysPartOfTheHeaderLabel) {
  const std::string text = "\xEF\xBB\xBF" + scriptsFixture();
  testing::TempDir dir;
  fs::create_directory(dir.path() / "d");
  testing::writeFile(dir.path() / "d" / "m.txt", text);
  const testing::ProcessResult r = testing::runProcess(kProgram, {"d"}, {dir.str(), {}, false});
  EXPECT_EQ(r.status, 0);
  expectBinned(r.out, text, dir.path() / "d" / "m.bin.txt");
  EXPECT_EQ(testing::readFile(dir.path() / "d" / "m.bin.txt").substr(0, 12), "\xEF\xBB\xBFgene\tbin1");
}

// Line ends are told from the first line's end, however long the header:
// a CR file (Excel for Mac) whose header is longer than any block read at
// once is read line by line, and an LF file whose long header holds a lone
// CR in a column name stays an LF file, the CR being data. Each gives the
// account and output of its LF twin: the CR file with LF line ends, the LF
// file with an "x" in place of its CR.
struct LineEndCase {
  const char* what;
  int columns;
  bool crFile;
};

void PrintTo(const LineEndCase& c, std::ostream* os) { *os << c.what; }

class LineEnds : public ::testing::TestWithParam<LineEndCase> {};

TEST_P(LineEnds, AreToldFromTheFirstLinesEndHoweverLongTheHeader) {
  const LineEndCase& c = GetParam();
  std::string twin = "gene";
  for (int col = 1; col <= c.columns; ++col) twin += "\tcell_" + std::to_string(col);
  twin += "\n";
  for (int row = 0; row < 6; ++row) {
    twin += "g" + std::to_string(row);
    for (int col = 1; col <= c.columns; ++col) twin += "\t" + std::to_string((row * 7 + col * 3) % 23);
    twin += "\n";
  }
  std::string input = twin;
  if (c.crFile) {
    input = testing::replaceAll(twin, "\n", "\r");
  } else {
    // In the name of the second column: "cell_2" becomes "cell\r2".
    const std::size_t at = twin.find("\tcell_2\t") + 5;
    twin[at] = 'x';
    input[at] = '\r';
  }
  const TwinOutputs outputs = runTwins(twin, input);
  EXPECT_TRUE(outputs.input == outputs.plain);
}

// 120,000 columns make a header of about 1.4 MiB.
INSTANTIATE_TEST_SUITE_P(Cases, LineEnds,
                         ::testing::Values(LineEndCase{"cr_short_header", 20, true},
                                           LineEndCase{"cr_header_over_1mib", 120000, true},
                                           LineEndCase{"lf_short_header_with_a_cr", 20, false},
                                           LineEndCase{"lf_header_over_1mib_with_a_cr", 120000, false}),
                         [](const auto& info) { return std::string(info.param.what); });

}  // namespace
}  // namespace colbin
