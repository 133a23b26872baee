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
