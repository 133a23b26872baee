// Compressed matrices through the built program: every fixture gzipped gives
// the account of the plain fixture byte for byte and a gzip output that
// decompresses to the plain output; damaged gzip data is a read failure that
// keeps the rows decoded before it, in a valid gzip output.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "codec/gzip.h"
#include "codec/gzip_stream.h"
#include "platform/files.h"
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

using testing::gunzipped;
using testing::gzipped;

// On POSIX, the system's gzip must accept the file too.
void expectGzipAccepts(const fs::path& file) {
#ifndef _WIN32
  if (std::system("command -v gzip >/dev/null 2>&1") != 0) return;
  const std::string command = "gzip -t '" + testing::TempDir::utf8(file) + "'";
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
#else
  (void)file;
#endif
}

// On POSIX, the system's gzip accepts the input, or rejects it (as corrupt,
// or with a warning for trailing garbage), as colbin does.
void expectGzipAgrees(const fs::path& file, bool accepted) {
#ifndef _WIN32
  if (std::system("command -v gzip >/dev/null 2>&1") != 0) return;
  const std::string command = "gzip -t '" + testing::TempDir::utf8(file) + "' 2>/dev/null";
  EXPECT_EQ(std::system(command.c_str()) == 0, accepted) << command;
#else
  (void)file;
  (void)accepted;
#endif
}

// The runs whose sums and rows depend on the kernels, once per kernel set.
using Gzip = testing::PerKernelSet<>;
COLBIN_PER_KERNEL_SET(Gzip);

// Each fixture gzipped, in one member or as BGZF (small members, so that
// every fixture spans several), gives the plain fixture's account and, once
// decompressed, its output.
TEST_P(Gzip, EveryFixtureGivesThePlainAccountAndOutput) {
  const auto inputs = testing::fixtureInputs();
  struct Compression {
    const char* what;
    std::string (*compress)(const std::string&);
  };
  for (const Compression& compression :
       {Compression{"gzip", [](const std::string& s) { return gzipped(s); }},
        Compression{"bgzf", [](const std::string& s) { return testing::bgzipped(s, 300); }}}) {
    SCOPED_TRACE(compression.what);
    testing::TempDir plainDir, gzDir;
    fs::create_directory(plainDir.path() / "d");
    fs::create_directory(gzDir.path() / "d");
    for (const auto& in : inputs) {
      testing::writeFile(plainDir.path() / "d" / testing::fromUtf8(in.name), in.bytes);
      // Empty files stay empty: a zero-byte input is plain, whatever its name.
      testing::writeFile(gzDir.path() / "d" / testing::fromUtf8(in.name),
                         in.bytes.empty() ? "" : compression.compress(in.bytes));
    }
    const testing::ProcessResult plain =
        testing::runProcess(kProgram, {"--seed", "7", "d"}, {plainDir.str(), environment(), false});
    const testing::ProcessResult gz =
        testing::runProcess(kProgram, {"--seed", "7", "d"}, {gzDir.str(), environment(), false});
    EXPECT_EQ(plain.status, 0);
    EXPECT_EQ(gz.status, 0);
    EXPECT_EQ(gz.err, "");
    EXPECT_EQ(gz.out, plain.out);
    for (const auto& in : inputs) {
      if (in.name.find(".txt") == std::string::npos) continue;
      const std::string out = testing::replaceAll(in.name, ".txt", ".bin.txt");
      const std::string expected = testing::readFile(plainDir.path() / "d" / out);
      const std::string written = testing::readFile(gzDir.path() / "d" / out);
      if (in.bytes.empty()) {
        EXPECT_EQ(written, "") << out;
        continue;
      }
      EXPECT_TRUE(codec::looksGzip(written.data(), written.size())) << out;
      bool clean = false;
      EXPECT_EQ(gunzipped(written, clean), expected) << out;
      EXPECT_TRUE(clean) << out;
      expectGzipAccepts(gzDir.path() / "d" / out);
    }
  }
}

