// Input files taken in place through a mapping of the file: the rest after
// what was read, and what becomes of a file that shrinks under its mapping
// (POSIX: another process truncates it). Touching its lost pages reads
// zeros instead of ending the process, the check says the file shrank, and
// the rows of the lines past its new end never go out; a bus error that is
// no mapped input's still ends the process.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <string>
#include <thread>

#include "binning/parallel_rows.h"
#include "platform/files.h"
#include "support/fakes.h"
#include "support/sanitizers.h"
#include "support/temp_dir.h"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace colbin {
namespace {

std::string lettersOf(std::size_t size) {
  std::string bytes(size, 'a');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('a' + i % 23);
  return bytes;
}

TEST(MappedInput, GivesTheRestAfterWhatWasReadAndNothingTooShort) {
  testing::TempDir dir;
  const std::string bytes = lettersOf(300000);
  testing::writeFile(dir.path() / "m.txt", bytes);
  platform::InputFile file;
  ASSERT_FALSE(file.open(testing::TempDir::utf8(dir.path() / "m.txt")));
  char head[1000];
  ASSERT_EQ(file.read(head, sizeof head).value, sizeof head);
  EXPECT_FALSE(file.mappedRest(bytes.size())) << "the rest is shorter than asked";
  const std::optional<MappedRest> rest = file.mappedRest(1000);
  ASSERT_TRUE(rest);
  EXPECT_EQ(rest->before, sizeof head);
  EXPECT_EQ(std::string_view(rest->bytes.data() - rest->before, bytes.size()), bytes);
  EXPECT_FALSE(rest->input->check(rest->bytes.data() + rest->bytes.size()));
}

TEST(MappedInput, AFileLargerThanTheMostMappedIsMappedOnlyWhereThatPays) {
  // Past kMostMapped a file is mapped when reading stretches of it through
  // the mapping costs no more than reading them (kWeigh, which this machine
  // decides either way), or as kMap and kRead say; kWeighThenRead weighs
  // and declines. Whatever the choice, the rest is the file's, and its
  // reads go on from where they were.
  testing::TempDir dir;
  const std::filesystem::path path = dir.path() / "m.txt";
  const std::string bytes = lettersOf(static_cast<std::size_t>(platform::InputFile::kMostMapped) + 1);
  testing::writeFile(path, bytes);
  using LargeFiles = platform::InputFile::LargeFiles;
  for (const LargeFiles how : {LargeFiles::kRead, LargeFiles::kMap, LargeFiles::kWeigh, LargeFiles::kWeighThenRead}) {
    SCOPED_TRACE(static_cast<int>(how));
    platform::InputFile file;
    ASSERT_FALSE(file.open(testing::TempDir::utf8(path)));
    file.decideLargeFiles(how);
    char head[8];
    ASSERT_EQ(file.read(head, sizeof head).value, sizeof head);
    const std::optional<MappedRest> rest = file.mappedRest(1);
    if (how != LargeFiles::kWeigh) {
      EXPECT_EQ(rest.has_value(), how == LargeFiles::kMap);
    }
    // The weighing read stretches past where the reads stopped (on Windows
    // a read at an offset moves the file's position): the rest read by
    // offset starts where they stopped all the same.
    if (!rest) {
      const std::optional<PositionalRest> byOffset = file.positionalRest();
      ASSERT_TRUE(byOffset);
      EXPECT_EQ(byOffset->offset, sizeof head);
    }
    if (rest) {
      EXPECT_EQ(rest->before, sizeof head);
      EXPECT_TRUE(std::string_view(rest->bytes.data() - rest->before, bytes.size()) == bytes);
      continue;
    }
    EXPECT_FALSE(file.mappedRest(1)) << "weighed once";
    char next[4096];
    ASSERT_EQ(file.read(next, sizeof next).value, sizeof next);
    EXPECT_TRUE(std::string_view(next, sizeof next) == std::string_view(bytes).substr(sizeof head, sizeof next))
        << "the reads go on after the first " << sizeof head << " bytes";
  }

  // A file of kMostMapped is mapped however larger ones are decided.
  std::filesystem::resize_file(path, platform::InputFile::kMostMapped);
  platform::InputFile smaller;
  ASSERT_FALSE(smaller.open(testing::TempDir::utf8(path)));
  smaller.decideLargeFiles(LargeFiles::kRead);
  EXPECT_TRUE(smaller.mappedRest(1));
}

#ifndef _WIN32

constexpr std::size_t kMiB = std::size_t{1} << 20;

TEST(MappedInput, AFileThatShrinksUnderItsMappingReadsAsZerosAndFailsItsCheck) {
  testing::TempDir dir;
  const std::string bytes = lettersOf(8 * kMiB);
  const auto path = dir.path() / "m.txt";
  testing::writeFile(path, bytes);
  platform::InputFile file;
  ASSERT_FALSE(file.open(testing::TempDir::utf8(path)));
  const std::optional<MappedRest> rest = file.mappedRest(1);
  ASSERT_TRUE(rest);
  const char* const base = rest->bytes.data();
  const std::size_t shrunkTo = 3 * kMiB + 100;
  std::filesystem::resize_file(path, shrunkTo);
  // Every page read, those past the new end included: the last page's tail
  // is zeros (the system's), the lost pages too (the handler's).
  std::string seen(base, bytes.size());
  EXPECT_EQ(seen.substr(0, shrunkTo), bytes.substr(0, shrunkTo));
  EXPECT_EQ(seen.find_first_not_of('\0', shrunkTo), std::string::npos);
  EXPECT_FALSE(rest->input->check(base + 3 * kMiB));
  EXPECT_FALSE(rest->input->check(base + shrunkTo));
  for (const std::size_t end : {shrunkTo + 1, 5 * kMiB, bytes.size()}) {
    const std::optional<IoError> failed = rest->input->check(base + end);
    ASSERT_TRUE(failed) << end;
    EXPECT_EQ(failed->op, "read");
    EXPECT_EQ(failed->description, "the file shrank while it was read");
  }
}

TEST(MappedInput, AFileCutAndWrittenAgainUnderItsMappingSaysItChanged) {
  // cp over an input being read cuts it to nothing and writes it again: by
  // the check, the file is as long as before, and the page that faulted
  // read as zeros. That is no failing disk (Input/output error) but a file
  // that changed.
  testing::TempDir dir;
  const std::string bytes = lettersOf(4 * kMiB);
  const auto path = dir.path() / "m.txt";
  testing::writeFile(path, bytes);
  platform::InputFile file;
  ASSERT_FALSE(file.open(testing::TempDir::utf8(path)));
  const std::optional<MappedRest> rest = file.mappedRest(1);
  ASSERT_TRUE(rest);
  const char* const base = rest->bytes.data();
  // Past the file system's clock tick, so that the change shows in its time.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::filesystem::resize_file(path, 0);
  std::string seen(base, bytes.size());  // every page faults, and reads as zeros
  EXPECT_EQ(seen.find_first_not_of('\0'), std::string::npos);
  testing::writeFile(path, bytes);
  const std::optional<IoError> failed = rest->input->check(base + bytes.size());
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->op, "read");
  EXPECT_EQ(failed->description, "the file changed while it was read");
}

