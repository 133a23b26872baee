// gzip in memory for the tests, through the tool's own codec (so the same
// code serves under wine, where no gzip command is at hand).
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "codec/gzip_stream.h"
#include "support/fakes.h"

namespace colbin::testing {

// `plain` as one gzip member.
inline std::string gzipped(const std::string& plain) {
  MemorySink sink;
  codec::GzipSink gz(sink);
  EXPECT_FALSE(gz.write(plain.data(), plain.size()));
  EXPECT_FALSE(gz.finish());
  return sink.bytes();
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

}  // namespace colbin::testing