struct DamageCase {
  const char* what;
  std::string (*damage)(const std::string& gz);
  bool fails;
  const char* errorHas;
};

void PrintTo(const DamageCase& c, std::ostream* os) { *os << c.what; }

class GzipDamage : public ::testing::TestWithParam<DamageCase> {};

// A matrix large enough that its compressed form spans many deflate blocks.
std::string bigMatrix() {
  std::string text = "gene";
  for (int c = 1; c < 30; ++c) text += "\tc" + std::to_string(c);
  text += "\n";
  for (int r = 0; r < 20000; ++r) {
    text += "g" + std::to_string(r);
    for (int c = 1; c < 30; ++c) text += "\t" + std::to_string((r * 31 + c * 17) % 97);
    text += "\n";
  }
  return text;
}

TEST_P(GzipDamage, IsAReadFailureThatKeepsTheRowsBeforeIt) {
  const DamageCase& c = GetParam();
  const std::string plain = bigMatrix();
  testing::TempDir dir;
  const std::string sep(platform::PthSep);
  const std::string damaged = c.damage(gzipped(plain));
  testing::writeFile(dir.path() / "m.txt.gz", damaged);
  expectGzipAgrees(dir.path() / "m.txt.gz", !c.fails);
  const testing::ProcessResult r = testing::runProcess(kProgram, {dir.str()});
  EXPECT_EQ(r.status, c.fails ? 1 : 0) << r.out;
  const std::string failure = "读取文件错误 read " + dir.str() + sep + "m.txt.gz: ";
  const auto at = r.out.find(failure);
  if (c.fails) {
    ASSERT_NE(at, std::string::npos) << r.out;
    EXPECT_NE(r.out.find(c.errorHas, at), std::string::npos) << r.out.substr(at);
  } else {
    EXPECT_EQ(at, std::string::npos) << r.out;
  }
  // The output is a whole gzip file of the rows of what could be decoded
  // (the last, cut line included), computed with the bins of the account.
  std::size_t pos = r.out.find('\n') + 1;
  testing::HeaderEcho echo;
  ASSERT_TRUE(testing::parseHeaderEcho(r.out, pos, echo)) << r.out;
  bool decodedCleanly = false;
  const std::string decoded = gunzipped(damaged, decodedCleanly);
  EXPECT_EQ(decodedCleanly, !c.fails);
  EXPECT_GT(decoded.size(), 1000u) << "the damage is past the first rows";
  const std::string written = testing::readFile(dir.path() / "m.bin.txt.gz");
  bool clean = false;
  EXPECT_EQ(gunzipped(written, clean), testing::referenceProcess(decoded, echo.bins).output);
  EXPECT_TRUE(clean);
  expectGzipAccepts(dir.path() / "m.bin.txt.gz");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GzipDamage,
    ::testing::Values(
        DamageCase{"truncated_member", [](const std::string& gz) { return gz.substr(0, gz.size() / 2); }, true,
                   "truncated"},
        DamageCase{"flipped_byte",
                   [](const std::string& gz) {
                     std::string d = gz;
                     d[d.size() / 2] = static_cast<char>(d[d.size() / 2] ^ 0x55);
                     return d;
                   },
                   true, ""},
        DamageCase{"trailing_garbage", [](const std::string& gz) { return gz + "garbage"; }, true, "trailing garbage"},
        // Padding to a 512-byte block and a 10 KiB tape record, accepted as
        // gzip -d accepts it; bytes other than zeros after it are garbage.
        DamageCase{"zero_padding_to_a_block",
                   [](const std::string& gz) { return gz + std::string(512 - gz.size() % 512, '\0'); }, false, ""},
        DamageCase{"zero_padding_to_a_tape_record",
                   [](const std::string& gz) { return gz + std::string(10240 - gz.size() % 10240, '\0'); }, false, ""},
        DamageCase{"zero_padding_then_garbage",
                   [](const std::string& gz) { return gz + std::string(100, '\0') + "garbage"; }, true,
                   "trailing garbage"},
        DamageCase{"empty_member_after", [](const std::string& gz) { return gz + gzipped(""); }, false, ""},
        DamageCase{"empty_member_first", [](const std::string& gz) { return gzipped("") + gz; }, false, ""}),
    [](const auto& info) { return std::string(info.param.what); });