// Echoes its lines, each in two pieces as rows are written (a label, then
// the rest), so that a buffer may hand a row over cut in two; and cuts the
// file short at `cutAt` when it comes to the line "cut": a page boundary
// before that line, so that touching the line then faults, and its bytes
// and those after it are lost.
class CuttingRows final : public RowWriter {
 public:
  CuttingRows(std::filesystem::path path, std::size_t cutAt) : path_(std::move(path)), cutAt_(cutAt) {}
  void writeRows(std::string_view lines, OutputBuffer& out, RowTally& tally) const override {
    while (!lines.empty()) {
      const std::size_t nl = lines.find('\n');
      const std::string_view line = lines.substr(0, nl == std::string_view::npos ? lines.size() : nl + 1);
      if (line.starts_with("cut")) std::filesystem::resize_file(path_, cutAt_);
      out.append(line.substr(0, line.size() / 2));
      out.append(line.substr(line.size() / 2));
      tally.count(false);
      lines.remove_prefix(line.size());
    }
  }

 private:
  std::filesystem::path path_;
  std::size_t cutAt_;
};

TEST(MappedInput, RowsOfLinesPastANewEndNeverGoOutOnEveryThreadCount) {
  const long page = ::sysconf(_SC_PAGESIZE);
  std::string text;
  std::vector<std::size_t> lineEnds;  // the offset after each line
  for (int i = 0; text.size() < 6 * kMiB; ++i) {
    text += i == 3000 ? "cut" + std::string(5 * static_cast<std::size_t>(page), 'c') : std::to_string(i) + "\tx";
    text += '\n';
    lineEnds.push_back(text.size());
  }
  const std::size_t cutLine = text.find("cut");
  const std::size_t cutAt = cutLine / static_cast<std::size_t>(page) * static_cast<std::size_t>(page);
  // The lines before the one that cuts the file: read before the cut, they
  // were the file's, and go out unless a block that went wrong holds them.
  const std::size_t before =
      static_cast<std::size_t>(std::upper_bound(lineEnds.begin(), lineEnds.end(), cutLine) - lineEnds.begin());
  for (const unsigned threads : {1U, 2U, 4U}) {
    for (const std::size_t block : {std::size_t{1}, std::size_t{4096}, kMiB}) {
      SCOPED_TRACE(::testing::Message() << threads << " threads, blocks of " << block);
      testing::TempDir dir;
      const auto path = dir.path() / "m.txt";
      testing::writeFile(path, text);
      platform::InputFile file;
      ASSERT_FALSE(file.open(testing::TempDir::utf8(path)));
      ParallelRows pool(threads, block);
      testing::MemorySink sink;
      LinesRead read;
      {
        OutputBuffer out(&sink, 4096);
        pool.run(file, "", out, CuttingRows(path, cutAt), simd::bestScanKernels(), 0, read);
        out.flush();
      }
      ASSERT_TRUE(read.error);
      EXPECT_EQ(read.error->description, "the file shrank while it was read");
      const std::string& output = sink.bytes();
      EXPECT_LE(output.size(), cutLine);
      EXPECT_EQ(output, text.substr(0, output.size()));
      EXPECT_TRUE(output.empty() || output.back() == '\n');
      EXPECT_EQ(read.tally.lines, std::count(output.begin(), output.end(), '\n'));
      // One line a block, on one thread: every line before the cut.
      if (threads == 1 && block == 1) {
        EXPECT_EQ(read.tally.lines, static_cast<std::int64_t>(before));
      }
    }
  }
}

