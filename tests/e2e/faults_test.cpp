// Failures injected into whole runs of the built program: outputs that cannot
// be written or created, inputs that cannot be opened or read, directories
// that cannot be listed. Each run is checked from the outside, as a user sees
// it: the exit status, standard output byte for byte (every failure with its
// exact message, in its place), every output that could be written exactly
// right, and every input, link and stray file left as it was.
//
// The failures are made with links, FIFOs, missing directories, resource
// limits and signals, so this suite is POSIX-only.
#ifndef _WIN32

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <thread>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "binning/bin_table.h"
#include "platform/files.h"
#include "support/account.h"
#include "support/gzip_bytes.h"
#include "support/matrices.h"
#include "support/process.h"
#include "support/reference.h"
#include "support/temp_dir.h"
#include "support/unprivileged.h"
#include "support/verify_run.h"

namespace colbin {
namespace {

namespace fs = std::filesystem;
using testing::readFile;
using testing::snapshot;
using testing::TempDir;
using testing::writeFile;

const std::string kProgram = COLBIN_EXE;
const std::string kPrlimit = "/usr/bin/prlimit";

std::string utf8(const fs::path& p) { return TempDir::utf8(p); }

// Large enough that its output spans several writes of the output buffer
// (1 MiB), so a failing output is written to more than once.
const std::string kBigMatrix = testing::patternMatrix(9000, 14);
const std::string kSmallMatrix = testing::patternMatrix(5, 16);
// A file size limit below the big matrix's output, above the small one's.
constexpr int kSizeLimit = 1000000;

// The temporary files colbin left in `dir`.
std::vector<std::string> temporariesIn(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = utf8(entry.path().filename());
    if (name.rfind(".colbin-", 0) == 0) names.push_back(name);
  }
  return names;
}

// The temporary files process `pid` has open in `dir`, as its descriptors'
// paths under /proc: its outputs in progress, named (.colbin-*) or not yet
// named (an unnamed file, which the system shows as "#<inode> (deleted)").
std::vector<fs::path> outputsOpenIn(pid_t pid, const fs::path& dir) {
  std::vector<fs::path> open;
  std::error_code ec;
  const fs::path where = fs::canonical(dir, ec);
  for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    const fs::path target = fs::read_symlink(fd.path(), ec);
    if (ec || target.parent_path() != where) continue;
    const std::string name = utf8(target.filename());
    if (name.rfind(".colbin-", 0) == 0 || name.rfind('#', 0) == 0) open.push_back(fd.path());
  }
  return open;
}

// The sizes of the outputs in progress of process `pid` in `dir`.
std::vector<std::intmax_t> outputsInProgress(pid_t pid, const fs::path& dir) {
  std::vector<std::intmax_t> sizes;
  for (const fs::path& fd : outputsOpenIn(pid, dir)) {
    struct stat st {};
    if (::stat(fd.c_str(), &st) == 0) sizes.push_back(static_cast<std::intmax_t>(st.st_size));
  }
  return sizes;
}

// Whether the file system of `dir` makes files without a name (O_TMPFILE),
// which colbin's temporary files are there until complete.
bool hasUnnamedFiles(const fs::path& dir) {
#ifdef O_TMPFILE
  const int fd = ::open(utf8(dir).c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  ::close(fd);
  return fs::exists("/proc/self/fd");
#else
  return false;
#endif
}

using testing::ListedInput;

// Every account here is of a POSIX run: entries joined with "/".
std::vector<testing::HeaderEcho> expectAccount(const std::string& out, const std::string& dirPth,
                                               const std::vector<ListedInput>& inputs) {
  return testing::expectAccount(out, dirPth, "/", inputs);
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
  if (!fs::exists(kPrlimit)) GTEST_SKIP() << "no prlimit to limit the size of the outputs";
  fs::create_directory(outDir);
  fs::create_directory(root.path() / "sub");
  // a, e: outputs larger than the file size limit the run is given, so
  // their writes fail (EFBIG); a has an earlier output, which must stay.
  writeFile(in / "a.txt", kBigMatrix);
  writeFile(outDir / "a.bin.txt", "an earlier output\n");
  writeFile(in / "e.txt", kBigMatrix);
  // b: a broken link, which cannot be opened.
  fs::create_symlink(root.path() / "nowhere.txt", in / "b.txt");
  // c, g: ordinary inputs between and after the failures.
  writeFile(in / "c.txt", kSmallMatrix);
  writeFile(in / "g.txt", kSmallMatrix);
  // d: a link to a directory, which opens and then fails on its first read.
  fs::create_directory_symlink(root.path() / "sub", in / "d.txt");
  // f: its output's name is taken by a directory, which no file can replace.
  writeFile(in / "f.txt", kSmallMatrix);
  fs::create_directory(outDir / "f.bin.txt");
  const auto inputsBefore = snapshot(in);

  // The same on any number of threads; the runs leave the same files.
  for (const char* threads : {"1", "2", "3", "8"}) {
    SCOPED_TRACE(threads);
    const testing::ProcessResult r =
        testing::runProcess(kPrlimit, {"--fsize=" + std::to_string(kSizeLimit), kProgram, "-t", threads, inPth});
    EXPECT_EQ(r.status, 1);
    // Why b could not be opened is told on standard error.
    EXPECT_EQ(r.err, "colbin: open " + inPth + "/b.txt: No such file or directory\n");
    const std::string tooLarge = ": File too large\n";
    expectAccount(
        r.out, inPth,
        {{"a.txt", "", true, "写入文件错误 write " + outPth + "/a.bin.txt" + tooLarge, kBigMatrix, {}},
         {"b.txt", "打开" + inPth + "/b.txt错误", false, "", "", {}},
         {"c.txt", "", true, "", kSmallMatrix, outDir / "c.bin.txt"},
         {"d.txt", "", false, "读取文件错误 read " + inPth + "/d.txt: Is a directory\n", "", {}},
         {"e.txt", "", true, "写入文件错误 write " + outPth + "/e.bin.txt" + tooLarge, kBigMatrix, {}},
         {"f.txt", "创建文件错误 open " + outPth + "/f.bin.txt: Is a directory\n", true, "", kSmallMatrix, {}},
         {"g.txt", "", true, "", kSmallMatrix, outDir / "g.bin.txt"}});

    // The inputs are untouched; a failed output leaves what was at its name
    // as it was; the inputs that could not be opened or read have their
    // outputs created empty; no temporary file is left.
    EXPECT_EQ(snapshot(in), inputsBefore);
    std::map<std::string, std::string> outputs = snapshot(outDir);
    outputs.erase("c.bin.txt");
    outputs.erase("g.bin.txt");
    EXPECT_EQ(outputs, (std::map<std::string, std::string>{{"a.bin.txt", "file an earlier output\n"},
                                                           {"b.bin.txt", "file "},
                                                           {"d.bin.txt", "file "},
                                                           {"f.bin.txt", "directory"}}));
  }
}

TEST_F(Faults, WhatIsAtAnOutputsNameIsReplacedNeverWrittenThrough) {
  // Before, an output was opened where it stood: a link was followed to its
  // target (a device, a file outside the directory), a hard link wrote into
  // the other names' file, a FIFO swallowed the rows or hung the batch once
  // full. Now each is replaced by the new output, and what it led to stays.
  fs::create_directory(outDir);
  for (const char* name : {"a.txt", "b.txt", "c.txt", "e.txt", "p.txt"}) writeFile(in / name, kBigMatrix);
  const fs::path outside = root.path() / "outside", shared = root.path() / "shared";
  writeFile(outside, "not colbin's\n");
  writeFile(shared, "also not colbin's\n");
  if (fs::exists("/dev/full")) {
    fs::create_symlink("/dev/full", outDir / "a.bin.txt");
  } else {
    writeFile(outDir / "a.bin.txt", "");
  }
  ASSERT_EQ(::mkfifo(utf8(outDir / "b.bin.txt").c_str(), 0600), 0);
  fs::create_symlink(outside, outDir / "c.bin.txt");
  fs::create_hard_link(shared, outDir / "e.bin.txt");
  // An earlier output's permission bits are kept.
  writeFile(outDir / "p.bin.txt", "an earlier output\n");
  fs::permissions(outDir / "p.bin.txt", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);

  const testing::ProcessResult r = testing::runProcess(kProgram, {inPth});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  std::vector<ListedInput> listed;
  for (const char* name : {"a.txt", "b.txt", "c.txt", "e.txt", "p.txt"}) {
    listed.push_back({name, "", true, "", kBigMatrix, outDir / testing::replaceAll(name, ".txt", ".bin.txt")});
  }
  expectAccount(r.out, inPth, listed);
  for (const char* name : {"a.bin.txt", "b.bin.txt", "c.bin.txt", "e.bin.txt", "p.bin.txt"}) {
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(outDir / name))) << name;
  }
  EXPECT_EQ(fs::hard_link_count(outDir / "e.bin.txt"), 1u);
  EXPECT_EQ(readFile(outside), "not colbin's\n");
  EXPECT_EQ(readFile(shared), "also not colbin's\n");
  EXPECT_EQ(fs::status(outDir / "p.bin.txt").permissions(),
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  EXPECT_EQ(temporariesIn(outDir), std::vector<std::string>{});
}

