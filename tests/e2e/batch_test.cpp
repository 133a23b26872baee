// Whole runs in-process over real directories: the account, every output
// byte, and what happens on each kind of failure.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <memory>

#include "binning/ordered_pool.h"
#include "driver/batch.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "support/fakes.h"
#include "support/gzip_bytes.h"
#include "support/kernels.h"
#include "support/temp_dir.h"
#include "support/verify_run.h"
#include "support/win32_files.h"

namespace colbin {
namespace {

namespace fs = std::filesystem;
using testing::readFile;
using testing::writeFile;

struct BatchRun {
  std::string account;
  int status;
  std::string errors;  // standard error: only an input's opening failure says anything there
};

BatchRun runWith(const simd::ScanKernels& kernels, const std::string& dir,
                 std::optional<std::uint64_t> seed = std::nullopt, std::size_t block = LineReader::kDefaultBlockSize,
                 unsigned threads = 1, std::size_t parallelBlock = ParallelRows::kDefaultBlockSize,
                 std::uint64_t smallFile = ParallelRows::kDefaultBlockSize) {
  testing::CapturedConsole console, errors;
  platform::SystemClock clock;
  BatchSettings settings;
  settings.run.seed = seed;
  settings.blockSize = block;
  settings.threads = threads;
  settings.parallelBlockSize = parallelBlock;
  settings.smallFile = smallFile;
  settings.kernels = &kernels;
  Account account(console, errors);
  runBatch(dir, settings, account, clock);
  if (console.text().find("打开") == std::string::npos) {
    EXPECT_EQ(errors.text(), "");
  }
  return {console.text(), account.status(), errors.text()};
}

// An input that is listed but cannot be opened for reading: a dangling
// symbolic link on POSIX; on Windows a file held open, sharing nothing, by
// another handle for as long as this object lives.
class Unopenable {
 public:
  explicit Unopenable(const fs::path& path) {
#ifdef _WIN32
    writeFile(path, "h\ta\n");
    lock_ = std::make_unique<testing::ExclusiveLock>(path);
    EXPECT_TRUE(lock_->held());
#else
    fs::create_symlink(path.parent_path() / "nowhere", path);
#endif
  }

#ifdef _WIN32
 private:
  std::unique_ptr<testing::ExclusiveLock> lock_;
#endif
};

class BatchTest : public ::testing::Test {
 protected:
  testing::TempDir dir;
  const std::string sep{platform::PthSep};
  std::string path(const std::string& name) const { return dir.str() + sep + name; }

