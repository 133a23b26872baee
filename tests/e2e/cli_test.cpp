// The built program as users run it: arguments, exit statuses, and the
// account on standard output.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#ifdef _WIN32
#include "platform/win32_text.h"
#endif
#include "codec/gzip.h"
#include "driver/options.h"
#include "platform/files.h"
#include "support/kernels.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/verify_run.h"

namespace colbin {
namespace {

namespace fs = std::filesystem;

const std::string kProgram = COLBIN_EXE;
// What follows the one line of a usage error, in place of the whole help.
const std::string kTryHelp = "Try 'colbin --help' for more information.\n";

TEST(Cli, UsageHelpAndVersion) {
  // --help keeps its promises: it names every option the program takes and
  // what each exit status means; -h is the same.
  const testing::ProcessResult help = testing::runProcess(kProgram, {"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.err, "");
  EXPECT_EQ(help.out.rfind("usage: colbin ", 0), 0u) << help.out;
  for (const char* promise :
       {"--seed S", "--manifest FILE", "--report FILE", "[--report FILE]", "-t, --threads N",
        "--progress, --no-progress", "-h, --help", "--version", "0 when the run reported no failure",
        "1 when it reported one", "2 for a usage error", "would be\n              read as a matrix by the next run",
        "ending in \".gz\" is written gzip-compressed", "--seed=S, --manifest=FILE, --report=FILE, --threads=N, -tN",
        "--output-dir=DIR, -oDIR", "--shard=K/N", "-o, --output-dir DIR", "--shard K/N", "COLBIN_KERNELS=NAME"}) {
    EXPECT_NE(help.out.find(promise), std::string::npos) << promise;
  }
  const testing::ProcessResult shortHelp = testing::runProcess(kProgram, {"-h"});
  EXPECT_EQ(shortHelp.status, 0);
  EXPECT_EQ(shortHelp.out, help.out);
  testing::TempDir empty;
  const std::vector<std::vector<std::string>> namedOptions = {{"--seed", "1"},
                                                              {"--manifest", empty.str() + "/bins.tsv"},
                                                              {"--report", empty.str() + "/run.jsonl"},
                                                              {"-t", "2"},
                                                              {"--threads", "2"},
                                                              {"--progress"},
                                                              {"--no-progress"},
                                                              {"-o", empty.str() + "/o"},
                                                              {"--output-dir", empty.str() + "/o"},
                                                              {"--shard", "1/2", "-o", empty.str() + "/o"}};
  for (std::vector<std::string> args : namedOptions) {
    args.push_back(empty.str());
    EXPECT_NE(testing::runProcess(kProgram, args).status, 2) << args[0] << " is in --help but refused";
  }

  // A usage error is one line naming the problem and where to read more.
  testing::ProcessResult r = testing::runProcess(kProgram, {});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "colbin: missing DIR, the directory of matrices to bin\n" + kTryHelp);
  r = testing::runProcess(kProgram, {"--seed", "5", "--"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "colbin: missing DIR, the directory of matrices to bin\n" + kTryHelp);

  // The version, the kernel set this run uses (the best one, unless
  // COLBIN_KERNELS names one) and the compression backend, for the log of a
  // job.
  // Every build codes gzip with ISA-L, named with its version.
  const std::string compression = std::string("\ncompression: isal ") + codec::defaultBackend().version + "\n";
  r = testing::runProcess(kProgram, {"--version"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            std::string("colbin " COLBIN_VERSION "\nkernels: ") + testing::kernelsUnderTest().name + compression);
  r = testing::runProcess(kProgram, {"--version"}, {{}, {{"COLBIN_KERNELS", "scalar"}}, false});
  EXPECT_EQ(r.out, "colbin " COLBIN_VERSION "\nkernels: scalar" + compression);

  r = testing::runProcess(kProgram, {"--bogus", "d"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "colbin: unknown option --bogus\n" + kTryHelp);

  r = testing::runProcess(kProgram, {"--manifest"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "colbin: --manifest needs a file\n" + kTryHelp);

  r = testing::runProcess(kProgram, {"--seed", "x", "d"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "colbin: --seed takes a whole number from 0 to 18446744073709551615, not \"x\"\n" + kTryHelp);

  // Thread counts from 1 to 1024 only, in every spelling.
  const std::vector<std::vector<std::string>> badThreads = {
      {"-t", "0"},   {"-t", "-1"},   {"--threads", "x"},        {"-t", "1025"}, {"-t0"}, {"-t2x"},
      {"-t", "2.5"}, {"--threads="}, {"--threads=99999999999"}, {"-t", ""},
  };
  for (std::vector<std::string> args : badThreads) {
    const std::string value = args.size() == 2              ? args[1]
                              : args[0].rfind("--", 0) == 0 ? args[0].substr(10)
                                                            : args[0].substr(2);
    args.push_back("d");
    r = testing::runProcess(kProgram, args);
    EXPECT_EQ(r.status, 2) << value;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "colbin: --threads takes a whole number from 1 to 1024, not \"" + value + "\"\n" + kTryHelp);
  }
  for (const char* option : {"-t", "--threads"}) {
    r = testing::runProcess(kProgram, {"d", option});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, std::string("colbin: ") + option + " needs a value\n" + kTryHelp);
  }
  // A shard is K/N with 0 <= K < N.
  for (const char* shard : {"3/3", "1/0", "x", "-1/2"}) {
    r = testing::runProcess(kProgram, {"--shard", shard, "d"});
    EXPECT_EQ(r.status, 2) << shard;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, std::string("colbin: --shard takes K/N, whole numbers with K from 0 to N - 1, not \"") + shard +
                         "\"\n" + kTryHelp);
  }
  // Near misses of an option's name are not that option.
  for (const char* option : {"--seedx=1", "--threadsx", "--manifests=m", "--progress=1", "-x"}) {
    r = testing::runProcess(kProgram, {option, "d"});
    EXPECT_EQ(r.status, 2) << option;
    EXPECT_EQ(r.err, std::string("colbin: unknown option ") + option + "\n" + kTryHelp);
  }
}

// The option names of a text: every word (between spaces, line feeds and
// commas) that is a dash or two and small letters and dashes.
std::set<std::string> optionNames(const std::string& text) {
  std::set<std::string> names;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t start = text.find_first_not_of(" \n,", at);
    if (start == std::string::npos) break;
    at = std::min(text.find_first_of(" \n,", start), text.size());
    const std::string word = text.substr(start, at - start);
    const std::size_t dashes = word.rfind("--", 0) == 0 ? 2 : 1;
    const bool name = word.size() > dashes && word[0] == '-' && word[dashes] >= 'a' && word[dashes] <= 'z' &&
                      word.find_first_not_of("abcdefghijklmnopqrstuvwxyz-", 1) == std::string::npos;
    if (name) names.insert(word);
  }
  return names;
}

// Every spelling of the options of the table: "--seed", "-o", "--output-dir".
std::set<std::string> tableNames() {
  std::set<std::string> names;
  for (const OptionSpec& option : optionTable()) {
    names.insert("--" + std::string(option.longName));
    if (option.shortName != '\0') names.insert(std::string("-") + option.shortName);
  }
  return names;
}

TEST(Cli, TheHelpAndTheManualPageNameTheOptionsOfTheTable) {
  const testing::ProcessResult help = testing::runProcess(kProgram, {"--help"});
  ASSERT_EQ(help.status, 0);
  // In the help, the options are the first column of the lines that start
  // with two spaces and a dash; a description follows two spaces or more.
  std::string helpOptions;
  std::istringstream helpLines(help.out);
  for (std::string line; std::getline(helpLines, line);) {
    if (line.rfind("  -", 0) != 0) continue;
    helpOptions += line.substr(2, line.find("  ", 2) - 2) + "\n";
  }
  EXPECT_EQ(optionNames(helpOptions), tableNames()) << helpOptions;
#ifndef COLBIN_MANUAL_PAGE
  GTEST_SKIP() << "this build makes no manual page";
#else
  // In the manual page made from the table, the line after each .TP of the
  // OPTIONS section, and nothing of its template left.
  const std::string page = testing::readFile(testing::fromUtf8(COLBIN_MANUAL_PAGE));
  EXPECT_EQ(page.find('@'), std::string::npos);
  std::vector<std::string> manTerms;
  std::istringstream manLines(page);
  bool inOptions = false, term = false;
  for (std::string line; std::getline(manLines, line);) {
    if (line.rfind(".SH", 0) == 0) inOptions = line == ".SH OPTIONS";
    if (!inOptions) continue;
    if (term) {
      line = testing::replaceAll(line, "\\-", "-");
      for (const char* font : {"\\fI", "\\fR", "\\fB", "\""}) line = testing::replaceAll(line, font, " ");
      manTerms.push_back(line);
    }
    term = line == ".TP";
  }
  std::string manOptions;
  for (const std::string& line : manTerms) manOptions += line + "\n";
  EXPECT_EQ(optionNames(manOptions), tableNames()) << manOptions;
  // The manual page names each value as the table does: ".BI \-\-seed " S"".
  for (const OptionSpec& option : optionTable()) {
    if (option.valueName.empty()) continue;
    const std::string name = "--" + std::string(option.longName);
    const auto line = std::find_if(manTerms.begin(), manTerms.end(),
                                   [&](const std::string& l) { return optionNames(l).count(name) != 0; });
    ASSERT_NE(line, manTerms.end()) << name;
    EXPECT_NE((" " + *line + " ").find(" " + std::string(option.valueName) + " "), std::string::npos) << *line;
  }
#endif
}

TEST(Cli, ABadKernelSetNamesTheSetsThisCpuRunsWithoutTheHelp) {
  // The sets named are this build's; which of them this CPU runs depends on
  // the CPU, so only the start of the line and its being one line are fixed.
  testing::TempDir empty;
  for (const char* name : {"bogus", "AVX2"}) {
    const testing::ProcessResult r =
        testing::runProcess(kProgram, {empty.str()}, {{}, {{"COLBIN_KERNELS", name}}, false});
    EXPECT_EQ(r.status, 2) << name;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind(std::string("colbin: COLBIN_KERNELS=") + name + ": no such kernel set (known: scalar", 0), 0u)
        << r.err;
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line: " << r.err;
  }
}

TEST(Cli, ValuesFollowTheirOptionInEveryGetoptSpelling) {
  // Each spelling of the same options gives the same account, outputs and
  // manifest, run from inside a copy of the same inputs. Bins drawn from the
  // clock would differ from run to run: equal accounts say the seed was
  // taken in every spelling.
  const auto inputs = testing::fixtureInputs();
  const std::vector<std::vector<std::string>> spellings = {
      {"--seed", "9", "--manifest", "bins.tsv", "-t", "2", "d"},
      {"--seed=9", "--manifest=bins.tsv", "-t2", "d"},
      {"d", "--threads=2", "--seed=9", "--manifest", "bins.tsv"},
      {"--threads", "2", "--manifest=bins.tsv", "--seed", "9", "--", "d"},
  };
  std::optional<testing::ProcessResult> first;
  std::map<std::string, std::string> firstFiles;
  for (const std::vector<std::string>& args : spellings) {
    SCOPED_TRACE(args[0] + " " + args[1] + " " + args[2]);
    testing::TempDir parent;
    fs::create_directory(parent.path() / "d");
    testing::copyInputs(inputs, parent.path() / "d");
    const testing::ProcessResult r = testing::runProcess(kProgram, args, {parent.str(), {}, false});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    const auto files = testing::snapshot(parent.path());
    ASSERT_NE(files.count("bins.tsv"), 0u);
    EXPECT_NE(files.at("bins.tsv").find("\t100\t"), std::string::npos) << "the manifest holds the rows of bin 100";
    if (!first) {
      first = r;
      firstFiles = files;
      continue;
    }
    EXPECT_EQ(r.out, first->out);
    EXPECT_EQ(files, firstFiles);
  }
}

// COLBIN_KERNELS names any set of the table: --version says it is the one
// that runs; a set this CPU cannot run and an unknown name are usage errors
// that name the sets.
TEST(Cli, KernelSetsAreForcedByName) {
  for (const simd::KernelSet& set : simd::kernelSets()) {
    const std::string name = set.name;
    const testing::ProcessResult r =
        testing::runProcess(kProgram, {"--version"}, {{}, testing::kernelsEnvironment(set), false});
    if (simd::canRun(set, simd::cpuFeatures())) {
      EXPECT_EQ(r.status, 0) << name;
      EXPECT_NE(r.out.find("\nkernels: " + name + "\n"), std::string::npos) << r.out;
    } else {
      EXPECT_EQ(r.status, 2) << name;
      EXPECT_EQ(
          r.err.rfind("colbin: COLBIN_KERNELS=" + name + ": this CPU cannot run that kernel set (it runs: scalar", 0),
          0u)
          << r.err;
    }
  }
  const testing::ProcessResult r =
      testing::runProcess(kProgram, {"--version"}, {{}, {{"COLBIN_KERNELS", "bogus"}}, false});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  std::string known;
  for (auto set = simd::kernelSets().rbegin(); set != simd::kernelSets().rend(); ++set) {
    known += (known.empty() ? "" : " ") + std::string(set->name);
  }
  EXPECT_EQ(r.err, "colbin: COLBIN_KERNELS=bogus: no such kernel set (known: " + known + ")\n");
}

// The runs whose sums and rows depend on the kernels, once per kernel set.
using Cli = testing::PerKernelSet<>;
COLBIN_PER_KERNEL_SET(Cli);

TEST_P(Cli, RunsTheFixturesExactly) {
  const auto inputs = testing::fixtureInputs();
  // The default number of threads, then one, three and eight.
  for (const std::vector<std::string>& threads :
       std::vector<std::vector<std::string>>{{}, {"-t", "1"}, {"--threads", "3"}, {"--threads=8"}}) {
    testing::TempDir dir;
    testing::copyInputs(inputs, dir.path());
    std::vector<std::string> args = threads;
    args.push_back(dir.str());
    const testing::ProcessResult r = testing::runProcess(kProgram, args, {{}, environment(), false});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    testing::verifyRun(r.out, dir.str(), std::string(platform::PthSep), inputs);
  }
}

TEST(Cli, OptionsMayFollowTheDirectoryButOneDirectoryOnly) {
  // "colbin DIR --seed 5" draws the bins of "colbin --seed 5 DIR": the same
  // account, byte for byte, when run from inside each directory.
  const auto inputs = testing::fixtureInputs();
  testing::TempDir before, after;
  testing::copyInputs(inputs, before.path());
  testing::copyInputs(inputs, after.path());
  const testing::ProcessResult first = testing::runProcess(kProgram, {"--seed", "5", "."}, {before.str(), {}, false});
  const testing::ProcessResult last = testing::runProcess(kProgram, {".", "--seed", "5"}, {after.str(), {}, false});
  EXPECT_EQ(first.status, 0);
  EXPECT_EQ(last.status, 0);
  EXPECT_EQ(last.out, first.out);
  EXPECT_EQ(testing::snapshot(after.path()), testing::snapshot(before.path()));

  // A second directory is a usage error, and nothing is written.
  testing::TempDir other;
  testing::copyInputs(inputs, other.path());
  const auto untouched = testing::snapshot(other.path());
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{other.str(), "ignored"}, {other.str(), "--", "--seed"}}) {
    const testing::ProcessResult r = testing::runProcess(kProgram, args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err,
              "colbin: one directory only, not \"" + other.str() + "\" and \"" + args.back() + "\"\n" + kTryHelp);
  }
  EXPECT_EQ(testing::snapshot(other.path()), untouched);
}

TEST(Cli, AnUnreadInputIsNeverReplacedUnderAnotherSpellingOfItsName) {
  // The output of Data.txt is Data.bin.txt. Where names ignore case (Windows,
  // and wine's drives), that name is data.bin.txt, an input listed after
  // Data.txt: Data.txt is skipped, and data.bin.txt read intact. Where case
  // counts, they are two files and both inputs are binned.
  testing::TempDir dir;
  const std::string sep{platform::PthSep};
  const std::string matrix =
      "gene\tc1\tc2\tc3\tc4\tc5\tc6\tc7\tc8\tc9\tc10\tc11\tc12\nr1\t1\t2\t3\t4\t5\t6\t7\t8\t9\t10\t11\t12\n";
  const std::string keep =
      "gene\tk1\tk2\tk3\tk4\tk5\tk6\tk7\tk8\tk9\tk10\tk11\tk12\tk13\nr9\t9\t8\t7\t6\t5\t4\t3\t2\t1\t0\t1\t2\t3\n";
  testing::writeFile(dir.path() / "Data.txt", matrix);
  testing::writeFile(dir.path() / "data.bin.txt", keep);
  const bool ignoresCase = fs::exists(dir.path() / "DATA.TXT");
  const testing::ProcessResult r = testing::runProcess(kProgram, {dir.str()});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  const std::string d = dir.str() + sep;
  if (ignoresCase) {
    testing::expectAccount(r.out, dir.str(), sep,
                           {{"Data.txt",
                             "skipped " + d + "Data.txt: its output " + d + "Data.bin.txt is the same file as " + d +
                                 "data.bin.txt, an input not yet read, so writing it would overwrite that input\n",
                             false,
                             "",
                             "",
                             {}},
                            {"data.bin.txt", "", true, "", keep, dir.path() / "data.bin.bin.txt"}});
  } else {
    testing::expectAccount(r.out, dir.str(), sep,
                           {{"Data.txt", "", true, "", matrix, dir.path() / "Data.bin.txt"},
                            {"data.bin.txt", "", true, "", keep, dir.path() / "data.bin.bin.txt"}});
  }
  EXPECT_EQ(testing::readFile(dir.path() / "data.bin.txt"), keep);
}

TEST(Cli, SeededAccountMatchesTheGoldenBytes) {
  const auto inputs = testing::fixtureInputs();
  testing::TempDir parent;
  fs::create_directory(parent.path() / "data");
  testing::copyInputs(inputs, parent.path() / "data");
  // A relative directory argument gives relative paths in the account.
  const testing::ProcessResult r = testing::runProcess(kProgram, {"--seed", "42", "data"}, {parent.str(), {}, false});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(testing::replaceAll(r.out, "data" + std::string(platform::PthSep), "DIR/"),
            testing::readFile(testing::goldenDir() / "account.txt"));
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
      "-Tab\there",
      "-\xE4\xB8\xAD\xE6\x96\x87 \xC3\xA9\xF0\x9D\x84\x9E",  // -中文 é𝄞
  };
  for (const std::string& arg : args) {
    const testing::ProcessResult r = testing::runProcess(kProgram, {arg, "d"});
    EXPECT_EQ(r.status, 2) << arg;
    EXPECT_EQ(r.err, "colbin: unknown option " + arg + "\n" + kTryHelp) << arg;
  }
}

