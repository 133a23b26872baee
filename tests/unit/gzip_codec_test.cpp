// The gzip layer: the decoder and encoder of every backend this build has,
// against each other, against files written by the gzip program, and over
// every way compressed data can be broken; the stream decorators over tiny
// reads and tiny buffers; and the read-ahead thread, which must hand over the
// same bytes and the same end as the source it reads.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "codec/gzip.h"
#include "codec/gzip_stream.h"
#include "codec/peek_source.h"
#include "codec/read_ahead.h"
#include "support/fakes.h"
#include "support/gzip_bytes.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace colbin {
namespace {

namespace fs = std::filesystem;
using codec::Backend;
enum class Status { Data, End, Failed };
Status statusOf(const ReadResult& r) { return r.error ? Status::Failed : r.value > 0 ? Status::Data : Status::End; }

const fs::path kGzipFixtures = testing::fromUtf8(COLBIN_TEST_DATA) / "fixtures" / "gzip";
const fs::path kMatrices = testing::fromUtf8(COLBIN_TEST_DATA) / "fixtures" / "matrices";

// A count matrix like the real inputs (compresses well), then bytes from a
// small generator (barely compresses), so both the matching and the stored
// paths of the coders run.
std::string sampleData(std::size_t rows = 2000, std::size_t noise = 20000) {
  std::string s = "gene";
  for (int c = 0; c < 30; ++c) s += "\tcell" + std::to_string(c);
  s += '\n';
  std::uint64_t x = 88172645463325252ull;
  auto next = [&x] {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return x;
  };
  for (std::size_t r = 0; r < rows; ++r) {
    s += "Gene" + std::to_string(r);
    for (int c = 0; c < 30; ++c) s += '\t' + std::to_string(next() % 7 < 5 ? 0 : next() % 40);
    s += '\n';
  }
  for (std::size_t i = 0; i < noise; ++i) s += static_cast<char>(next() & 0xff);
  return s;
}

// Compresses through GzipSink, handing over `piece` bytes a write: a BGZF
// file, its pieces compressed on up to `threads` threads.
std::string gzip(const Backend& backend, const std::string& data, std::size_t piece = 4096,
                 std::size_t outputSize = codec::GzipSink::kDefaultOutputSize, unsigned threads = 1) {
  testing::MemorySink sink;
  codec::GzipSink gz(sink, backend, threads, outputSize);
  for (std::size_t at = 0; at < data.size(); at += piece) {
    EXPECT_FALSE(gz.write(data.data() + at, std::min(piece, data.size() - at)));
  }
  EXPECT_FALSE(gz.finish());
  return sink.bytes();
}

// One plain gzip member of the whole of `data`, as the gzip program writes
// it (no extra field), through GzipEncoder.
std::string gzipMember(const Backend& backend, const std::string& data) {
  codec::GzipEncoder encoder(backend);
  std::string out;
  std::vector<char> buffer(4096);
  std::size_t taken = 0;
  for (;;) {
    const codec::GzipEncoder::Step s =
        encoder.encode(data.data() + taken, data.size() - taken, buffer.data(), buffer.size(), true);
    taken += s.consumed;
    out.append(buffer.data(), s.produced);
    if (s.done) return out;
    if (s.consumed == 0 && s.produced == 0) {
      ADD_FAILURE() << "the gzip encoder stopped";
      return out;
    }
  }
}

struct Decoded {
  std::string bytes;
  Status status = Status::Data;
  std::string error;
};

// Reads a source to its end or failure, `capacity` bytes a read.
Decoded drain(ByteSource& source, std::size_t capacity = 65536) {
  Decoded d;
  std::vector<char> buffer(capacity);
  for (;;) {
    const ReadResult r = source.read(buffer.data(), capacity);
    if (statusOf(r) != Status::Data) {
      d.status = statusOf(r);
      d.error = r.error ? r.error->description : "";
      return d;
    }
    EXPECT_GE(r.value, 1u);
    EXPECT_LE(r.value, capacity);
    d.bytes.append(buffer.data(), r.value);
  }
}

// Decompresses through GzipSource, the compressed bytes coming `chunk` at a
// time.
Decoded gunzip(const Backend& backend, const std::string& compressed, std::size_t chunk = SIZE_MAX,
               std::size_t capacity = 65536, std::size_t inputSize = codec::GzipSource::kDefaultInputSize) {
  testing::MemorySource inner(compressed, chunk);
  codec::GzipSource source(inner, backend, inputSize);
  return drain(source, capacity);
}

std::string name(const Backend* b) { return b->name; }

// The member our encoder writes, with its 10-byte header replaced by one
// with the given flags and optional fields (FEXTRA, FNAME, FCOMMENT, FHCRC).
std::string withHeader(const Backend& backend, const std::string& member, unsigned flags, const std::string& extra,
                       const std::string& fileName, const std::string& comment) {
  std::string h = member.substr(0, 10);
  h[3] = static_cast<char>(flags);
  if (flags & 0x04) {
    h += static_cast<char>(extra.size() & 0xff);
    h += static_cast<char>(extra.size() >> 8);
    h += extra;
  }
  if (flags & 0x08) h += fileName + '\0';
  if (flags & 0x10) h += comment + '\0';
  if (flags & 0x02) {
    const std::uint32_t crc = backend.crc32(0, reinterpret_cast<const unsigned char*>(h.data()), h.size());
    h += static_cast<char>(crc & 0xff);
    h += static_cast<char>((crc >> 8) & 0xff);
  }
  return h + member.substr(10);
}

// A BGZF member as bgzip writes them: FEXTRA with the "BC" subfield giving
// the member's size less one.
std::string bgzfMember(const Backend& backend, const std::string& data) {
  const std::string member = gzipMember(backend, data);
  std::string extra = "BC";
  extra += '\x02';
  extra += '\x00';
  const std::size_t bsize = member.size() + 6 + 2 - 1;
  extra += static_cast<char>(bsize & 0xff);
  extra += static_cast<char>(bsize >> 8);
  return withHeader(backend, member, 0x04, extra, "", "");
}

// The end-of-file marker of BGZF: an empty member.
const std::string kBgzfEof(
    "\x1f\x8b\x08\x04\x00\x00\x00\x00\x00\xff\x06\x00\x42\x43\x02\x00\x1b\x00\x03\x00"
    "\x00\x00\x00\x00\x00\x00\x00\x00",
    28);

// Every build codes with ISA-L; those with tests carry zlib too.
TEST(GzipBackends, DefaultIsFirstAndNamed) {
  const std::vector<const Backend*> all = codec::availableBackends();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(&codec::defaultBackend(), all.front());
  EXPECT_EQ(name(all[0]), "isal");
  EXPECT_EQ(name(all[1]), "zlib");
}

TEST(GzipBackends, Crc32IsGzips) {
  const std::string text = "123456789";
  for (const Backend* b : codec::availableBackends()) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    EXPECT_EQ(b->crc32(0, p, text.size()), 0xCBF43926u) << name(b);
    EXPECT_EQ(b->crc32(b->crc32(0, p, 4), p + 4, 5), 0xCBF43926u) << name(b) << " continued";
    EXPECT_EQ(b->crc32(7, p, 0), 7u) << name(b) << " on nothing";
  }
}

