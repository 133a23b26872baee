// The command line, output paths and the directory listing.
#include <gtest/gtest.h>

#include <filesystem>

#include "driver/list_dir.h"
#include "driver/options.h"
#include "driver/output_path.h"
#include "driver/report.h"
#include "platform/files.h"
#include "support/temp_dir.h"
#include "support/win32_files.h"

namespace colbin {
namespace {

// Checks the command-line front end: the output path derived from an input path, the options
// parsed from an argument list, the JSON form of a string and the listing of a directory. The
// option and string tests walk tables in which a row holds the input and what must come back.
// Several option tests go through runOverD, which checks the error and the action first and hands
// back options only where a run was expected, so its callers compare just the fields they are
// about. The listing tests share a fixture that owns a temporary directory, fills it and rebuilds
// the expected paths from directory, separator and name. The preprocessor picks the test of links
// for the platform.
TEST(OutputPath, ReplacesEveryExactTxtOverTheWholePath) {
  // Each lower-case ".txt" gains ".bin" in front, wherever it stands: in a directory name, in the
  // middle of a name, or as the start of a longer ending such as ".txtx". Mapping is not
  // idempotent: "d/m.bin.txt" becomes "d/m.bin.bin.txt". A path without a match comes back
  // unchanged.
  const std::pair<const char*, const char*> cases[] = {
      {"d/m.txt", "d/m.bin.txt"},
      {"d/m.txt.gz", "d/m.bin.txt.gz"},
      {"d/m.txt.txt", "d/m.bin.txt.bin.txt"},
      {"d.txt/m.txt", "d.bin.txt/m.bin.txt"},
      {"d/m.bin.txt", "d/m.bin.bin.txt"},
      {"d/m.TXT", "d/m.TXT"},
      {"d/m.Txt", "d/m.Txt"},
      {"d/data", "d/data"},
      {"d/.txtx", "d/.bin.txtx"},
      {"d/m..txtt", "d/m..bin.txtt"},
      {"d\\m.txt", "d\\m.bin.txt"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(outputPathFor(in), out) << in;
}

// Parses `args` and checks the usage error `error`, or, when it is empty,
// that they ask for a run over "d"; the options of that run, none after an
// error.
std::optional<Options> runOverD(const std::vector<std::string>& args, const std::string& error) {
  const Options o = parseOptions(args);
  // Compared for runs too, so a row that expects success and fails shows the parser's own message.
  EXPECT_EQ(o.error, error);
  // The expected error picks the branch, not the one returned. A row that expects an error yields
  // nothing even if the parser accepted it, and the caller then skips its field checks.
  if (!error.empty()) {
    EXPECT_EQ(o.action, Options::Action::UsageError);
    return std::nullopt;
  }
  // These checks do not stop the test, so the options are returned even when one of them fails.
  EXPECT_EQ(o.action, Options::Action::Run);
  EXPECT_EQ(o.dirPth, "d");
  return o;
}

// Covers the action for whole command lines. Directory and seed are compared for runs only, so the
// "" and nullopt in the other rows are fillers.
TEST(Options, ParsesTheCommandLine) {
  using A = Options::Action;
  struct Case {
    std::vector<std::string> args;
    A action;
    std::string dir;
    // No value means that no seed was given, which differs from the seed 0 that one row passes.
    std::optional<std::uint64_t> seed;
  };
  // The last --seed wins, so 1 and then 7 gives 7. After "--" everything is a directory: "--
  // --seed" runs over "--seed", while "d -- --seed" names two directories and is refused. An empty
  // argument and a lone "-" also count as directories. The largest 64-bit seed,
  // 18446744073709551615, is accepted and one more is refused.
  const Case cases[] = {
      {{"d"}, A::Run, "d", std::nullopt},
      {{"d", "--seed", "5"}, A::Run, "d", 5},
      {{"--seed=1", "d", "--seed", "7"}, A::Run, "d", 7},
      {{"d", "--", "e"}, A::UsageError, "", std::nullopt},
      {{"d", "e"}, A::UsageError, "", std::nullopt},
      {{"d", "--seed"}, A::UsageError, "", std::nullopt},
      {{"d", "--", "--seed"}, A::UsageError, "", std::nullopt},
      {{"--", "d", "-x"}, A::UsageError, "", std::nullopt},
      {{""}, A::Run, "", std::nullopt},
      {{"-"}, A::Run, "-", std::nullopt},
      {{"--seed", "42", "d"}, A::Run, "d", 42},
      {{"--seed=18446744073709551615", "d"}, A::Run, "d", UINT64_MAX},
      {{"--", "--seed"}, A::Run, "--seed", std::nullopt},
      {{"--seed", "0", "--", "-x"}, A::Run, "-x", 0},
      {{}, A::UsageError, "", std::nullopt},
      {{"--seed", "1"}, A::UsageError, "", std::nullopt},
      {{"--seed"}, A::UsageError, "", std::nullopt},
      {{"--seed", "-1", "d"}, A::UsageError, "", std::nullopt},
      {{"--seed", "18446744073709551616", "d"}, A::UsageError, "", std::nullopt},
      {{"--seed", "12a", "d"}, A::UsageError, "", std::nullopt},
      {{"-x", "d"}, A::UsageError, "", std::nullopt},
      {{"--help"}, A::Help, "", std::nullopt},
      {{"-h", "d"}, A::Help, "", std::nullopt},
      {{"--version"}, A::Version, "", std::nullopt},
  };
  for (const Case& c : cases) {
    const Options o = parseOptions(c.args);
    std::string shown;
    // The brackets keep an empty argument visible: a list holding one empty string prints as "[]",
    // an empty list as nothing.
    for (const auto& a : c.args) shown += "[" + a + "]";
    EXPECT_EQ(o.action, c.action) << shown;
    if (c.action == A::Run) {
      EXPECT_EQ(o.dirPth, c.dir) << shown;
      EXPECT_EQ(o.run.seed, c.seed) << shown;
    }
  }
  EXPECT_EQ(parseOptions({"-x"}).error, "unknown option -x");
  EXPECT_EQ(parseOptions({"d", "e"}).error, "one directory only, not \"d\" and \"e\"");
}

TEST(Options, TakesValuesInTheSpellingsOfGetopt) {
  // Joined or as the next argument; the next argument whatever it holds.
  struct Case {
    std::vector<std::string> args;
    std::optional<unsigned> threads;
    std::optional<std::string> manifest;
    std::string error;  // empty: a run over "d"
  };
  // A value is taken before it is judged: "--manifest -t2" names the file "-t2" and sets no
  // threads, and "-t -1" fails on the range, not as a missing value. A range error says --threads
  // even for -t, but a missing value is reported under the spelling used. Only the first "="
  // separates, so "--manifest=a=b" gives "a=b".
  const Case cases[] = {
      {{"-t2", "d"}, 2, std::nullopt, ""},
      {{"-t", "2", "d"}, 2, std::nullopt, ""},
      {{"d", "--threads=16"}, 16, std::nullopt, ""},
      {{"--threads", "1024", "d"}, 1024, std::nullopt, ""},
      {{"--manifest=m.tsv", "d"}, std::nullopt, "m.tsv", ""},
      {{"--manifest", "-t2", "d"}, std::nullopt, "-t2", ""},
      {{"--manifest=--", "-t", "3", "d"}, 3, "--", ""},
      {{"--manifest=a=b", "d"}, std::nullopt, "a=b", ""},
      {{"-t", "-1", "d"}, std::nullopt, std::nullopt, "--threads takes a whole number from 1 to 1024, not \"-1\""},
      {{"-t1x", "d"}, std::nullopt, std::nullopt, "--threads takes a whole number from 1 to 1024, not \"1x\""},
      {{"d", "-t"}, std::nullopt, std::nullopt, "-t needs a value"},
      {{"d", "--threads"}, std::nullopt, std::nullopt, "--threads needs a value"},
      {{"d", "--manifest"}, std::nullopt, std::nullopt, "--manifest needs a file"},
      {{"--manifest=", "d"}, std::nullopt, std::nullopt, "--manifest needs a file"},
      {{"--manifest", "", "d"}, std::nullopt, std::nullopt, "--manifest needs a file"},
      {{"--manifests=m", "d"}, std::nullopt, std::nullopt, "unknown option --manifests=m"},
      {{"-T2", "d"}, std::nullopt, std::nullopt, "unknown option -T2"},
      {{}, std::nullopt, std::nullopt, "missing DIR, the directory of matrices to bin"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const std::optional<Options> o = runOverD(c.args, c.error);
    // Nothing came back because the row expects an error, which runOverD has already compared.
    if (!o) continue;
    EXPECT_EQ(o->threads, c.threads);
    EXPECT_EQ(o->manifest, c.manifest);
  }
  EXPECT_EQ(usageErrorText("unknown option -x"),
            "colbin: unknown option -x\nTry 'colbin --help' for more information.\n");
}

TEST(Options, ReportTakesAFileInEitherSpelling) {
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> report;
    std::string error;  // empty: a run over "d"
  };
  // The option name must match in full, so "--reports=r" is unknown rather than --report with a
  // suffix.
  const Case cases[] = {
      {{"--report=r.jsonl", "d"}, "r.jsonl", ""},
      {{"--report", "-t2", "d"}, "-t2", ""},
      {{"d", "--report"}, std::nullopt, "--report needs a file"},
      {{"--report=", "d"}, std::nullopt, "--report needs a file"},
      {{"--reports=r", "d"}, std::nullopt, "unknown option --reports=r"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const std::optional<Options> o = runOverD(c.args, c.error);
    if (!o) continue;
    EXPECT_EQ(o->report, c.report);
  }
}

TEST(Report, JsonStringsAreValidWhateverTheBytes) {
  // Valid UTF-8 stays as it is; each byte of anything else becomes the
  // lone surrogate \udcXX, as Python's surrogateescape reads it.
  const std::pair<std::string, std::string> cases[] = {
      {"data/a.txt", R"("data/a.txt")"},
      {"q\"b\\s", R"("q\"b\\s")"},
      {std::string("\n\t\r\x01\x1f\x7f", 6), "\"\\n\\t\\r\\u0001\\u001f\x7f\""},
      {std::string("a\0b", 3), R"("a\u0000b")"},
      {"caf\xc3\xa9 \xe7\xbb\x86\xe8\x83\x9e \xf0\x9f\xa7\xac",
       "\"caf\xc3\xa9 \xe7\xbb\x86\xe8\x83\x9e \xf0\x9f\xa7\xac\""},
      {"\xff", R"("\udcff")"},
      {"\x80x", R"("\udc80x")"},
      {"\xc0\xaf", R"("\udcc0\udcaf")"},                      // an overlong "/"
      {"\xe0\x80\xaf", R"("\udce0\udc80\udcaf")"},            // overlong in three bytes
      {"\xed\xa0\x80", R"("\udced\udca0\udc80")"},            // a surrogate, U+D800
      {"\xf4\x90\x80\x80", R"("\udcf4\udc90\udc80\udc80")"},  // past U+10FFFF
      {"\xe2\x82", R"("\udce2\udc82")"},                      // cut short at the end
      {"\xe2\x82x", R"("\udce2\udc82x")"},                    // cut short before an ASCII byte
      {"\xf4\x8f\xbf\xbf", "\"\xf4\x8f\xbf\xbf\""},           // U+10FFFF, the last
  };
  for (const auto& [bytes, json] : cases) {
    // Starts empty for each row, so the comparison covers the whole output, including the
    // enclosing quotes.
    std::string got;
    appendJsonString(got, bytes);
    EXPECT_EQ(got, json) << ::testing::PrintToString(bytes);
  }
}

TEST(Options, OutputDirAndShardInEverySpelling) {
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> outputDir;
    // Compared for runs only; rows with an error leave it as {}.
    Shard shard;
    std::string error;  // empty: a run over "d"
  };
  // Without --shard a run is shard 0 of 1. The joined form takes all that follows the letter, so
  // "-oo" means the directory "o". An empty directory is refused in the same words as a missing
  // one.
  const Case cases[] = {
      {{"d"}, std::nullopt, {0, 1}, ""},
      {{"-o", "out", "d"}, "out", {0, 1}, ""},
      {{"-oout", "d"}, "out", {0, 1}, ""},
      {{"d", "--output-dir", "out"}, "out", {0, 1}, ""},
      {{"--output-dir=out", "d"}, "out", {0, 1}, ""},
      {{"-o", "-t2", "d"}, "-t2", {0, 1}, ""},
      {{"--shard", "2/3", "-o", "o", "d"}, "o", {2, 3}, ""},
      {{"--shard=0/1", "-oo", "d"}, "o", {0, 1}, ""},
      {{"d", "--shard", "0/18446744073709551615", "--output-dir=o"}, "o", {0, UINT64_MAX}, ""},
      {{"-o", "o", "--shard=9/10", "d"}, "o", {9, 10}, ""},
      {{"d", "-o"}, std::nullopt, {}, "-o needs a directory"},
      {{"-o", "", "d"}, std::nullopt, {}, "-o needs a directory"},
      {{"--output-dir=", "d"}, std::nullopt, {}, "--output-dir needs a directory"},
      {{"d", "--output-dir"}, std::nullopt, {}, "--output-dir needs a directory"},
      {{"--output-dirs=x", "d"}, std::nullopt, {}, "unknown option --output-dirs=x"},
      {{"d", "--shard"}, std::nullopt, {}, "--shard needs a value"},
      // Beside their inputs, the outputs of one job would be inputs of the next.
      {{"--shard", "2/3", "d"},
       std::nullopt,
       {},
       "--shard needs -o DIR, a directory for the outputs other than the inputs' own"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const std::optional<Options> o = runOverD(c.args, c.error);
    if (!o) continue;
    EXPECT_EQ(o->run.outputDir, c.outputDir);
    EXPECT_EQ(o->run.shard.index, c.shard.index);
    EXPECT_EQ(o->run.shard.count, c.shard.count);
  }
  // K/N with 0 <= K < N, whole numbers and nothing else.
  for (const char* bad :
       {"3/3", "1/0", "x", "-1/2", "0/0", "1/", "/2", "1/2/3", "+1/2", " 1/2", "1/18446744073709551616", ""}) {
    // None of these command lines has -o, so the complaint about the value must win over the one
    // about the missing output directory.
    EXPECT_EQ(parseOptions({"--shard", bad, "d"}).error,
              std::string("--shard takes K/N, whole numbers with K from 0 to N - 1, not \"") + bad + "\"")
        << bad;
  }
}

TEST(Options, TheShapeOfTheBins) {
  struct Case {
    std::vector<std::string> args;
    BinShape shape;  // with no error
    std::string error;
  };
  const std::string binsError = "--bins takes a whole number from 1 to 100000, not ";
  const std::string sizeError = "--bin-size takes a whole number from 1 to 9223372036854775807, not ";
  // Both ends of each range are tried: 100000 bins pass and 100001 fail; a bin size of
  // 9223372036854775807 passes and one more fails. "--bins=" is a bad number, quoted as "",
  // whereas "--bins" at the end lacks a value. --disjoint takes no value, and "--bin" is not
  // accepted as short for a longer name.
  const Case cases[] = {
      {{"d"}, {100, 10, false}, ""},
      {{"--bins", "1000", "d"}, {1000, 10, false}, ""},
      {{"--bins=100000", "--bin-size=1", "d"}, {100'000, 1, false}, ""},
      {{"d", "--bin-size", "9223372036854775807", "--disjoint"}, {100, INT64_MAX, true}, ""},
      {{"--bins", "0", "d"}, {}, binsError + "\"0\""},
      {{"--bins", "100001", "d"}, {}, binsError + "\"100001\""},
      {{"--bins=", "d"}, {}, binsError + "\"\""},
      {{"--bins", "-5", "d"}, {}, binsError + "\"-5\""},
      {{"--bin-size", "0", "d"}, {}, sizeError + "\"0\""},
      {{"--bin-size", "9223372036854775808", "d"}, {}, sizeError + "\"9223372036854775808\""},
      {{"--bin-size=1e3", "d"}, {}, sizeError + "\"1e3\""},
      {{"d", "--bins"}, {}, "--bins needs a value"},
      {{"d", "--bin-size"}, {}, "--bin-size needs a value"},
      {{"--disjoint=1", "d"}, {}, "unknown option --disjoint=1"},
      {{"--bin", "5", "d"}, {}, "unknown option --bin"},
  };
  for (const Case& c : cases) {
    // Indexing needs a row with at least one argument, which each row here has.
    SCOPED_TRACE(c.args[0]);
    const std::optional<Options> o = runOverD(c.args, c.error);
    if (o) {
      EXPECT_EQ(o->run.shape, c.shape);
    }
  }
}

// Gives each listing test its own temporary directory, since the framework builds a new fixture
// object for every test.
class ListDirTest : public ::testing::Test {
 protected:
  testing::TempDir dir;
  std::string sep{platform::PthSep};
  // The name is joined as UTF-8 and then converted to a path, so names outside ASCII work on
  // Windows as well. The content does not matter to the listing.
  void touch(const std::string& name) { testing::writeFile(testing::fromUtf8(dir.str() + sep + name), "x"); }
  // The listed paths, after checking that each is its directory and name.
  static std::vector<std::string> paths(const Result<std::vector<Input>>& listed, const std::string& dirPth) {
    std::vector<std::string> result;
    for (const Input& in : listed.value) {
      // One separator is expected between the two, even when the directory already ends in one.
      EXPECT_EQ(in.path, dirPth + std::string(platform::PthSep) + in.name);
      result.push_back(in.path);
    }
    return result;
  }
};

// The name starting with byte E4 must come last, which holds only if bytes compare as unsigned: E4
// is above "z" (7A), but as a signed value it would be negative and sort first.
TEST_F(ListDirTest, ListsNonDirectoriesInByteOrder) {
  // In byte order: capitals before small letters, digits one by one.
  std::vector<std::string> names = {".hidden", "B.txt",  "a.txt", "has space.txt",
                                    "m10.txt", "m2.txt", "z",     "\xE4\xB8\xAD.txt"};
#ifndef _WIN32
  // Names differing in case only are one name on Windows.
  names.insert(names.begin() + 3, "b.txt");
#endif
  // Created in reverse, so that a listing in order of creation cannot pass for a sorted one.
  for (auto it = names.rbegin(); it != names.rend(); ++it) touch(*it);
  // A directory is left out even when its name looks like an input's.
  std::filesystem::create_directory(dir.path() / "sub.txt");
  const auto listed = ListDir(dir.str());
  ASSERT_TRUE(listed.ok());
  std::vector<std::string> expected;
  for (const std::string& name : names) expected.push_back(dir.str() + sep + name);
  EXPECT_EQ(paths(listed, dir.str()), expected);
}

// A trailing separator in the argument is kept and another is added: with "/" as separator, "x/"
// lists "x//m.txt".
TEST_F(ListDirTest, KeepsTheArgumentAsGiven) {
  touch("m.txt");
  const auto listed = ListDir(dir.str() + sep);
  ASSERT_TRUE(listed.ok());
  EXPECT_EQ(paths(listed, dir.str() + sep), std::vector<std::string>{dir.str() + sep + sep + "m.txt"});
}

// Finding no files is a success with an empty list, not an error.
TEST_F(ListDirTest, EmptyAndDirectoryOnlyDirectoriesGiveNoFiles) {
  auto listed = ListDir(dir.str());
  EXPECT_TRUE(listed.ok());
  EXPECT_TRUE(listed.value.empty());
  std::filesystem::create_directory(dir.path() / "sub");
  listed = ListDir(dir.str());
  EXPECT_TRUE(listed.ok());
  EXPECT_TRUE(listed.value.empty());
}

// A missing path and an empty one fail at "open", a plain file at "Readdir". The empty path
// matters because parseOptions accepts "" as a directory, so the listing is what reports it.
TEST_F(ListDirTest, FailuresNameTheOperation) {
  touch("plain.txt");
  const std::string missing = dir.str() + sep + "missing";
  auto listed = ListDir(missing);
  // Must stop the test on failure, because the next lines dereference the error.
  ASSERT_FALSE(listed.ok());
  EXPECT_EQ(listed.error->op, "open");
  EXPECT_FALSE(listed.error->description.empty());
  EXPECT_TRUE(listed.value.empty());

  listed = ListDir(dir.str() + sep + "plain.txt");
  ASSERT_FALSE(listed.ok());
  EXPECT_EQ(listed.error->op, "Readdir");

  listed = ListDir("");
  ASSERT_FALSE(listed.ok());
  EXPECT_EQ(listed.error->op, "open");
}

#ifndef _WIN32
// A link to a directory is listed although the directory itself is not, and a link to nothing is
// listed too: the entry's own type decides, not its target's.
TEST_F(ListDirTest, SymbolicLinksAreListedNotFollowed) {
  std::filesystem::create_directory(dir.path() / "real");
  std::filesystem::create_directory_symlink(dir.path() / "real", dir.path() / "link.txt");
  std::filesystem::create_symlink(dir.path() / "nowhere", dir.path() / "broken.txt");
  const auto listed = ListDir(dir.str());
  ASSERT_TRUE(listed.ok());
  EXPECT_EQ(paths(listed, dir.str()), (std::vector<std::string>{dir.str() + "/broken.txt", dir.str() + "/link.txt"}));
}
#else
TEST_F(ListDirTest, JunctionsAndSymbolicLinksAreListedNotFollowed) {
  const std::filesystem::path real = dir.path() / "real";
  std::filesystem::create_directory(real);
  std::vector<std::string> expected;
  // Only links that could be made are expected. "junction.txt" is added before "link.txt" because
  // that is their byte order in the listing.
  if (testing::makeJunction(dir.path() / "junction.txt", real)) expected.push_back(dir.str() + sep + "junction.txt");
  if (testing::makeDirectorySymlink(dir.path() / "link.txt", real)) expected.push_back(dir.str() + sep + "link.txt");
  // One kind of link is enough to run the test; it is skipped only when neither could be made.
  if (expected.empty()) GTEST_SKIP() << "this system makes neither junctions nor symbolic links";
  const auto listed = ListDir(dir.str());
  ASSERT_TRUE(listed.ok());
  EXPECT_EQ(paths(listed, dir.str()), expected);
}
#endif

}  // namespace
}  // namespace colbin