TEST(Cli, NamesInAnyScriptPassThroughTheCommandLine) {
  const std::string sep(platform::PthSep);
  testing::TempDir parent;
  const std::string dirPth = parent.str() + sep + "\xE6\x95\xB0\xE6\x8D\xAE \xC3\xA9";  // 数据 é
  std::filesystem::create_directory(testing::fromUtf8(dirPth));
  const std::vector<testing::InputFileBytes> inputs = {
      {"\xE7\x9F\xA9\xE9\x98\xB5.txt", testing::readFile(testing::fixturesDir() / "wrap_12cols.txt")},  // 矩阵.txt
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

// Every way the listing can fail, through the program: the message with the
// system's description, status 1, and nothing created or changed.
struct ListingCase {
  const char* what;
  std::string argument;  // relative to the test's directory, unless empty
  std::string message;   // after "Error happened in the file listing step!:"
};

void PrintTo(const ListingCase& c, std::ostream* os) { *os << c.what; }

class ListingFailures : public ::testing::TestWithParam<ListingCase> {};

TEST_P(ListingFailures, EndTheRunWithTheMessageAndStatusOne) {
  testing::TempDir root;
  testing::writeFile(root.path() / "m.txt", "h\ta\nr\t1\n");
  const auto before = testing::snapshot(root.path());
  const ListingCase& c = GetParam();
  const std::string sep(platform::PthSep);
  const std::string argument = c.argument.empty() ? "" : root.str() + sep + c.argument;

  const testing::ProcessResult r = testing::runProcess(kProgram, {argument});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out,
            "Error happened in the file listing step!:" + testing::replaceAll(c.message, "DIR", root.str()) + "\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(testing::snapshot(root.path()), before) << "nothing is created or changed";
}

#ifdef _WIN32
constexpr unsigned long kPathNotFound = 3;     // ERROR_PATH_NOT_FOUND
constexpr unsigned long kNotADirectory = 267;  // ERROR_DIRECTORY
INSTANTIATE_TEST_SUITE_P(
    Windows, ListingFailures,
    ::testing::Values(
        ListingCase{"missing", "missing", "open DIR\\missing: " + platform::describeSystemError(kPathNotFound)},
        ListingCase{"missing_deeper", "missing\\deeper",
                    "open DIR\\missing\\deeper: " + platform::describeSystemError(kPathNotFound)},
        ListingCase{"file", "m.txt", "Readdir DIR\\m.txt: " + platform::describeSystemError(kNotADirectory)},
        ListingCase{"empty_argument", "", "open : " + platform::describeSystemError(kPathNotFound)}),
    [](const auto& info) { return std::string(info.param.what); });
#else
INSTANTIATE_TEST_SUITE_P(
    Posix, ListingFailures,
    ::testing::Values(ListingCase{"missing", "missing", "open DIR/missing: No such file or directory"},
                      ListingCase{"file", "m.txt", "Readdir DIR/m.txt: Not a directory"},
                      ListingCase{"under_a_file", "m.txt/sub", "open DIR/m.txt/sub: Not a directory"},
                      ListingCase{"empty_argument", "", "open : No such file or directory"}),
    [](const auto& info) { return std::string(info.param.what); });
#endif

}  // namespace
}  // namespace colbin