TEST(Gzip, MultiMemberInputIsReadThroughEveryMember) {
  const std::string plain = bigMatrix();
  const std::size_t cut = plain.find('\n', plain.size() / 3) + 1;
  testing::TempDir plainDir, gzDir;
  testing::writeFile(plainDir.path() / "m.txt", plain);
  // Three members, split at arbitrary bytes (one inside a line).
  testing::writeFile(gzDir.path() / "m.txt", gzipped(plain.substr(0, cut)) + gzipped(plain.substr(cut, 12345)) +
                                                 gzipped(plain.substr(cut + 12345)));
  const testing::ProcessResult a = testing::runProcess(kProgram, {"--seed", "3", "."}, {plainDir.str(), {}, false});
  const testing::ProcessResult b = testing::runProcess(kProgram, {"--seed", "3", "."}, {gzDir.str(), {}, false});
  EXPECT_EQ(b.status, 0);
  EXPECT_EQ(a.out, b.out);
  bool clean = false;
  EXPECT_EQ(gunzipped(testing::readFile(gzDir.path() / "m.bin.txt"), clean),
            testing::readFile(plainDir.path() / "m.bin.txt"));
  EXPECT_TRUE(clean);
}

// The compressed output is a function of the text alone: the same bytes with
// one thread or several, and from one run to the next, although the rows
// reach the compressor in blocks whose sizes follow the threads' timing and
// its pieces are compressed on as many threads. It is BGZF.
TEST(Gzip, OutputBytesAreTheSameForEveryThreadCountAndRun) {
  std::string text = "gene";
  for (int c = 1; c < 30; ++c) text += "\tc" + std::to_string(c);
  text += "\n";
  for (int r = 0; r < 200000; ++r) {
    text += "g" + std::to_string(r);
    for (int c = 1; c < 30; ++c) text += "\t" + std::to_string((r * 31 + c * 17) % 97 < 60 ? 0 : (r + c) % 41);
    text += "\n";
  }
  testing::TempDir dir;
  testing::writeFile(dir.path() / "m.txt", gzipped(text));
  std::string first;
  std::string firstAccount;
  for (const char* threads : {"1", "2", "3", "8", "2"}) {
    SCOPED_TRACE(threads);
    const testing::ProcessResult r =
        testing::runProcess(kProgram, {"--seed", "9", "-t", threads, "."}, {dir.str(), {}, false});
    ASSERT_EQ(r.status, 0) << r.out;
    const std::string written = testing::readFile(dir.path() / "m.bin.txt");
    if (first.empty()) expectGzipAccepts(dir.path() / "m.bin.txt");
    fs::remove(dir.path() / "m.bin.txt");  // not an input of the next run
    if (first.empty()) {
      first = written;
      firstAccount = r.out;
      bool clean = false;
      EXPECT_GT(gunzipped(written, clean).size(), text.size());
      EXPECT_TRUE(clean);
      EXPECT_GT(testing::expectBgzf(written), 100u);
      continue;
    }
    EXPECT_EQ(r.out, firstAccount);
    EXPECT_TRUE(written == first) << "the gzip output differs: " << written.size() << " bytes against " << first.size();
  }
}

