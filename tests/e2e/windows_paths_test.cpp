// The Windows program over names and directories that Win32 would otherwise
// change on the way: every listed name must reach the very entry that was
// listed, for reading and for writing its output. The fixtures are made
// through the extended-length form, which takes names as they stand (as the
// files of shared drives and of tools that bypass Win32 are), and every
// output is recomputed from the bins the account printed.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "support/account.h"
#include "support/process.h"
#include "support/reference.h"
#include "support/temp_dir.h"
#include "support/verify_run.h"
#include "support/win32_files.h"

namespace colbin {
namespace {

namespace fs = std::filesystem;

const std::string kProgram = COLBIN_EXE;
const std::string kSep = "\\";

// A 12-column matrix of its own for input `k`, so that reading another
// input's file in its place shows in the sums.
std::string matrixFor(int k) {
  std::string text = "gene";
  for (int c = 1; c <= 12; ++c) text += "\tc" + std::to_string(c);
  text += "\n";
  for (int r = 1; r <= 3; ++r) {
    text += "r" + std::to_string(r);
    for (int c = 1; c <= 12; ++c) text += "\t" + std::to_string(1000 * (k + 1) + 16 * r + c);
    text += "\n";
  }
  return text;
}

// One input for each name, with a matrix of its own, in the order of the
// account (names as bytes).
std::vector<testing::InputFileBytes> inputsNamed(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  std::vector<testing::InputFileBytes> inputs;
  for (std::size_t i = 0; i < names.size(); ++i) inputs.push_back({names[i], matrixFor(static_cast<int>(i))});
  return inputs;
}

// Writes the inputs into `dir`, in the extended-length form.
void writeInputs(const std::wstring& dir, const std::vector<testing::InputFileBytes>& inputs) {
  for (const auto& in : inputs)
    ASSERT_TRUE(testing::writeFileAt(testing::extendedChild(dir, in.name), in.bytes)) << in.name;
}

// A run over `inputs`, all binned: status 0, the account listing
// `printedDir` + "\" + each name and nothing else, each output (read through
// `dir`, in the extended-length form) holding the rows recomputed from the
// bins the account printed, and each input as it was.
void expectAllBinned(const testing::ProcessResult& r, const std::string& printedDir, const std::wstring& dir,
                     const std::vector<testing::InputFileBytes>& inputs) {
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  std::vector<testing::ListedInput> listed;
  for (const auto& in : inputs) listed.push_back({in.name, "", true, "", in.bytes, {}, true});
  const std::vector<testing::HeaderEcho> echoes = testing::expectAccount(r.out, printedDir, kSep, listed);
  ASSERT_EQ(echoes.size(), inputs.size());
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    const testing::InputFileBytes& in = inputs[i];
    const std::string outName = testing::replaceAll(in.name, ".txt", ".bin.txt");
    EXPECT_EQ(testing::readFileAt(testing::extendedChild(dir, outName)),
              testing::referenceProcess(in.bytes, echoes[i].bins).output)
        << outName;
    EXPECT_EQ(testing::readFileAt(testing::extendedChild(dir, in.name)), in.bytes) << in.name;
  }
}

// A fresh directory under the temporary folder whose files a test reaches
// through the extended-length form, removed the same way.
class ExtendedTempDir {
 public:
  ExtendedTempDir() : extended_(testing::extendedPath(dir_.path())) {}
  ExtendedTempDir(const ExtendedTempDir&) = delete;
  ExtendedTempDir& operator=(const ExtendedTempDir&) = delete;
  ~ExtendedTempDir() { testing::removeTreeAt(extended_); }
  std::string str() const { return dir_.str(); }
  const fs::path& path() const { return dir_.path(); }
  const std::wstring& extended() const { return extended_; }