// How a bus error ends a process with no handler of colbin's: by the signal;
// under AddressSanitizer, whose handler was there first, by its report, then
// status 1 or, with abort_on_error, SIGABRT.
bool endedAsABusErrorEnds(int status) {
  if (testing::kAddressSanitizer) {
    return (WIFEXITED(status) && WEXITSTATUS(status) == 1) || (WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT);
  }
  return WIFSIGNALED(status) && WTERMSIG(status) == SIGBUS;
}

TEST(MappedInputDeathTest, ABusErrorThatIsNoMappedInputsStillEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  testing::TempDir dir;
  const auto path = dir.path() / "m.txt";
  testing::writeFile(path, lettersOf(4 * kMiB));
  const auto mapThenFault = [&](bool ownMapping) {
    platform::InputFile file;
    if (file.open(testing::TempDir::utf8(path)) || !file.mappedRest(1)) std::_Exit(3);  // the handler is in
    if (!ownMapping) std::raise(SIGBUS);
    // A mapping of the same file that is not an input's, cut short.
    void* other =
        ::mmap(nullptr, 4 * kMiB, PROT_READ, MAP_SHARED, ::open(testing::TempDir::utf8(path).c_str(), O_RDONLY), 0);
    if (other == MAP_FAILED) std::_Exit(4);
    std::filesystem::resize_file(path, 0);
    const volatile char* far = static_cast<const char*>(other) + 3 * kMiB;
    std::_Exit(*far == 'x' ? 5 : 6);
  };
  EXPECT_EXIT(mapThenFault(false), endedAsABusErrorEnds, "");
  EXPECT_EXIT(mapThenFault(true), endedAsABusErrorEnds, "");
}

#endif

}  // namespace
}  // namespace colbin
