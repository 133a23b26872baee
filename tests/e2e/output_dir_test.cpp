// -o DIR: the outputs go into a directory of their own, under their inputs'
// names made output names, and the inputs' directory is only read.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#ifndef _WIN32
#include <unistd.h>
#endif

#include "platform/files.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/verify_run.h"

namespace colbin {
namespace {

namespace fs = std::filesystem;

const std::string kProgram = COLBIN_EXE;
const std::string kSep{platform::PthSep};

#ifndef _WIN32
TEST(OutputDir, BinsAReadOnlyFolderIntoAnotherAndNeverItsOwnOutputs) {
  // The inputs' folder is mounted read-only in a mount namespace of the
  // run's own: any write there would fail. Two runs into a writable folder,
  // the second finding the first's outputs there, not among the inputs.
  if (::geteuid() != 0 || !fs::exists("/usr/bin/unshare")) {
    GTEST_SKIP() << "a read-only bind mount needs root and unshare";
  }
  const std::vector<testing::InputFileBytes> inputs = testing::fixtureInputs();
  testing::TempDir root;
  const fs::path in = root.path() / "in";
  const fs::path out = root.path() / "out";
  fs::create_directory(in);
  testing::copyInputs(inputs, in);
  const auto inBefore = testing::snapshot(in);
  const std::string script =
      "in=$1; out=$2; work=$3; colbin=$4\n"
      "mount --bind \"$in\" \"$in\" && mount -o remount,bind,ro \"$in\" || exit 3\n"
      "if touch \"$in/probe\" 2>/dev/null; then exit 4; fi\n"
      "for run in first second; do\n"
      "  \"$colbin\" --seed 7 -o \"$out\" \"$in\" > \"$work/$run.out\" 2> \"$work/$run.err\"\n"
      "  echo $? > \"$work/$run.status\"\n"
      "done\n";
  const testing::ProcessResult r = testing::runProcess(
      "/usr/bin/unshare", {"-m", "sh", "-c", script, "sh", in.string(), out.string(), root.str(), kProgram});
  if (r.status == 3) GTEST_SKIP() << "no read-only bind mount could be made: " << r.err;
  ASSERT_EQ(r.status, 0) << "the input folder was not read-only: " << r.err;

  const std::string first = testing::readFile(root.path() / "first.out");
  for (const char* run : {"first", "second"}) {
    SCOPED_TRACE(run);
    EXPECT_EQ(testing::readFile(root.path() / (std::string(run) + ".status")), "0\n");
    EXPECT_EQ(testing::readFile(root.path() / (std::string(run) + ".err")), "");
    // The same inputs listed and binned, the outputs recomputed from the
    // bins the account printed.
    const std::string account = testing::readFile(root.path() / (std::string(run) + ".out"));
    testing::verifyRun(account, in.string(), kSep, inputs, out.string());
    EXPECT_EQ(account, first);
  }
  EXPECT_EQ(testing::snapshot(in), inBefore) << "the input folder is only read";
  // One output per input with ".txt" in its name, and nothing else.
  std::vector<std::string> written;
  for (const auto& entry : fs::directory_iterator(out)) written.push_back(entry.path().filename().string());
  std::vector<std::string> expected;
  for (const auto& input : inputs) {
    if (input.name.find(".txt") != std::string::npos) {
      expected.push_back(testing::replaceAll(input.name, ".txt", ".bin.txt"));
    }
  }
  std::sort(written.begin(), written.end());
  EXPECT_EQ(written, expected);
}

TEST(OutputDir, AnOutputThatIsALinkToAnInputIsSkippedOrReplacedAsBesideIt) {
  // The links in DIR are compared with the inputs by the files they lead
  // to, as the names beside the inputs are.
  testing::TempDir root;
  const fs::path in = root.path() / "in";
  const fs::path out = root.path() / "out";
  fs::create_directory(in);
  fs::create_directory(out);
  const std::string matrix = testing::readFile(testing::fixturesDir() / "negative_16cols.txt");
  for (const char* name : {"a.txt", "b.txt", "c.txt", "z.txt"}) testing::writeFile(in / name, matrix);
  fs::create_symlink(in / "z.txt", out / "a.bin.txt");  // an input not yet read
  fs::create_symlink(in / "b.txt", out / "b.bin.txt");  // the input itself
  fs::create_symlink(in / "a.txt", out / "c.bin.txt");  // an input read already: replaced, not written through
  const auto inBefore = testing::snapshot(in);

  const std::string inPth = in.string(), outPth = out.string();
  for (const char* threads : {"1", "4"}) {
    SCOPED_TRACE(threads);
    const testing::ProcessResult r = testing::runProcess(kProgram, {"-t", threads, "-o", outPth, inPth});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    testing::expectAccount(r.out, inPth, "/",
                           {{"a.txt",
                             "skipped " + inPth + "/a.txt: its output " + outPth + "/a.bin.txt is the same file as " +
                                 inPth + "/z.txt, an input not yet read, so writing it would overwrite that input\n",
                             false,
                             "",
                             "",
                             {}},
                            {"b.txt",
                             "skipped " + inPth + "/b.txt: its output " + outPth +
                                 "/b.bin.txt is the same file, so writing it would overwrite the input\n",
                             false,
                             "",
                             "",
                             {}},
                            {"c.txt", "", true, "", matrix, out / "c.bin.txt", true},
                            {"z.txt", "", true, "", matrix, out / "z.bin.txt", true}});
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(out / "a.bin.txt")));
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(out / "b.bin.txt")));
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(out / "c.bin.txt")));
    EXPECT_EQ(testing::snapshot(in), inBefore);
  }
}
#endif

