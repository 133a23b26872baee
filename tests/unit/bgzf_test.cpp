// BGZF decoded on several threads: for every way a stream can be whole or
// damaged, the bytes and the end handed out are the sequential decoder's
// (GzipSource) over the same stream, whatever the threads, the reads of the
// stream below and the capacities of the reads; BGZF is told from gzip by
// the first member's header; members in flight are bounded.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "binning/matrix_reader.h"
#include "binning/ordered_pool.h"
#include "binning/parallel_rows.h"
#include "codec/bgzf.h"
#include "codec/gzip.h"
#include "codec/gzip_backend.h"
#include "codec/gzip_stream.h"
#include "codec/stream_stack.h"
#include "support/fakes.h"
#include "support/gzip_bytes.h"

namespace colbin {
namespace {

using testing::bgzfMember;
using testing::gzipped;

// What a source gave: its bytes, then its end (no error) or failure.
struct Decoded {
  std::string text;
  std::optional<std::string> error;  // "op: description" of the failure
};

bool operator==(const Decoded& a, const Decoded& b) { return a.text == b.text && a.error == b.error; }

void PrintTo(const Decoded& d, std::ostream* os) {
  *os << d.text.size() << " bytes, then " << (d.error ? *d.error : std::string("the end"));
}

Decoded readToEnd(ByteSource& source, std::size_t capacity) {
  Decoded d;
  std::vector<char> buffer(capacity);
  for (;;) {
    const ReadResult r = source.read(buffer.data(), capacity);
    if (r.error) {
      d.error = r.error->op + ": " + r.error->description;
      return d;
    }
    if (r.value == 0) return d;
    d.text.append(buffer.data(), r.value);
  }
}

// A count matrix of `rows` rows.
std::string matrix(int rows) {
  std::string s = "gene";
  for (int c = 0; c < 20; ++c) s += "\tc" + std::to_string(c);
  s += '\n';
  for (int r = 0; r < rows; ++r) {
    s += "g" + std::to_string(r);
    for (int c = 0; c < 20; ++c) s += '\t' + std::to_string((r * 37 + c * 11) % 53 < 30 ? 0 : (r + c) % 97);
    s += '\n';
  }
  return s;
}

// A BGZF stream and where each of its members starts, the empty last one
// included.
struct Stream {
  std::string bytes;
  std::vector<std::size_t> starts;

