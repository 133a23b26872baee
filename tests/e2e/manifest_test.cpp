// The bin manifest (--manifest FILE): read back and checked row by row
// against the bins of the account and the headers of the inputs, through the
// built program; where it may live, and how it fails.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "codec/gzip.h"
#include "driver/batch.h"
#include "driver/manifest.h"
#include "platform/clock.h"
#include "platform/files.h"
#ifdef _WIN32
#include "platform/win32_text.h"
#endif
#include "support/fakes.h"
#include "support/gzip_bytes.h"
#include "support/kernels.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/verify_run.h"

namespace colbin {
namespace {

namespace fs = std::filesystem;

const std::string kProgram = COLBIN_EXE;
const std::string kSep(platform::PthSep);

// Column names in several scripts, with an empty field at position 3. With
// 12 non-empty fields every bin holds each of positions 1 to 10, so the
// empty field and every script are drawn.
const std::string kScriptsMatrix =
    "gene\t\xD0\x9A\xD0\xBB\xD0\xB5\xD1\x82\xD0\xBA\xD0\xB0 1\t"  // Клетка 1
    "\xE7\xB4\xB0\xE8\x83\x9E\xEF\xBC\x92\t"                      // 細胞２
    "\t"                                                          // empty, position 3
    "\xD8\xAE\xD9\x84\xD9\x8A\xD8\xA9\t"                          // خلية
    "\xCE\xBA\xCF\x8D\xCF\x84\xCF\x84\xCE\xB1\xCF\x81\xCE\xBF\t"  // κύτταρο
    "\xF0\x9F\xA7\xAC"
    "5\t"                                     // 🧬5
    "caf\xC3\xA9 6\t"                         // café 6
    "\xD7\xA9\xD7\x91\xD7\xA2\t"              // שבע
    "\xE0\xA4\xB8\xE0\xA5\x87\xE0\xA4\xB2\t"  // सेल
    "\xEC\x85\x80 10\t"                       // 셀 10
    "c11\tlast\r\n"
    "r1\t1\t2\t3\t4\t5\t6\t7\t8\t9\t10\t11\t12\t13\r\n";

// A field as the manifest writes it: a backslash, tab, line feed or carriage
// return in it escaped as \\, \t, \n, \r.
std::string escaped(const std::string& field) {
  std::string text = testing::replaceAll(field, "\\", "\\\\");
  text = testing::replaceAll(text, "\t", "\\t");
  text = testing::replaceAll(text, "\n", "\\n");
  return testing::replaceAll(text, "\r", "\\r");
}

// One row per position of every bin, in the order drawn, for every input
// with a header: the path as listed, the bin, the position, and the header's
// field there, both escaped. `echoes` are the bins the account printed, one
// per input.
std::string expectedManifest(const std::string& dirPth, const std::vector<testing::InputFileBytes>& inputs,
                             const std::vector<testing::HeaderEcho>& echoes) {
  std::string text = "file\tbin\tposition\tcolumn\n";
  for (std::size_t i = 0; i < inputs.size() && i < echoes.size(); ++i) {
    const std::string header(testing::referenceTrim(testing::referenceLines(inputs[i].bytes)[0]));
    if (header.empty()) continue;
    const std::vector<std::string> fields = testing::referenceSplit(header);
    for (int n = 1; n <= 100; ++n) {
      for (const std::int64_t p : echoes[i].bins.bin(n)) {
        text += escaped(dirPth + kSep + inputs[i].name) + "\t" + std::to_string(n) + "\t" + std::to_string(p) + "\t" +
                escaped(fields.at(static_cast<std::size_t>(p))) + "\n";
      }
    }
  }
  return text;
}

// The manifest as pandas and R read it: a header and rows of exactly four
// tab-separated fields, LF line ends.
void expectTable(const std::string& manifest) {
  ASSERT_FALSE(manifest.empty());
  EXPECT_EQ(manifest.back(), '\n');
  std::size_t start = 0;
  for (std::size_t nl; (nl = manifest.find('\n', start)) != std::string::npos; start = nl + 1) {
    const std::string line = manifest.substr(start, nl - start);
    EXPECT_EQ(testing::referenceSplit(line).size(), 4u) << line;
    EXPECT_EQ(line.find('\r'), std::string::npos) << line;
  }
}

TEST(Manifest, NamesTheColumnOfEveryDrawnPosition) {
  std::vector<testing::InputFileBytes> inputs = testing::fixtureInputs();
  inputs.push_back({"scripts_13cols.txt", kScriptsMatrix});
  std::sort(inputs.begin(), inputs.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  testing::TempDir parent;
  const std::string dirPth = parent.str() + kSep + "data";
  fs::create_directory(testing::fromUtf8(dirPth));
  testing::copyInputs(inputs, testing::fromUtf8(dirPth));
  const std::string manifestPath = parent.str() + kSep + "bins \xE6\x95\xB0\xE6\x8D\xAE.tsv";  // bins 数据.tsv

  const testing::ProcessResult r = testing::runProcess(kProgram, {"--manifest", manifestPath, dirPth});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  const std::vector<testing::HeaderEcho> echoes = testing::verifyRun(r.out, dirPth, kSep, inputs);
  ASSERT_EQ(echoes.size(), inputs.size());

  const std::string manifest = testing::readFile(testing::fromUtf8(manifestPath));
  expectTable(manifest);
  EXPECT_EQ(manifest, expectedManifest(dirPth, inputs, echoes));
  // The cases that matter are there: an empty column name, names in other
  // scripts, and nothing from inputs with too few columns or no header.
  const std::string scriptsPath = dirPth + kSep + "scripts_13cols.txt";
  EXPECT_NE(manifest.find(escaped(scriptsPath) + "\t1\t3\t\n"), std::string::npos) << "empty column at position 3";
  EXPECT_NE(manifest.find("\t\xEC\x85\x80 10\n"), std::string::npos);
  EXPECT_NE(manifest.find("\t\xF0\x9F\xA7\xAC"
                          "5\n"),
            std::string::npos);
  EXPECT_EQ(manifest.find("few_columns_11cols.txt"), std::string::npos);
  EXPECT_EQ(manifest.find("blank_first_line_20cols.txt"), std::string::npos);
  EXPECT_NE(manifest.find(escaped(dirPth + kSep + "empty_header_fields_15cols.txt") + "\t"), std::string::npos);
}

// File names may hold a tab or a line feed, column names a backslash: the
// manifest escapes them, so every row is still one line of four fields and
// reads back to the names as they are.
TEST(Manifest, EscapesTabsLineEndsAndBackslashesInItsFields) {
  std::string header = "gene";
  for (int c = 1; c <= 11; ++c) header += "\tc" + std::to_string(c) + (c == 2 ? "\\x" : "");
  const std::string matrix = header + "\nr1\t1\t2\t3\t4\t5\t6\t7\t8\t9\t10\t11\n";
  // On Windows the directory's path holds backslashes of its own.
  std::vector<testing::InputFileBytes> inputs = {{"plain.txt", matrix}};
#ifndef _WIN32
  // Names Windows refuses.
  inputs.push_back({"back\\slash.txt", matrix});
  inputs.push_back({"cr\rname.txt", matrix});
  inputs.push_back({"line\nfeed.txt", matrix});
  inputs.push_back({"tab\there.txt", matrix});
#endif
  std::sort(inputs.begin(), inputs.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  testing::TempDir parent;
  const std::string dirPth = parent.str() + kSep + "data";
  fs::create_directory(testing::fromUtf8(dirPth));
  testing::copyInputs(inputs, testing::fromUtf8(dirPth));
  const std::string manifestPath = parent.str() + kSep + "bins.tsv";

  const testing::ProcessResult r = testing::runProcess(kProgram, {"--manifest", manifestPath, dirPth});
  EXPECT_EQ(r.status, 0);
  const std::vector<testing::HeaderEcho> echoes = testing::verifyRun(r.out, dirPth, kSep, inputs);
  const std::string manifest = testing::readFile(testing::fromUtf8(manifestPath));
  expectTable(manifest);
  EXPECT_EQ(manifest, expectedManifest(dirPth, inputs, echoes));
  EXPECT_NE(manifest.find("\tc2\\\\x\n"), std::string::npos);
#ifdef _WIN32
  EXPECT_NE(manifest.find(testing::replaceAll(dirPth, "\\", "\\\\") + "\\\\plain.txt\t1\t"), std::string::npos);
#else
  EXPECT_NE(manifest.find(dirPth + "/back\\\\slash.txt\t1\t"), std::string::npos);
  EXPECT_NE(manifest.find(dirPth + "/tab\\there.txt\t1\t"), std::string::npos);
  EXPECT_NE(manifest.find(dirPth + "/line\\nfeed.txt\t1\t"), std::string::npos);
  EXPECT_NE(manifest.find(dirPth + "/cr\\rname.txt\t1\t"), std::string::npos);
#endif
}

// A manifest whose name ends in ".gz", in any case, is one gzip member that
// decompresses to the plain manifest of the same run; the system's gzip and
// zcat take it as it is. Other names are plain text, ".gz" inside included.
TEST(Manifest, NamedGzIsWrittenGzipCompressed) {
  const auto inputs = testing::fixtureInputs();
  // Each run in a copy of the inputs of its own, the manifest beside them.
  const auto run = [&inputs](const testing::TempDir& parent, const std::string& manifestName) {
    fs::create_directory(parent.path() / "d");
    testing::copyInputs(inputs, parent.path() / "d");
    return testing::runProcess(kProgram, {"--seed", "3", "--manifest=" + manifestName, "d"}, {parent.str(), {}, false});
  };
  testing::TempDir plainDir;
  const testing::ProcessResult plainRun = run(plainDir, "bins.tsv");
  ASSERT_EQ(plainRun.status, 0);
  const std::string plain = testing::readFile(plainDir.path() / "bins.tsv");
  ASSERT_GT(plain.size(), Manifest::kHeaderLine.size());
  const struct {
    const char* name;
    bool gzip;
  } cases[] = {{"bins.tsv.gz", true}, {"BINS.TSV.GZ", true}, {"bins.gz.tsv", false}, {"bins.tsv.gzip", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir parent;
    const testing::ProcessResult r = run(parent, c.name);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, plainRun.out);
    const fs::path written = parent.path() / c.name;
    const std::string bytes = testing::readFile(written);
    if (!c.gzip) {
      EXPECT_EQ(bytes, plain);
      continue;
    }
    ASSERT_TRUE(codec::looksGzip(bytes.data(), bytes.size()));
    bool clean = false;
    EXPECT_EQ(testing::gunzipped(bytes, clean), plain);
    EXPECT_TRUE(clean);
#ifndef _WIN32
    if (std::system("command -v gzip >/dev/null 2>&1") != 0) continue;
    const std::string file = "'" + testing::TempDir::utf8(written) + "'";
    EXPECT_EQ(std::system(("gzip -t " + file).c_str()), 0);
    const fs::path unzipped = parent.path() / "zcat.out";
    EXPECT_EQ(std::system(("zcat " + file + " > '" + testing::TempDir::utf8(unzipped) + "'").c_str()), 0);
    EXPECT_EQ(testing::readFile(unzipped), plain);
#endif
  }
}

// A manifest inside the directory is listed by the run that writes it: that
// run skips it, and an input whose output it is.
TEST(Manifest, InsideTheDirectoryIsSkippedAsAnInput) {
  struct Case {
    const char* what;
    std::string manifestName;
    std::vector<testing::ListedInput> listed;  // `before` with DIR for the directory
  };
  const std::string wrap = testing::readFile(testing::fixturesDir() / "wrap_12cols.txt");
  const Case cases[] = {
      {"named_txt",
       "bins.txt",
       {{"a.txt", "", true, "", wrap, {}},
        {"bins.txt", "skipped DIR/bins.txt: it is this run's manifest\n", false, "", "", {}}}},
      {"an_output_name",
       "a.bin.txt",
       {{"a.bin.txt", "skipped DIR/a.bin.txt: it is this run's manifest\n", false, "", "", {}},
        {"a.txt",
         "skipped DIR/a.txt: its output DIR/a.bin.txt is this run's manifest, so writing it would overwrite the "
         "manifest\n",
         false,
         "",
         "",
         {}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TempDir dir;
    testing::writeFile(dir.path() / "a.txt", wrap);
    const std::string manifestPath = dir.str() + kSep + c.manifestName;
    const testing::ProcessResult r = testing::runProcess(kProgram, {"--manifest=" + manifestPath, dir.str()});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    std::vector<testing::ListedInput> listed = c.listed;
    for (auto& in : listed) in.before = testing::replaceAll(in.before, "DIR/", dir.str() + kSep);
    const std::vector<testing::HeaderEcho> echoes = testing::expectAccount(r.out, dir.str(), kSep, listed);
    const std::string manifest = testing::readFile(testing::fromUtf8(manifestPath));
    if (listed[0].echoed) {
      EXPECT_EQ(manifest, expectedManifest(dir.str(), {{"a.txt", wrap}}, echoes));
      EXPECT_EQ(testing::readFile(dir.path() / "a.bin.txt"), testing::referenceProcess(wrap, echoes[0].bins).output);
    } else {
      EXPECT_EQ(manifest, std::string(Manifest::kHeaderLine));
    }
  }
}

// A manifest that cannot be made stops the run before any input is touched:
// the message on standard error, status 2, nothing listed or written.
TEST(Manifest, ThatCannotBeCreatedIsAUsageFailure) {
  testing::TempDir root;
  fs::create_directory(root.path() / "data");
  testing::writeFile(root.path() / "data" / "m.txt", testing::readFile(testing::fixturesDir() / "wrap_12cols.txt"));
  const std::string dirPth = root.str() + kSep + "data";
  struct Case {
    const char* what;
    std::string path;
    std::string description;
  };
#ifdef _WIN32
  constexpr unsigned long kPathNotFound = 3;  // ERROR_PATH_NOT_FOUND
  constexpr unsigned long kAccessDenied = 5;  // ERROR_ACCESS_DENIED
  const std::vector<Case> cases = {
      {"missing_folder", root.str() + "\\missing\\bins.tsv", platform::describeSystemError(kPathNotFound)},
      {"a_directory", dirPth, platform::describeSystemError(kAccessDenied)},
  };
#else
  const std::vector<Case> cases = {
      {"missing_folder", root.str() + "/missing/bins.tsv", "No such file or directory"},
      {"a_directory", dirPth, "Is a directory"},
      {"full_device", "/dev/full", "No space left on device"},
  };
#endif
  const auto before = testing::snapshot(root.path());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const testing::ProcessResult r = testing::runProcess(kProgram, {"--manifest", c.path, dirPth});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "colbin: cannot create the manifest " + c.path + ": " + c.description + "\n");
    EXPECT_EQ(testing::snapshot(root.path()), before) << "nothing is created or changed";
  }
}

#ifndef _WIN32
TEST(Manifest, AFifoWithoutAReaderIsWaitedForAndSaysSo) {
  // Opening a FIFO for writing waits until a process reads it: colbin used
  // to wait there in silence, before even listing the directory.
  testing::TempDir root;
  fs::create_directory(root.path() / "data");
  const std::string matrix = testing::readFile(testing::fixturesDir() / "wrap_12cols.txt");
  testing::writeFile(root.path() / "data" / "m.txt", matrix);
  const std::string fifo = root.str() + "/bins.tsv";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  testing::StartedProcess run(kProgram, {"--seed", "1", "--manifest", fifo, root.str() + "/data"});
  // Long after colbin has come to the manifest, a reader comes.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const std::string manifest = testing::readFile(fs::path(fifo));
  const testing::ProcessResult r = run.waitAtMost(std::chrono::seconds(60));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "colbin: waiting for a reader of the manifest " + fifo + "\n");
  EXPECT_EQ(manifest.rfind("file\tbin\tposition\tcolumn\n", 0), 0U) << manifest.substr(0, 200);
  EXPECT_EQ(std::count(manifest.begin(), manifest.end(), '\n'), 1 + 100 * 10);
}
#endif

// A manifest that is one of the inputs, by whatever name, would empty that
// input before its turn: the run is refused before anything is created or
// truncated, with status 2 and the input named.
TEST(Manifest, ThatIsAnInputIsRefusedBeforeAnythingIsTouched) {
  testing::TempDir root;
  fs::create_directory(root.path() / "d");
  const std::string wrap = testing::readFile(testing::fixturesDir() / "wrap_12cols.txt");
  testing::writeFile(root.path() / "d" / "a.txt", wrap);
  testing::writeFile(root.path() / "d" / "z.txt", wrap);
  fs::create_hard_link(root.path() / "d" / "z.txt", root.path() / "hard.tsv");
  const std::string dirPth = root.str() + kSep + "d";
  const std::string z = dirPth + kSep + "z.txt";
  struct Case {
    const char* what;
    std::string path;
  };
  std::vector<Case> cases = {
      {"its name", z},
      {"another path to it", dirPth + kSep + "." + kSep + "z.txt"},
      {"a hard link outside the directory", root.str() + kSep + "hard.tsv"},
  };
#ifdef _WIN32
  cases.push_back({"its name in capitals", dirPth + kSep + "Z.TXT"});
#else
  fs::create_symlink(root.path() / "d" / "z.txt", root.path() / "soft.tsv");
  cases.push_back({"a symbolic link", root.str() + kSep + "soft.tsv"});
#endif
  const auto before = testing::snapshot(root.path());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const testing::ProcessResult r = testing::runProcess(kProgram, {"-t", "2", "--manifest", c.path, dirPth});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err,
              "colbin: the manifest " + c.path + " is the input " + z + ", so writing it would overwrite that input\n");
    EXPECT_EQ(testing::snapshot(root.path()), before) << "nothing is created or changed";
  }
}

// A failed write of the manifest during the run is reported once, like any
// write failure, with status 1; the run goes on and every output is written.
#ifndef _WIN32
// A manifest that is standard output or error, by its /dev name or as the
// very file a stream is redirected to, is written through that stream: with
// the stream a regular file, opening it again would empty it and write over
// the account at an offset of its own.
TEST(Manifest, ThatIsAStandardStreamIsWrittenThroughIt) {
  testing::TempDir parent;
  const fs::path data = parent.path() / "data";
  fs::create_directory(data);
  testing::writeFile(data / "m.txt", kScriptsMatrix);
  testing::writeFile(data / "w.txt", testing::readFile(testing::fixturesDir() / "wide_400cols.txt"));

  // The account and the manifest of the run with the manifest on its own.
  fs::copy(data, parent.path() / "d");
  const std::string alone = testing::TempDir::utf8(parent.path() / "alone.tsv");
  const testing::ProcessResult r =
      testing::runProcess(kProgram, {"--seed", "5", "--manifest", alone, "d"}, {parent.str(), {}, false});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string manifest = testing::readFile(parent.path() / "alone.tsv");
  struct Case {
    const char* manifestArg;  // as given, from the run's folder
    const char* redirect;     // of the sh command
    bool toError;             // the manifest shares standard error, else output
  };
  for (const Case& c : {Case{"/dev/stdout", "> run.out", false}, Case{"run.out", "> run.out", false},
                        Case{"/dev/stderr", "2> run.out", true}, Case{"run.out", "2> run.out", true}}) {
    SCOPED_TRACE(std::string(c.manifestArg) + " " + c.redirect);
    fs::remove_all(parent.path() / "d");
    fs::copy(data, parent.path() / "d");
    testing::writeFile(parent.path() / "run.out", "");
    const std::string command = std::string("exec \"$0\" --seed 5 --manifest ") + c.manifestArg + " d " + c.redirect;
    const testing::ProcessResult s =
        testing::runProcess("/bin/sh", {"-c", command, kProgram}, {parent.str(), {}, false});
    EXPECT_EQ(s.status, 0) << s.err;
    const std::string written = testing::readFile(parent.path() / "run.out");
    if (c.toError) {
      EXPECT_EQ(written, manifest);
      EXPECT_EQ(s.out, r.out);
      continue;
    }
    // The account's lines and the manifest's, each whole and in order.
    std::string accountLines, manifestLines;
    for (std::size_t at = 0; at < written.size();) {
      const std::size_t end = written.find('\n', at);
      const std::string line = written.substr(at, end == std::string::npos ? end : end + 1 - at);
      // The manifest's rows are its header and the rows of d/'s files; the
      // account's lines about those files hold no tab.
      const bool ofManifest =
          line.rfind("file\tbin\t", 0) == 0 || (line.rfind("d/", 0) == 0 && line.find('\t') != std::string::npos);
      (ofManifest ? manifestLines : accountLines) += line;
      at = end == std::string::npos ? written.size() : end + 1;
    }
    EXPECT_EQ(manifestLines, manifest);
    EXPECT_EQ(accountLines, r.out);
  }
}
#endif

TEST(Manifest, AFailedWriteIsReportedOnceAndTheRunGoesOn) {
  testing::TempDir dir;
  const std::string wrap = testing::readFile(testing::fixturesDir() / "wrap_12cols.txt");
  const std::string wide = testing::readFile(testing::fixturesDir() / "wide_400cols.txt");
  testing::writeFile(dir.path() / "a.txt", wrap);
  testing::writeFile(dir.path() / "b.txt", wide);

  testing::CapturedConsole console, errors;
  platform::SystemClock clock;
  Account account(console, errors);
  testing::MemorySink sink(Manifest::kHeaderLine.size() + 10);  // room for the header only
  Manifest manifest(sink, "out/bins.tsv", std::nullopt, account);
  ASSERT_EQ(manifest.writeHeader(), std::nullopt);
  BatchSettings settings;
  settings.kernels = &testing::kernelsUnderTest();
  settings.manifest = &manifest;
  runBatch(dir.str(), settings, account, clock);

  EXPECT_EQ(account.status(), 1);
  EXPECT_EQ(errors.text(), "");
  testing::expectAccount(console.text(), dir.str(), kSep,
                         {{"a.txt", "", true, "写入文件错误 write out/bins.tsv: No space left on device\n", wrap,
                           dir.path() / "a.bin.txt"},
                          {"b.txt", "", true, "", wide, dir.path() / "b.bin.txt"}});
  EXPECT_EQ(sink.bytes(), std::string(Manifest::kHeaderLine));
  EXPECT_EQ(sink.writes(), 2) << "no write after the failed one";
  EXPECT_TRUE(manifest.failed());
}

}  // namespace
}  // namespace colbin
