// Running on many machines: a directory split into folders of symbolic links,
// one run of the built program per folder, gives with --seed the same bins
// and the same outputs as one run over the whole directory.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/temp_dir.h"
#include "support/verify_run.h"

namespace colbin {
namespace {

namespace fs = std::filesystem;

const std::string kProgram = COLBIN_EXE;

#ifndef _WIN32
TEST(Shards, OfSymbolicLinksGiveTheOutputsAndBinsOfOneRun) {
  const std::vector<testing::InputFileBytes> inputs = testing::fixtureInputs();
  testing::TempDir root;
  const fs::path whole = root.path() / "whole";
  const fs::path pool = root.path() / "pool";
  fs::create_directory(whole);
  fs::create_directory(pool);
  testing::copyInputs(inputs, whole);
  testing::copyInputs(inputs, pool);
  const auto poolBefore = testing::snapshot(pool);

  const testing::ProcessResult one = testing::runProcess(kProgram, {"--seed", "2024", whole.string()});
  EXPECT_EQ(one.status, 0);
  EXPECT_EQ(one.err, "");
  const std::vector<testing::HeaderEcho> wholeBins = testing::verifyRun(one.out, whole.string(), "/", inputs);
  ASSERT_EQ(wholeBins.size(), inputs.size());

  // Three shards, the files dealt round-robin, each a link to the shared copy.
  constexpr std::size_t kShards = 3;
  std::vector<std::vector<std::size_t>> members(kShards);
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    const fs::path shard = root.path() / "shards" / ("shard" + std::to_string(i % kShards));
    fs::create_directories(shard);
    fs::create_symlink(pool / inputs[i].name, shard / inputs[i].name);
    members[i % kShards].push_back(i);
  }

  for (std::size_t s = 0; s < kShards; ++s) {
    SCOPED_TRACE("shard " + std::to_string(s));
    const fs::path shard = root.path() / "shards" / ("shard" + std::to_string(s));
    std::vector<testing::InputFileBytes> shardInputs;
    for (const std::size_t i : members[s]) shardInputs.push_back(inputs[i]);

    const testing::ProcessResult r = testing::runProcess(kProgram, {"--seed", "2024", shard.string()});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    const std::vector<testing::HeaderEcho> bins = testing::verifyRun(r.out, shard.string(), "/", shardInputs);
    ASSERT_EQ(bins.size(), shardInputs.size());
    for (std::size_t k = 0; k < members[s].size(); ++k) {
      const std::size_t i = members[s][k];
      const std::string& name = inputs[i].name;
      SCOPED_TRACE(name);
      for (int n = 1; n <= 100; ++n) EXPECT_EQ(bins[k].bins.bin(n), wholeBins[i].bins.bin(n)) << "bin " << n;
      if (name.find(".txt") == std::string::npos) continue;  // skipped in both runs
      // The output is a file of its own beside the link, equal to the one
      // run's output byte for byte.
      const std::string outName = testing::replaceAll(name, ".txt", ".bin.txt");
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(shard / outName))) << outName;
      EXPECT_EQ(testing::readFile(shard / outName), testing::readFile(whole / outName)) << outName;
    }
  }
  EXPECT_EQ(testing::snapshot(pool), poolBefore) << "the linked inputs are never written";
}
#endif

}  // namespace
}  // namespace colbin