TEST(GzipMagic, OnlyTheTwoBytes) {
  EXPECT_TRUE(codec::looksGzip("\x1f\x8b", 2));
  EXPECT_TRUE(codec::looksGzip("\x1f\x8b\x08rest", 7));
  EXPECT_FALSE(codec::looksGzip("\x1f", 1));
  EXPECT_FALSE(codec::looksGzip("\x8b\x1f", 2));
  EXPECT_FALSE(codec::looksGzip("gene\tcell", 9));
  EXPECT_FALSE(codec::looksGzip("", 0));
}

// Every encoder's output read by every decoder, with the data written in
// pieces of several sizes (one byte at a time included) and small output
// buffers.
TEST(GzipRoundTrip, EveryEncoderByEveryDecoder) {
  const std::string data = sampleData();
  for (const Backend* enc : codec::availableBackends()) {
    for (const std::size_t piece : {std::size_t{1}, std::size_t{777}, data.size()}) {
      for (const std::size_t outputSize : {std::size_t{64}, codec::GzipSink::kDefaultOutputSize}) {
        if (piece == 1 && outputSize != 64) continue;  // slow and adds nothing
        const std::string compressed = gzip(*enc, data, piece, outputSize);
        ASSERT_TRUE(codec::looksGzip(compressed.data(), compressed.size()));
        EXPECT_LT(compressed.size(), data.size());
        for (const Backend* dec : codec::availableBackends()) {
          const Decoded d = gunzip(*dec, compressed);
          EXPECT_EQ(d.status, Status::End) << name(enc) << " -> " << name(dec) << ": " << d.error;
          EXPECT_TRUE(d.bytes == data) << name(enc) << " -> " << name(dec) << " piece " << piece;
        }
      }
    }
  }
}

TEST(GzipRoundTrip, NothingWrittenIsAnEmptyMember) {
  for (const Backend* enc : codec::availableBackends()) {
    const std::string compressed = gzip(*enc, "");
    for (const Backend* dec : codec::availableBackends()) {
      const Decoded d = gunzip(*dec, compressed);
      EXPECT_EQ(d.status, Status::End) << name(enc) << " -> " << name(dec) << ": " << d.error;
      EXPECT_EQ(d.bytes, "");
    }
  }
}

// The same stream, however it is cut: the compressed bytes handed over a few
// at a time, the output asked for a byte at a time, a decoder input buffer of
// one byte. Every combination must give the same bytes.
TEST(GzipSourceTest, TinyChunksAndCapacities) {
  const std::string data = sampleData(150);
  for (const Backend* enc : codec::availableBackends()) {
    const std::string stream = gzip(*enc, data) + gzip(*enc, "") + gzip(*enc, data.substr(0, 1000));
    const std::string expected = data + data.substr(0, 1000);
    for (const Backend* dec : codec::availableBackends()) {
      for (const std::size_t chunk : {std::size_t{1}, std::size_t{3}, std::size_t{4096}, SIZE_MAX}) {
        for (const std::size_t capacity : {std::size_t{1}, std::size_t{7}, std::size_t{65536}}) {
          for (const std::size_t inputSize : {std::size_t{1}, std::size_t{5}, codec::GzipSource::kDefaultInputSize}) {
            const Decoded d = gunzip(*dec, stream, chunk, capacity, inputSize);
            EXPECT_EQ(d.status, Status::End) << d.error;
            EXPECT_TRUE(d.bytes == expected) << name(enc) << " -> " << name(dec) << " chunk " << chunk << " capacity "
                                             << capacity << " input " << inputSize;
          }
        }
      }
    }
  }
}