// Small gzip inputs are read ahead, several at once, each output
// compressed on its worker's thread while the others compress theirs: every
// output the same bytes as one thread's, run after run (50 inputs, 4 runs
// at -t 4).
TEST(Gzip, SmallInputsReadAheadGiveTheBytesOfOneThread) {
  testing::TempDir dir;
  fs::create_directory(dir.path() / "d");
  constexpr int kInputs = 50;
  for (int f = 0; f < kInputs; ++f) {
    std::string text = "gene\ta\tb\tc\n";
    for (int r = 0; r < 3000 + 40 * f; ++r) {
      text += "g" + std::to_string(r) + "\t" + std::to_string((r * 7 + f) % 5) + "\t" + std::to_string(r % 3) + "\t" +
              std::to_string((r + f) % 11) + "\n";
    }
    testing::writeFile(dir.path() / "d" / ("m" + std::to_string(100 + f) + ".txt.gz"), gzipped(text));
  }
  auto run = [&](const char* threads) {
    std::vector<std::string> outputs;
    const testing::ProcessResult r =
        testing::runProcess(kProgram, {"--seed", "4", "-t", threads, "d"}, {dir.str(), {}, false});
    EXPECT_EQ(r.status, 0) << r.out;
    for (int f = 0; f < kInputs; ++f) {
      const fs::path out = dir.path() / "d" / ("m" + std::to_string(100 + f) + ".bin.txt.gz");
      outputs.push_back(testing::readFile(out));
      fs::remove(out);  // not an input of the next run
    }
    return outputs;
  };
  const std::vector<std::string> one = run("1");
  for (const std::string& output : one) testing::expectBgzf(output);
  for (int repeat = 0; repeat < 4; ++repeat) {
    const std::vector<std::string> four = run("4");
    for (int f = 0; f < kInputs; ++f) {
      EXPECT_TRUE(four[f] == one[f]) << "run " << repeat << ", m" << 100 + f << ": the gzip output differs";
    }
  }
}

#ifndef _WIN32
// bgzip, where it is installed (the benchmark's packages bring it, the
// tests' do not), tests and decompresses an output as its own.
TEST(Gzip, BgzipReadsTheOutput) {
  const std::string bgzip = "/usr/bin/bgzip";
  if (!fs::exists(bgzip)) GTEST_SKIP() << "bgzip not found";
  testing::TempDir dir;
  std::string text = "gene\tx\ty\n";
  for (int r = 0; r < 60000; ++r) text += "g" + std::to_string(r) + "\t" + std::to_string(r % 9) + "\t1\n";
  testing::writeFile(dir.path() / "m.txt.gz", gzipped(text));
  const testing::ProcessResult r = testing::runProcess(kProgram, {"-t", "3", "."}, {dir.str(), {}, false});
  ASSERT_EQ(r.status, 0) << r.out;
  const std::string out = testing::TempDir::utf8(dir.path() / "m.bin.txt.gz");
  EXPECT_EQ(testing::runProcess(bgzip, {"-t", out}).status, 0);
  const testing::ProcessResult d = testing::runProcess(bgzip, {"-dc", out});
  EXPECT_EQ(d.status, 0) << d.err;
  bool clean = false;
  EXPECT_TRUE(d.out == gunzipped(testing::readFile(dir.path() / "m.bin.txt.gz"), clean));
  EXPECT_TRUE(clean);
  EXPECT_GT(d.out.size(), text.size());
}
#endif

// Where each member of a BGZF stream starts, read from the BSIZE of each.
std::vector<std::size_t> memberStarts(const std::string& bgzf) {
  std::vector<std::size_t> starts;
  for (std::size_t at = 0; at + 18 <= bgzf.size();) {
    starts.push_back(at);
    at += (static_cast<unsigned char>(bgzf[at + 16]) |
           static_cast<std::size_t>(static_cast<unsigned char>(bgzf[at + 17])) << 8) +
          1;
  }
  return starts;
}

struct BgzfDamageCase {
  const char* what;
  // The damaged stream, from the whole one and where its members start.
  std::string (*damage)(const std::string& bgzf, const std::vector<std::size_t>& starts);
  bool fails;
  // The middle member, read whole, fails its decoding or its check: none
  // of its text is read, the input ends where it starts.
  bool damagesMiddleMember = false;
};

void PrintTo(const BgzfDamageCase& c, std::ostream* os) { *os << c.what; }

class BgzfInput : public ::testing::TestWithParam<BgzfDamageCase> {};

