// The Windows program and what others do to its files: the read-only
// attribute of an earlier output; the programs that open files (virus
// scanners, search indexers, backup agents), often without sharing their
// deletion: while one holds the earlier output, it cannot be replaced; and
// the end of colbin by TerminateProcess, which no handler of its sees.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/windows_api.h"
#include "support/matrices.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/verify_run.h"
#include "support/win32_files.h"

namespace colbin {
namespace {

namespace fs = std::filesystem;

const std::string kProgram = COLBIN_EXE;

// The names in the folder `dir`, in order.
std::vector<std::string> namesIn(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code failed;
  for (fs::directory_iterator entry(dir, failed), end; !failed && entry != end; entry.increment(failed)) {
    names.push_back(testing::TempDir::utf8(entry->path().filename()));
  }
  std::sort(names.begin(), names.end());
  return names;
}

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

TEST(WindowsFiles, AnOutputHeldForAMomentIsStillPutAtItsName) {
  // The earlier output is held, without sharing its deletion, from before
  // the run until the new output is complete in its temporary file and
  // 100 ms more, so the rename over it is tried while it is held:
  // that used to fail at once, losing the output. colbin tries again for a
  // while: the output is put at its name and nothing is left. 5 runs.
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

  // The inputs sit in d.txt, so their outputs go to d.bin.txt, where the
  // earlier output is not listed as an input itself.
  for (int run = 0; run < 5; ++run) {
    SCOPED_TRACE(run);
    testing::TempDir root;
    const fs::path in = root.path() / "d.txt", out = root.path() / "d.bin.txt";
    fs::create_directory(in);
    fs::create_directory(out);
    testing::writeFile(in / "m.txt", matrix);
    testing::writeFile(out / "m.bin.txt", "the earlier output\n");
    std::vector<std::string> runArgs = args;
    runArgs.push_back(testing::TempDir::utf8(in));
    testing::ReplacedFileHolder holder(out, out / "m.bin.txt", expected.size(), 100);
    const testing::ProcessResult r = testing::runProcess(kProgram, runArgs);
    EXPECT_TRUE(holder.join()) << "the earlier output was not held while the new one was put at its name";
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(testing::readFile(out / "m.bin.txt") == expected) << "the output differs";
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(out))
      names.push_back(testing::TempDir::utf8(entry.path().filename()));
    EXPECT_EQ(names, (std::vector<std::string>{"m.bin.txt"}));
  }
}

TEST(WindowsFiles, AnInputHeldForAMomentIsStillRead) {
  // A virus scanner opens a new file sharing nothing for a moment. The
  // input's open failed at once ("Sharing violation"), its earlier output
  // replaced by an empty one; it is tried again as a held output is.
  testing::TempDir root;
  const fs::path in = root.path() / "d.txt", out = root.path() / "d.bin.txt";
  fs::create_directory(in);
  fs::create_directory(out);
  const std::string matrix = testing::patternMatrix(20, 14);
  testing::writeFile(in / "m.txt", matrix);
  auto lock = std::make_unique<testing::ExclusiveLock>(in / "m.txt");
  ASSERT_TRUE(lock->held());
  std::thread release([&lock] {
    ::Sleep(300);
    lock.reset();
  });
  const std::string inPth = testing::TempDir::utf8(in);
  const testing::ProcessResult r = testing::runProcess(kProgram, {"-t", "1", inPth});
  release.join();
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.err, "");
  testing::expectAccount(r.out, inPth, "\\", {{"m.txt", "", true, "", matrix, out / "m.bin.txt", true}});
}

TEST(WindowsFiles, OutputsHeldForTheWholeRunFailWithinTheRunsWait) {
  // Earlier outputs another program holds for good: each used to be tried
  // again for two seconds, one after another (1,000 of them: 35 minutes).
  // The run's waiting is bounded as a whole: past it, a held output fails at
  // once. The earlier outputs stay, and no temporary file is left.
  testing::TempDir root;
  const fs::path in = root.path() / "d.txt", out = root.path() / "d.bin.txt";
  fs::create_directory(in);
  fs::create_directory(out);
  constexpr int kHeld = 8;
  const std::string small = testing::patternMatrix(3, 14);
  std::vector<std::unique_ptr<testing::ExclusiveLock>> locks;
  for (int k = 0; k < kHeld; ++k) {
    const std::string name = "m" + std::to_string(k);
    testing::writeFile(in / (name + ".txt"), small);
    testing::writeFile(out / (name + ".bin.txt"), "the earlier output\n");
    locks.push_back(std::make_unique<testing::ExclusiveLock>(out / (name + ".bin.txt")));
    ASSERT_TRUE(locks.back()->held());
  }
  const auto start = std::chrono::steady_clock::now();
  const testing::ProcessResult r = testing::runProcess(kProgram, {"-t", "1", testing::TempDir::utf8(in)});
  const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  locks.clear();
  EXPECT_EQ(r.status, 1);
  std::size_t failures = 0;
  for (std::size_t at = r.out.find("rename "); at != std::string::npos; at = r.out.find("rename ", at + 1)) ++failures;
  EXPECT_EQ(failures, static_cast<std::size_t>(kHeld)) << r.out;
  // Two seconds each would be 16 s; the run waits at most 5 s in all.
  EXPECT_LT(seconds, 12.0);
  for (int k = 0; k < kHeld; ++k) {
    EXPECT_EQ(testing::readFile(out / ("m" + std::to_string(k) + ".bin.txt")), "the earlier output\n");
  }
  EXPECT_EQ(testing::temporariesIn(out), std::vector<std::string>{});
}

