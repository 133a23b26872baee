// The Windows program and what others do to its files: the read-only
// attribute of an earlier output, and the programs that open every new file
// as it appears (virus scanners, search indexers, backup agents), often
// without sharing its deletion: while one holds a finished temporary file,
// it can be neither renamed nor removed.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "support/matrices.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/verify_run.h"
#include "support/win32_files.h"

namespace colbin {
namespace {

namespace fs = std::filesystem;

const std::string kProgram = COLBIN_EXE;

TEST(WindowsFiles, AReadOnlyEarlierOutputIsNotReplaced) {
  // The read-only attribute says the file may not be written: its creation
  // fails (the input is still read, its bins drawn and printed) and it
  // stays as it was; a writable earlier output is replaced as before.
  // The inputs sit in d.txt, so their outputs go to d.bin.txt, where they
  // are not listed as inputs themselves.
  testing::TempDir root;
  const fs::path in = root.path() / "d.txt", out = root.path() / "d.bin.txt";
  fs::create_directory(in);
  fs::create_directory(out);
  const std::string small = testing::patternMatrix(2, 13);
  testing::writeFile(in / "a.txt", small);
  testing::writeFile(in / "b.txt", small);
  testing::writeFile(out / "a.bin.txt", "read-only\n");
  testing::writeFile(out / "b.bin.txt", "writable\n");
  fs::permissions(out / "a.bin.txt", fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                  fs::perm_options::remove);
  const std::string inPth = testing::TempDir::utf8(in);
  const testing::ProcessResult r = testing::runProcess(kProgram, {inPth});
  const bool stillReadOnly = (fs::status(out / "a.bin.txt").permissions() & fs::perms::owner_write) == fs::perms::none;
  fs::permissions(out / "a.bin.txt", fs::perms::owner_write, fs::perm_options::add);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "");
  testing::expectAccount(
      r.out, inPth, "\\",
      {{"a.txt",
        "创建文件错误 open " + testing::TempDir::utf8(out / "a.bin.txt") + ": " + testing::accessDeniedText() + "\n",
        true,
        "",
        small,
        {}},
       {"b.txt", "", true, "", small, out / "b.bin.txt"}});
  EXPECT_EQ(testing::readFile(out / "a.bin.txt"), "read-only\n");
  EXPECT_TRUE(stillReadOnly);
}

TEST(WindowsFiles, AnOutputHeldForAMomentIsStillPutInPlace) {
  // The temporary file is held from the moment it appears until it is
  // complete and 100 ms more, so the rename is tried while it is held:
  // that used to fail at once (a sharing violation), losing the output and
  // leaving the temporary file. colbin tries again for a while: the output
  // is put in place and nothing is left. 5 runs.
  // Its output takes several writes, so that the holder finds its temporary
  // file while it is being written.
  const std::string matrix = testing::patternMatrix(9000, 14);
  const std::vector<std::string> args = {"--seed", "3", "-t", "1"};
  testing::TempDir plain;
  testing::writeFile(plain.path() / "m.txt", matrix);
  std::vector<std::string> plainArgs = args;
  plainArgs.push_back(plain.str());
  ASSERT_EQ(testing::runProcess(kProgram, plainArgs).status, 0);
  const std::string expected = testing::readFile(plain.path() / "m.bin.txt");
  ASSERT_GT(expected.size(), 1u << 20);

  for (int run = 0; run < 5; ++run) {
    SCOPED_TRACE(run);
    testing::TempDir dir;
    testing::writeFile(dir.path() / "m.txt", matrix);
    std::vector<std::string> runArgs = args;
    runArgs.push_back(dir.str());
    testing::TemporaryFileHolder holder(dir.path(), expected.size(), 100);
    const testing::ProcessResult r = testing::runProcess(kProgram, runArgs);
    EXPECT_TRUE(holder.join()) << "no temporary file was held";
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(testing::readFile(dir.path() / "m.bin.txt") == expected) << "the output differs";
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir.path()))
      names.push_back(testing::TempDir::utf8(entry.path().filename()));
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"m.bin.txt", "m.txt"}));
  }
}

}  // namespace
}  // namespace colbin