// Files the gzip program wrote: -9 with the file's name in the header, and
// three members (-1, an empty one, -6) one after the other.
TEST(GzipFiles, WrittenByTheGzipProgram) {
  const struct {
    const char* gz;
    const char* plain;
  } files[] = {{"wide_400cols.txt.gz", "wide_400cols.txt"}, {"negative_16cols_3members.txt.gz", "negative_16cols.txt"}};
  for (const auto& f : files) {
    const std::string compressed = testing::readFile(kGzipFixtures / f.gz);
    const std::string plain = testing::readFile(kMatrices / f.plain);
    ASSERT_FALSE(plain.empty()) << f.plain;
    for (const Backend* dec : codec::availableBackends()) {
      for (const std::size_t chunk : {std::size_t{1}, SIZE_MAX}) {
        const Decoded d = gunzip(*dec, compressed, chunk);
        EXPECT_EQ(d.status, Status::End) << f.gz << " " << name(dec) << ": " << d.error;
        EXPECT_TRUE(d.bytes == plain) << f.gz << " " << name(dec);
      }
    }
  }
}

// Zero bytes after the last member (tape and block padding) end the stream
// as gzip -d ends it: cleanly, whatever their number and however they come.
TEST(GzipFiles, ZeroPaddingAfterTheLastMemberIsAccepted) {
  const std::string data = sampleData(300);
  const std::string member = gzipMember(codec::defaultBackend(), data);
  for (const std::size_t zeros : {std::size_t{1}, std::size_t{7}, 512 - member.size() % 512, std::size_t{10240}}) {
    for (const std::string& file : {member + std::string(zeros, '\0'), member + member + std::string(zeros, '\0')}) {
      for (const Backend* dec : codec::availableBackends()) {
        for (const std::size_t chunk : {std::size_t{1}, std::size_t{100}, SIZE_MAX}) {
          const Decoded d = gunzip(*dec, file, chunk);
          const std::string where = name(dec) + " zeros " + std::to_string(zeros) + " chunk " + std::to_string(chunk);
          EXPECT_EQ(d.status, Status::End) << where << ": " << d.error;
          EXPECT_TRUE(d.bytes == (file.size() > member.size() + zeros ? data + data : data)) << where;
        }
      }
    }
  }
}

// Optional header fields of every kind, a BGZF file (many members, each with
// an extra field, and the empty end-of-file member), and plain members and
// BGZF files written by different backends one after the other.
TEST(GzipFiles, HeaderFieldsAndManyMembers) {
  const std::string data = sampleData(300);
  const Backend& first = codec::defaultBackend();
  const std::string member = gzipMember(first, data);
  const std::string headers[] = {
      withHeader(first, member, 0x08, "", "m.txt", ""),
      withHeader(first, member, 0x10, "", "", "a comment"),
      withHeader(first, member, 0x04, std::string("AB\x03\x00xyz", 7), "", ""),
      withHeader(first, member, 0x04, "", "", ""),  // an empty extra field
      withHeader(first, member, 0x02, "", "", ""),
      withHeader(first, member, 0x1e, std::string(300, 'e'), "name", "comment"),
  };
  std::string bgzf;
  std::size_t at = 0;
  for (const std::size_t size : {std::size_t{20000}, std::size_t{1}, std::size_t{20000}}) {
    bgzf += bgzfMember(first, data.substr(at, size));
    at += size;
  }
  bgzf += kBgzfEof;
  const std::string bgzfData = data.substr(0, at);
  std::string mixed;
  for (const Backend* enc : codec::availableBackends()) mixed += gzipMember(*enc, data) + gzip(*enc, data);

  for (const Backend* dec : codec::availableBackends()) {
    for (const std::string& h : headers) {
      for (const std::size_t chunk : {std::size_t{1}, SIZE_MAX}) {
        const Decoded d = gunzip(*dec, h, chunk);
        EXPECT_EQ(d.status, Status::End) << name(dec) << ": " << d.error;
        EXPECT_TRUE(d.bytes == data) << name(dec) << " flags " << int(h[3]);
      }
    }
    const Decoded b = gunzip(*dec, bgzf, 4096, 1000);
    EXPECT_EQ(b.status, Status::End) << b.error;
    EXPECT_TRUE(b.bytes == bgzfData) << name(dec) << " BGZF";
    const Decoded eofOnly = gunzip(*dec, kBgzfEof);
    EXPECT_EQ(eofOnly.status, Status::End) << eofOnly.error;
    EXPECT_EQ(eofOnly.bytes, "");
    const Decoded m = gunzip(*dec, mixed);
    EXPECT_EQ(m.status, Status::End) << m.error;
    EXPECT_EQ(m.bytes.size(), 2 * data.size() * codec::availableBackends().size());
  }
}

// What a decoder delivers before a fault.
enum class Before {
  All,      // every byte of the data
  AllThen,  // every byte of the data, then the start of it again (a second member)
  Prefix,   // the start of the data
  Any,      // something, perhaps wrong bytes (the CRC check comes at the end)
};

