// Failures injected into whole runs of the built program: outputs that cannot
// be written or created, inputs that cannot be opened or read, directories
// that cannot be listed. Each run is checked from the outside, as a user sees
// it: the exit status, standard output byte for byte (every failure with its
// exact message, in its place), every output that could be written exactly
// right, and every input, link and stray file left as it was.
//
// The failures are made with links, missing directories and /dev/full, so
// this suite is POSIX-only.
#ifndef _WIN32

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "support/account.h"
#include "support/process.h"
#include "support/reference.h"
#include "support/temp_dir.h"
#include "support/verify_run.h"

namespace colbin {
namespace {

namespace fs = std::filesystem;
using testing::readFile;
using testing::snapshot;
using testing::TempDir;
using testing::writeFile;

const std::string kProgram = COLBIN_EXE;

std::string utf8(const fs::path& p) { return TempDir::utf8(p); }

// A matrix of `rows` rows and `cols` fields a row, counts from a fixed
// pattern, so that the sums differ from bin to bin.
std::string matrix(int rows, int cols) {
  std::string text = "gene";
  for (int c = 1; c < cols; ++c) text += "\tc" + std::to_string(c);
  text += "\n";
  for (int r = 0; r < rows; ++r) {
    text += "g" + std::to_string(r);
    for (int c = 1; c < cols; ++c) text += "\t" + std::to_string((r * 7 + c * 13) % 50 - 5);
    text += "\n";
  }
  return text;
}

// Large enough that its output spans several writes of the output buffer
// (1 MiB), so a failing output is written to more than once.
const std::string kBigMatrix = matrix(9000, 14);
const std::string kSmallMatrix = matrix(5, 16);

using testing::ListedInput;

// Every account here is of a POSIX run: entries joined with "/".
void expectAccount(const std::string& out, const std::string& dirPth, const std::vector<ListedInput>& inputs) {
  testing::expectAccount(out, dirPth, "/", inputs);
}

class Faults : public ::testing::Test {
 protected:
  TempDir root;
  // The inputs sit in d.txt and so their outputs go to d.bin.txt: an output
  // there can be a link to a device without being listed as an input itself.
  const fs::path in = root.path() / "d.txt";
  const fs::path outDir = root.path() / "d.bin.txt";
  const std::string inPth = utf8(in);
  const std::string outPth = utf8(outDir);