TEST(OutputDir, IsMadeOneLevelDeepOrTheRunEndsBeforeAnyInput) {
  testing::TempDir root;
  const fs::path in = root.path() / "in";
  fs::create_directory(in);
  const std::string matrix = testing::readFile(testing::fixturesDir() / "negative_16cols.txt");
  testing::writeFile(in / "m.txt", matrix);
  testing::writeFile(root.path() / "file", "a file\n");
  const std::string inPth = root.str() + kSep + "in";

  // Missing, it is made, inside the inputs' folder too (a directory is no
  // input); every spelling of the option gives the same account.
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"--seed", "3", "-o", root.str() + kSep + "made", inPth},
                                             {"--seed", "3", "-o" + root.str() + kSep + "made", inPth},
                                             {"--seed", "3", "--output-dir", inPth + kSep + "made", inPth},
                                             {"--seed", "3", inPth, "--output-dir=" + inPth + kSep + "made"}}) {
    const std::string outPth = args[2] == "-o" || args[2] == "--output-dir" ? args[3]
                               : args[2].rfind("-o", 0) == 0                ? args[2].substr(2)
                                                                            : args[3].substr(13);
    SCOPED_TRACE(outPth);
    const testing::ProcessResult r = testing::runProcess(kProgram, args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    testing::verifyRun(r.out, inPth, kSep, {{"m.txt", matrix}}, outPth);
  }

  // A missing parent, or a file at its name (on Windows also a device,
  // which was taken, every output then failing): a usage error, nothing
  // written.
  const auto before = testing::snapshot(root.path());
  const std::string missing = root.str() + kSep + "no" + kSep + "out";
  const std::string file = root.str() + kSep + "file";
  std::vector<std::string> refused = {missing, file};
#ifdef _WIN32
  refused.push_back("NUL");
#endif
  for (const std::string& outPth : refused) {
    SCOPED_TRACE(outPth);
    const testing::ProcessResult r = testing::runProcess(kProgram, {"-o", outPth, inPth});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    const std::string start = "colbin: cannot create the output directory " + outPth + ": ";
    EXPECT_EQ(r.err.rfind(start, 0), 0u) << r.err;
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line: " << r.err;
#ifndef _WIN32
    // A file there is no directory, which is what is wrong (not that it exists).
    if (outPth == file) {
      EXPECT_EQ(r.err, start + "Not a directory\n");
    }
#endif
  }
  EXPECT_EQ(testing::snapshot(root.path()), before);
}

}  // namespace
}  // namespace colbin