struct CorruptCase {
  const char* what;
  std::string (*make)(const std::string& good, const std::string& data);
  Before before;
  const char* errorHas;  // "" when the wording is the library's own
};

std::string flip(std::string s, std::size_t at) {
  s[at] = static_cast<char>(s[at] ^ 0x55);
  return s;
}

const CorruptCase kCorrupt[] = {
    {"empty input", [](const std::string&, const std::string&) { return std::string(); }, Before::Prefix,
     "no gzip data"},
    {"magic only", [](const std::string&, const std::string&) { return std::string("\x1f\x8b"); }, Before::Prefix,
     "unexpected end"},
    {"not gzip", [](const std::string&, const std::string&) { return std::string("gene\tcell\n"); }, Before::Prefix,
     "not in gzip format"},
    {"cut in the header", [](const std::string& g, const std::string&) { return g.substr(0, 5); }, Before::Prefix,
     "unexpected end"},
    {"cut in the middle", [](const std::string& g, const std::string&) { return g.substr(0, g.size() / 2); },
     Before::Prefix, "unexpected end"},
    {"cut in the trailer", [](const std::string& g, const std::string&) { return g.substr(0, g.size() - 3); },
     Before::All, "unexpected end"},
    {"second member cut", [](const std::string& g, const std::string&) { return g + g.substr(0, g.size() / 3); },
     Before::AllThen, "unexpected end"},
    {"byte flipped in the middle", [](const std::string& g, const std::string&) { return flip(g, g.size() / 2); },
     Before::Any, ""},
    {"CRC flipped", [](const std::string& g, const std::string&) { return flip(g, g.size() - 6); }, Before::All,
     "incorrect data check"},
    // The same words for both checks, with every backend.
    {"length flipped", [](const std::string& g, const std::string&) { return flip(g, g.size() - 2); }, Before::All,
     "incorrect data check (the CRC-32 or length in the gzip trailer does not match)"},
    {"trailing garbage", [](const std::string& g, const std::string&) { return g + "garbage\n"; }, Before::All,
     "trailing garbage"},
    {"trailing zeros then garbage",
     [](const std::string& g, const std::string&) { return g + std::string(512, '\0') + "garbage"; }, Before::All,
     "trailing garbage"},
    {"trailing zeros then a member",
     [](const std::string& g, const std::string&) { return g + std::string(10, '\0') + g; }, Before::All,
     "trailing garbage"},
    {"zeros before the first member",
     [](const std::string& g, const std::string&) { return std::string(10, '\0') + g; }, Before::Prefix,
     "not in gzip format"},
    {"trailing 1f only", [](const std::string& g, const std::string&) { return g + "\x1f"; }, Before::All,
     "unexpected end"},
    {"trailing 1f then garbage",
     [](const std::string& g, const std::string&) { return g + std::string("\x1f\x00", 2); }, Before::All,
     "trailing garbage"},
    {"unknown method", [](const std::string& g, const std::string&) { return g.substr(0, 2) + '\x07' + g.substr(3); },
     Before::Prefix, "unknown compression method 7"},
    {"reserved flag", [](const std::string& g, const std::string&) { return g.substr(0, 3) + '\x20' + g.substr(4); },
     Before::Prefix, "reserved flags"},
    {"header CRC wrong",
     [](const std::string& g, const std::string&) {
       // FHCRC with a CRC of 0 (the right one is not 0 for this header).
       return g.substr(0, 3) + '\x02' + g.substr(4, 6) + std::string(2, '\0') + g.substr(10);
     },
     Before::Prefix, "header CRC mismatch"},
    {"bad block type", [](const std::string& g, const std::string&) { return g.substr(0, 10) + '\x07' + g.substr(11); },
     Before::Prefix, ""},
};

// Every kind of broken data, through every decoder, read in one piece and a
// byte at a time: a failure with the decoder's words, after the bytes
// decoded before the fault; and the decoders agree on what they deliver
// where the data fixes it.
TEST(GzipCorrupt, EveryCaseFailsAfterTheGoodBytes) {
  const std::string data = sampleData(400);
  const std::string good = gzipMember(codec::defaultBackend(), data);
  for (const CorruptCase& c : kCorrupt) {
    const std::string broken = c.make(good, data);
    std::vector<std::string> delivered;
    for (const Backend* dec : codec::availableBackends()) {
      for (const std::size_t chunk : {std::size_t{1}, std::size_t{100}, SIZE_MAX}) {
        const Decoded d = gunzip(*dec, broken, chunk, 4096);
        const std::string where = std::string(c.what) + " " + name(dec) + " chunk " + std::to_string(chunk);
        EXPECT_EQ(d.status, Status::Failed) << where;
        EXPECT_FALSE(d.error.empty()) << where;
        EXPECT_NE(d.error.find(c.errorHas), std::string::npos) << where << ": " << d.error;
        if (c.before == Before::All) {
          EXPECT_TRUE(d.bytes == data) << where << ": " << d.bytes.size() << " bytes";
        } else if (c.before == Before::AllThen) {
          EXPECT_TRUE(d.bytes.compare(0, data.size(), data) == 0) << where;
          EXPECT_TRUE(data.compare(0, d.bytes.size() - data.size(), d.bytes, data.size()) == 0) << where;
        } else if (c.before == Before::Prefix) {
          EXPECT_TRUE(data.compare(0, d.bytes.size(), d.bytes) == 0) << where;
        }
        if (c.before == Before::All) delivered.push_back(d.bytes);
      }
    }
    for (const std::string& d : delivered) EXPECT_TRUE(d == delivered.front()) << c.what;
  }
}