TEST_F(Faults, AReplacedOutputKeepsOnlyThePermissionBitsOfTheFileItself) {
  // A new output takes the permission bits of the regular file it replaces,
  // but never its set-user-ID, set-group-ID or sticky bits (as root, an
  // earlier output of another user's, 4750, became a root-owned set-user-ID
  // file), and never the bits of a link's target: a link is replaced by a
  // file with the bits any new file gets.
  fs::create_directory(outDir);
  const fs::path target = root.path() / "target";
  writeFile(target, "not colbin's\n");
  ::chmod(utf8(target).c_str(), 0604);
  const mode_t umask = ::umask(022);
  ::umask(umask);
  const mode_t fresh = 0666 & ~umask;
  struct Case {
    const char* name;
    mode_t earlier;  // of an earlier output; 0 for a link to `target`
    mode_t kept;
  };
  const std::vector<Case> cases = {{"a", 04750, 0750}, {"b", 02755, 0755}, {"c", 07640, 0640},
                                   {"d", 01600, 0600}, {"e", 0604, 0604},  {"f", 0, fresh}};
  for (const Case& c : cases) {
    writeFile(in / (std::string(c.name) + ".txt"), kSmallMatrix);
    const fs::path out = outDir / (std::string(c.name) + ".bin.txt");
    if (c.earlier == 0) {
      fs::create_symlink(target, out);
      continue;
    }
    writeFile(out, "an earlier output\n");
    // Another user's, when the test can make it so.
    if (::geteuid() == 0) {
      ASSERT_EQ(::chown(utf8(out).c_str(), testing::kNobody, testing::kNobody), 0);
    }
    ASSERT_EQ(::chmod(utf8(out).c_str(), c.earlier), 0);
  }
  for (const char* threads : {"1", "4"}) {
    SCOPED_TRACE(threads);
    const testing::ProcessResult r = testing::runProcess(kProgram, {"-t", threads, inPth});
    EXPECT_EQ(r.status, 0) << r.err;
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      struct stat st {};
      ASSERT_EQ(::lstat(utf8(outDir / (std::string(c.name) + ".bin.txt")).c_str(), &st), 0);
      EXPECT_TRUE(S_ISREG(st.st_mode));
      EXPECT_EQ(st.st_mode & 07777, c.kept) << std::oct << (st.st_mode & 07777);
      EXPECT_EQ(st.st_uid, ::geteuid());
    }
    struct stat st {};
    ASSERT_EQ(::stat(utf8(target).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0604u);
    EXPECT_EQ(readFile(target), "not colbin's\n");
    // The next run replaces files with the bits kept, and so keeps them.
  }
}

TEST_F(Faults, AnEarlierOutputThisUserMayNotWriteIsNotReplaced) {
  // As a user without privileges, in a directory of that user's: an earlier
  // output of mode 0444 was silently replaced, though the user may not
  // write it. Now its creation fails (the input is still read, its bins
  // drawn and printed), and it stays as it was; outputs the user may write
  // are replaced as before.
  fs::create_directory(outDir);
  writeFile(in / "a.txt", kSmallMatrix);
  writeFile(in / "b.txt", kBigMatrix);
  writeFile(in / "c.txt", kSmallMatrix);
  writeFile(outDir / "a.bin.txt", "a read-only earlier output\n");
  writeFile(outDir / "b.bin.txt", "a writable earlier output\n");
  ::chmod(utf8(outDir / "a.bin.txt").c_str(), 0444);
  ::chmod(utf8(outDir / "b.bin.txt").c_str(), 0644);
  const testing::UnprivilegedCommand command = testing::unprivileged(root.path(), kProgram, {});
  if (!command.whyNot.empty()) GTEST_SKIP() << command.whyNot;
  if (::geteuid() == 0) {
    for (const auto& entry : fs::recursive_directory_iterator(root.path())) {
      ASSERT_EQ(::lchown(utf8(entry.path()).c_str(), testing::kNobody, testing::kNobody), 0);
    }
    ASSERT_EQ(::chown(utf8(root.path()).c_str(), testing::kNobody, testing::kNobody), 0);
  }
  for (const char* threads : {"1", "4"}) {
    SCOPED_TRACE(threads);
    std::vector<std::string> args = command.args;
    args.insert(args.end(), {"-t", threads, inPth});
    const testing::ProcessResult r = testing::runProcess(command.program, args);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.err, "");
    expectAccount(
        r.out, inPth,
        {{"a.txt", "创建文件错误 open " + outPth + "/a.bin.txt: Permission denied\n", true, "", kSmallMatrix, {}},
         {"b.txt", "", true, "", kBigMatrix, outDir / "b.bin.txt"},
         {"c.txt", "", true, "", kSmallMatrix, outDir / "c.bin.txt"}});
    EXPECT_EQ(readFile(outDir / "a.bin.txt"), "a read-only earlier output\n");
    EXPECT_EQ(fs::status(outDir / "a.bin.txt").permissions(),
              fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    EXPECT_EQ(temporariesIn(outDir), std::vector<std::string>{});
  }
}

// Makes every entry under `dir`, and `dir` itself, the user nobody's, for a
// run as that user (see testing::unprivileged) when the test runs as root.
void giveToNobody(const fs::path& dir) {
  if (::geteuid() != 0) return;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    ASSERT_EQ(::lchown(utf8(entry.path()).c_str(), testing::kNobody, testing::kNobody), 0);
  }
  ASSERT_EQ(::chown(utf8(dir).c_str(), testing::kNobody, testing::kNobody), 0);
}

