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

}  // namespace colbin::testing