// A failed read of the compressed file is passed on as it is, after the
// bytes decoded from what came before it.
TEST(GzipSourceTest, InnerFailurePassesThrough) {
  const std::string data = sampleData(400);
  const std::string good = gzip(codec::defaultBackend(), data);
  for (const Backend* dec : codec::availableBackends()) {
    testing::MemorySource inner(good, 1000, good.size() / 2);
    codec::GzipSource source(inner, *dec);
    const Decoded d = drain(source, 512);
    EXPECT_EQ(d.status, Status::Failed);
    EXPECT_EQ(d.error, "Input/output error");
    EXPECT_FALSE(d.bytes.empty());
    EXPECT_TRUE(data.compare(0, d.bytes.size(), d.bytes) == 0) << name(dec);
    // It stays failed.
    char c = 0;
    EXPECT_EQ(source.read(&c, 1).error.has_value(), true);
  }
}

// BGZF members: each a gzip member whose FEXTRA holds BC with BSIZE, the
// member's size less one, at most a block, whatever the text (text that does
// not shrink is stored); equal texts give equal members, whatever the
// encoder coded before; every backend reads every other's, with the EOF
// block after them.
TEST(BgzfBlockEncoderTest, MembersOfAtMostABlockThatEveryBackendReads) {
  const std::vector<std::string> texts = {sampleData(2000, 0).substr(0, codec::kBgzfBlockText),
                                          sampleData(10, codec::kBgzfBlockText).substr(0, codec::kBgzfBlockText),
                                          std::string("x"), std::string()};
  for (const Backend* enc : codec::availableBackends()) {
    codec::BgzfBlockEncoder encoder(*enc);
    std::vector<char> out(codec::kBgzfMaxBlock);
    std::string file;
    std::string plain;
    std::vector<std::string> first;
    for (int round = 0; round < 2; ++round) {
      for (std::size_t i = 0; i < texts.size(); ++i) {
        const std::string& text = texts[i];
        const std::size_t size = encoder.encode(text.data(), text.size(), out.data());
        const std::string member(out.data(), size);
        const std::string where = name(enc) + " text " + std::to_string(i);
        ASSERT_LE(size, codec::kBgzfMaxBlock) << where;
        EXPECT_EQ(member.substr(0, 4), std::string("\x1f\x8b\x08\x04", 4)) << where;
        EXPECT_EQ(member.substr(10, 6), std::string("\x06\x00"
                                                    "BC"
                                                    "\x02\x00",
                                                    6))
            << where;
        const std::size_t bsize =
            static_cast<unsigned char>(member[16]) | std::size_t{static_cast<unsigned char>(member[17])} << 8;
        EXPECT_EQ(bsize, size - 1) << where;
        if (round == 0) {
          first.push_back(member);
        } else {
          EXPECT_TRUE(member == first[i]) << where << ": coded otherwise after other texts";
        }
        file += member;
        plain += text;
      }
    }
    file += std::string(reinterpret_cast<const char*>(codec::kBgzfEof), sizeof codec::kBgzfEof);
    for (const Backend* dec : codec::availableBackends()) {
      const Decoded d = gunzip(*dec, file, 1000);
      EXPECT_EQ(d.status, Status::End) << name(enc) << " by " << name(dec) << ": " << d.error;
      EXPECT_TRUE(d.bytes == plain) << name(enc) << " by " << name(dec);
    }
  }
}

// Equal texts give equal members from every encoder, wherever in memory its
// stream lies. igzip's level 1 files the third byte of a text under a bucket of
// its hash table taken from the stream's address, not from the text (which is
// why gzip_isal.cpp places every stream where that bucket is the same): a
// text whose first bytes hash to that bucket, and come again further on,
// is coded otherwise. These 2048 texts of 64 bytes (a table of 128 buckets
// at that size) repeat their bytes 2 to 13 at 30, so some of them meet the
// bucket of each encoder.
TEST(BgzfBlockEncoderTest, EqualMembersFromEveryEncoder) {
  const std::vector<std::string> texts = testing::probeTexts();
  for (const Backend* enc : codec::availableBackends()) {
    std::vector<std::unique_ptr<codec::BgzfBlockEncoder>> encoders;
    for (int k = 0; k < 4; ++k) encoders.push_back(std::make_unique<codec::BgzfBlockEncoder>(*enc));
    std::vector<char> out(codec::kBgzfMaxBlock);
    int differ = 0;
    for (const std::string& text : texts) {
      const std::string first(out.data(), encoders[0]->encode(text.data(), text.size(), out.data()));
      for (std::size_t k = 1; k < encoders.size(); ++k)
        differ += std::string(out.data(), encoders[k]->encode(text.data(), text.size(), out.data())) != first;
    }
    EXPECT_EQ(differ, 0) << name(enc) << ": texts coded otherwise by another encoder";
  }
}

