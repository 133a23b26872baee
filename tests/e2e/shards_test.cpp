// Running on many machines: N runs with --shard K/N over one directory, or a
// directory split into folders of symbolic links, one run of the built
// program per folder, give with --seed the same bins and the same outputs as
// one run over the whole directory.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "driver/shard.h"
#include "platform/files.h"
#include "support/gzip_bytes.h"
#include "support/matrices.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/verify_run.h"

namespace colbin {
namespace {

namespace fs = std::filesystem;

const std::string kProgram = COLBIN_EXE;
const std::string kSep{platform::PthSep};

// An input and its text: the file's bytes are gzip-compressed when `gzip`.
struct ShardInput {
  std::string name;
  std::string text;
  bool gzip = false;
};

// What the account must show for `in` of a run over `inPth` whose outputs go
// to `outPth`: skipped without ".txt", else echoed, its output checked here
// when plain (a gzip output is checked by the caller, with the echoed bins).
testing::ListedInput listedFor(const ShardInput& in, const std::string& inPth, const std::string& outPth) {
  if (in.name.find(".txt") == std::string::npos) {
    return {in.name,
            "skipped " + inPth + kSep + in.name +
                ": its name holds no \".txt\", which its output's name needs (\".txt\" becomes \".bin.txt\")\n",
            false,
            "",
            "",
            {}};
  }
  const std::string outName = testing::replaceAll(in.name, ".txt", ".bin.txt");
  testing::ListedInput listed{in.name, "", true, "", in.text, {}};
  listed.echoed = !testing::referenceTrim(testing::referenceLines(in.text)[0]).empty();
  listed.noteShortLines = true;
  if (!in.gzip) listed.output = testing::fromUtf8(outPth + kSep + outName);
  return listed;
}

// The rows of a manifest after its header line, in order.
std::vector<std::string> manifestRows(const std::string& manifest) {
  std::vector<std::string> rows;
  std::istringstream lines(manifest);
  std::string line;
  std::getline(lines, line);
  while (std::getline(lines, line)) rows.push_back(line);
  return rows;
}

TEST(Shards, OfOneDirectoryGiveTheOutputsBinsAndManifestRowsOfOneRun) {
  // The inputs: the fixtures, a hidden file and two gzip matrices, dealt to
  // three shards by the hash of their output names.
  std::vector<ShardInput> inputs;
  for (const auto& f : testing::fixtureInputs()) inputs.push_back({f.name, f.bytes, false});
  inputs.push_back({".h.txt", testing::patternMatrix(20, 30), false});
  inputs.push_back({"g.txt.gz", testing::patternMatrix(40, 50), true});
  inputs.push_back({"wide.txt.gz", testing::readFile(testing::fixturesDir() / "wide_400cols.txt"), true});
  std::sort(inputs.begin(), inputs.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  testing::TempDir root;
  const std::string inPth = root.str() + kSep + "in";
  fs::create_directory(testing::fromUtf8(inPth));
  for (const ShardInput& in : inputs) {
    testing::writeFile(testing::fromUtf8(inPth + kSep + in.name), in.gzip ? testing::gzipped(in.text) : in.text);
  }
  const auto inBefore = testing::snapshot(testing::fromUtf8(inPth));

  // Checks the run's account and outputs over `members` of the inputs;
  // returns the bins echoed.
  auto check = [&](const testing::ProcessResult& r, const std::vector<std::size_t>& members,
                   const std::string& outPth) {
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    std::vector<testing::ListedInput> listed;
    for (const std::size_t i : members) listed.push_back(listedFor(inputs[i], inPth, outPth));
    std::vector<testing::HeaderEcho> echoes = testing::expectAccount(r.out, inPth, kSep, listed);
    for (std::size_t k = 0; k < members.size() && k < echoes.size(); ++k) {
      const ShardInput& in = inputs[members[k]];
      if (!in.gzip) continue;
      bool clean = false;
      const std::string outName = testing::replaceAll(in.name, ".txt", ".bin.txt");
      EXPECT_EQ(testing::gunzipped(testing::readFile(testing::fromUtf8(outPth + kSep + outName)), clean),
                testing::referenceProcess(in.text, echoes[k].bins).output)
          << in.name;
      EXPECT_TRUE(clean) << in.name;
    }
    return echoes;
  };

  std::vector<std::size_t> all(inputs.size());
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = i;
  const std::string wholeOut = root.str() + kSep + "whole";
  const std::string wholeManifest = root.str() + kSep + "whole.tsv";
  const std::vector<testing::HeaderEcho> wholeBins =
      check(testing::runProcess(kProgram, {"--seed", "2024", "-o", wholeOut, "--manifest", wholeManifest, inPth}), all,
            wholeOut);

  constexpr std::size_t kShards = 3;
  const std::string shardsOut = root.str() + kSep + "out";
  std::vector<std::string> shardRows;
  for (std::size_t s = 0; s < kShards; ++s) {
    SCOPED_TRACE("shard " + std::to_string(s));
    std::vector<std::size_t> members;
    for (std::size_t i = 0; i < inputs.size(); ++i) {
      if (Shard{s, kShards}.holds(testing::replaceAll(inputs[i].name, ".txt", ".bin.txt"))) members.push_back(i);
    }
    const std::string manifest = root.str() + kSep + "shard" + std::to_string(s) + ".tsv";
    const std::vector<testing::HeaderEcho> bins =
        check(testing::runProcess(kProgram,
                                  {"--seed", "2024", "-o", shardsOut, "--shard",
                                   std::to_string(s) + "/" + std::to_string(kShards), "--manifest", manifest, inPth}),
              members, shardsOut);
    for (std::size_t k = 0; k < members.size() && k < bins.size(); ++k) {
      for (int n = 1; n <= 100; ++n) {
        EXPECT_EQ(bins[k].bins.bin(n), wholeBins[members[k]].bins.bin(n)) << inputs[members[k]].name << " bin " << n;
      }
    }
    const std::vector<std::string> rows = manifestRows(testing::readFile(testing::fromUtf8(manifest)));
    shardRows.insert(shardRows.end(), rows.begin(), rows.end());
  }
  // The outputs of the shards are those of the one run, byte for byte; the
  // input folder is only read.
  EXPECT_EQ(testing::snapshot(testing::fromUtf8(shardsOut)), testing::snapshot(testing::fromUtf8(wholeOut)));
  EXPECT_EQ(testing::snapshot(testing::fromUtf8(inPth)), inBefore);
  // The shards' manifests hold the one run's rows between them. Sorted
  // stably by their file (names free of tabs, line ends and backslashes
  // escape to themselves), the one run's manifest, byte for byte.
  const std::string whole = testing::readFile(testing::fromUtf8(wholeManifest));
  std::vector<std::string> wholeRows = manifestRows(whole);
  std::stable_sort(shardRows.begin(), shardRows.end(), [](const std::string& a, const std::string& b) {
    return a.substr(0, a.find('\t')) < b.substr(0, b.find('\t'));
  });
  EXPECT_EQ(shardRows.size(), wholeRows.size());
  EXPECT_TRUE(shardRows == wholeRows) << "the shards' rows, merged by file, are not the one run's";
}

TEST(Shards, AreRefusedWhereTheirOutputsWouldBeInputsOfTheOtherJobs) {
  // Beside the inputs, the outputs of the jobs that ran first were listed
  // as inputs by those after them, which then dealt another list: inputs
  // with no output, outputs of outputs, and every job said nothing.
  testing::TempDir root;
  const fs::path in = root.path() / "in";
  fs::create_directory(in);
  for (const char* name : {"m1.txt", "m2.txt", "m3.txt", "m4.txt"})
    testing::writeFile(in / name, testing::patternMatrix(3, 14));
  const auto before = testing::snapshot(root.path());
  const std::vector<std::vector<std::string>> refused = {
      {"--shard", "0/2", in.string()},
      {"--shard=1/2", "--seed", "1", in.string()},
      {"--shard", "0/2", "-o", in.string(), in.string()},
      {"--shard", "0/2", "-o", (in / ".").string(), in.string()},
  };
  for (const auto& args : refused) {
    SCOPED_TRACE(args[1] + " " + args.back());
    const testing::ProcessResult r = testing::runProcess(kProgram, args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("colbin: --shard needs -o DIR, a directory for the outputs other than the inputs' own", 0),
              0U)
        << r.err;
    EXPECT_NE(r.err.find("Try 'colbin --help'"), std::string::npos) << r.err;
    EXPECT_EQ(testing::snapshot(root.path()), before);
  }
}

TEST(Shards, KeepTheirInputsWhenFilesComeAndGoBetweenTheJobsListings) {
  // Dealt by position, a file added between two jobs' listings shifted every
  // later one: some inputs were binned by two jobs, others by none, and no
  // job failed. Dealt by name, every input listed by both jobs is binned
  // once, whatever was added or taken away in between.
  testing::TempDir root;
  const fs::path in = root.path() / "in", out = root.path() / "out";
  fs::create_directory(in);
  std::vector<std::string> names;
  for (int i = 0; i < 24; ++i) names.push_back("s" + std::to_string(i) + ".txt");
  for (const std::string& name : names) testing::writeFile(in / name, testing::patternMatrix(3, 14));
  constexpr int kJobs = 3;
  std::map<std::string, int> binned;
  for (int k = 0; k < kJobs; ++k) {
    // Between the jobs' listings a file comes and another goes.
    testing::writeFile(in / ("a" + std::to_string(k) + ".txt"), testing::patternMatrix(3, 14));
    if (k > 0) fs::remove(in / ("a" + std::to_string(k - 1) + ".txt"));
    const testing::ProcessResult r = testing::runProcess(
        kProgram,
        {"--seed", "3", "-o", out.string(), "--shard", std::to_string(k) + "/" + std::to_string(kJobs), in.string()});
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string list = r.out.substr(0, r.out.find('\n'));
    for (const std::string& name : names) {
      if (list.find(kSep + name + " ") != std::string::npos || list.find(kSep + name + "]") != std::string::npos) {
        ++binned[name];
      }
    }
  }
  for (const std::string& name : names) {
    EXPECT_EQ(binned[name], 1) << name;
    EXPECT_TRUE(fs::exists(out / testing::replaceAll(name, ".txt", ".bin.txt"))) << name;
  }
}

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