  // A run over `dirPth` with the kernel set of the test (runWith's arguments).
  template <typename... Args>
  BatchRun run(const std::string& dirPth, Args... args) const {
    return runWith(*runKernels, dirPth, args...);
  }
  const simd::ScanKernels* runKernels = &testing::kernelsUnderTest();
};

// The runs whose sums and rows depend on the kernels, once per kernel set.
class Batch : public testing::PerKernelSet<BatchTest> {
 protected:
  void SetUp() override {
    PerKernelSet::SetUp();
    runKernels = &kernels();
  }
};
COLBIN_PER_KERNEL_SET(Batch);

TEST_P(Batch, FixturesGiveExactOutputsAtEveryBlockSize) {
  const auto inputs = testing::fixtureInputs();
  for (const std::size_t block : {std::size_t{1}, std::size_t{7}, LineReader::kDefaultBlockSize}) {
    SCOPED_TRACE(block);
    testing::TempDir work;
    testing::copyInputs(inputs, work.path());
    const BatchRun r = run(work.str(), std::nullopt, block);
    EXPECT_EQ(r.status, 0);
    testing::verifyRun(r.account, work.str(), sep, inputs);
    // The inputs are untouched.
    for (const auto& in : inputs) EXPECT_EQ(readFile(work.path() / testing::fromUtf8(in.name)), in.bytes);
  }
}

TEST_P(Batch, FixturesGiveExactOutputsOnEveryNumberOfThreads) {
  // Blocks of a byte or a few cut lines and fields everywhere, when the
  // files are read one at a time with every thread (no file is small) and
  // when they are read several at once.
  const auto inputs = testing::fixtureInputs();
  for (const std::uint64_t smallFile : {std::uint64_t{0}, std::uint64_t{ParallelRows::kDefaultBlockSize}}) {
    for (const unsigned threads : {2U, 3U, 8U}) {
      for (const std::size_t block : {std::size_t{1}, std::size_t{7}, std::size_t{100}}) {
        SCOPED_TRACE(::testing::Message()
                     << threads << " threads, blocks of " << block << ", small files up to " << smallFile);
        testing::TempDir work;
        testing::copyInputs(inputs, work.path());
        const BatchRun r = run(work.str(), std::nullopt, 7, threads, block, smallFile);
        EXPECT_EQ(r.status, 0);
        testing::verifyRun(r.account, work.str(), sep, inputs);
      }
    }
  }
}

TEST_P(Batch, EveryNumberOfThreadsGivesTheOneThreadBytes) {
  // The fixtures (short rows among them), an input that cannot be opened,
  // one whose output cannot be put at its name, one whose output is an earlier
  // input, one whose output is a later input, and larger matrices split into
  // many blocks: the account and every output byte are those of one
  // thread, whether the files are read one at a time, several at once, or
  // several at once with the larger ones in between read alone.
  auto fill = [](const fs::path& d) {
    testing::copyInputs(testing::fixtureInputs(), d);
    std::string big = "gene";
    for (int c = 1; c < 40; ++c) big += "\tc" + std::to_string(c);
    big += "\n";
    for (int r = 0; r < 3000; ++r) {
      big += r % 97 == 0 ? "\r\n" : "g" + std::to_string(r);
      const int fields = r % 211 == 5 ? 7 : 40;  // some short rows
      for (int c = 1; c < fields && r % 97 != 0; ++c) big += "\t" + std::to_string((r * 31 + c * 7) % 23);
      if (r % 97 != 0) big += r % 3 == 0 ? "\r\n" : "\n";
    }
    writeFile(d / "big.txt", big);
    writeFile(d / "big2.txt", big.substr(0, big.size() - 1000));  // ends inside a line
    auto unopenable = std::make_unique<Unopenable>(d / "locked.txt");
    fs::create_directory(d / "taken.bin.txt");
    writeFile(d / "taken.txt", "h\ta\nr\t1\n");
    writeFile(d / "m.bin.txt", "old\tx\tthe earlier output, read first\n");
    writeFile(d / "m.txt", "h\ta\tb\nr\t1\t2\n");
#ifndef _WIN32
    writeFile(d / "z.txt", "h\ta\tb\nr\t3\t4\n");
    fs::create_symlink("z.txt", d / "y.bin.txt");  // y.txt's output leads to z.txt, not read yet
    writeFile(d / "y.txt", "h\ta\nr\t5\n");
#endif
    return unopenable;
  };
  testing::TempDir one;
  const auto keepOne = fill(one.path());
  const BatchRun want = run(one.str(), 42);
  EXPECT_EQ(want.status, 1);
  for (const char* message : {"big.txt: 15 data lines had fewer fields", "打开", "创建文件错误 open"}) {
    EXPECT_NE(want.account.find(message), std::string::npos) << message;
  }
#ifndef _WIN32
  EXPECT_NE(want.account.find("skipped " + one.str() + sep + "y.txt"), std::string::npos);
#endif
  struct Mode {
    unsigned threads;
    std::size_t block;
    std::uint64_t smallFile;
  };
  std::vector<Mode> modes;
  for (const unsigned threads : {2U, 3U, 8U}) {
    for (const std::size_t block : {std::size_t{1}, std::size_t{7}, std::size_t{4096}}) {
      modes.push_back({threads, block, 0});  // one file at a time
    }
    modes.push_back({threads, 4096, ParallelRows::kDefaultBlockSize});  // all at once
    modes.push_back({threads, 4096, 10'000});                           // all but big and big2
  }
  for (const Mode& mode : modes) {
    SCOPED_TRACE(::testing::Message() << mode.threads << " threads, blocks of " << mode.block << ", small files up to "
                                      << mode.smallFile);
    testing::TempDir many;
    const auto keep = fill(many.path());
    const BatchRun got = run(many.str(), 42, 64, mode.threads, mode.block, mode.smallFile);
    EXPECT_EQ(got.status, want.status);
    EXPECT_EQ(testing::replaceAll(got.account, many.str(), "DIR"), testing::replaceAll(want.account, one.str(), "DIR"));
    for (const auto& entry : fs::directory_iterator(one.path())) {
      if (!entry.is_regular_file()) continue;
      EXPECT_TRUE(readFile(entry.path()) == readFile(many.path() / entry.path().filename())) << entry.path();
    }
  }
}

TEST_F(BatchTest, EveryKindOfWorkStaysWithinTheThreadBudget) {
  // Small files read ahead of their turn (plain and gzip), a larger gzip
  // input (decompressed ahead of its reader), a BGZF input (decoded on the
  // pool) and their BGZF outputs (compressed on the pool), in blocks of a
  // few lines: at no moment do more threads work than -t says, the run ends
  // (no thread waits for a share another holds while waiting on it), and
  // it writes what one thread writes.
  auto fill = [](const fs::path& d) {
    std::string big = "gene";
    for (int c = 1; c < 30; ++c) big += "\tc" + std::to_string(c);
    big += "\n";
    for (int r = 0; r < 4000; ++r) {
      big += "g" + std::to_string(r);
      for (int c = 1; c < 30; ++c) big += "\t" + std::to_string((r * 13 + c * 5) % 31);
      big += "\n";
    }
    writeFile(d / "big.txt.gz", testing::gzipped(big));
    writeFile(d / "bgzf.txt.gz", testing::bgzipped(big, 3000));
    for (int i = 0; i < 24; ++i) {
      const std::string small = "h\ta\tb\nr" + std::to_string(i) + "\t" + std::to_string(i) + "\t2\n";
      const std::string name = "s" + std::to_string(10 + i);
      writeFile(d / (name + ".txt"), small);
      writeFile(d / (name + "z.txt.gz"), testing::gzipped(small));
    }
  };
  testing::TempDir one;
  fill(one.path());
  const BatchRun want = run(one.str(), 42);
  EXPECT_EQ(want.status, 0) << want.account;
  for (const unsigned threads : {2U, 3U, 8U, 32U}) {
    SCOPED_TRACE(::testing::Message() << threads << " threads");
    testing::TempDir many;
    fill(many.path());
    std::atomic<unsigned> peak{0};
    WorkerPool::watchBusy(&peak);
    const BatchRun got = run(many.str(), 42, 64, threads, 256, 4096);
    WorkerPool::watchBusy(nullptr);
    EXPECT_LE(peak.load(), threads);
    EXPECT_EQ(testing::replaceAll(got.account, many.str(), "DIR"), testing::replaceAll(want.account, one.str(), "DIR"));
    for (const auto& entry : fs::directory_iterator(one.path())) {
      EXPECT_TRUE(readFile(entry.path()) == readFile(many.path() / entry.path().filename())) << entry.path();
    }
  }
}

TEST_F(BatchTest, ClockSeedsDrawDifferentBinsForEveryBin) {
  const auto inputs = testing::fixtureInputs();
  testing::copyInputs(inputs, dir.path());
  const BatchRun r = run(dir.str());
  const auto echoes = testing::verifyRun(r.account, dir.str(), sep, inputs);
  // With 400 columns, two bins drawn alike would mean a repeated seed.
  const testing::HeaderEcho* wide = nullptr;
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    if (inputs[i].name == "wide_400cols.txt") wide = &echoes[i];
  }
  ASSERT_NE(wide, nullptr);
  for (int a = 1; a <= 100; ++a) {
    for (int b = a + 1; b <= 100; ++b) EXPECT_NE(wide->bins.bin(a), wide->bins.bin(b)) << a << " " << b;
  }

  // Copies of one matrix read several at once draw their seeds from one
  // clock in turn: no two draw the same bins.
  testing::TempDir copies;
  std::vector<testing::InputFileBytes> same;
  for (int k = 0; k < 12; ++k) {
    same.push_back({"copy" + std::to_string(10 + k) + ".txt", readFile(testing::fixturesDir() / "wide_400cols.txt")});
  }
  testing::copyInputs(same, copies.path());
  const BatchRun together = run(copies.str(), std::nullopt, LineReader::kDefaultBlockSize, 4);
  const auto drawn = testing::verifyRun(together.account, copies.str(), sep, same);
  for (std::size_t a = 0; a < drawn.size(); ++a) {
    for (std::size_t b = a + 1; b < drawn.size(); ++b) EXPECT_NE(drawn[a].bins.bin(1), drawn[b].bins.bin(1));
  }
}

TEST_P(Batch, SeededRunsMatchTheGoldenFiles) {
  const auto inputs = testing::fixtureInputs();
  testing::copyInputs(inputs, dir.path());
  const BatchRun r = run(dir.str(), 42);
  EXPECT_EQ(r.status, 0);
  testing::verifyRun(r.account, dir.str(), sep, inputs);
  const std::string account = testing::replaceAll(r.account, dir.str() + sep, "DIR/");
  EXPECT_EQ(account, readFile(testing::goldenDir() / "account.txt"));
  for (const auto& in : inputs) {
    if (in.name.find(".txt") == std::string::npos) continue;
    const std::string out = testing::replaceAll(in.name, ".txt", ".bin.txt");
    EXPECT_EQ(readFile(dir.path() / out), readFile(testing::goldenDir() / out)) << out;
  }

  // The bins of a file depend on the seed and its name only, not on the
  // directory or the other files in it.
  testing::TempDir alone;
  writeFile(alone.path() / "wide_400cols.txt", readFile(testing::fixturesDir() / "wide_400cols.txt"));
  const BatchRun single = run(alone.str(), 42);
  EXPECT_EQ(readFile(alone.path() / "wide_400cols.bin.txt"), readFile(testing::goldenDir() / "wide_400cols.bin.txt"));
  EXPECT_NE(run(alone.str(), 43).account, single.account);
}

TEST_F(BatchTest, EmptyDirectoriesPrintAnEmptyList) {
  EXPECT_EQ(run(dir.str()).account, "[]\n");
  fs::create_directory(dir.path() / "only.txt");
  const BatchRun r = run(dir.str());
  EXPECT_EQ(r.account, "[]\n");
  EXPECT_EQ(r.status, 0);
}

TEST_F(BatchTest, OverwritesAnEarlierOutputAndReadsItAsAnInputFirst) {
  writeFile(dir.path() / "m.txt", "h\ta\nr\t1\n");
  writeFile(dir.path() / "m.bin.txt", std::string(5000, 'x') + "\n");
  const BatchRun r = run(dir.str());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.account.substr(0, r.account.find('\n') + 1), "[" + path("m.bin.txt") + " " + path("m.txt") + "]\n");
  EXPECT_EQ(readFile(dir.path() / "m.bin.bin.txt").substr(0, 5000), std::string(5000, 'x'));
  EXPECT_EQ(readFile(dir.path() / "m.bin.txt"), testing::referenceProcess("h\ta\nr\t1\n", BinTable{}).output);
}

TEST_F(BatchTest, CreationFailureStillReadsTheInputAndDrawsItsBins) {
  // A directory part holding ".txt" sends the output to a directory that
  // does not exist.
  testing::TempDir parent;
  const fs::path d = parent.path() / "d.txt";
  fs::create_directory(d);
  writeFile(d / "m.txt", "gene\tc1\tc2\tc3\tc4\tc5\tc6\tc7\tc8\tc9\tc10\tc11\nr\t1\n");
  writeFile(d / "n.txt", "h\n");
  const std::string dirPth = testing::TempDir::utf8(d);
  const BatchRun r = run(dirPth);
  EXPECT_EQ(r.status, 1);
  const std::string outDir = testing::TempDir::utf8(parent.path() / "d.bin.txt");
  const std::string msg = "创建文件错误 open " + outDir + sep + "m.bin.txt: ";
  const auto at = r.account.find(msg);
  ASSERT_NE(at, std::string::npos) << r.account;
  // The bins are still drawn and printed after the message.
  const auto after = r.account.find('\n', at) + 1;
  EXPECT_EQ(r.account.substr(after, 6), "12 12\n");
  EXPECT_NE(r.account.find("100 ["), std::string::npos);
  EXPECT_NE(r.account.find("创建文件错误 open " + outDir + sep + "n.bin.txt: "), std::string::npos);
}

TEST_F(BatchTest, OpeningFailureLeavesAnEmptyOutputAndSharesItsLine) {
  const Unopenable unopenable(dir.path() / "a.txt");
  writeFile(dir.path() / "b.txt", "h\ta\n");
  const BatchRun r = run(dir.str());
  EXPECT_EQ(r.status, 1);
  const std::string expectedStart =
      "[" + path("a.txt") + " " + path("b.txt") + "]\n打开" + path("a.txt") + "错误2 2\n1 []\n";
  EXPECT_EQ(r.account.substr(0, expectedStart.size()), expectedStart);
  // The reason is told on standard error, the account's line unchanged.
  EXPECT_EQ(r.errors.rfind("colbin: open " + path("a.txt") + ": ", 0), 0u) << r.errors;
  EXPECT_EQ(r.errors.find('\n'), r.errors.size() - 1) << r.errors;
  EXPECT_TRUE(fs::exists(dir.path() / "a.bin.txt"));
  EXPECT_EQ(fs::file_size(dir.path() / "a.bin.txt"), 0u);
}

TEST_F(BatchTest, NamesInAnyScriptAreListedReadAndWritten) {
  // Chinese, accented and astral-plane names, in a directory whose own name
  // is Chinese with a space and an accent.
  const std::string dirName = "\xE6\x95\xB0\xE6\x8D\xAE \xC3\xA9";  // 数据 é
  const fs::path d = dir.path() / testing::fromUtf8(dirName);
  fs::create_directory(d);
  std::vector<testing::InputFileBytes> inputs = {
      {"\xE7\x9F\xA9\xE9\x98\xB5.txt", readFile(testing::fixturesDir() / "wide_400cols.txt")},  // 矩阵.txt
      {"r\xC3\xA9sum\xC3\xA9.txt", readFile(testing::fixturesDir() / "crlf_14cols.txt")},       // résumé.txt
      {"\xF0\x9D\x84\x9E.txt",
       "\xE5\x9F\xBA\xE5\x9B\xA0\tc1\tc2\tc3\tc4\tc5\tc6\tc7\tc8\tc9\tc10\tc11\n"
       "\xE7\xBB\x86\xE8\x83\x9E\t1\t2\t3\t4\t5\t6\t7\t8\t9\t10\t11\n"},  // 𝄞.txt
  };
  std::sort(inputs.begin(), inputs.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  testing::copyInputs(inputs, d);
  const std::string dirPth = testing::TempDir::utf8(d);
  const BatchRun r = run(dirPth);
  EXPECT_EQ(r.status, 0) << r.account;
  testing::verifyRun(r.account, dirPth, sep, inputs);
}

#ifdef _WIN32
TEST_F(BatchTest, LockedOutputIsARenameFailureAndIsLeftAlone) {
  // The inputs sit in d.txt, so the outputs go to d.bin.txt, where one is
  // held open by another handle that shares nothing: the new output is
  // written beside it, and cannot replace it.
  const fs::path in = dir.path() / "d.txt", out = dir.path() / "d.bin.txt";
  fs::create_directory(in);
  fs::create_directory(out);
  writeFile(in / "m.txt", "h\ta\nr\t1\n");
  writeFile(out / "m.bin.txt", "earlier");
  auto lock = std::make_unique<testing::ExclusiveLock>(out / "m.bin.txt");
  ASSERT_TRUE(lock->held());
  const std::string inPth = testing::TempDir::utf8(in);
  const BatchRun r = run(inPth);
  lock.reset();
  EXPECT_EQ(r.status, 1);
  const std::string failure =
      "写入文件错误 rename " + testing::TempDir::utf8(out) + sep + "m.bin.txt: " + testing::accessDeniedText() + "\n";
  ASSERT_GE(r.account.size(), failure.size());
  EXPECT_EQ(r.account.substr(r.account.size() - failure.size()), failure) << r.account;
  EXPECT_EQ(r.account.rfind("[" + inPth + sep + "m.txt]\n2 2\n1 []\n", 0), 0u) << r.account;
  EXPECT_EQ(readFile(out / "m.bin.txt"), "earlier");
  // The new output's temporary file is gone.
  EXPECT_EQ(std::distance(fs::directory_iterator(out), fs::directory_iterator()), 1);
}
#endif

TEST_F(BatchTest, NeverOverwritesAnInput) {
  const std::string matrix = "h\ta\nr\t1\n";
  // No ".txt" in the name: the output path is the input path.
  writeFile(dir.path() / "upper.TXT", matrix);
  writeFile(dir.path() / "plain", matrix);
  // The output path names the input itself through a hard or symbolic link.
  writeFile(dir.path() / "hard.txt", matrix);
  fs::create_hard_link(dir.path() / "hard.txt", dir.path() / "hard.bin.txt");
  std::vector<std::string> inputs = {"upper.TXT", "plain", "hard.txt"};
#ifndef _WIN32
  // (Windows lets only privileged users make symbolic links.)
  writeFile(dir.path() / "soft.txt", matrix);
  fs::create_symlink(dir.path() / "soft.txt", dir.path() / "soft.bin.txt");
  inputs.push_back("soft.txt");
#endif
  const BatchRun r = run(dir.str());
  EXPECT_EQ(r.status, 0);
  for (const std::string& name : inputs) EXPECT_EQ(readFile(dir.path() / name), matrix) << name;
  EXPECT_NE(r.account.find("skipped " + path("plain") + ": its name holds no \".txt\""), std::string::npos);
  EXPECT_NE(r.account.find("skipped " + path("upper.TXT") + ": its name holds no \".txt\""), std::string::npos);
  EXPECT_NE(r.account.find("skipped " + path("hard.txt") + ": its output " + path("hard.bin.txt") +
                           " is the same file, so writing it would overwrite the input\n"),
            std::string::npos)
      << r.account;
#ifndef _WIN32
  EXPECT_NE(
      r.account.find("skipped " + path("soft.txt") + ": its output " + path("soft.bin.txt") + " is the same file"),
      std::string::npos);
#endif
}

}  // namespace
}  // namespace colbin