  std::size_t end(std::size_t member) const { return member + 1 < starts.size() ? starts[member + 1] : bytes.size(); }
  std::size_t middle() const { return starts.size() / 2; }
};

Stream bgzfStream() {
  const std::string text = matrix(1500);
  Stream s;
  for (std::size_t at = 0; at < text.size(); at += 5000) {
    s.starts.push_back(s.bytes.size());
    s.bytes += bgzfMember(text.substr(at, 5000));
  }
  s.starts.push_back(s.bytes.size());
  s.bytes += bgzfMember("");
  return s;
}

struct Damage {
  const char* what;
  std::function<std::string(const Stream&)> make;
  bool readFails = false;  // a read of the file fails inside the middle member
  // A member read whole whose data or check fails: the member (by its
  // place) whose text, and every later one's, never goes out.
  std::function<std::size_t(const Stream&)> damagedMember = nullptr;
};

void PrintTo(const Damage& d, std::ostream* os) { *os << d.what; }

std::string flipped(std::string s, std::size_t at, unsigned char mask = 0x55) {
  s[at] = static_cast<char>(s[at] ^ mask);
  return s;
}

// The middle member's BSIZE moved by `by`.
std::string sizeMoved(const Stream& s, int by) {
  std::string b = s.bytes;
  const std::size_t at = s.starts[s.middle()] + 16;
  const unsigned bsize =
      static_cast<unsigned char>(b[at]) | static_cast<unsigned>(static_cast<unsigned char>(b[at + 1])) << 8;
  const unsigned moved = static_cast<unsigned>(static_cast<int>(bsize) + by);
  b[at] = static_cast<char>(moved & 0xff);
  b[at + 1] = static_cast<char>((moved >> 8) & 0xff);
  return b;
}

std::size_t kMiddle(const Stream& s) { return s.middle(); }

const std::vector<Damage>& damages() {
  static const std::vector<Damage> all = {
      {"whole", [](const Stream& s) { return s.bytes; }},
      {"no_empty_last_member", [](const Stream& s) { return s.bytes.substr(0, s.starts.back()); }},
      {"data_byte_of_the_middle_member",
       [](const Stream& s) {
         const std::size_t m = s.middle();
         return flipped(s.bytes, (s.starts[m] + 18 + s.end(m) - 8) / 2);
       },
       false, kMiddle},
      {"data_byte_of_the_first_member", [](const Stream& s) { return flipped(s.bytes, 18 + 40); }, false,
       [](const Stream&) { return std::size_t{0}; }},
      {"crc_of_the_middle_member", [](const Stream& s) { return flipped(s.bytes, s.end(s.middle()) - 8, 1); }, false,
       kMiddle},
      {"length_of_the_middle_member", [](const Stream& s) { return flipped(s.bytes, s.end(s.middle()) - 4, 1); }, false,
       kMiddle},
      {"cut_in_the_middle_member", [](const Stream& s) { return s.bytes.substr(0, s.starts[s.middle()] + 300); }},
      {"cut_in_a_header", [](const Stream& s) { return s.bytes.substr(0, s.starts[s.middle()] + 14); }},
      {"bsize_one_short", [](const Stream& s) { return sizeMoved(s, -1); }},
      {"bsize_one_long", [](const Stream& s) { return sizeMoved(s, 1); }},
      {"bsize_too_short_for_a_member",
       [](const Stream& s) { return sizeMoved(s, -static_cast<int>(s.end(s.middle()) - s.starts[s.middle()]) + 10); }},
      {"plain_gzip_member_in_the_middle",
       [](const Stream& s) {
         const std::size_t at = s.starts[s.middle()];
         return s.bytes.substr(0, at) + gzipped(matrix(30)) + s.bytes.substr(at);
       }},
      {"garbage_for_a_header", [](const Stream& s) { return flipped(s.bytes, s.starts[s.middle()]); }},
      {"zero_padding", [](const Stream& s) { return s.bytes + std::string(512 - s.bytes.size() % 512, '\0'); }},
      {"zero_padding_then_garbage", [](const Stream& s) { return s.bytes + std::string(100, '\0') + "garbage"; }},
      {"trailing_garbage", [](const Stream& s) { return s.bytes + "garbage"; }},
      {"read_failure_in_the_middle_member", [](const Stream& s) { return s.bytes; }, true},
  };
  return all;
}

class BgzfDamage : public ::testing::TestWithParam<Damage> {};

// What the sequential decoder gives over the file as the program reads
// other gzip.
Decoded sequential(const std::string& file, std::size_t failAfter) {
  testing::MemorySource source(file, SIZE_MAX, failAfter);
  std::string error;
  Decoded d;
  d.text = testing::gunzippedInWindows(source, error);
  if (!error.empty()) d.error = "read: " + error;
  return d;
}

TEST_P(BgzfDamage, GivesWhatTheSequentialDecoderGivesButNoTextOfADamagedMember) {
  // The sequential decoder hands out a damaged member's text until the
  // damage is found (garbage rows, a row label "gene350"); a member read
  // whole carries its check, so its text goes out only when it holds.
  const Damage& d = GetParam();
  const Stream stream = bgzfStream();
  const std::string file = d.make(stream);
  const std::size_t failAfter = d.readFails ? stream.starts[stream.middle()] + 200 : SIZE_MAX;
  Decoded expected = sequential(file, failAfter);
  if (d.damagedMember) {
    const std::size_t m = d.damagedMember(stream);
    // The text of the members before it (an empty file is no gzip stream).
    const Decoded before = m == 0 ? Decoded{} : sequential(stream.bytes.substr(0, stream.starts[m]), SIZE_MAX);
    ASSERT_EQ(before.error, std::nullopt);
    expected.text = before.text;
    ASSERT_TRUE(expected.error.has_value());
  } else {
    EXPECT_GT(expected.text.size(), 0u);
  }
  struct Reads {
    std::size_t chunk;     // the most a read of the file gives
    std::size_t capacity;  // the room of each read of the decoder
  };
  for (const Reads reads : {Reads{SIZE_MAX, std::size_t{1} << 20}, Reads{7, 100}, Reads{65536, 1}, Reads{1, 4096}}) {
    SCOPED_TRACE("chunk " + std::to_string(reads.chunk) + ", capacity " + std::to_string(reads.capacity));
    for (const unsigned workers : {1u, 2u, 4u}) {
      SCOPED_TRACE(std::to_string(workers) + " workers");
      codec::BgzfSource bgzf(std::make_shared<testing::MemorySource>(file, reads.chunk, failAfter), workers);
      EXPECT_EQ(readToEnd(bgzf, reads.capacity), expected);
      EXPECT_EQ(bgzf.threads(), workers);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, BgzfDamage, ::testing::ValuesIn(damages()),
                         [](const auto& info) { return std::string(info.param.what); });

// An inflater for the reading thread alone: on a worker of the pool, out of
// memory.
std::thread::id readingThread;
std::atomic<int> inflatersRefused{0};
std::unique_ptr<codec::MemberInflater> readingThreadOnly() {
  if (std::this_thread::get_id() != readingThread) {
    inflatersRefused.fetch_add(1);
    throw std::bad_alloc();
  }
  return codec::defaultBackend().newInflater();
}

// Workers that cannot have an inflater decode nothing: the members they took
// are left to the reading thread, which decodes them as the sequential
// decoder would, and the text is whole. Such a worker used to end the run in
// std::terminate.
TEST(Bgzf, WorkersLeftWithoutMemoryLeaveTheMembersToTheReadingThread) {
  const std::string text = matrix(3000);
  codec::Backend scarce = codec::defaultBackend();
  scarce.newInflater = readingThreadOnly;
  readingThread = std::this_thread::get_id();
  inflatersRefused = 0;
  {
    codec::BgzfSource bgzf(std::make_shared<testing::MemorySource>(testing::bgzipped(text, 5000)), 3, scarce);
    const Decoded d = readToEnd(bgzf, 65536);
    EXPECT_EQ(d.text, text);
    EXPECT_FALSE(d.error);
  }
  // Some member fell to a worker, which was refused its inflater.
  EXPECT_GT(inflatersRefused.load(), 0);
}

// BGZF is told by the first member's header: the gzip magic, FEXTRA alone
// and the BC subfield of length 2 first in the extra field.
TEST(Bgzf, ToldByTheFirstMembersHeader) {
  const std::string header = bgzfMember("x").substr(0, codec::kBgzfHeaderSize);
  EXPECT_TRUE(codec::looksBgzf(header));
  struct Case {
    const char* what;
    std::string head;
  };
  for (const Case& c : std::vector<Case>{
           {"plain gzip", gzipped("x")},
           {"cut short", header.substr(0, codec::kBgzfHeaderSize - 1)},
           {"a name too", flipped(header, 3, 0x08)},
           {"another subfield", flipped(header, 12, 'B' ^ 'Z')},
           {"subfield of another length", flipped(header, 14, 0x06)},
           {"extra field too short", flipped(header, 10, 0x06 ^ 0x04)},
       }) {
    EXPECT_FALSE(codec::looksBgzf(c.head)) << c.what;
  }
}

// One pool serves a file's rows, its BGZF input and its BGZF output at
// once, the jobs of each waiting on those of the others: with blocks of a
// few lines, members of 1,000 bytes and many threads, the account and the
// compressed bytes are those of one thread.
TEST(Bgzf, OnePoolServesTheRowsTheInputAndTheOutputOfAFile) {
  const std::string file = testing::bgzipped(matrix(3000), 1000);
  const auto binned = [&file](unsigned threads, std::size_t blockSize) {
    WorkerPool pool(threads);
    ParallelRows rows(pool, blockSize);
    MatrixReader reader(rows);
    testing::CapturedEcho console;
    testing::FakeClock clock;
    FixedSeeds seeds(5);
    seeds.startFile("m.txt");
    codec::InputStack input(std::make_shared<testing::MemorySource>(file, 777), {}, pool);
    testing::MemorySink sink;
    {
      codec::OutputStack output(input, sink, pool);
      OutputBuffer out(&output, 256);
      const MatrixReport report =
          reader.read(input, out, ReaderServices{console, clock, seeds, simd::bestScanKernels()},
                      LineReader::kDefaultBlockSize, input.busyThreads());
      EXPECT_FALSE(report.readError);
      out.flush();
      EXPECT_FALSE(output.finish());
    }
    return console.text() + "\n" + sink.bytes();
  };
  const std::string one = binned(1, ParallelRows::kDefaultBlockSize);
  for (const unsigned threads : {2U, 3U, 8U, 16U}) {
    for (const std::size_t blockSize : {std::size_t{64}, std::size_t{1000}}) {
      SCOPED_TRACE(::testing::Message() << threads << " threads, blocks of " << blockSize);
      EXPECT_EQ(binned(threads, blockSize), one);
    }
  }
}

// The stack reads a BGZF file with its members decoded on the threads of
// the run (the pool's, none kept busy besides them), and other gzip on a
// thread of its own.
TEST(Bgzf, StackDecodesOnTheThreadsOfTheRun) {
  const std::string text = matrix(100);
  struct Case {
    std::string file;
    unsigned threads;
    const char* format;
    unsigned busy;
  };
  for (const Case& c : std::vector<Case>{{testing::bgzipped(text), 1, "bgzf", 0},
                                         {testing::bgzipped(text), 2, "bgzf", 0},
                                         {testing::bgzipped(text), 4, "bgzf", 0},
                                         {gzipped(text), 4, "gzip", 1}}) {
    SCOPED_TRACE(std::string(c.format) + " at -t " + std::to_string(c.threads));
    codec::InputStack input(std::make_shared<testing::MemorySource>(c.file), {}, c.threads);
    ASSERT_FALSE(input.formats().empty());
    EXPECT_EQ(std::string(input.formats().front()->name), c.format);
    EXPECT_EQ(input.busyThreads(), c.busy);
    bool clean = false;
    EXPECT_EQ(testing::readAll(input, clean), text);
    EXPECT_TRUE(clean);
  }
}

// The file, counting the bytes read from it.
class CountingSource final : public ByteSource {
 public:
  explicit CountingSource(std::string data) : data_(std::move(data)) {}
  ReadResult read(char* dst, std::size_t capacity) override {
    const std::size_t n = std::min(capacity, data_.size() - pos_);
    std::memcpy(dst, data_.data() + pos_, n);
    pos_ += n;
    return ReadResult{n, std::nullopt};
  }
  std::size_t pos() const { return pos_; }

 private:
  std::string data_;
  std::size_t pos_ = 0;
};

// Only a bounded number of members is read ahead of the one handed out,
// and stopping early leaves no thread behind.
TEST(Bgzf, ReadsABoundedNumberOfMembersAhead) {
  constexpr std::size_t kPiece = 1000;
  const std::string file = testing::bgzipped(matrix(60000), kPiece);
  // Each member holds at most its text and its framing, and the file is
  // read in pieces of 256 KiB.
  const std::size_t bound = codec::BgzfSource::kMostInFlight * (kPiece + 100) + (std::size_t{1} << 18);
  ASSERT_GT(file.size(), 2 * bound);
  auto counting = std::make_shared<CountingSource>(file);
  {
    codec::BgzfSource bgzf(counting, 4);
    char c = 0;
    ASSERT_EQ(bgzf.read(&c, 1).value, 1u);
    EXPECT_EQ(c, 'g');
  }
  EXPECT_LE(counting->pos(), bound);
}

}  // namespace
}  // namespace colbin