TEST_F(Faults, AFolderThatTakesNoNewFileHasItsEarlierOutputsRewrittenInTheirFiles) {
  // As a user without privileges, the outputs' folder (mode 0555, the
  // user's own) takes no new file, so no temporary file: every output was a
  // creation failure. Now an earlier output that the user may write, a
  // regular file with no other name, is written where it stands, as the
  // same file with its permission bits, as a create-or-truncate would. What
  // may not be written so stays as it was, its creation failing as before:
  // a read-only earlier output, no earlier output, a link, a hard link. An
  // input that cannot be opened leaves its earlier output as it was.
  fs::create_directory(outDir);
  const std::string small = testing::patternMatrix(6, 40);
  writeFile(in / "a.txt", kBigMatrix);    // written in place over many writes
  writeFile(in / "b.txt", kSmallMatrix);  // its earlier output is read-only
  writeFile(in / "c.txt", kSmallMatrix);  // no earlier output
  writeFile(in / "e.txt", kSmallMatrix);  // its output's name a link to a file the user may write
  writeFile(in / "f.txt", kSmallMatrix);  // its earlier output has another name
  fs::create_symlink(root.path() / "nowhere.txt", in / "g.txt");  // cannot be opened
  writeFile(in / "h.txt", small);                                 // written in place, its earlier output longer
  const fs::path elsewhere = root.path() / "elsewhere", shared = root.path() / "shared";
  const std::string longer(100000, 'x');
  const std::map<std::string, std::string> earlier = {{"a.bin.txt", "an earlier output\n"},
                                                      {"b.bin.txt", "a read-only earlier output\n"},
                                                      {"g.bin.txt", "kept\n"},
                                                      {"h.bin.txt", longer}};
  const auto writeEarlier = [&] {
    // Written into the files already there, which keeps their owner and bits.
    for (const auto& [name, text] : earlier) writeFile(outDir / name, text);
    writeFile(elsewhere, "not colbin's\n");
    writeFile(shared, "also not colbin's\n");
  };
  writeEarlier();
  fs::create_symlink(elsewhere, outDir / "e.bin.txt");
  fs::create_hard_link(shared, outDir / "f.bin.txt");
  ::chmod(utf8(outDir / "a.bin.txt").c_str(), 0640);
  ::chmod(utf8(outDir / "b.bin.txt").c_str(), 0444);
  // The flat case: an earlier output beside its input, listed and read first.
  const fs::path flat = root.path() / "flat";
  fs::create_directory(flat);
  writeFile(flat / "m.txt", small);
  writeFile(flat / "m.bin.txt", kSmallMatrix);
  const testing::UnprivilegedCommand command = testing::unprivileged(root.path(), kProgram, {});
  if (!command.whyNot.empty()) GTEST_SKIP() << command.whyNot;
  giveToNobody(root.path());
  const auto inodeOf = [](const fs::path& p) {
    struct stat st {};
    return ::lstat(utf8(p).c_str(), &st) == 0 ? st.st_ino : 0;
  };
  const ino_t aFile = inodeOf(outDir / "a.bin.txt"), hFile = inodeOf(outDir / "h.bin.txt");
  ASSERT_EQ(::chmod(outPth.c_str(), 0555), 0);
  ASSERT_EQ(::chmod(utf8(flat).c_str(), 0555), 0);

  const std::string denied = ": Permission denied\n";
  std::string firstAccount;
  for (const char* threads : {"1", "4"}) {
    SCOPED_TRACE(threads);
    writeEarlier();
    writeFile(flat / "m.bin.txt", kSmallMatrix);  // into the file there, the user's
    std::vector<std::string> args = command.args;
    args.insert(args.end(), {"--seed", "9", "-t", threads, inPth});
    const testing::ProcessResult r = testing::runProcess(command.program, args);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.err, "colbin: open " + inPth + "/g.txt: No such file or directory\n");
    expectAccount(r.out, inPth,
                  {{"a.txt", "", true, "", kBigMatrix, outDir / "a.bin.txt"},
                   {"b.txt", "创建文件错误 open " + outPth + "/b.bin.txt" + denied, true, "", kSmallMatrix, {}},
                   {"c.txt", "创建文件错误 open " + outPth + "/c.bin.txt" + denied, true, "", kSmallMatrix, {}},
                   {"e.txt", "创建文件错误 open " + outPth + "/e.bin.txt" + denied, true, "", kSmallMatrix, {}},
                   {"f.txt", "创建文件错误 open " + outPth + "/f.bin.txt" + denied, true, "", kSmallMatrix, {}},
                   {"g.txt", "打开" + inPth + "/g.txt错误", false, "", "", {}},
                   {"h.txt", "", true, "", small, outDir / "h.bin.txt"}});
    // The same account, and so the same bins and outputs, on any number of
    // threads.
    if (firstAccount.empty()) firstAccount = r.out;
    EXPECT_TRUE(r.out == firstAccount) << "the account differs from one thread's";
    EXPECT_EQ(inodeOf(outDir / "a.bin.txt"), aFile);
    EXPECT_EQ(inodeOf(outDir / "h.bin.txt"), hFile);
    EXPECT_EQ(fs::status(outDir / "a.bin.txt").permissions(),
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    EXPECT_EQ(readFile(outDir / "b.bin.txt"), "a read-only earlier output\n");
    EXPECT_FALSE(fs::exists(outDir / "c.bin.txt"));
    EXPECT_TRUE(fs::is_symlink(outDir / "e.bin.txt"));
    EXPECT_EQ(readFile(elsewhere), "not colbin's\n");
    EXPECT_EQ(fs::hard_link_count(shared), 2u);
    EXPECT_EQ(readFile(shared), "also not colbin's\n");
    EXPECT_EQ(readFile(outDir / "g.bin.txt"), "kept\n");
    EXPECT_EQ(std::distance(fs::directory_iterator(outDir), fs::directory_iterator()), 6);

    args = command.args;
    args.insert(args.end(), {"--seed", "9", "-t", threads, utf8(flat)});
    const testing::ProcessResult f = testing::runProcess(command.program, args);
    EXPECT_EQ(f.status, 1) << f.err;
    EXPECT_EQ(f.err, "");
    expectAccount(
        f.out, utf8(flat),
        {{"m.bin.txt", "创建文件错误 open " + utf8(flat) + "/m.bin.bin.txt" + denied, true, "", kSmallMatrix, {}},
         {"m.txt", "", true, "", small, flat / "m.bin.txt"}});
    EXPECT_EQ(std::distance(fs::directory_iterator(flat), fs::directory_iterator()), 2);
  }
  ::chmod(outPth.c_str(), 0755);
  ::chmod(utf8(flat).c_str(), 0755);
}

// A folder reached through a descriptor, for paths too long to name whole.
class FolderAt {
 public:
  explicit FolderAt(int fd) : fd_(fd) {}
  FolderAt(const FolderAt&) = delete;
  FolderAt& operator=(const FolderAt&) = delete;
  ~FolderAt() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }
  void write(const std::string& name, const std::string& bytes) const {
    const int fd = ::openat(fd_, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << name;
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::close(fd);
  }
  std::string read(const std::string& name) const {
    std::string bytes;
    const int fd = ::openat(fd_, name.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return "(none)";
    char buffer[65536];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) bytes.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
    return bytes;
  }
  // Its entries' names, sorted.
  std::vector<std::string> names() const {
    std::vector<std::string> found;
    DIR* dir = ::fdopendir(::dup(fd_));
    ::rewinddir(dir);
    while (const dirent* entry = ::readdir(dir)) {
      const std::string name = entry->d_name;
      if (name != "." && name != "..") found.push_back(name);
    }
    ::closedir(dir);
    std::sort(found.begin(), found.end());
    return found;
  }

 private:
  int fd_;
};

// Removes the folder `name` in `parent` with everything in it, relative to
// descriptors, however deep.
void removeTreeAt(int parent, const std::string& name) {
  const int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  DIR* dir = ::fdopendir(fd);
  std::vector<std::pair<std::string, bool>> entries;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string n = entry->d_name;
    if (n != "." && n != "..") entries.emplace_back(n, entry->d_type == DT_DIR);
  }
  for (const auto& [n, isDir] : entries) {
    if (isDir) {
      removeTreeAt(::dirfd(dir), n);
    } else {
      ::unlinkat(::dirfd(dir), n.c_str(), 0);
    }
  }
  ::closedir(dir);
  ::unlinkat(parent, name.c_str(), AT_REMOVEDIR);
}