  void SetUp() override { fs::create_directory(in); }
};

TEST_F(Faults, EveryKindOfFileFailureIsReportedAndTheBatchGoesOn) {
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full to fail the writes";
  fs::create_directory(outDir);
  fs::create_directory(root.path() / "sub");
  // a, e: outputs on a device that fails every write (ENOSPC).
  writeFile(in / "a.txt", kBigMatrix);
  fs::create_symlink("/dev/full", outDir / "a.bin.txt");
  writeFile(in / "e.txt", kBigMatrix);
  fs::create_symlink("/dev/full", outDir / "e.bin.txt");
  // b: a broken link, which cannot be opened.
  fs::create_symlink(root.path() / "nowhere.txt", in / "b.txt");
  // c, g: ordinary inputs between and after the failures.
  writeFile(in / "c.txt", kSmallMatrix);
  writeFile(in / "g.txt", kBigMatrix);
  // d: a link to a directory, which opens and then fails on its first read.
  fs::create_directory_symlink(root.path() / "sub", in / "d.txt");
  // f: its output path is taken by a directory, so it cannot be created.
  writeFile(in / "f.txt", kSmallMatrix);
  fs::create_directory(outDir / "f.bin.txt");
  const auto inputsBefore = snapshot(in);

  // The same on any number of threads; the runs leave the same files.
  for (const char* threads : {"1", "2", "3", "8"}) {
    SCOPED_TRACE(threads);
    const testing::ProcessResult r = testing::runProcess(kProgram, {"-t", threads, inPth});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "");
    const std::string full = ": No space left on device\n";
    expectAccount(
        r.out, inPth,
        {{"a.txt", "", true, "写入文件错误 write " + outPth + "/a.bin.txt" + full, kBigMatrix, {}},
         {"b.txt", "打开" + inPth + "/b.txt错误", false, "", "", {}},
         {"c.txt", "", true, "", kSmallMatrix, outDir / "c.bin.txt"},
         {"d.txt", "", false, "读取文件错误 read " + inPth + "/d.txt: Is a directory\n", "", {}},
         {"e.txt", "", true, "写入文件错误 write " + outPth + "/e.bin.txt" + full, kBigMatrix, {}},
         {"f.txt", "创建文件错误 open " + outPth + "/f.bin.txt: Is a directory\n", true, "", kSmallMatrix, {}},
         {"g.txt", "", true, "", kBigMatrix, outDir / "g.bin.txt"}});

    // The inputs are untouched; the inputs that could not be opened or read
    // leave their outputs created and empty; nothing else appears.
    EXPECT_EQ(snapshot(in), inputsBefore);
    std::map<std::string, std::string> outputs = snapshot(outDir);
    outputs.erase("c.bin.txt");
    outputs.erase("g.bin.txt");
    EXPECT_EQ(outputs, (std::map<std::string, std::string>{{"a.bin.txt", "link to /dev/full"},
                                                           {"b.bin.txt", "file "},
                                                           {"d.bin.txt", "file "},
                                                           {"e.bin.txt", "link to /dev/full"},
                                                           {"f.bin.txt", "directory"}}));
  }
}

TEST_F(Faults, MissingOutputDirectoryFailsEachCreationButEveryInputIsRead) {
  writeFile(in / "a.txt", kSmallMatrix);
  writeFile(in / "b.txt", kBigMatrix);
  const auto before = snapshot(root.path());

  const testing::ProcessResult r = testing::runProcess(kProgram, {inPth});
  EXPECT_EQ(r.status, 1);
  const std::string missing = ": No such file or directory\n";
  // Each input is still read after its message: its header echo follows.
  expectAccount(r.out, inPth,
                {{"a.txt", "创建文件错误 open " + outPth + "/a.bin.txt" + missing, true, "", kSmallMatrix, {}},
                 {"b.txt", "创建文件错误 open " + outPth + "/b.bin.txt" + missing, true, "", kBigMatrix, {}}});
  EXPECT_EQ(snapshot(root.path()), before);
}

TEST_F(Faults, NeverTruncatesAnInputNotYetReadThroughALinkedOutput) {
  // a.txt's output is a link to c.txt, another input of the run, not yet
  // read when a.txt comes: writing it would lose c.txt. a.txt is skipped.
  writeFile(in / "a.txt", kSmallMatrix);
  const std::string keep = matrix(3, 13);
  writeFile(in / "c.txt", keep);
  fs::create_directory(outDir);
  fs::create_symlink("../d.txt/c.txt", outDir / "a.bin.txt");
  const testing::ProcessResult r = testing::runProcess(kProgram, {inPth});
  EXPECT_EQ(r.status, 0);
  expectAccount(r.out, inPth,
                {{"a.txt",
                  "skipped " + inPth + "/a.txt: its output " + outPth + "/a.bin.txt is the same file as " + inPth +
                      "/c.txt, an input not yet read, so writing it would overwrite that input\n",
                  false,
                  "",
                  "",
                  {}},
                 {"c.txt", "", true, "", keep, outDir / "c.bin.txt"}});
  EXPECT_EQ(readFile(in / "c.txt"), keep);

  // The same with a hard link in the listed directory: a.bin.txt is listed,
  // read first (as an earlier output would be), and is c.txt's file.
  testing::TempDir flat;
  writeFile(flat.path() / "a.txt", kSmallMatrix);
  writeFile(flat.path() / "c.txt", keep);
  fs::create_hard_link(flat.path() / "c.txt", flat.path() / "a.bin.txt");
  const testing::ProcessResult h = testing::runProcess(kProgram, {flat.str()});
  EXPECT_EQ(h.status, 0);
  expectAccount(h.out, flat.str(),
                {{"a.bin.txt", "", true, "", keep, flat.path() / "a.bin.bin.txt"},
                 {"a.txt",
                  "skipped " + flat.str() + "/a.txt: its output " + flat.str() + "/a.bin.txt is the same file as " +
                      flat.str() + "/c.txt, an input not yet read, so writing it would overwrite that input\n",
                  false,
                  "",
                  "",
                  {}},
                 {"c.txt", "", true, "", keep, flat.path() / "c.bin.txt"}});
  EXPECT_EQ(readFile(flat.path() / "c.txt"), keep);
}

TEST_F(Faults, FifoInputReadsAsEmptyInsteadOfWaitingForAWriter) {
  // Opening a FIFO for reading waits for a writer, and none will come: the
  // run must not stall there. With no writer, the FIFO is an empty input.
  writeFile(in / "a.txt", kSmallMatrix);
  ASSERT_EQ(::mkfifo(utf8(in / "b.txt").c_str(), 0600), 0);
  writeFile(in / "c.txt", kSmallMatrix);
  fs::create_directory(outDir);
  const testing::ProcessResult r = testing::runProcess(kProgram, {inPth});
  EXPECT_EQ(r.status, 0);
  expectAccount(r.out, inPth,
                {{"a.txt", "", true, "", kSmallMatrix, outDir / "a.bin.txt"},
                 {"b.txt", "", false, "", "", outDir / "b.bin.txt"},
                 {"c.txt", "", true, "", kSmallMatrix, outDir / "c.bin.txt"}});
  EXPECT_TRUE(fs::is_fifo(in / "b.txt"));
}

TEST(ClosedStandardOutput, TheBatchStillWritesEveryOutput) {
  // When the reader of the account goes away, the account is lost, but the
  // run must not be: it used to die of SIGPIPE between truncating an output
  // and writing its rows, and never reach the later inputs. The lost account
  // is reported on standard error, with status 1.
  TempDir piped, plain;
  for (const TempDir* dir : {&piped, &plain}) {
    writeFile(dir->path() / "a.txt", kBigMatrix);
    writeFile(dir->path() / "b.txt", kSmallMatrix);
    writeFile(dir->path() / "a.bin.txt", "an earlier output\n");
  }
  testing::RunOptions closed;
  closed.closedStdout = true;
  const testing::ProcessResult p = testing::runProcess(kProgram, {"--seed", "5", piped.str()}, closed);
  EXPECT_EQ(p.status, 1);
  EXPECT_EQ(p.err, "colbin: the account could not be written to standard output: Broken pipe\n");
  // The same seed draws the same bins for the same names: a run with its
  // account kept tells what the outputs must be.
  const testing::ProcessResult r = testing::runProcess(kProgram, {"--seed", "5", plain.str()});
  ASSERT_EQ(r.status, 0);
  expectAccount(r.out, plain.str(),
                {{"a.bin.txt", "", true, "", "an earlier output\n", plain.path() / "a.bin.bin.txt"},
                 {"a.txt", "", true, "", kBigMatrix, plain.path() / "a.bin.txt"},
                 {"b.txt", "", true, "", kSmallMatrix, plain.path() / "b.bin.txt"}});
  for (const char* out : {"a.bin.txt", "a.bin.bin.txt", "b.bin.txt"}) {
    EXPECT_TRUE(readFile(piped.path() / out) == readFile(plain.path() / out)) << out << " differs";
  }
}

TEST(ListingFailure, UnreadableDirectory) {
  TempDir root;
  const fs::path locked = root.path() / "locked";
  fs::create_directory(locked);
  writeFile(locked / "m.txt", kSmallMatrix);
  fs::permissions(locked, fs::perms::none);
  // Root opens a directory whatever its permission bits: then the program
  // runs as the unprivileged user "nobody", from a copy it can reach.
  std::string program = kProgram;
  std::vector<std::string> args = {utf8(locked)};
  if (geteuid() == 0) {
    if (!fs::exists("/usr/bin/setpriv")) GTEST_SKIP() << "running as root, with no setpriv to drop privileges";
    for (fs::path p = root.path(); p != p.parent_path(); p = p.parent_path()) {
      if ((fs::status(p).permissions() & fs::perms::others_exec) == fs::perms::none) {
        GTEST_SKIP() << "running as root, and " << p << " is closed to other users";
      }
    }
    fs::copy_file(kProgram, root.path() / "colbin");
    args.insert(args.begin(), {"--reuid=65534", "--regid=65534", "--clear-groups", utf8(root.path() / "colbin")});
    program = "/usr/bin/setpriv";
  }
  const testing::ProcessResult r = testing::runProcess(program, args);
  fs::permissions(locked, fs::perms::owner_all);
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(r.out, "Error happened in the file listing step!:open " + utf8(locked) + ": Permission denied\n");
  EXPECT_FALSE(fs::exists(locked / "m.bin.txt"));
}

}  // namespace
}  // namespace colbin

#endif  // _WIN32