// A narrow matrix's output: short rows of small sums, the text whose
// compression bounds a run.
std::string narrowRows(std::size_t rows) {
  std::string s;
  std::uint64_t x = 0x9E3779B97F4A7C15ull;
  for (std::size_t r = 0; r < rows; ++r) {
    x = x * 6364136223846793005ull + 1442695040888963407ull;
    s += "g" + std::to_string(r);
    for (int b = 0; b < 8; ++b) s += '\t' + std::to_string((x >> (8 * b)) % 13);
    s += '\n';
  }
  return s;
}

// The compressed bytes are a function of the text alone, not of the sizes
// of the writes that handed it over nor of the threads that compressed it:
// a byte at a time, sizes on either side of the pieces, the whole text at
// once, on one thread to more threads than pieces in flight. The file is
// BGZF, its text cut at fixed offsets, and every backend reads it back.
TEST(GzipSinkTest, TheSameBytesHoweverTheTextIsWrittenAndOnAnyThreads) {
  const std::string data = sampleData(12000, 300000);
  ASSERT_GT(data.size(), 3 * codec::GzipSink::kPieceSize);
  for (const Backend* enc : codec::availableBackends()) {
    const std::string whole = gzip(*enc, data, data.size());
    EXPECT_EQ(testing::expectBgzf(whole), (data.size() + codec::kBgzfBlockText - 1) / codec::kBgzfBlockText);
    for (const unsigned threads : {1U, 2U, 3U, 8U, 40U}) {
      for (const std::size_t piece : {std::size_t{1}, std::size_t{1000}, std::size_t{65537},
                                      codec::GzipSink::kPieceSize - 1, codec::GzipSink::kPieceSize + 1, data.size()}) {
        if (piece == 1 && threads != 3) continue;  // slow, and the cuts are the same for every thread count
        const std::string bytes = gzip(*enc, data, piece, codec::GzipSink::kDefaultOutputSize, threads);
        EXPECT_TRUE(bytes == whole) << name(enc) << " writes of " << piece << " on " << threads << " threads";
      }
    }
    for (const Backend* dec : codec::availableBackends()) {
      const Decoded d = gunzip(*dec, whole);
      EXPECT_EQ(d.status, Status::End) << name(enc) << " -> " << name(dec) << ": " << d.error;
      EXPECT_TRUE(d.bytes == data) << name(enc) << " -> " << name(dec);
    }
  }
}

// Texts of no bytes, of less than a piece and of exactly a piece: the
// empty text is the end-of-file member alone, and no member is empty but
// that one, whatever the threads.
TEST(GzipSinkTest, ShortTextsAndWholePieces) {
  const std::string piece = narrowRows(20000).substr(0, codec::GzipSink::kPieceSize);
  const std::string eof(reinterpret_cast<const char*>(codec::kBgzfEof), sizeof codec::kBgzfEof);
  for (const Backend* enc : codec::availableBackends()) {
    for (const unsigned threads : {1U, 4U}) {
      const std::string where = name(enc) + " on " + std::to_string(threads);
      EXPECT_TRUE(gzip(*enc, "", 4096, codec::GzipSink::kDefaultOutputSize, threads) == eof) << where;
      for (const std::string& text : {std::string("g\t1\n"), piece, piece + piece, piece + "x"}) {
        const std::string bytes = gzip(*enc, text, 4096, codec::GzipSink::kDefaultOutputSize, threads);
        EXPECT_EQ(testing::expectBgzf(bytes), (text.size() + codec::kBgzfBlockText - 1) / codec::kBgzfBlockText)
            << where;
        EXPECT_TRUE(gunzip(*enc, bytes).bytes == text) << where;
      }
    }
  }
}

// Several threads compressing pieces at once must code each piece as one
// thread does, every time: some coders (igzip at levels 1 and 2) now and
// then code a piece otherwise when run on several threads at once. The
// text of a narrow output (about 2 MB, 31 pieces) is compressed 20 times
// on 4 threads and compared with one thread's file.
TEST(GzipSinkTest, ThreadsGiveTheBytesOfOneThreadEveryTime) {
  const std::string data = narrowRows(100000);
  for (const Backend* enc : codec::availableBackends()) {
    const std::string one = gzip(*enc, data, 1 << 20);
    int differ = 0;
    for (int run = 0; run < 20; ++run) {
      if (gzip(*enc, data, 1 << 20, codec::GzipSink::kDefaultOutputSize, 4) != one) ++differ;
    }
    EXPECT_EQ(differ, 0) << name(enc) << ": runs of 20 on 4 threads that differ from one thread's";
  }
}

