// The thread budget as a user sees it: the processor time of the built
// program's whole run (every thread it has, whether or not it takes a share
// of the budget) against its wall time. At -t N no more than N threads work
// at any moment, so the run's processor time stays within N times its wall
// time. A busy machine only lowers that ratio (a thread waiting for a
// processor uses none), so the check cannot fail for load; it can pass
// falsely where the machine has no more processors than N, and is made only
// where it has more.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/gzip_bytes.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/verify_run.h"

namespace colbin {
namespace {

namespace fs = std::filesystem;

using testing::readFile;
using testing::writeFile;

const std::string kProgram = COLBIN_EXE;

// A matrix of `rows` x `cols` counts from 0 to 49, the same for the same
// `salt`, digits varied enough that gzip keeps it about a third of its size.
std::string matrix(int rows, int cols, std::uint32_t salt) {
  std::uint32_t state = 2463534242U ^ salt;
  std::string text = "gene";
  for (int c = 0; c < cols; ++c) text += "\tc" + std::to_string(c);
  text += '\n';
  for (int r = 0; r < rows; ++r) {
    text += "g" + std::to_string(r);
    for (int c = 0; c < cols; ++c) {
      state ^= state << 13;
      state ^= state >> 17;
      state ^= state << 5;
      text += '\t';
      text += std::to_string(state % 50);
    }
    text += '\n';
  }
  return text;
}

// The kinds of work of a run, each apart and then all at once: small files
// (plain and gzip) read ahead of their turn, a gzip input larger than that
// decompressed ahead of its reader, and a BGZF input decoded on the pool;
// the outputs of the last two are BGZF, compressed on the pool.
struct Inputs {
  bool small = false;
  bool gzip = false;
  bool bgzf = false;
};

void fill(const fs::path& dir, const Inputs& inputs, const std::string& large) {
  if (inputs.small) {
    for (int i = 0; i < 1500; ++i) {
      const std::string name = "s" + std::to_string(10000 + i);
      writeFile(dir / (name + ".txt"), matrix(20, 50, static_cast<std::uint32_t>(i)));
      writeFile(dir / (name + "z.txt.gz"), testing::gzipped(matrix(20, 50, static_cast<std::uint32_t>(i) + 7919)));
    }
  }
  if (inputs.gzip) writeFile(dir / "large.txt.gz", testing::gzipped(large));
  if (inputs.bgzf) writeFile(dir / "large_bgzf.txt.gz", testing::bgzipped(large));
}

TEST(BusyThreads, TheWholeRunUsesNoMoreProcessorsThanItsThreads) {
  const unsigned processors = std::thread::hardware_concurrency();
  // About 30 MB of text, compressed well above the size of a small file.
  const std::string large = matrix(60000, 200, 1);
  struct Case {
    const char* what;
    Inputs inputs;
  };
  const std::vector<Case> cases = {
      {"small files, plain and gzip", {true, false, false}},
      {"a large gzip input", {false, true, false}},
      {"a BGZF input", {false, false, true}},
      {"all of them", {true, true, true}},
  };
  for (const Case& c : cases) {
    testing::TempDir in;
    fill(in.path(), c.inputs, large);
    std::string firstAccount;
    testing::TempDir firstOut;
    for (const unsigned threads : {1U, 2U, 4U}) {
      if (threads > 1 && processors <= threads) continue;
      SCOPED_TRACE(::testing::Message() << c.what << ", -t " << threads);
      testing::TempDir out;
      const testing::ProcessResult r = testing::runProcess(
          kProgram, {"--seed", "42", "--no-progress", "-t", std::to_string(threads), "-o", out.str(), in.str()});
      ASSERT_EQ(r.status, 0) << r.err;
      // Time outside the budget: the program's loading and its end, a thread
      // between giving its share back and going to sleep.
      const double slack = 0.02 * threads * r.wallSeconds + 0.01;
      EXPECT_LE(r.cpuSeconds, threads * r.wallSeconds + slack)
          << r.cpuSeconds << " s of processor time in " << r.wallSeconds << " s";
      // The same bytes on any number of threads.
      const std::string account = testing::replaceAll(r.out, out.str(), "OUT");
      if (threads == 1) {
        firstAccount = account;
        fs::remove_all(firstOut.path());
        fs::rename(out.path(), firstOut.path());
        fs::create_directory(out.path());
        continue;
      }
      EXPECT_EQ(account, firstAccount);
      for (const auto& entry : fs::directory_iterator(firstOut.path())) {
        EXPECT_TRUE(readFile(entry.path()) == readFile(out.path() / entry.path().filename())) << entry.path();
      }
    }
  }
}

}  // namespace
}  // namespace colbin
