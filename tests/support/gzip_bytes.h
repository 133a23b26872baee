// gzip in memory for the tests, through the tool's own codec (so the same
// code serves under wine, where no gzip command is at hand).
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "codec/gzip.h"
#include "codec/gzip_stream.h"
#include "support/fakes.h"

namespace colbin::testing {

// `plain` as one gzip member, as gzip writes a file (the tool's outputs are
// BGZF, many members).
inline std::string gzipped(const std::string& plain) {
  codec::GzipEncoder encoder;
  std::string out;
  char buffer[65536];
  std::size_t taken = 0;
  for (;;) {
    const codec::GzipEncoder::Step s =
        encoder.encode(plain.data() + taken, plain.size() - taken, buffer, sizeof buffer, true);
    taken += s.consumed;
    out.append(buffer, s.produced);
    if (s.done) return out;
    EXPECT_TRUE(s.consumed > 0 || s.produced > 0) << "the gzip encoder stopped";
    if (s.consumed == 0 && s.produced == 0) return out;
  }
}

// Checks that `file` is BGZF as the tool writes it: members of at most 64
// KiB, each with the BC subfield giving its size less one, each but the
// last of kBgzfBlockText bytes of text (the text cut at fixed offsets), then
// the empty end-of-file member. Returns the number of members with text.
inline std::size_t expectBgzf(const std::string& file) {
  auto byte = [&file](std::size_t at) { return std::size_t{static_cast<unsigned char>(file[at])}; };
  const std::string eof(reinterpret_cast<const char*>(codec::kBgzfEof), sizeof codec::kBgzfEof);
  std::size_t at = 0;
  std::size_t members = 0;
  bool shortOne = false;  // a member of less than a piece: it must be the last with text
  while (at + eof.size() < file.size()) {
    EXPECT_TRUE(file.compare(at, 4, "\x1f\x8b\x08\x04") == 0) << "member " << members << " at " << at;
    EXPECT_TRUE(file.compare(at + 10, 6,
                             std::string("\x06\x00"
                                         "BC"
                                         "\x02\x00",
                                         6)) == 0)
        << "member " << members;
    if (at + 18 > file.size()) break;
    const std::size_t size = (byte(at + 16) | byte(at + 17) << 8) + 1;
    EXPECT_LE(size, codec::kBgzfMaxBlock);
    if (at + size > file.size() || size < 26) {
      ADD_FAILURE() << "member " << members << " runs past the end";
      return members;
    }
    const std::size_t text = byte(at + size - 4) | byte(at + size - 3) << 8 | byte(at + size - 2) << 16;
    EXPECT_FALSE(shortOne) << "member " << members << " follows one of less than a piece";
    EXPECT_GT(text, 0u) << "member " << members << " is empty, before the end";
    EXPECT_LE(text, codec::kBgzfBlockText);
    shortOne = text < codec::kBgzfBlockText;
    at += size;
    ++members;
  }
  EXPECT_TRUE(file.size() >= eof.size() && file.compare(file.size() - eof.size(), eof.size(), eof) == 0)
      << "no end-of-file member";
  EXPECT_EQ(at + eof.size(), file.size());
  return members;
}

// `plain` as one BGZF member, as bgzip writes it: the gzip member of the
// tool's own encoder with the extra field BC (BSIZE, the member's size - 1)
// in its header.
inline std::string bgzfMember(const std::string& plain) {
  const std::string member = gzipped(plain);
  const std::string body = member.substr(10);  // deflate data and trailer
  const std::size_t bsize = 18 + body.size() - 1;
  EXPECT_LT(bsize, std::size_t{1} << 16) << "a BGZF member's size takes 16 bits";
  std::string header("\x1f\x8b\x08\x04\0\0\0\0\0\xff\x06\0BC\x02\0", 16);
  header += static_cast<char>(bsize & 0xff);
  header += static_cast<char>((bsize >> 8) & 0xff);
  return header + body;
}

// `plain` as BGZF: a member for every `piece` bytes (bgzip's 65280 unless
// told), then the empty member bgzip ends a file with.
inline std::string bgzipped(const std::string& plain, std::size_t piece = 65280) {
  std::string out;
  for (std::size_t at = 0; at < plain.size(); at += piece) out += bgzfMember(plain.substr(at, piece));
  return out + bgzfMember("");
}

// Every byte of `source` up to its end; `clean` says whether it ended
// without a failed read.
inline std::string readAll(ByteSource& source, bool& clean) {
  std::string out;
  char buffer[4096];
  for (;;) {
    const ReadResult r = source.read(buffer, sizeof buffer);
    if (r.error || r.value == 0) {
      clean = !r.error;
      return out;
    }
    out.append(buffer, r.value);
  }
}

// The bytes a gzip stream decodes to, and whether it decoded to its end
// cleanly.
inline std::string gunzipped(const std::string& compressed, bool& clean) {
  MemorySource source(compressed);
  codec::GzipSource gz(source);
  return readAll(gz, clean);
}

// The bytes a gzip stream decodes to as the program decodes a gzip file:
// the file read 128 KiB at a time from its start, the text taken in the
// read-ahead's blocks of 1 MiB (what ISA-L gives before a fault depends on
// those windows). `error` gets the failure's description, or stays empty
// for a clean end.
inline std::string gunzippedInWindows(ByteSource& file, std::string& error) {
  codec::GzipSource gz(file);
  std::string out;
  std::string block(std::size_t{1} << 20, '\0');
  for (;;) {
    std::size_t filled = 0;
    while (filled < block.size()) {
      const ReadResult r = gz.read(block.data() + filled, block.size() - filled);
      if (r.error || r.value == 0) {
        out.append(block.data(), filled);
        error = r.error ? r.error->description : std::string();
        return out;
      }
      filled += r.value;
    }
    out += block;
  }
}

inline std::string gunzippedInWindows(const std::string& compressed, std::string& error) {
  MemorySource file(compressed);
  return gunzippedInWindows(file, error);
}

// 2048 texts of 64 bytes (a table of 128 buckets at that size) that repeat
// their bytes 2 to 13 at 30. igzip's level 1 files the third byte of a text
// under a bucket of its hash table taken from the stream's address: a text
// whose first bytes hash to that bucket, and come again further on, is coded
// otherwise, so some of these meet the bucket of every stream.
inline std::vector<std::string> probeTexts() {
  std::vector<std::string> texts;
  std::uint32_t x = 12345;
  for (int i = 0; i < 2048; ++i) {
    std::string t(64, ' ');
    for (char& c : t) {
      x = x * 1103515245u + 12345u;
      c = static_cast<char>('a' + (x >> 16) % 26);
    }
    const std::string again = t.substr(2, 12);
    t.replace(30, again.size(), again);
    texts.push_back(t);
  }
  return texts;
}

}  // namespace colbin::testing
