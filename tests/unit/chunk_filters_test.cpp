// The filters of HDF5 chunks undone without the library: zlib streams
// inflated to exactly a chunk (or a prefix of one), and shuffled bytes put
// back. The streams are made here of stored deflate blocks, so every byte
// of them is known.
#include "codec/chunk_filters.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace colbin::codec {
namespace {

using Bytes = std::vector<unsigned char>;

std::uint32_t adler32(const Bytes& data) {
  std::uint32_t a = 1, b = 0;
  for (const unsigned char c : data) {
    a = (a + c) % 65521;
    b = (b + a) % 65521;
  }
  return (b << 16) | a;
}

// A zlib stream of `data` in one stored block, its check changed by
// `checkXor`.
Bytes zlibStored(const Bytes& data, std::uint32_t checkXor = 0) {
  Bytes z = {0x78, 0x01, 0x01};  // header; a final stored block
  const auto n = static_cast<std::uint16_t>(data.size());
  for (const std::uint16_t v : {n, static_cast<std::uint16_t>(~n)}) {
    z.push_back(static_cast<unsigned char>(v & 0xff));
    z.push_back(static_cast<unsigned char>(v >> 8));
  }
  z.insert(z.end(), data.begin(), data.end());
  const std::uint32_t check = adler32(data) ^ checkXor;
  for (int shift = 24; shift >= 0; shift -= 8) z.push_back(static_cast<unsigned char>(check >> shift));
  return z;
}

Bytes counting(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<unsigned char>(i * 7 + 3);
  return b;
}

TEST(InflateZlib, FillsTheChunkExactlyOrSaysWhatIsWrong) {
  const Bytes data = counting(1000);
  const Bytes stream = zlibStored(data);
  {
    Bytes out(data.size());
    EXPECT_EQ(inflateZlib(stream, out), std::nullopt);
    EXPECT_EQ(out, data);
  }
  {
    Bytes prefix(300);
    EXPECT_EQ(inflateZlib(stream, prefix, true), std::nullopt);
    EXPECT_EQ(prefix, Bytes(data.begin(), data.begin() + 300));
  }
  const Bytes wrongCheck = zlibStored(data, 1);
  Bytes trailing = stream;
  trailing.push_back(0);
  struct Case {
    const char* what;
    Bytes in;
    std::size_t room;
    const char* says;
    bool prefixOnly = false;
  };
  for (const Case& c : {Case{"smaller chunk", stream, data.size() - 1, "more than the chunk holds"},
                        Case{"prefix of a full stream asked as whole", stream, 300, "more than the chunk holds"},
                        Case{"larger chunk", stream, data.size() + 1, "less than the chunk holds"},
                        Case{"cut short", Bytes(stream.begin(), stream.end() - 10), data.size(), "ends early"},
                        Case{"check changed", wrongCheck, data.size(), "Adler-32"},
                        Case{"bytes after", trailing, data.size(), "after its end"},
                        Case{"no header", Bytes(stream.begin() + 2, stream.end()), data.size(), "zlib header"},
                        Case{"nothing", Bytes{}, data.size(), "ends early"},
                        Case{"prefix, no header", Bytes(stream.begin() + 2, stream.end()), 300, "zlib header", true},
                        Case{"prefix past the end", stream, data.size() + 1, "less than the chunk holds", true},
                        Case{"prefix, nothing", Bytes{}, 300, "zlib header", true}}) {
    SCOPED_TRACE(c.what);
    Bytes out(c.room);
    const std::optional<std::string> error = inflateZlib(c.in, out, c.prefixOnly);
    ASSERT_TRUE(error);
    EXPECT_NE(error->find(c.says), std::string::npos) << *error;
  }
}

TEST(Unshuffle, PutsEachValuesBytesBackTogether) {
  // Three values of 4 bytes, then 2 bytes that are no whole value.
  const Bytes shuffled = {0x10, 0x20, 0x30, 0x11, 0x21, 0x31, 0x12, 0x22, 0x32, 0x13, 0x23, 0x33, 0xaa, 0xbb};
  Bytes out(shuffled.size());
  unshuffle(shuffled, out, 4);
  EXPECT_EQ(out, (Bytes{0x10, 0x11, 0x12, 0x13, 0x20, 0x21, 0x22, 0x23, 0x30, 0x31, 0x32, 0x33, 0xaa, 0xbb}));
  for (const std::size_t width : {std::size_t{1}, std::size_t{32}}) {  // nothing to undo
    unshuffle(shuffled, out, width);
    EXPECT_EQ(out, shuffled) << width;
  }
}

}  // namespace
}  // namespace colbin::codec