// A BGZF input, whole or damaged, gives the same account and the same output
// bytes with every number of threads and from run to run: the rows and the
// failure of the sequential decoder reading the same file as the program
// reads other gzip, but for a member whose check fails, which gives no row.
TEST_P(BgzfInput, GivesTheSequentialDecodersRowsAndFailureWhateverTheThreads) {
  const BgzfDamageCase& c = GetParam();
  const std::string whole = testing::bgzipped(bigMatrix(), 20000);
  const std::vector<std::size_t> starts = memberStarts(whole);
  ASSERT_GT(starts.size(), 10u);
  const std::string file = c.damage(whole, starts);
  std::string error;
  std::string decoded = testing::gunzippedInWindows(file, error);
  ASSERT_EQ(error.empty(), !c.fails) << error;
  if (c.damagesMiddleMember) {
    std::string none;
    decoded = testing::gunzippedInWindows(whole.substr(0, starts[starts.size() / 2]), none);
    ASSERT_EQ(none, "");
  }
  testing::TempDir dir;
  testing::writeFile(dir.path() / "m.txt.gz", file);
  std::string first;
  std::string firstAccount;
  for (const char* threads : {"1", "2", "4", "8", "2"}) {
    SCOPED_TRACE(std::string("-t ") + threads);
    const testing::ProcessResult r =
        testing::runProcess(kProgram, {"--seed", "5", "-t", threads, "."}, {dir.str(), {}, false});
    EXPECT_EQ(r.status, c.fails ? 1 : 0) << r.out;
    const std::string written = testing::readFile(dir.path() / "m.bin.txt.gz");
    fs::remove(dir.path() / "m.bin.txt.gz");  // not an input of the next run
    if (!first.empty()) {
      EXPECT_EQ(r.out, firstAccount);
      EXPECT_TRUE(written == first) << "the output differs: " << written.size() << " bytes against " << first.size();
      continue;
    }
    first = written;
    firstAccount = r.out;
    const std::string failure = "读取文件错误 read ." + std::string(platform::PthSep) + "m.txt.gz: " + error + "\n";
    EXPECT_EQ(r.out.find(failure) != std::string::npos, c.fails) << r.out;
    std::size_t pos = r.out.find('\n') + 1;
    testing::HeaderEcho echo;
    ASSERT_TRUE(testing::parseHeaderEcho(r.out, pos, echo)) << r.out;
    bool clean = false;
    EXPECT_EQ(gunzipped(written, clean), testing::referenceProcess(decoded, echo.bins).output);
    EXPECT_TRUE(clean);
  }
}

std::string flippedAt(std::string s, std::size_t at, unsigned char mask) {
  s[at] = static_cast<char>(s[at] ^ mask);
  return s;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BgzfInput,
    ::testing::Values(
        BgzfDamageCase{"whole", [](const std::string& b, const std::vector<std::size_t>&) { return b; }, false},
        BgzfDamageCase{"flipped_data_byte",
                       [](const std::string& b, const std::vector<std::size_t>& s) {
                         const std::size_t m = s.size() / 2;
                         return flippedAt(b, (s[m] + s[m + 1]) / 2, 0x55);
                       },
                       true, true},
        BgzfDamageCase{"flipped_crc",
                       [](const std::string& b, const std::vector<std::size_t>& s) {
                         return flippedAt(b, s[s.size() / 2 + 1] - 8, 1);
                       },
                       true, true},
        BgzfDamageCase{"cut_mid_member",
                       [](const std::string& b, const std::vector<std::size_t>& s) {
                         const std::size_t m = s.size() / 2;
                         return b.substr(0, (s[m] + s[m + 1]) / 2);
                       },
                       true},
        BgzfDamageCase{
            "zero_padding",
            [](const std::string& b, const std::vector<std::size_t>&) { return b + std::string(4096, '\0'); }, false},
        BgzfDamageCase{"trailing_garbage",
                       [](const std::string& b, const std::vector<std::size_t>&) { return b + "garbage"; }, true}),
    [](const auto& info) { return std::string(info.param.what); });

}  // namespace
}  // namespace colbin