TEST(WindowsFiles, AKilledRunLeavesNoTemporaryFile) {
  // colbin is ended as TerminateProcess ends it (taskkill /F, a crash: no
  // handler of its runs) while it writes its outputs. Its temporary files
  // are made to go as their handles close, from the call that makes them
  // to the one that puts them at their names, so none is left, and the
  // earlier output stays whole. A run that ends before it is killed has put
  // its outputs in place, whole, with the attributes of any new file. The
  // inputs sit in d.txt, so their outputs go to d.bin.txt, where they are
  // not listed as inputs themselves; after the large m.txt, small inputs
  // are read ahead with -t 4, each to a temporary file of its own, made and
  // put at its name a few at a time.
  // 40 runs, each killed as the listing of d.bin.txt changes for the k-th
  // time, k growing from run to run: as m.txt's temporary file is made,
  // then as m.txt's output is put at its name, then as small inputs'
  // temporary files are made and put at theirs: the moments at which a
  // file neither marked nor at its name would be left. Counted by what the
  // run does, not by time, so most runs are ended with an output in
  // progress whatever the machine's speed.
  // Under wine, the wine server closes an ended process's handles, and
  // removes the files marked, as it sees it end: that is waited for (up to
  // 10 s) after the process has ended.
  testing::TempDir root;
  const fs::path in = root.path() / "d.txt", out = root.path() / "d.bin.txt";
  fs::create_directory(in);
  fs::create_directory(out);
  const std::string large = testing::patternMatrix(100000, 14);
  const std::string small = testing::patternMatrix(40, 14);
  constexpr int kSmall = 12;
  testing::writeFile(in / "m.txt", large);
  for (int k = 0; k < kSmall; ++k) testing::writeFile(in / ("s" + std::to_string(k) + ".txt"), small);
  const std::vector<std::string> args = {"--seed", "5", "-t", "4", testing::TempDir::utf8(in)};
  // The outputs of a run that is not ended.
  ASSERT_EQ(testing::runProcess(kProgram, args).status, 0);
  const std::string expected = testing::readFile(out / "m.bin.txt");
  std::vector<std::string> expectedSmall;
  for (int k = 0; k < kSmall; ++k)
    expectedSmall.push_back(testing::readFile(out / ("s" + std::to_string(k) + ".bin.txt")));
  ASSERT_GT(expected.size(), 1u << 22);
  constexpr std::uint32_t kNotPlain = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                                      FILE_ATTRIBUTE_TEMPORARY | FILE_ATTRIBUTE_DIRECTORY;
  EXPECT_EQ(testing::attributesOf(out / "m.bin.txt") & kNotPlain, 0u);
  EXPECT_EQ(testing::temporariesIn(out), std::vector<std::string>{});

  constexpr int kRuns = 40;
  constexpr unsigned kKilled = 77;  // the exit code TerminateProcess gives
  int endedInProgress = 0;
  for (int run = 0; run < kRuns; ++run) {
    SCOPED_TRACE(run);
    for (const auto& entry : fs::directory_iterator(out)) fs::remove(entry.path());
    testing::writeFile(out / "m.bin.txt", "the earlier output\n");
    testing::RunningProgram colbin(kProgram, args);
    ASSERT_TRUE(colbin.started());
    const int changesToKill = 1 + run % 16;
    std::vector<std::string> listed = namesIn(out);
    bool inProgress = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (int changes = 0; changes < changesToKill && colbin.running() && std::chrono::steady_clock::now() < deadline;) {
      std::vector<std::string> now = namesIn(out);
      if (now == listed) continue;
      listed = std::move(now);
      ++changes;
      inProgress = std::any_of(listed.begin(), listed.end(),
                               [](const std::string& name) { return name.starts_with(".colbin-"); });
    }
    colbin.terminate(kKilled);
    const int code = colbin.wait();
    std::vector<std::string> left = testing::temporariesIn(out);
    for (int waited = 0; !left.empty() && waited < 1000; ++waited) {
      ::Sleep(10);
      left = testing::temporariesIn(out);
    }
    EXPECT_EQ(left, std::vector<std::string>{});
    const std::string output = testing::readFile(out / "m.bin.txt");
    if (code == static_cast<int>(kKilled)) {
      EXPECT_TRUE(output == "the earlier output\n" || output == expected) << "m.bin.txt is cut short";
      if (inProgress) ++endedInProgress;
    } else {
      EXPECT_EQ(code, 0) << "neither ended nor done";
      EXPECT_TRUE(output == expected) << "the output differs";
      EXPECT_EQ(testing::attributesOf(out / "m.bin.txt") & kNotPlain, 0u);
    }
    for (int k = 0; k < kSmall; ++k) {
      const fs::path smallOut = out / ("s" + std::to_string(k) + ".bin.txt");
      if (fs::exists(smallOut)) {
        EXPECT_TRUE(testing::readFile(smallOut) == expectedSmall[k]) << smallOut;
      }
    }
  }
  EXPECT_GT(endedInProgress, kRuns / 2) << "too few runs were ended with an output in progress to tell";
}

}  // namespace
}  // namespace colbin
