// Plain UTF-16 conversions over whole strings, written from the encoding's
// rules with no streaming, that the streaming decorators are checked against.
#pragma once

#include <cstdint>
#include <string>

namespace colbin::testing {

inline std::string referenceUtf8(std::uint32_t cp) {
  std::string s;
  if (cp < 0x80) {
    s += static_cast<char>(cp);
  } else if (cp < 0x800) {
    s += static_cast<char>(0xC0 | (cp >> 6));
    s += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    s += static_cast<char>(0xE0 | (cp >> 12));
    s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    s += static_cast<char>(0xF0 | (cp >> 18));
    s += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (cp & 0x3F));
  }
  return s;
}

struct ReferenceDecoded {
  std::string text;                // UTF-8
  std::int64_t invalid = 0;        // units read as U+FFFD
  std::uint64_t firstInvalid = 0;  // offset of the first, from `startOffset`
};

// UTF-16 bytes (no mark) of the byte order given to UTF-8: a surrogate not in
// a high-low pair, and an odd last byte, each become U+FFFD.
inline ReferenceDecoded referenceDecodeUtf16(const std::string& bytes, bool littleEndian,
                                             std::uint64_t startOffset = 0) {
  ReferenceDecoded d;
  auto bad = [&](std::size_t at) {
    if (d.invalid++ == 0) d.firstInvalid = startOffset + at;
    d.text += "\xEF\xBF\xBD";
  };
  auto unitAt = [&](std::size_t i) -> std::uint32_t {
    const auto a = static_cast<unsigned char>(bytes[i]);
    const auto b = static_cast<unsigned char>(bytes[i + 1]);
    return littleEndian ? (a | (b << 8)) : ((a << 8) | b);
  };
  const std::size_t whole = bytes.size() / 2 * 2;
  std::size_t i = 0;
  while (i < whole) {
    const std::uint32_t u = unitAt(i);
    if (u >= 0xD800 && u <= 0xDBFF && i + 2 < whole && unitAt(i + 2) >= 0xDC00 && unitAt(i + 2) <= 0xDFFF) {
      d.text += referenceUtf8(0x10000 + ((u - 0xD800) << 10) + (unitAt(i + 2) - 0xDC00));
      i += 4;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      bad(i);
      i += 2;
    } else {
      d.text += referenceUtf8(u);
      i += 2;
    }
  }
  if (bytes.size() % 2 != 0) bad(bytes.size() - 1);
  return d;
}

// Valid UTF-8 to UTF-16 bytes of the byte order given, the mark first.
inline std::string referenceEncodeUtf16(const std::string& utf8, bool littleEndian) {
  std::string out;
  auto unit = [&](std::uint32_t u) {
    const char lo = static_cast<char>(u & 0xFF);
    const char hi = static_cast<char>(u >> 8);
    out += littleEndian ? lo : hi;
    out += littleEndian ? hi : lo;
  };
  unit(0xFEFF);
  for (std::size_t i = 0; i < utf8.size();) {
    const auto b = static_cast<unsigned char>(utf8[i]);
    const int len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    std::uint32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    for (int k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
    i += static_cast<std::size_t>(len);
    if (cp >= 0x10000) {
      unit(0xD800 + ((cp - 0x10000) >> 10));
      unit(0xDC00 + ((cp - 0x10000) & 0x3FF));
    } else {
      unit(cp);
    }
  }
  return out;
}

}  // namespace colbin::testing