 private:
  testing::TempDir dir_;
  std::wstring extended_;
};

TEST(WindowsPaths, ReservedDeviceNamesAndTrailingDotsOrSpacesAreFilesOfTheirOwn) {
  // Device names with an extension (and with a space before it) are files
  // here, never the serial port, the console or the null device; a name
  // ending in a dot or a space is not its trimmed twin.
  ExtendedTempDir dir;
  const auto inputs = inputsNamed(
      {"aux.txt", "COM1.txt", "COM1 .txt", "CON.txt", "NUL.txt", "a.txt", "a.txt.", "a.txt ", "b.txt  ", "b.txt.."});
  writeInputs(dir.extended(), inputs);
  const testing::ProcessResult r = testing::runProcess(kProgram, {dir.str()});
  expectAllBinned(r, dir.str(), dir.extended(), inputs);
  // Nothing but the inputs and their outputs.
  EXPECT_EQ(testing::namesIn(dir.extended()).size(), 2 * inputs.size());
}

TEST(WindowsPaths, ADriveAloneIsItsCurrentDirectoryForTheListingAndTheFiles) {
  // "C:" with the current directory C:\...\sub lists, reads and writes
  // C:\...\sub, as "C:\m.txt" in the account (the argument joined with the
  // name), and nothing at the root of the drive.
  ExtendedTempDir dir;
  const fs::path sub = dir.path() / "sub";
  fs::create_directory(sub);
  const auto inputs = inputsNamed({"m.txt", "zz-colbin-drive-test.txt"});
  writeInputs(testing::extendedPath(sub), inputs);
  const std::string drive = dir.str().substr(0, 2);
  ASSERT_EQ(drive[1], ':') << dir.str();
  const testing::ProcessResult r = testing::runProcess(kProgram, {drive}, {testing::TempDir::utf8(sub), {}, false});
  expectAllBinned(r, drive, testing::extendedPath(sub), inputs);
  EXPECT_FALSE(fs::exists(fs::path(drive + "\\zz-colbin-drive-test.bin.txt")));
}

TEST(WindowsPaths, AnExtendedLengthDirectoryWithATrailingBackslash) {
  // "\\?\C:\data\" is used as it is: the account doubles the backslash,
  // as for any directory given with one at its end, the files do not.
  ExtendedTempDir dir;
  const auto inputs = inputsNamed({"m.txt", "CON.txt", "n.txt."});
  writeInputs(dir.extended(), inputs);
  const std::string argument = "\\\\?\\" + dir.str() + "\\";
  const testing::ProcessResult r = testing::runProcess(kProgram, {argument});
  expectAllBinned(r, argument, dir.extended(), inputs);
}

TEST(WindowsPaths, PathsLongerThanTwoHundredSixtyCharacters) {
  // A directory nested deep enough that its path alone passes 300
  // characters, given as an ordinary path.
  ExtendedTempDir root;
  std::wstring deep = root.extended();
  std::string printed = root.str();
  for (int level = 0; printed.size() <= 300; ++level) {
    const std::string part = "level" + std::to_string(level) + "-" + std::string(40, 'd');
    deep = testing::extendedChild(deep, part);
    printed += kSep + part;
    ASSERT_TRUE(testing::makeDirectoryAt(deep)) << printed;
  }
  const auto inputs = inputsNamed({"m.txt", "aux.txt"});
  writeInputs(deep, inputs);
  const testing::ProcessResult r = testing::runProcess(kProgram, {printed});
  expectAllBinned(r, printed, deep, inputs);
}

TEST(WindowsPaths, PathsTheUserTypesKeepTheirWin32Meaning) {
  // The directory and the manifest are taken as Win32 takes what a user
  // types: NUL discards, a trailing dot or space is trimmed, a relative
  // path is relative to the current directory. Only the listed names are
  // reached through the extended-length form.
  const std::string matrix = matrixFor(0);
  struct Case {
    const char* manifest;
    bool written;  // to bins.tsv in the current directory
  };
  const std::vector<Case> cases = {
      {"NUL", false}, {"bins.tsv.", true}, {"bins.tsv ", true}, {"sub\\..\\bins.tsv", true}, {".\\bins.tsv..", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.manifest);
    ExtendedTempDir cwd;
    fs::create_directory(cwd.path() / "data");
    testing::writeFile(cwd.path() / "data" / "m.txt", matrix);
    const testing::ProcessResult r =
        testing::runProcess(kProgram, {"--manifest", c.manifest, "data."}, {cwd.str(), {}, false});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    testing::expectAccount(r.out, "data.", kSep, {{"m.txt", "", true, "", matrix, cwd.path() / "data" / "m.bin.txt"}});
    std::vector<std::string> names = testing::namesIn(cwd.extended());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, c.written ? (std::vector<std::string>{"bins.tsv", "data"}) : std::vector<std::string>{"data"});
    if (c.written) {
      const std::string manifest = testing::readFile(cwd.path() / "bins.tsv");
      // The manifest escapes the backslash of the listed path.
      EXPECT_EQ(manifest.rfind("file\tbin\tposition\tcolumn\ndata.\\\\m.txt\t1\t", 0), 0u) << manifest;
    }
  }
}

TEST(WindowsPaths, AReportNamedAfterADeviceIsRefused) {
  // A device has no folder a report could be renamed into: --report naming
  // one is refused before anything is made, as a directory is, and the
  // input is not read.
  const std::string matrix = matrixFor(0);
  for (const char* report : {"NUL", "CON", "nul", "COM1", "sub\\..\\NUL", "\\\\.\\NUL"}) {
    SCOPED_TRACE(report);
    ExtendedTempDir cwd;
    fs::create_directory(cwd.path() / "data");
    testing::writeFile(cwd.path() / "data" / "m.txt", matrix);
    const testing::ProcessResult r =
        testing::runProcess(kProgram, {"--report", report, "data"}, {cwd.str(), {}, false});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "colbin: cannot create the report " + std::string(report) + ": it is not a regular file\n");
    EXPECT_EQ(testing::namesIn(cwd.extended()), std::vector<std::string>{"data"});
    EXPECT_EQ(testing::namesIn(cwd.extended() + L"\\data"), std::vector<std::string>{"m.txt"});
  }
}

TEST(WindowsPaths, AnOutputLinkedToAnUnreadInputIsSkipped) {
  // a.bin.txt is a hard link to c.txt: writing a.txt's output would empty
  // c.txt before it is read. a.bin.txt itself is read first, as an earlier
  // output would be.
  testing::TempDir dir;
  const std::string matrix = matrixFor(0);
  const std::string keep = matrixFor(1);
  testing::writeFile(dir.path() / "a.txt", matrix);
  testing::writeFile(dir.path() / "c.txt", keep);
  fs::create_hard_link(dir.path() / "c.txt", dir.path() / "a.bin.txt");
  const testing::ProcessResult r = testing::runProcess(kProgram, {dir.str()});
  EXPECT_EQ(r.status, 0);
  const std::string d = dir.str() + kSep;
  testing::expectAccount(r.out, dir.str(), kSep,
                         {{"a.bin.txt", "", true, "", keep, dir.path() / "a.bin.bin.txt"},
                          {"a.txt",
                           "skipped " + d + "a.txt: its output " + d + "a.bin.txt is the same file as " + d +
                               "c.txt, an input not yet read, so writing it would overwrite that input\n",
                           false,
                           "",
                           "",
                           {}},
                          {"c.txt", "", true, "", keep, dir.path() / "c.bin.txt"}});
  EXPECT_EQ(testing::readFile(dir.path() / "c.txt"), keep);
  EXPECT_EQ(testing::readFile(dir.path() / "a.txt"), matrix);
}

}  // namespace
}  // namespace colbin
