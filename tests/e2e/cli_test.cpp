// The built program as users run it: arguments, exit statuses, and the
// account on standard output.
#include <gtest/gtest.h>

#include "driver/options.h"
#include "platform/files.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/verify_run.h"

namespace colbin {
namespace {

namespace fs = std::filesystem;

const std::string kProgram = COLBIN_EXE;
const fs::path kFixtures = testing::fromUtf8(COLBIN_TEST_DATA) / "fixtures" / "matrices";
const fs::path kGolden = testing::fromUtf8(COLBIN_TEST_DATA) / "golden" / "seed42";

TEST(Cli, UsageHelpAndVersion) {
  testing::ProcessResult r = testing::runProcess(kProgram, {});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, usageText());

  r = testing::runProcess(kProgram, {"--help"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, usageText());

  r = testing::runProcess(kProgram, {"--version"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "colbin " COLBIN_VERSION "\n");

  r = testing::runProcess(kProgram, {"--bogus", "d"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "colbin: unknown option --bogus\n" + usageText());

  r = testing::runProcess(kProgram, {"--seed", "x", "d"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err.rfind("colbin: --seed takes a whole number", 0), 0u) << r.err;
}

TEST(Cli, RunsTheFixturesExactly) {
  const auto inputs = testing::fixtureInputs(kFixtures);
  testing::TempDir dir;
  testing::copyInputs(inputs, dir.path());
  const testing::ProcessResult r = testing::runProcess(kProgram, {dir.str(), "ignored", "arguments"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  testing::verifyRun(r.out, dir.str(), std::string(platform::PthSep), inputs);
}

TEST(Cli, SeededAccountMatchesTheGoldenBytes) {
  const auto inputs = testing::fixtureInputs(kFixtures);
  testing::TempDir parent;
  fs::create_directory(parent.path() / "data");
  testing::copyInputs(inputs, parent.path() / "data");
  // A relative directory argument gives relative paths in the account.
  const testing::ProcessResult r = testing::runProcess(kProgram, {"--seed", "42", "data"}, parent.str());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(testing::replaceAll(r.out, "data" + std::string(platform::PthSep), "DIR/"),
            testing::readFile(kGolden / "account.txt"));
}

TEST(Cli, ArgumentsArriveUnchanged) {
  // An unknown option is echoed as it arrived: spaces, quotes, backslashes
  // (before a quote, in a run, at the end) and characters beyond ASCII.
  const std::string args[] = {
      "-x y",
      "-\"quoted\"",
      "-a\\\"b",
      "-back\\\\slash",
      "-end\\",
      "-end \\\\",
      "-tab\there",
      "-\xE4\xB8\xAD\xE6\x96\x87 \xC3\xA9\xF0\x9D\x84\x9E",  // -中文 é𝄞
  };
  for (const std::string& arg : args) {
    const testing::ProcessResult r = testing::runProcess(kProgram, {arg, "d"});
    EXPECT_EQ(r.status, 2) << arg;
    EXPECT_EQ(r.err, "colbin: unknown option " + arg + "\n" + usageText()) << arg;
  }
}

TEST(Cli, NamesInAnyScriptPassThroughTheCommandLine) {
  const std::string sep(platform::PthSep);
  testing::TempDir parent;
  const std::string dirPth = parent.str() + sep + "\xE6\x95\xB0\xE6\x8D\xAE \xC3\xA9";  // 数据 é
  std::filesystem::create_directory(testing::fromUtf8(dirPth));
  const std::vector<testing::InputFileBytes> inputs = {
      {"\xE7\x9F\xA9\xE9\x98\xB5.txt", testing::readFile(kFixtures / "wrap_12cols.txt")},  // 矩阵.txt
  };
  testing::copyInputs(inputs, testing::fromUtf8(dirPth));
  testing::ProcessResult r = testing::runProcess(kProgram, {dirPth});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  testing::verifyRun(r.out, dirPth, sep, inputs);

  // A separator at the end of the argument is kept, and doubled in the list
  // (which now holds the first run's output too).
  r = testing::runProcess(kProgram, {dirPth + sep});
  EXPECT_EQ(r.status, 0);
  const std::string outName = testing::replaceAll(inputs[0].name, ".txt", ".bin.txt");
  EXPECT_EQ(r.out.substr(0, r.out.find('\n') + 1),
            "[" + dirPth + sep + sep + outName + " " + dirPth + sep + sep + inputs[0].name + "]\n");
}

TEST(Cli, FailuresSetExitStatusOne) {
  testing::TempDir dir;
  const std::string missing = dir.str() + std::string(platform::PthSep) + "missing";
  const testing::ProcessResult r = testing::runProcess(kProgram, {missing});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out.rfind("Error happened in the file listing step!:open " + missing + ": ", 0), 0u) << r.out;
}

}  // namespace
}  // namespace colbin