// A failed write of the compressed output is reported once: the inner sink
// is not called again, and finish() fails; on one thread or several.
TEST(GzipSinkTest, InnerFailureReportedOnce) {
  // Incompressible, so the members are about as long as their text; more
  // pieces than 4 threads keep in flight, so a write fails before the end.
  const std::string data = sampleData(10, 1200000);
  for (const Backend* enc : codec::availableBackends()) {
    for (const unsigned threads : {1U, 4U}) {
      const std::string where = name(enc) + " on " + std::to_string(threads);
      testing::MemorySink sink(1000);
      codec::GzipSink gz(sink, *enc, threads, 512);
      bool ok = true;
      for (std::size_t at = 0; at < data.size() && ok; at += 4096) {
        ok = !gz.write(data.data() + at, std::min<std::size_t>(4096, data.size() - at));
      }
      EXPECT_FALSE(ok) << where;
      EXPECT_TRUE(gz.failed());
      const int writes = sink.writes();
      EXPECT_TRUE(gz.write("more", 4));
      EXPECT_TRUE(gz.finish());
      EXPECT_EQ(sink.writes(), writes) << where << ": the inner sink was called after its failure";
      EXPECT_LE(sink.bytes().size(), 1000u);
    }
    // A failure in the last write, the one finish() makes.
    testing::MemorySink sink(10);
    codec::GzipSink gz(sink, *enc);
    EXPECT_FALSE(gz.write("short", 5));
    EXPECT_TRUE(gz.finish());
    EXPECT_EQ(sink.writes(), 1);
  }
}

#if !defined(_WIN32)
// The output as a user checks it: gzip -t accepts it, zcat gives the data
// back, and so do bgzip -t and bgzip -d where bgzip is installed (it is in
// the benchmark's packages, not the tests'). (POSIX builds, where these
// programs are.)
TEST(GzipSinkTest, GzipAndBgzipProgramsReadTheOutput) {
  const std::string data = sampleData(3000) + narrowRows(30000);
  testing::TempDir dir;
  const std::string bgzipProgram = "/usr/bin/bgzip";  // Debian's tabix package
  const bool bgzip = fs::exists(bgzipProgram);
  for (const Backend* enc : codec::availableBackends()) {
    const fs::path file = dir.path() / (std::string(enc->name) + ".txt.gz");
    testing::writeFile(file, gzip(*enc, data, 1000, codec::GzipSink::kDefaultOutputSize, 3));
    const testing::ProcessResult t = testing::runProcess("/bin/gzip", {"-t", file.string()});
    EXPECT_EQ(t.status, 0) << name(enc) << ": " << t.err;
    const testing::ProcessResult z = testing::runProcess("/bin/gzip", {"-dc", file.string()});
    EXPECT_EQ(z.status, 0) << z.err;
    EXPECT_TRUE(z.out == data) << name(enc);
    if (!bgzip) continue;
    const testing::ProcessResult bt = testing::runProcess(bgzipProgram, {"-t", file.string()});
    EXPECT_EQ(bt.status, 0) << name(enc) << ": " << bt.err;
    const testing::ProcessResult bd = testing::runProcess(bgzipProgram, {"-dc", file.string()});
    EXPECT_EQ(bd.status, 0) << bd.err;
    EXPECT_TRUE(bd.out == data) << name(enc) << " by bgzip";
  }
  if (!bgzip) GTEST_SKIP() << "bgzip not found: only gzip read the output";
}
#endif

TEST(PeekSourceTest, WhatWasLookedAtThenTheRest) {
  codec::PeekSource source(std::make_shared<testing::MemorySource>("abcdef", 2));
  EXPECT_EQ(source.peek(2), "ab");
  const Decoded d = drain(source, 1);
  EXPECT_EQ(d.bytes, "abcdef");
  EXPECT_EQ(d.status, Status::End);
}

// A read that hands out what was looked at fills the rest of its room from
// the source, so reads end at the offsets they would without the look; a
// failure met there comes after the bytes.
TEST(PeekSourceTest, ReadsEndWhereTheyWouldWithoutTheLook) {
  codec::PeekSource source(std::make_shared<testing::MemorySource>("abcdefghij", SIZE_MAX, 7));
  EXPECT_EQ(source.peek(2), "ab");
  char buffer[5];
  ReadResult r = source.read(buffer, sizeof buffer);
  EXPECT_EQ(std::string(buffer, r.value), "abcde");
  r = source.read(buffer, sizeof buffer);
  EXPECT_EQ(std::string(buffer, r.value), "fg");
  EXPECT_EQ(statusOf(source.read(buffer, sizeof buffer)), Status::Failed);

  codec::PeekSource failing(std::make_shared<testing::MemorySource>("abcdefghij", SIZE_MAX, 2));
  EXPECT_EQ(failing.peek(2), "ab");
  r = failing.read(buffer, sizeof buffer);
  EXPECT_EQ(std::string(buffer, r.value), "ab");
  EXPECT_EQ(statusOf(failing.read(buffer, sizeof buffer)), Status::Failed);
}

// Reads a source directly and through ReadAheadSource: the same bytes and the
// same end, whatever the block size, block count and read size.
void expectSameThroughReadAhead(const std::function<std::unique_ptr<ByteSource>()>& make, const char* what) {
  auto direct = make();
  const Decoded expected = drain(*direct, 4096);
  for (const std::size_t block : {std::size_t{7}, std::size_t{1} << 16}) {
    for (const std::size_t blocks : {std::size_t{1}, std::size_t{3}}) {
      for (const std::size_t capacity : {std::size_t{1}, std::size_t{100}, std::size_t{1} << 17}) {
        codec::ReadAheadSource ahead(make(), block, blocks);
        const Decoded d = drain(ahead, capacity);
        const std::string where = std::string(what) + " block " + std::to_string(block) + " x" +
                                  std::to_string(blocks) + " capacity " + std::to_string(capacity);
        EXPECT_TRUE(d.bytes == expected.bytes) << where;
        EXPECT_EQ(d.status, expected.status) << where;
        EXPECT_EQ(d.error, expected.error) << where;
      }
    }
  }
}

