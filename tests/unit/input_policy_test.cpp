// The rules that decide, for each listed input, whether it is read, passed
// over or read ahead, and whether its output may replace what is at its name.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "driver/input_policy.h"
#include "support/temp_dir.h"

namespace colbin {
namespace {

using Why = Account::Skip::Why;
using platform::FileId;

constexpr std::uint64_t kSmall = 50;
const FileId kManifest{1, 14};

// A run's listing: an earlier output, hard links, a large file, a name
// without ".txt", the manifest, a FIFO and a dangling link.
std::vector<Input> listing() {
  auto input = [](const std::string& name, std::optional<FileId> id, std::optional<std::uint64_t> size) {
    return Input{name, "d/" + name, id, "d/" + name, size, {}, {}};
  };
  return {
      input("a.bin.txt", FileId{1, 10}, 5),   // 0
      input("a.txt", FileId{1, 11}, 5),       // 1
      input("big.txt", FileId{1, 12}, 51),    // 2: over the small size
      input("data", FileId{1, 13}, 5),        // 3: no ".txt"
      input("link.txt", FileId{1, 10}, 5),    // 4: the file of a.bin.txt
      input("m.txt", kManifest, 0),           // 5: the manifest
      input("pipe.txt", FileId{1, 15}, {}),   // 6: not a regular file
      input("gone.txt", {}, {}),              // 7: leads nowhere
      input("z.txt", FileId{1, 16}, kSmall),  // 8: exactly the small size
  };
}

TEST(InputPolicy, PassesOverByNameAndReadsAheadOnlySmallRegularFiles) {
  const std::vector<Input> inputs = listing();
  const InputPolicy policy(inputs, kManifest, kSmall);
  struct Case {
    std::size_t i = 0;
    std::optional<Why> byName;
    bool ahead = false;
  };
  const Case cases[] = {
      {0, {}, true},          {1, {}, true},  {2, {}, false},
      {3, Why::NoTxt, false}, {4, {}, true},  {5, Why::IsManifest, false},
      {6, {}, false},         {7, {}, false}, {8, {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(inputs[c.i].name);
    const std::optional<Account::Skip> skip = policy.skipByName(c.i);
    EXPECT_EQ(skip ? std::optional<Why>(skip->why) : std::nullopt, c.byName);
    EXPECT_EQ(policy.mayReadAhead(c.i), c.ahead);
  }
  // Without a manifest, the file that would be one is an input like any other.
  const InputPolicy noManifest(inputs, std::nullopt, kSmall);
  EXPECT_EQ(noManifest.skipByName(5), std::nullopt);
  EXPECT_TRUE(noManifest.mayReadAhead(5));
}

TEST(InputPolicy, AnOutputNeverReplacesTheManifestOrAnInputNotYetRead) {
  const std::vector<Input> inputs = listing();
  const InputPolicy policy(inputs, kManifest, kSmall);
  struct Case {
    const char* what;
    std::size_t i;
    std::optional<FileId> atOutput;
    std::optional<Why> why;
    std::string other;
  };
  const Case cases[] = {
      {"nothing there", 1, std::nullopt, {}, ""},
      {"a file that is no input", 1, FileId{1, 99}, {}, ""},
      {"the same number on another volume", 1, FileId{2, 10}, {}, ""},
      {"an input read before", 1, FileId{1, 10}, Why::OutputIsUnreadInput, "d/link.txt"},
      {"its own file, also listed later", 0, FileId{1, 10}, Why::OutputIsUnreadInput, "d/link.txt"},
      {"its own file, listed last", 4, FileId{1, 10}, Why::OutputIsInput, ""},
      {"the input itself", 2, FileId{1, 12}, Why::OutputIsInput, ""},
      {"an input read already", 6, FileId{1, 10}, {}, ""},
      {"an earlier input read already", 2, FileId{1, 11}, {}, ""},
      {"the manifest", 1, kManifest, Why::OutputIsManifest, ""},
      {"the manifest, after it was passed over", 8, kManifest, Why::OutputIsManifest, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::optional<platform::FileStatus> atOutput;
    if (c.atOutput) atOutput = platform::FileStatus{*c.atOutput, 0644, 5};
    const std::optional<Account::Skip> skip = policy.skipForOutput(c.i, "out", atOutput);
    ASSERT_EQ(skip ? std::optional<Why>(skip->why) : std::nullopt, c.why);
    if (!skip) continue;
    EXPECT_EQ(skip->output, "out");
    EXPECT_EQ(skip->other, c.other);
  }
}

TEST(InputPolicy, TheReportIsNeverReadNorReplaced) {
  // The file at the report's name when the run starts (here a.txt's, 11):
  // never read as an input, never replaced by an output; without a report
  // it is an input like any other.
  const std::vector<Input> inputs = listing();
  const FileId report{1, 11};
  const InputPolicy policy(inputs, kManifest, kSmall, InputPolicy::Scope{{}, false, report});
  const std::optional<Account::Skip> byName = policy.skipByName(1);
  ASSERT_TRUE(byName);
  EXPECT_EQ(byName->why, Why::IsReport);
  EXPECT_FALSE(policy.mayReadAhead(1));
  const std::optional<Account::Skip> forOutput = policy.skipForOutput(8, "out", platform::FileStatus{report, 0644, 5});
  ASSERT_TRUE(forOutput);
  EXPECT_EQ(forOutput->why, Why::OutputIsReport);
  EXPECT_EQ(forOutput->output, "out");
  const InputPolicy noReport(inputs, kManifest, kSmall);
  EXPECT_EQ(noReport.skipByName(1), std::nullopt);
  EXPECT_EQ(noReport.skipForOutput(8, "out", platform::FileStatus{report, 0644, 5}), std::nullopt);
}

// The names of `inputs`, in order.
std::vector<std::string> namesOf(const std::vector<Input>& inputs) {
  std::vector<std::string> names;
  for (const Input& in : inputs) names.push_back(in.name);
  return names;
}

TEST(InputPolicy, ShardsDealEachNameByItsOutputNameAloneCaseTwinsTogether) {
  auto named = [](const std::vector<std::string>& names) {
    std::vector<Input> inputs;
    for (const std::string& name : names) inputs.push_back(Input{name, "d/" + name, {}, "d/" + name, 5, {}, {}});
    return inputs;
  };
  std::vector<std::string> names;
  for (int i = 0; i < 60; ++i) names.push_back("m" + std::to_string(i) + ".txt");
  names.insert(names.end(), {"M.txt", "SAMPLE.txt", "Sample.txt", "m.txt", "x"});
  constexpr std::uint64_t kJobs = 4;
  // The jobs together read every input once, each its inputs in listing
  // order, and every job gets a share.
  std::vector<std::string> all;
  std::vector<std::vector<std::string>> jobs;
  for (std::uint64_t k = 0; k < kJobs; ++k) {
    const InputPolicy::Dealt dealt = InputPolicy::deal(named(names), Shard{k, kJobs});
    jobs.push_back(namesOf(dealt.mine));
    EXPECT_GT(jobs.back().size(), names.size() / kJobs / 2);
    EXPECT_TRUE(std::is_sorted(jobs.back().begin(), jobs.back().end(), [&](const auto& a, const auto& b) {
      return std::find(names.begin(), names.end(), a) < std::find(names.begin(), names.end(), b);
    }));
    EXPECT_EQ(dealt.mine.size() + dealt.elsewhere.size(), names.size());
    all.insert(all.end(), jobs.back().begin(), jobs.back().end());
  }
  std::sort(all.begin(), all.end());
  std::vector<std::string> sorted = names;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(all, sorted);
  // Names whose outputs differ only in case share a job, wherever they sort.
  auto jobOf = [&](const std::string& name) {
    for (std::size_t k = 0; k < jobs.size(); ++k) {
      if (std::find(jobs[k].begin(), jobs[k].end(), name) != jobs[k].end()) return k;
    }
    return jobs.size();
  };
  EXPECT_EQ(jobOf("M.txt"), jobOf("m.txt"));
  EXPECT_EQ(jobOf("Sample.txt"), jobOf("SAMPLE.txt"));
  // A name added to the listing, or taken from it, moves no other.
  for (std::uint64_t k = 0; k < kJobs; ++k) {
    std::vector<std::string> more = names;
    more.insert(more.begin() + 3, "added.txt");
    std::vector<std::string> mine = namesOf(InputPolicy::deal(named(more), Shard{k, kJobs}).mine);
    mine.erase(std::remove(mine.begin(), mine.end(), "added.txt"), mine.end());
    EXPECT_EQ(mine, jobs[k]);
  }
  // One job reads the whole listing.
  EXPECT_EQ(namesOf(InputPolicy::deal(named(names), Shard{}).mine), names);
}

TEST(InputPolicy, ShardsNeverReplaceAnotherShardsInput) {
  // This job reads a.txt, link.txt and gone.txt; the others are read by
  // other jobs, at any time: to this one, never read yet.
  InputPolicy::Dealt dealt;
  for (Input& in : listing()) {
    const bool mine = in.name == "a.txt" || in.name == "link.txt" || in.name == "gone.txt";
    (mine ? dealt.mine : dealt.elsewhere).push_back(std::move(in));
  }

  const InputPolicy policy(dealt.mine, std::nullopt, kSmall, InputPolicy::Scope{dealt.elsewhere, true});
  struct Case {
    const char* what;
    std::size_t i;
    FileId atOutput;
    std::optional<Why> why;
    std::string other;
  };
  const Case cases[] = {
      {"another shard's input, listed before", 1, FileId{1, 12}, Why::OutputIsUnreadInput, "d/big.txt"},
      {"another shard's input, listed after", 0, FileId{1, 16}, Why::OutputIsUnreadInput, "d/z.txt"},
      {"its own and another shard's file: its own first", 1, FileId{1, 10}, Why::OutputIsInput, ""},
      {"an input of its own shard not yet read", 0, FileId{1, 10}, Why::OutputIsUnreadInput, "d/link.txt"},
      {"an input of its own shard read already", 1, FileId{1, 11}, {}, ""},
      {"no input", 2, FileId{1, 99}, {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::optional<Account::Skip> skip =
        policy.skipForOutput(c.i, "out", platform::FileStatus{c.atOutput, 0644, 5});
    ASSERT_EQ(skip ? std::optional<Why>(skip->why) : std::nullopt, c.why);
    if (skip) {
      EXPECT_EQ(skip->other, c.other);
    }
  }
}

TEST(InputPolicy, ANameWithoutTxtIsPassedOverWhereverTheOutputsGo) {
  // Beside the inputs the whole listed path counts (a ".txt" directory
  // changes the output's directory); in a directory of its own (-o), the
  // name alone.
  const std::vector<Input> inputs = {
      Input{"data", "d.txt/data", FileId{1, 1}, "d.txt/data", 5, {}, {}},
      Input{"m.txt", "d/m.txt", FileId{1, 2}, "d/m.txt", 5, {}, {}},
  };
  for (const bool byName : {false, true}) {
    SCOPED_TRACE(byName);
    const InputPolicy policy(inputs, std::nullopt, kSmall, InputPolicy::Scope{{}, byName});
    const std::optional<Account::Skip> skip = policy.skipByName(0);
    EXPECT_EQ(skip ? std::optional<Why>(skip->why) : std::nullopt,
              byName ? std::optional<Why>(Why::NoTxtForOutputDir) : std::nullopt);
    EXPECT_EQ(policy.skipByName(1), std::nullopt);
  }
}

TEST(InputPolicy, AnOutputNeverReplacesAnEarlierOutputOfTheRunStillAtItsName) {
  const std::vector<Input> inputs = listing();
  InputPolicy policy(inputs, kManifest, kSmall);
  testing::TempDir dir;
  const std::string earlier = dir.str() + "/a.bin.txt";
  testing::writeFile(dir.path() / "a.bin.txt", "rows\n");
  const std::optional<platform::FileStatus> written = platform::fileStatusOf(earlier);
  ASSERT_TRUE(written);
  EXPECT_EQ(policy.skipForOutput(8, "d/z.bin.txt", written), std::nullopt);
  policy.outputPut(OutputNames{"d/a.bin.txt", earlier}, written->id);
  const std::optional<Account::Skip> skip = policy.skipForOutput(8, "d/z.bin.txt", written);
  ASSERT_TRUE(skip);
  EXPECT_EQ(skip->why, Why::OutputIsEarlierOutput);
  EXPECT_EQ(skip->output, "d/z.bin.txt");
  EXPECT_EQ(skip->other, "d/a.bin.txt");
  // Another file is still free to replace.
  EXPECT_EQ(policy.skipForOutput(8, "d/z.bin.txt", platform::FileStatus{FileId{1, 51}, 0644, 5}), std::nullopt);
  // Once the earlier output is gone from its name, its identity is no
  // longer its own (the system may give it to a new file).
  std::filesystem::remove(dir.path() / "a.bin.txt");
  EXPECT_EQ(policy.skipForOutput(8, "d/z.bin.txt", written), std::nullopt);
}

TEST(InputPolicy, WhatWasReadAheadStandsOnlyForTheSameFileUnchangedAndWrittenWhole) {
  using platform::FileStatus;
  const FileStatus file{FileId{1, 10}, 0644, 5, 1000};
  FileStatus grown = file, touched = file, replaced = file, modeChanged = file;
  grown.regularSize = 6;
  touched.modified = 1001;
  replaced.id = FileId{1, 11};
  modeChanged.permissions = 0600;
  struct Case {
    const char* what = "";
    std::optional<FileStatus> before;
    std::optional<FileStatus> now;
    bool writeFailed = false;
    bool stands = false;
  };
  const Case cases[] = {
      {"unchanged", file, file, false, true},
      {"only its permissions changed", file, modeChanged, false, true},
      {"gone at neither time", std::nullopt, std::nullopt, false, true},
      {"a write failed", file, file, true, false},
      {"removed since", file, std::nullopt, false, false},
      {"made since", std::nullopt, file, false, false},
      {"grown", file, grown, false, false},
      {"rewritten at the same size", file, touched, false, false},
      {"replaced by another file", file, replaced, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(InputPolicy::aheadStands(c.before, c.now, c.writeFailed), c.stands);
  }
}

}  // namespace
}  // namespace colbin