TEST(LongPaths, ALongNameOrADeepFolderGivesItsOutput) {
  // The temporary file's name holds nothing of the output's, so a name as
  // long as a folder takes (an input of 250 bytes, its output of 254) gives
  // its output. Every name is taken relative to the output's folder, held
  // open, and the inputs and the folder are reached a piece at a time when
  // their paths are longer than PATH_MAX: a folder nested so deep that the
  // temporary file's path was beyond PATH_MAX while the output's was not
  // (its output failed to be named), that the input's path is beyond it
  // (it could not be opened), or its own (it could not be listed), gives its
  // output all the same, and no other file is left. The folders are made a
  // level at a time.
  const std::string outTail = "/m.bin.txt";
  struct Case {
    const char* what;
    std::size_t folderLength;  // 0: a folder of the test's own
    std::string name;
  };
  const std::vector<Case> cases = {{"a name of 250 bytes", 0, std::string(246, 'n') + ".txt"},
                                   {"the temporary file beyond PATH_MAX", PATH_MAX - 1 - outTail.size(), "m.txt"},
                                   {"the input beyond PATH_MAX", PATH_MAX - 3, "m.txt"},
                                   {"the folder beyond PATH_MAX", PATH_MAX + 300, "m.txt"}};
  const std::string matrix = testing::patternMatrix(5, 30);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir root;
    std::string dirPth = root.str() + "/d";
    ASSERT_EQ(::mkdir(dirPth.c_str(), 0755), 0);
    auto folder = std::make_unique<FolderAt>(::open(dirPth.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    while (dirPth.size() < c.folderLength) {
      const std::size_t left = c.folderLength - dirPth.size() - 1;
      // Levels of 200 bytes, the last one no shorter than 2.
      const std::size_t level = left <= 200 ? left : (left - 200 < 2 ? 150 : 200);
      const std::string name(level, 'f');
      ASSERT_EQ(::mkdirat(folder->fd(), name.c_str(), 0755), 0);
      folder = std::make_unique<FolderAt>(::openat(folder->fd(), name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      ASSERT_GE(folder->fd(), 0);
      dirPth += "/" + name;
    }
    if (c.folderLength > 0) {
      ASSERT_EQ(dirPth.size(), c.folderLength);
    }
    const std::string outName = testing::replaceAll(c.name, ".txt", ".bin.txt");
    folder->write(c.name, matrix);
    for (const char* threads : {"1", "4"}) {
      SCOPED_TRACE(threads);
      // The output of the run before is gone (it would be listed).
      ::unlinkat(folder->fd(), outName.c_str(), 0);
      const testing::ProcessResult r = testing::runProcess(kProgram, {"--seed", "4", "-t", threads, dirPth});
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(r.err, "");
      const std::vector<testing::HeaderEcho> echoes =
          expectAccount(r.out, dirPth, {{c.name, "", true, "", matrix, {}}});
      ASSERT_EQ(echoes.size(), 1u);
      EXPECT_TRUE(folder->read(outName) == testing::referenceProcess(matrix, echoes[0].bins).output);
      EXPECT_EQ(folder->names(), (std::vector<std::string>{outName, c.name}));
    }
    folder.reset();
    removeTreeAt(AT_FDCWD, root.str() + "/d");
  }
}

TEST_F(Faults, LinksNeverLeadAnOutputToAnInput) {
  // An input in d.txt that is a link to a file where an output goes: the
  // output of a.txt, d.bin.txt/a.bin.txt, is m.txt's file, not yet read.
  // a.txt is skipped and m.txt read intact.
  fs::create_directory(outDir);
  const std::string keep = testing::patternMatrix(3, 13);
  writeFile(outDir / "a.bin.txt", keep);
  writeFile(in / "a.txt", kSmallMatrix);
  fs::create_symlink("../d.bin.txt/a.bin.txt", in / "m.txt");
  const testing::ProcessResult r = testing::runProcess(kProgram, {inPth});
  EXPECT_EQ(r.status, 0);
  expectAccount(r.out, inPth,
                {{"a.txt",
                  "skipped " + inPth + "/a.txt: its output " + outPth + "/a.bin.txt is the same file as " + inPth +
                      "/m.txt, an input not yet read, so writing it would overwrite that input\n",
                  false,
                  "",
                  "",
                  {}},
                 {"m.txt", "", true, "", keep, outDir / "m.bin.txt"}});
  EXPECT_EQ(readFile(outDir / "a.bin.txt"), keep);

  // An output's name that is a link to an input already read is replaced:
  // the input it led to keeps its bytes.
  TempDir flat;
  writeFile(flat.path() / "0data.txt", keep);
  writeFile(flat.path() / "a.txt", kSmallMatrix);
  fs::create_symlink("0data.txt", flat.path() / "a.bin.txt");
  const testing::ProcessResult l = testing::runProcess(kProgram, {flat.str()});
  EXPECT_EQ(l.status, 0);
  expectAccount(l.out, flat.str(),
                {{"0data.txt", "", true, "", keep, flat.path() / "0data.bin.txt"},
                 {"a.bin.txt", "", true, "", keep, flat.path() / "a.bin.bin.txt"},
                 {"a.txt", "", true, "", kSmallMatrix, flat.path() / "a.bin.txt"}});
  EXPECT_EQ(readFile(flat.path() / "0data.txt"), keep);
  EXPECT_FALSE(fs::is_symlink(flat.path() / "a.bin.txt"));
}

TEST_F(Faults, RunningOutOfMemoryFailsThatInputOnly) {
  // A link to /dev/zero is one endless line: the line buffer grows until
  // memory runs out. That input fails as a read failure; the batch goes on.
  if (!fs::exists("/dev/zero")) GTEST_SKIP() << "no /dev/zero";
  fs::create_directory(outDir);
  writeFile(in / "a.txt", kSmallMatrix);
  fs::create_symlink("/dev/zero", in / "b.txt");
  writeFile(in / "c.txt", kBigMatrix);
  writeFile(outDir / "b.bin.txt", "an earlier output\n");
  // The program's memory is bounded: an address space limit, or under
  // AddressSanitizer (which reserves far more address space than it uses)
  // its own limit on one allocation.
  std::string program = kProgram;
  std::vector<std::string> args = {inPth};
  testing::RunOptions options;
#if defined(__SANITIZE_ADDRESS__)
  const char* asan = std::getenv("ASAN_OPTIONS");
  options.env = {{"ASAN_OPTIONS",
                  std::string(asan != nullptr ? asan : "") + ":allocator_may_return_null=1:max_allocation_size_mb=64"}};
#else
  if (!fs::exists(kPrlimit)) GTEST_SKIP() << "no prlimit to bound the memory";
  program = kPrlimit;
  args = {"--as=" + std::to_string(256 << 20), kProgram, inPth};
#endif
  const testing::ProcessResult r = testing::runProcess(program, args, options);
  EXPECT_EQ(r.status, 1) << r.err;
  expectAccount(r.out, inPth,
                {{"a.txt", "", true, "", kSmallMatrix, outDir / "a.bin.txt"},
                 {"b.txt", "", false, "读取文件错误 read " + inPth + "/b.txt: out of memory\n", "", {}},
                 {"c.txt", "", true, "", kBigMatrix, outDir / "c.bin.txt"}});
  // The rows before the failure (none: it is the first line) are put at its name.
  EXPECT_EQ(readFile(outDir / "b.bin.txt"), "");
}

// The command that runs the program unprivileged (see testing::unprivileged)
// under the limit `limit` of prlimit, with `args`.
std::pair<std::string, std::vector<std::string>> limitedCommand(const testing::UnprivilegedCommand& command,
                                                                const std::string& limit,
                                                                const std::vector<std::string>& args) {
  std::vector<std::string> all;
  std::string program = kPrlimit;
  if (command.program == kProgram) {
    all = {limit, kProgram};
  } else {  // setpriv's options, then prlimit over the program's copy
    program = command.program;
    all.assign(command.args.begin(), command.args.end() - 1);
    all.insert(all.end(), {kPrlimit, limit, command.args.back()});
  }
  all.insert(all.end(), args.begin(), args.end());
  return {program, all};
}

TEST_F(Faults, ThreadsTheSystemRefusesMeanFewerThreadsAndMemoryItRefusesFailsAnInput) {
  // Under a limit on processes (ulimit -u, a container's pids.max) or on the
  // address space (the thread stacks fill it), -t 64 used to end in
  // std::terminate. Now the run works on the threads it can start, says so
  // once, and writes what one thread writes; memory it cannot have fails an
  // input, never the run, and leaves no temporary file.
  if (!fs::exists(kPrlimit)) GTEST_SKIP() << "no prlimit to set the limits";
  writeFile(in / "a.txt", kBigMatrix);
  writeFile(in / "b.txt.gz", testing::bgzipped(kBigMatrix, 4000));  // BGZF: decoded on a pool
  writeFile(in / "c.txt.gz", testing::gzipped(kBigMatrix));         // one member: a read-ahead thread
  for (const char* name : {"d.txt", "e.txt", "f.txt"}) writeFile(in / name, kSmallMatrix);  // read ahead
  const fs::path reference = root.path() / "reference";
  ASSERT_EQ(testing::runProcess(kProgram, {"--seed", "7", "-t", "1", "-o", utf8(reference), inPth}).status, 0);
  const std::map<std::string, std::string> expected = snapshot(reference);

  const testing::UnprivilegedCommand command = testing::unprivileged(root.path(), kProgram, {});
  if (!command.whyNot.empty()) GTEST_SKIP() << command.whyNot;
  ::chmod(utf8(root.path()).c_str(), 0777);

  {
    SCOPED_TRACE("processes");
    const fs::path out = root.path() / "nproc";
    const auto [program, args] =
        limitedCommand(command, "--nproc=8", {"--seed", "7", "-t", "64", "-o", utf8(out), inPth});
    const testing::ProcessResult r = testing::runProcess(program, args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.rfind("colbin: the system started only ", 0), 0U) << r.err;
    EXPECT_NE(r.err.find(" of the 64 threads asked for"), std::string::npos) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_EQ(snapshot(out), expected);
  }
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer reserves far more address space than any limit here leaves";
#else
  for (const int megabytes : {250, 400, 600}) {
    SCOPED_TRACE(megabytes);
    const fs::path out = root.path() / ("as" + std::to_string(megabytes));
    const auto [program, args] = limitedCommand(command, "--as=" + std::to_string(megabytes << 20),
                                                {"--seed", "7", "-t", "64", "-o", utf8(out), inPth});
    const testing::ProcessResult r = testing::runProcess(program, args);
    EXPECT_TRUE(r.status == 0 || r.status == 1) << r.status << " " << r.err;
    EXPECT_EQ(r.err.find("terminate"), std::string::npos) << r.err;
    // Each output is the one a run without limits writes, or its input's
    // read failure says that memory ran out.
    for (const auto& [name, bytes] : expected) {
      std::string input = name;
      input.replace(input.find(".bin.txt"), 8, ".txt");
      const bool failed =
          r.out.find("读取文件错误 read " + inPth + "/" + input + ": out of memory\n") != std::string::npos;
      if (!failed) {
        EXPECT_EQ(readFile(out / name), bytes.substr(5)) << name << "\n" << r.out;
      }
    }
    EXPECT_EQ(temporariesIn(out), std::vector<std::string>{});
  }
#endif
}

TEST_F(Faults, AnAppendOnlyOutputFolderGetsItsNewOutputsAndNoTemporaryFile) {
  // A folder with chattr +a takes new names but renames and removes none.
  // Every output used to fail at its rename, its whole text left behind as
  // .colbin-<pid>-<n>.tmp. Now a new output is linked straight to its name,
  // and an earlier output, which can never be replaced there, fails its
  // creation before anything is made.
  const std::string chattr = "/usr/bin/chattr";
  if (!fs::exists(chattr)) GTEST_SKIP() << "no chattr";
  fs::create_directory(outDir);
  writeFile(in / "a.txt", kBigMatrix);
  writeFile(in / "b.txt", kSmallMatrix);
  writeFile(in / "c.txt", kSmallMatrix);
  writeFile(outDir / "b.bin.txt", "an earlier output\n");
  if (testing::runProcess(chattr, {"+a", outPth}).status != 0) GTEST_SKIP() << "chattr +a refused here";
  struct Unlock {
    std::string chattr, dir;
    ~Unlock() { testing::runProcess(chattr, {"-a", dir}); }
  } unlock{chattr, outPth};
  for (const char* threads : {"1", "3"}) {
    SCOPED_TRACE(threads);
    const testing::ProcessResult r = testing::runProcess(kProgram, {"-t", threads, "-o", outPth, inPth});
    EXPECT_EQ(r.status, 1) << r.err;
    const std::string a = outPth + "/a.bin.txt", c = outPth + "/c.bin.txt";
    const bool first = std::string(threads) == "1";
    // The second run finds the first run's outputs there too.
    expectAccount(
        r.out, inPth,
        {{"a.txt", first ? "" : "创建文件错误 open " + a + ": Operation not permitted\n", true, "", kBigMatrix,
          first ? outDir / "a.bin.txt" : fs::path()},
         {"b.txt", "创建文件错误 open " + outPth + "/b.bin.txt: Operation not permitted\n", true, "", kSmallMatrix, {}},
         {"c.txt", first ? "" : "创建文件错误 open " + c + ": Operation not permitted\n", true, "", kSmallMatrix,
          first ? outDir / "c.bin.txt" : fs::path()}});
    EXPECT_EQ(readFile(outDir / "b.bin.txt"), "an earlier output\n");
    EXPECT_EQ(temporariesIn(outDir), std::vector<std::string>{});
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
  const std::string keep = testing::patternMatrix(3, 13);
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

TEST_F(Faults, NeverReplacesAnOutputOfTheSameRun) {
  // b.txt's output name leads to a.txt's output, which the run puts in place
  // first (as m.bin.txt and M.bin.txt are one file where case is ignored):
  // b.txt is skipped, as a failure, on every number of threads, and
  // a.bin.txt keeps a.txt's rows.
  fs::create_directory(outDir);
  writeFile(in / "a.txt", kSmallMatrix);
  const std::string other = testing::patternMatrix(4, 13);
  writeFile(in / "b.txt", other);
  writeFile(in / "c.txt", kSmallMatrix);
  fs::create_symlink("a.bin.txt", outDir / "b.bin.txt");
  for (const char* threads : {"1", "3"}) {
    SCOPED_TRACE(threads);
    fs::remove(outDir / "a.bin.txt");
    const testing::ProcessResult r = testing::runProcess(kProgram, {"-t", threads, inPth});
    EXPECT_EQ(r.status, 1);
    expectAccount(r.out, inPth,
                  {{"a.txt", "", true, "", kSmallMatrix, outDir / "a.bin.txt"},
                   {"b.txt",
                    "skipped " + inPth + "/b.txt: its output " + outPth + "/b.bin.txt is the same file as " + outPth +
                        "/a.bin.txt, an output of this run, so writing it would overwrite that output\n",
                    false,
                    "",
                    "",
                    {}},
                   {"c.txt", "", true, "", kSmallMatrix, outDir / "c.bin.txt"}});
    EXPECT_TRUE(fs::is_symlink(outDir / "b.bin.txt"));
    EXPECT_EQ(temporariesIn(outDir), std::vector<std::string>{});
  }
}

// A writer for the FIFO `fifo`, on a thread of its own: from `after` on,
// it opens the FIFO as soon as a reader has it open (and not before: the
// open would fail with ENXIO), writes `text` and closes it, so the reader
// sees the end. `opened` tells whether it found a reader within 30 s.
class LateWriter {
 public:
  LateWriter(const fs::path& fifo, std::string text, std::chrono::milliseconds after)
      : text_(std::move(text)), thread_([this, path = utf8(fifo), after] {
          std::this_thread::sleep_for(after);
          const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
          int fd = -1;
          while ((fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) < 0 && errno == ENXIO &&
                 std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
          }
          if (fd < 0) return;
          opened_ = true;
          ::fcntl(fd, F_SETFL, 0);
          for (std::size_t at = 0; at < text_.size();) {
            const ssize_t n = ::write(fd, text_.data() + at, text_.size() - at);
            if (n <= 0) break;
            at += static_cast<std::size_t>(n);
          }
          ::close(fd);
        }) {}
  ~LateWriter() { join(); }
  void join() {
    if (thread_.joinable()) thread_.join();
  }
  bool opened() const { return opened_; }

 private:
  std::string text_;
  bool opened_ = false;
  std::thread thread_;
};

TEST_F(Faults, AFifoInputWaitsForItsWriterAndIsReadToItsEnd) {
  // b.txt, a FIFO whose writer comes 300 ms after colbin starts, is read as
  // `cat` reads it, to the end of what the writer wrote: the run is the one
  // over the same matrix as a regular file, account and outputs byte for
  // byte. Listing a FIFO does not open it, nor does passing one over by its
  // name: "notes", a FIFO no writer ever opens, does not stop the run. (The
  // inputs lie in a folder of their own, whose name holds no ".txt".)
  const fs::path dir = root.path() / "p";
  const std::string dirPth = utf8(dir);
  fs::create_directory(dir);
  const std::string matrix = testing::patternMatrix(300, 40);
  writeFile(dir / "a.txt", kSmallMatrix);
  writeFile(dir / "c.txt", kSmallMatrix);
  ASSERT_EQ(::mkfifo(utf8(dir / "notes").c_str(), 0600), 0);
  const auto outputs = [&] {
    std::map<std::string, std::string> bytes;
    for (const char* name : {"a.bin.txt", "b.bin.txt", "c.bin.txt"}) bytes[name] = readFile(dir / name);
    return bytes;
  };
  const auto removeOutputs = [&] {
    for (const char* name : {"a.bin.txt", "b.bin.txt", "c.bin.txt", "b.txt"}) fs::remove(dir / name);
  };
  for (const char* threads : {"1", "4"}) {
    SCOPED_TRACE(threads);
    const std::vector<std::string> args = {"--seed", "11", "-t", threads, dirPth};
    writeFile(dir / "b.txt", matrix);
    const testing::ProcessResult regular = testing::StartedProcess(kProgram, args).waitAtMost(std::chrono::seconds(60));
    EXPECT_EQ(regular.status, 0);
    const std::map<std::string, std::string> regularOutputs = outputs();
    removeOutputs();
    ASSERT_EQ(::mkfifo(utf8(dir / "b.txt").c_str(), 0600), 0);

    testing::StartedProcess run(kProgram, args);
    LateWriter writer(dir / "b.txt", matrix, std::chrono::milliseconds(300));
    const testing::ProcessResult r = run.waitAtMost(std::chrono::seconds(60));
    writer.join();
    EXPECT_TRUE(writer.opened()) << "colbin never opened b.txt";
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    const std::string skipped =
        "skipped " + dirPth + "/notes: its name holds no \".txt\", so the output would overwrite it\n";
    testing::expectAccount(r.out, dirPth, "/",
                           {{"a.txt", "", true, "", kSmallMatrix, dir / "a.bin.txt"},
                            {"b.txt", "", true, "", matrix, dir / "b.bin.txt"},
                            {"c.txt", "", true, "", kSmallMatrix, dir / "c.bin.txt"},
                            {"notes", skipped, false, "", "", {}}});
    EXPECT_EQ(r.out, regular.out);
    EXPECT_EQ(outputs(), regularOutputs);
    EXPECT_TRUE(fs::is_fifo(dir / "b.txt"));
    removeOutputs();
  }
}

TEST_F(Faults, AnInterruptionWhileAFifoWaitsForItsWriterLeavesNothing) {
  // m.txt is a FIFO no writer opens: colbin waits at its first read, its
  // output's temporary file made. SIGINT or SIGTERM there ends the run as
  // the interruption would: the temporary file removed, the previous output
  // as it was, and the FIFO no longer open (a writer finds no reader).
  fs::create_directory(outDir);
  const fs::path fifo = in / "m.txt";
  ASSERT_EQ(::mkfifo(utf8(fifo).c_str(), 0600), 0);
  for (const int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    writeFile(outDir / "m.bin.txt", "the previous output\n");
    testing::StartedProcess run(kProgram, {inPth});
    // Wait until colbin has the FIFO open, then a little longer: it waits
    // for the writer.
    const auto hasFifoOpen = [&] {
      std::error_code ec;
      for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(run.pid()) + "/fd", ec)) {
        if (fs::read_symlink(fd.path(), ec) == fs::canonical(fifo, ec)) return true;
      }
      return false;
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!hasFifoOpen() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(hasFifoOpen()) << "colbin never opened m.txt";
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ASSERT_EQ(::kill(run.pid(), sig), 0);
    const testing::ProcessResult r = run.waitAtMost(std::chrono::seconds(30));
    EXPECT_EQ(r.signal, sig);
    EXPECT_EQ(readFile(outDir / "m.bin.txt"), "the previous output\n");
    EXPECT_EQ(temporariesIn(outDir), std::vector<std::string>{});
    EXPECT_EQ(std::distance(fs::directory_iterator(outDir), fs::directory_iterator()), 1);
    const int writer = ::open(utf8(fifo).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    const int code = errno;
    EXPECT_LT(writer, 0);
    EXPECT_EQ(code, ENXIO);
    if (writer >= 0) ::close(writer);
  }
}

TEST_F(Faults, AnInputChangedAfterItWasReadAheadIsReadAsItIsAtItsTurn) {
  // colbin's standard output is a FIFO with a one-page buffer, left unread:
  // the run stops in the account of a.txt, the first input, while the ones
  // after it are read ahead. Once z.txt's output is complete in its
  // temporary file, z.txt is removed or rewritten, and then the account is
  // read: z.txt is read at its turn as it is then, as one thread reads it.
  const std::string wide = testing::patternMatrix(2, 400);  // its bins print more than a page
  std::string zeros = "gene";
  for (int c = 1; c < 13; ++c) zeros += "\tc" + std::to_string(c);
  for (int r = 0; r < 40; ++r) {
    zeros += "\ng" + std::to_string(r);
    for (int c = 1; c < 13; ++c) zeros += "\t0";
  }
  zeros += "\n";
  // Rows of zeros sum to zeros whatever the bins: its output is known.
  const std::string zerosOutput = testing::referenceProcess(zeros, BinTable()).output;
  const std::string rewritten = testing::patternMatrix(3, 13);
  for (const bool remove : {true, false}) {
    SCOPED_TRACE(remove ? "removed" : "rewritten");
    TempDir work;
    const fs::path inDir = work.path() / "d.txt", out = work.path() / "d.bin.txt";
    fs::create_directory(inDir);
    fs::create_directory(out);
    const std::string inDirPth = utf8(inDir);
    for (const char* name : {"a.txt", "b.txt", "c.txt", "d.txt", "e.txt"}) writeFile(inDir / name, wide);
    writeFile(inDir / "z.txt", zeros);
    const std::string fifo = utf8(work.path() / "account");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    if (::fcntl(reader, F_SETPIPE_SZ, 4096) < 0) {
      ::close(reader);
      GTEST_SKIP() << "the FIFO's buffer cannot be made one page";
    }
    testing::StartedProcess run("/bin/sh", {"-c", "exec \"$0\" -t 8 \"$1\" > \"$2\"", kProgram, inDirPth, fifo});
    bool readAhead = false;
    for (int tries = 0; tries < 6000 && !readAhead; ++tries) {
      for (const fs::path& fd : outputsOpenIn(run.pid(), out)) readAhead = readAhead || readFile(fd) == zerosOutput;
      if (!readAhead) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(readAhead) << "z.txt was never read ahead";
    if (remove) {
      fs::remove(inDir / "z.txt");
    } else {
      writeFile(inDir / "z.txt", rewritten);
    }
    ASSERT_EQ(::fcntl(reader, F_SETFL, 0), 0);
    std::string account;
    char buffer[4096];
    for (ssize_t n; (n = ::read(reader, buffer, sizeof buffer)) > 0;)
      account.append(buffer, static_cast<std::size_t>(n));
    ::close(reader);
    const testing::ProcessResult r = run.wait();

    std::vector<ListedInput> listed;
    for (const char* name : {"a.txt", "b.txt", "c.txt", "d.txt", "e.txt"}) {
      listed.push_back({name, "", true, "", wide, out / testing::replaceAll(name, ".txt", ".bin.txt")});
    }
    if (remove) {
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.err, "colbin: open " + inDirPth + "/z.txt: No such file or directory\n");
      listed.push_back({"z.txt", "打开" + inDirPth + "/z.txt错误", false, "", "", {}});
      expectAccount(account, inDirPth, listed);
      EXPECT_EQ(readFile(out / "z.bin.txt"), "");
    } else {
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(r.err, "");
      listed.push_back({"z.txt", "", true, "", rewritten, out / "z.bin.txt"});
      expectAccount(account, inDirPth, listed);
    }
    EXPECT_EQ(temporariesIn(out), std::vector<std::string>{});
  }
}

TEST_F(Faults, ReadingAheadNeverRunsOutOfSpaceWhereOneThreadWouldNot) {
  // The outputs go to a small tmpfs, mounted in a namespace of the run's
  // own, that holds their earlier outputs and room for one and a half more.
  // One thread writes each output and then frees the earlier one as it puts
  // it in place; more threads hold the outputs read ahead of their turn and
  // fill it. A read-ahead input whose write failed is read again at its
  // turn, alone: the run is one thread's, byte for byte.
  if (::geteuid() != 0 || !fs::exists("/usr/bin/unshare")) {
    GTEST_SKIP() << "mounting a small tmpfs needs root and unshare";
  }
  std::vector<ListedInput> listed;
  for (int i = 0; i < 8; ++i) {
    const std::string name = "m" + std::to_string(i) + ".txt";
    const std::string text = testing::patternMatrix(250 + i, 60);
    writeFile(in / name, text);
    listed.push_back({name, "", true, "", text, root.path() / "one" / testing::replaceAll(name, ".txt", ".bin.txt")});
  }
  fs::create_directory(outDir);
  const std::string script =
      "set -e; in=$1; out=$2; work=$3; colbin=$4\n"
      "mount -t tmpfs -o size=4m tmpfs \"$out\"\n"
      "\"$colbin\" --seed 7 -t 1 \"$in\" > \"$work/one.txt\"\n"
      "cp -r \"$out\" \"$work/one\"\n"
      "largest=$(ls -l \"$out\" | awk '{ if ($5 > m) m = $5 } END { print m }')\n"
      "free=$(df -B1 --output=avail \"$out\" | tail -n 1)\n"
      "head -c $((free - largest * 3 / 2)) /dev/zero > \"$out/filler\"\n"
      "set +e\n"
      "\"$colbin\" --seed 7 -t 4 \"$in\" > \"$work/many.txt\"\n"
      "echo $? > \"$work/status\"\n"
      "cp -r \"$out\" \"$work/many\"\n";
  const testing::ProcessResult r =
      testing::runProcess("/usr/bin/unshare", {"-m", "sh", "-c", script, "sh", inPth, outPth, root.str(), kProgram});
  if (r.status != 0 && !fs::exists(root.path() / "one.txt")) GTEST_SKIP() << "no tmpfs could be mounted: " << r.err;
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string one = readFile(root.path() / "one.txt");
  expectAccount(one, inPth, listed);
  EXPECT_EQ(readFile(root.path() / "status"), "0\n");
  EXPECT_TRUE(readFile(root.path() / "many.txt") == one) << "the account of four threads differs from one's";
  std::map<std::string, std::string> many = snapshot(root.path() / "many");
  many.erase("filler");
  EXPECT_EQ(many, snapshot(root.path() / "one"));
}

// Whether process `pid` has `file` mapped: its rest taken in place.
bool hasMapped(pid_t pid, const fs::path& file) {
  std::error_code ec;
  const std::string name = utf8(fs::canonical(file, ec));
  const std::string maps = readFile("/proc/" + std::to_string(pid) + "/maps");
  return !ec && maps.find(" " + name + "\n") != std::string::npos;
}

TEST_F(Faults, AMappedInputCutShortWhileItIsReadIsAReadFailureNeverACrash) {
  // Large enough to be mapped, and to be read for a while after it is.
  const std::string matrix = testing::patternMatrix(40000, 300);
  const fs::path input = in / "m.txt";
  const std::string failure = "读取文件错误 read " + inPth + "/m.txt: the file shrank while it was read\n";
  fs::create_directory(outDir);
  for (const char* threads : {"1", "4"}) {
    SCOPED_TRACE(threads);
    writeFile(input, matrix);
    const testing::ProcessResult whole = testing::runProcess(kProgram, {"--seed", "5", "-t", threads, inPth});
    ASSERT_EQ(whole.status, 0) << whole.out;
    const std::string full = readFile(outDir / "m.bin.txt");

    // Another process cuts the file to 1 MiB once it is mapped.
    testing::StartedProcess run(kProgram, {"--seed", "5", "-t", threads, inPth});
    bool mapped = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!mapped && std::chrono::steady_clock::now() < deadline && ::kill(run.pid(), 0) == 0) {
      mapped = hasMapped(run.pid(), input);
    }
    ASSERT_TRUE(mapped) << "the run ended before its input was seen mapped";
    fs::resize_file(input, 1 << 20);
    const testing::ProcessResult r = run.wait();
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find(failure), std::string::npos) << r.out;
    // The rows that went out are those of the lines before the failure.
    const std::string got = readFile(outDir / "m.bin.txt");
    EXPECT_LT(got.size(), full.size());
    EXPECT_EQ(full.compare(0, got.size(), got), 0);
    EXPECT_EQ(got.back(), '\n');
  }
}

TEST_F(Faults, AnInterruptedRunLeavesThePreviousOutputWhole) {
  // m.txt is a FIFO holding a big matrix, with a writer that never closes
  // it: colbin writes the rows it can (more than one buffer's worth reaches
  // the temporary file), then waits for more. There it is ended.
  //  - SIGKILL gives it no chance to clean up: the previous output is
  //    intact; where the file system has unnamed files, the temporary file
  //    has no name yet and nothing is left, elsewhere one temporary file
  //    may be left beside it.
  //  - SIGINT and SIGTERM remove the temporary file, and the process ends
  //    by the signal, as it would have without the handler.
  const bool unnamed = hasUnnamedFiles(outDir);
  fs::create_directory(outDir);
  const fs::path fifo = in / "m.txt";
  ASSERT_EQ(::mkfifo(utf8(fifo).c_str(), 0600), 0);
  for (const int sig : {SIGKILL, SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    writeFile(outDir / "m.bin.txt", "the previous output\n");
    // Read and write ends at once: the open does not wait, and colbin never
    // sees the end of the input. The pipe holds the whole matrix.
    const int fd = ::open(utf8(fifo).c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ::fcntl(fd, F_SETPIPE_SZ, 1 << 20);
    ASSERT_EQ(::write(fd, kBigMatrix.data(), kBigMatrix.size()), static_cast<ssize_t>(kBigMatrix.size()));

    testing::StartedProcess run(kProgram, {inPth});
    // Wait until at least the first 1 MiB of rows is in the temporary file.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::vector<std::intmax_t> inProgress;
    while (std::chrono::steady_clock::now() < deadline) {
      inProgress = outputsInProgress(run.pid(), outDir);
      if (inProgress.size() == 1 && inProgress[0] >= (1 << 20)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(inProgress.size(), 1u);
    EXPECT_GE(inProgress[0], 1 << 20);
    ASSERT_EQ(::kill(run.pid(), sig), 0);
    const testing::ProcessResult r = run.wait();
    ::close(fd);
    EXPECT_EQ(r.signal, sig);
    EXPECT_EQ(readFile(outDir / "m.bin.txt"), "the previous output\n");
    std::vector<std::string> temps = temporariesIn(outDir);
    if (sig == SIGKILL) {
      EXPECT_LE(temps.size(), unnamed ? 0u : 1u);
      for (const std::string& t : temps) {
        EXPECT_EQ(t.find(".txt"), std::string::npos) << t;
        fs::remove(outDir / t);
      }
    } else {
      EXPECT_EQ(temps, std::vector<std::string>{});
    }
    EXPECT_EQ(std::distance(fs::directory_iterator(outDir), fs::directory_iterator()), 1);
  }
}

TEST(InterruptHandler, RemovesEveryTemporaryFileInProgress) {
  // Several small inputs are written at once, each to its own temporary
  // file: an interruption removes them all, but not an output already put
  // in place, whose slot serves the next one.
  testing::TempDir dir;
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    platform::removeTemporaryOnInterrupt();
    std::vector<std::unique_ptr<platform::OutputFile>> outputs;
    for (int k = 0; k < 6; ++k) {
      outputs.push_back(std::make_unique<platform::OutputFile>());
      const std::string path = utf8(dir.path() / ("m" + std::to_string(k) + ".bin.txt"));
      if (outputs.back()->create(path) || outputs.back()->write("rows\n", 5)) ::_exit(3);
    }
    if (outputs[2]->finish() || outputs[2]->putAtName(std::nullopt)) ::_exit(4);
    outputs.push_back(std::make_unique<platform::OutputFile>());
    if (outputs.back()->create(utf8(dir.path() / "m6.bin.txt"))) ::_exit(5);
    if (outputsInProgress(::getpid(), dir.path()).size() != 6) ::_exit(6);
    ::raise(SIGTERM);
    ::_exit(7);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status);
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
  EXPECT_EQ(temporariesIn(dir.path()), std::vector<std::string>{});
  EXPECT_EQ(readFile(dir.path() / "m2.bin.txt"), "rows\n");
}

TEST_F(Faults, AnInterruptionOfManyOutputsInProgressLeavesNoTemporaryFile) {
  // Eight threads write small outputs as fast as they can, each through a
  // temporary file of its own, while SIGINT arrives: whichever thread takes
  // the signal, and whatever the others are doing then (naming, writing,
  // renaming a file), none is left. 100 runs, interrupted after a delay that
  // varies from run to run.
  fs::create_directory(outDir);
  for (int k = 0; k < 300; ++k) writeFile(in / ("m" + std::to_string(k) + ".txt"), kSmallMatrix);
  int interrupted = 0;
  for (int run = 0; run < 100; ++run) {
    SCOPED_TRACE(run);
    testing::StartedProcess colbin(kProgram, {"-t", "8", inPth});
    // Once the first outputs are in place, a little later each run.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (fs::is_empty(outDir) && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::microseconds(97 * (run % 40)));
    ASSERT_EQ(::kill(colbin.pid(), SIGINT), 0);
    const testing::ProcessResult r = colbin.wait();
    if (r.signal == SIGINT) {
      ++interrupted;
    } else {
      EXPECT_EQ(r.status, 0) << "neither interrupted nor done";
    }
    ASSERT_EQ(temporariesIn(outDir), std::vector<std::string>{});
    for (const auto& entry : fs::directory_iterator(outDir)) fs::remove(entry.path());
  }
  EXPECT_GT(interrupted, 10) << "too few runs were interrupted in progress to tell";
}

TEST_F(Faults, TwoRunsAtOnceLeaveOneRunsOutputs) {
  // Two runs with different seeds over the same directory at the same time:
  // every output is, whole, the one run's or the other's.
  fs::create_directory(outDir);
  const std::vector<std::string> names = {"a.txt", "b.txt", "c.txt"};
  for (const std::string& name : names) writeFile(in / name, kBigMatrix);
  testing::StartedProcess one(kProgram, {"--seed", "1", inPth});
  testing::StartedProcess two(kProgram, {"--seed", "2", inPth});
  const testing::ProcessResult r1 = one.wait();
  const testing::ProcessResult r2 = two.wait();
  ASSERT_EQ(r1.status, 0);
  ASSERT_EQ(r2.status, 0);
  std::vector<ListedInput> listed;
  for (const std::string& name : names) listed.push_back({name, "", true, "", kBigMatrix, {}});
  const std::vector<testing::HeaderEcho> bins1 = expectAccount(r1.out, inPth, listed);
  const std::vector<testing::HeaderEcho> bins2 = expectAccount(r2.out, inPth, listed);
  ASSERT_EQ(bins1.size(), names.size());
  ASSERT_EQ(bins2.size(), names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    SCOPED_TRACE(names[i]);
    const std::string byOne = testing::referenceProcess(kBigMatrix, bins1[i].bins).output;
    const std::string byTwo = testing::referenceProcess(kBigMatrix, bins2[i].bins).output;
    ASSERT_NE(byOne, byTwo);
    const std::string got = readFile(outDir / testing::replaceAll(names[i], ".txt", ".bin.txt"));
    EXPECT_TRUE(got == byOne || got == byTwo);
  }
  EXPECT_EQ(temporariesIn(outDir), std::vector<std::string>{});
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
                {{"a.bin.txt", "", true, "", "an earlier output\n", plain.path() / "a.bin.bin.txt", true},
                 {"a.txt", "", true, "", kBigMatrix, plain.path() / "a.bin.txt"},
                 {"b.txt", "", true, "", kSmallMatrix, plain.path() / "b.bin.txt"}});
  for (const char* out : {"a.bin.txt", "a.bin.bin.txt", "b.bin.txt"}) {
    EXPECT_TRUE(readFile(piped.path() / out) == readFile(plain.path() / out)) << out << " differs";
  }
}

TEST(ClosedStandardStreams, NoFileOfTheRunTakesTheirPlace) {
  // A stream closed when colbin starts (>&-) leaves its number free: the
  // first file the run opened took it, and got the text meant for the
  // stream (the whole account in the manifest, an error in an output).
  // Each run here is compared with the same run, same seed, with every
  // stream open: the same files, byte for byte; a closed standard output
  // is a lost account (status 1, said on standard error).
  struct Case {
    std::vector<int> closed;
    bool manifest;
  };
  const std::vector<Case> cases = {{{1}, true}, {{2}, false},      {{2}, true},
                                   {{0}, true}, {{0, 1, 2}, true}, {{0, 1, 2}, false}};
  auto fill = [](const fs::path& root) {
    fs::create_directory(root / "d");
    writeFile(root / "d" / "a.txt", kSmallMatrix);
    fs::create_symlink("../nowhere.txt", root / "d" / "b.txt");  // cannot be opened
    writeFile(root / "d" / "c.txt", kBigMatrix);
  };
  const std::string opening = "colbin: open d/b.txt: No such file or directory\n";
  const std::string lost = "colbin: the account could not be written to standard output: Bad file descriptor\n";
  for (const char* threads : {"1", "4"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::Message() << "-t " << threads << ", closed " << ::testing::PrintToString(c.closed)
                                        << (c.manifest ? ", with a manifest" : ""));
      std::vector<std::string> args = {"--seed", "7", "-t", threads, "d"};
      if (c.manifest) args.insert(args.begin(), {"--manifest", "man.tsv"});
      TempDir open, closed;
      fill(open.path());
      fill(closed.path());
      const testing::ProcessResult expected = testing::runProcess(kProgram, args, {open.str(), {}, false});
      ASSERT_EQ(expected.status, 1);
      ASSERT_EQ(expected.err, opening);
      const testing::ProcessResult r = testing::runProcess(kProgram, args, {closed.str(), {}, false}, c.closed);
      const bool outClosed = std::find(c.closed.begin(), c.closed.end(), 1) != c.closed.end();
      const bool errClosed = std::find(c.closed.begin(), c.closed.end(), 2) != c.closed.end();
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.out, outClosed ? "" : expected.out);
      EXPECT_EQ(r.err, errClosed ? "" : opening + (outClosed ? lost : ""));
      const auto expectedFiles = snapshot(open.path());
      const auto files = snapshot(closed.path());
      std::vector<std::string> differing;
      for (const auto& [name, entry] : expectedFiles) {
        if (!files.contains(name) || files.at(name) != entry) differing.push_back(name);
      }
      for (const auto& [name, entry] : files) {
        if (!expectedFiles.contains(name)) differing.push_back(name);
      }
      EXPECT_EQ(differing, std::vector<std::string>{});
    }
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
  const testing::UnprivilegedCommand command = testing::unprivileged(root.path(), kProgram, {utf8(locked)});
  if (!command.whyNot.empty()) GTEST_SKIP() << command.whyNot;
  const testing::ProcessResult r = testing::runProcess(command.program, command.args);
  fs::permissions(locked, fs::perms::owner_all);
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(r.out, "Error happened in the file listing step!:open " + utf8(locked) + ": Permission denied\n");
  EXPECT_FALSE(fs::exists(locked / "m.bin.txt"));
}

}  // namespace
}  // namespace colbin

#endif  // _WIN32