TEST(ReadAheadSourceTest, SameBytesAndEnd) {
  const std::string data = sampleData(60, 1000);
  expectSameThroughReadAhead([&] { return std::make_unique<testing::MemorySource>(data, 333); }, "plain");
  expectSameThroughReadAhead([&] { return std::make_unique<testing::MemorySource>(data, 333, 2000); }, "failing");
  expectSameThroughReadAhead([&] { return std::make_unique<testing::MemorySource>(""); }, "empty");
  // Over decompression, with a corrupt stream: the failure at the same byte.
  const std::string broken = flip(gzip(codec::defaultBackend(), data), 1000);
  struct Owned final : ByteSource {
    explicit Owned(const std::string& s) : inner(s, 1000), gz(inner) {}
    ReadResult read(char* dst, std::size_t capacity) override { return gz.read(dst, capacity); }
    testing::MemorySource inner;
    codec::GzipSource gz;
  };
  expectSameThroughReadAhead([&] { return std::make_unique<Owned>(broken); }, "corrupt gzip");
}

// Destroyed before the end (the reader stopped early): the thread stops,
// whether it is waiting for a free block or never got one taken.
TEST(ReadAheadSourceTest, StopsWhenDestroyedEarly) {
  const std::string data(1 << 20, 'x');
  for (int taken = 0; taken < 3; ++taken) {
    auto inner = std::make_shared<testing::MemorySource>(data, 100);
    {
      codec::ReadAheadSource ahead(inner, 1000, 2);
      char buffer[10];
      for (int i = 0; i < taken; ++i) EXPECT_EQ(statusOf(ahead.read(buffer, sizeof buffer)), Status::Data);
    }
    // Bounded: at most the blocks in the queue, the one being handed out
    // and the one being filled were read.
    EXPECT_LE(inner->reads(), 4 * 10 + 1);
  }
}

// Stopped while the thread is inside a read that does not return (a FIFO
// whose writer keeps it open, after the reader stopped early): the
// destructor returns at once; when the read returns at last, the thread
// reads no more and drops the source, touching nothing that went with the
// read-ahead.
TEST(ReadAheadSourceTest, StoppingNeverWaitsOnARead) {
  struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    int reads = 0;
    int waiting = 0;  // reads inside the source now
    bool released = false;
    bool destroyed = false;
  };
  // Its first `free` reads give a byte at once; the next waits for the gate.
  struct Blocking final : ByteSource {
    Blocking(std::shared_ptr<Gate> g, int f) : gate(std::move(g)), free(f) {}
    ~Blocking() override {
      const std::lock_guard<std::mutex> lock(gate->mutex);
      gate->destroyed = true;
      gate->changed.notify_all();
    }
    ReadResult read(char* dst, std::size_t) override {
      std::unique_lock<std::mutex> lock(gate->mutex);
      if (++gate->reads > free) {
        ++gate->waiting;
        gate->changed.notify_all();
        gate->changed.wait(lock, [this] { return gate->released; });
        --gate->waiting;
      }
      dst[0] = 'x';
      return ReadResult{1, std::nullopt};
    }
    std::shared_ptr<Gate> gate;
    int free;
  };
  // Blocked in the first read; blocked after the reader took two blocks of a
  // byte, so that the thread refilled one.
  for (const int taken : {0, 2}) {
    SCOPED_TRACE(taken);
    auto gate = std::make_shared<Gate>();
    {
      codec::ReadAheadSource ahead(std::make_shared<Blocking>(gate, taken), 1, 2);
      char c = 0;
      for (int i = 0; i < taken; ++i) EXPECT_EQ(statusOf(ahead.read(&c, 1)), Status::Data);
      std::unique_lock<std::mutex> lock(gate->mutex);
      gate->changed.wait(lock, [&] { return gate->waiting > 0; });
    }  // the destructor returned with the read still waiting
    std::unique_lock<std::mutex> lock(gate->mutex);
    EXPECT_FALSE(gate->destroyed) << "the thread still holds the source";
    gate->released = true;
    gate->changed.notify_all();
    gate->changed.wait(lock, [&] { return gate->destroyed; });
    EXPECT_EQ(gate->reads, taken + 1) << "no read after the stop";
  }
}

// An exception in the inner source (out of memory) reaches the reader.
TEST(ReadAheadSourceTest, ExceptionReachesTheReader) {
  struct Throwing final : ByteSource {
    int left = 3;
    ReadResult read(char* dst, std::size_t) override {
      if (left-- == 0) throw std::runtime_error("no memory");
      dst[0] = 'a';
      return ReadResult{1, std::nullopt};
    }
  };
  codec::ReadAheadSource ahead(std::make_shared<Throwing>(), 2, 2);
  std::string got;
  char c = 0;
  EXPECT_THROW(
      {
        for (;;) {
          const ReadResult r = ahead.read(&c, 1);
          ASSERT_EQ(statusOf(r), Status::Data);
          got += c;
        }
      },
      std::runtime_error);
  EXPECT_EQ(got, "aaa");
}

}  // namespace
}  // namespace colbin
