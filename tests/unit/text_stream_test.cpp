// The text decorators: UTF-16 decoding and encoding, and the choice of
// encoding and line ends, read and written in pieces of every small size
// against whole-string references.
#include <gtest/gtest.h>

#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "codec/stream_stack.h"
#include "codec/text_stream.h"
#include "codec/utf16.h"
#include "support/fakes.h"
#include "support/utf16_reference.h"

namespace colbin {
namespace {

using codec::ByteOrder;

enum class TextEncoding { Bytes, Utf16LE, Utf16BE };

// Everything a source gives, `capacity` bytes a read at most, and whether it
// ended without a failure.
std::string readAll(ByteSource& source, std::size_t capacity, bool* clean = nullptr) {
  std::string out;
  std::vector<char> buffer(capacity);
  for (;;) {
    const ReadResult r = source.read(buffer.data(), capacity);
    if (r.error || r.value == 0) {
      if (clean) *clean = !r.error;
      return out;
    }
    EXPECT_LE(r.value, capacity);
    out.append(buffer.data(), r.value);
  }
}

// The bytes of UTF-16 units in the byte order given.
std::string units(const std::vector<std::uint16_t>& us, ByteOrder order) {
  std::string s;
  for (const std::uint16_t u : us) {
    const char lo = static_cast<char>(u & 0xFF);
    const char hi = static_cast<char>(u >> 8);
    s += order == ByteOrder::Little ? lo : hi;
    s += order == ByteOrder::Little ? hi : lo;
  }
  return s;
}

struct DecodeCase {
  const char* what;
  std::vector<std::uint16_t> units;
  bool oddByte;  // an extra 0x41 byte at the end
  std::string text;
  std::int64_t invalid;
  std::uint64_t firstInvalid;  // offset after a 2-byte mark
};

void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.what; }

const std::string kReplacement = "\xEF\xBF\xBD";  // U+FFFD

class Utf16Decode : public ::testing::TestWithParam<DecodeCase> {};

// Every case in both byte orders, its bytes delivered in pieces of 1 to 7
// bytes and whole, read into 1 to 5 bytes and more at a time, decoded in
// blocks of 2 to 8 bytes and the default: always the same text and count.
TEST_P(Utf16Decode, GivesTheSameTextHoweverItIsSplit) {
  const DecodeCase& c = GetParam();
  for (const ByteOrder order : {ByteOrder::Little, ByteOrder::Big}) {
    std::string bytes = units(c.units, order);
    if (c.oddByte) bytes += 'A';
    const testing::ReferenceDecoded ref = testing::referenceDecodeUtf16(bytes, order == ByteOrder::Little, 2);
    EXPECT_EQ(ref.text, c.text) << "the reference itself";
    EXPECT_EQ(ref.invalid, c.invalid) << "the reference itself";
    for (const std::size_t chunk : {1, 2, 3, 4, 5, 6, 7, 1 << 20}) {
      for (const std::size_t capacity : {1, 2, 3, 4, 5, 4096}) {
        for (const std::size_t block : {2, 3, 4, 6, 8, 1 << 16}) {
          SCOPED_TRACE(::testing::Message() << (order == ByteOrder::Little ? "LE" : "BE") << " chunk " << chunk
                                            << " capacity " << capacity << " block " << block);
          testing::MemorySource raw(bytes, chunk);
          codec::Utf16Source source(raw, order, 2, block);
          bool clean = false;
          ASSERT_EQ(readAll(source, capacity, &clean), c.text);
          EXPECT_TRUE(clean);
          EXPECT_EQ(source.invalidUnits(), c.invalid);
          if (c.invalid > 0) {
            EXPECT_EQ(source.firstInvalidOffset(), c.firstInvalid);
          }
        }
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Utf16Decode,
    ::testing::Values(
        DecodeCase{"empty", {}, false, "", 0, 0},
        DecodeCase{"ascii_tab_cr_lf", {'a', '\t', 'b', '\r', '\n'}, false, "a\tb\r\n", 0, 0},
        DecodeCase{"nul_unit", {'a', 0, 'b'}, false, std::string("a\0b", 3), 0, 0},
        DecodeCase{"two_and_three_bytes", {0xE9, 0x4E2D, 0x6587}, false, "\xC3\xA9\xE4\xB8\xAD\xE6\x96\x87", 0, 0},
        DecodeCase{"astral_pair", {'x', 0xD834, 0xDD1E, 'y'}, false, "x\xF0\x9D\x84\x9Ey", 0, 0},
        DecodeCase{"highest_pair", {0xDBFF, 0xDFFF}, false, "\xF4\x8F\xBF\xBF", 0, 0},
        DecodeCase{"bom_inside_is_text", {0xFEFF, 'a'}, false, std::string("\xEF\xBB\xBF") + "a", 0, 0},
        DecodeCase{"lone_high_then_ascii", {'a', 0xD834, 'b'}, false, "a" + kReplacement + "b", 1, 4},
        DecodeCase{"lone_high_at_end", {'a', 0xD834}, false, "a\xEF\xBF\xBD", 1, 4},
        DecodeCase{"lone_low", {0xDD1E, 'b'}, false, kReplacement + "b", 1, 2},
        DecodeCase{"high_high_low", {0xD800, 0xD834, 0xDD1E}, false, "\xEF\xBF\xBD\xF0\x9D\x84\x9E", 1, 2},
        DecodeCase{"low_then_high", {0xDC00, 0xD800}, false, "\xEF\xBF\xBD\xEF\xBF\xBD", 2, 2},
        DecodeCase{"odd_byte", {'a'}, true, "a\xEF\xBF\xBD", 1, 4},
        DecodeCase{"odd_byte_alone", {}, true, "\xEF\xBF\xBD", 1, 2},
        DecodeCase{"lone_high_then_odd_byte", {'a', 0xD834}, true, "a\xEF\xBF\xBD\xEF\xBF\xBD", 2, 4}),
    [](const auto& info) { return std::string(info.param.what); });

// Random units, surrogates and ASCII most of all, read in random pieces.
TEST(Utf16Decode, RandomUnitsMatchTheReference) {
  std::mt19937 rng(20240611);
  const std::uint16_t kinds[] = {'a', '\t', '\n', 0xE9, 0x4E2D, 0xD800, 0xDBFF, 0xDC00, 0xDFFF, 0xD834, 0xDD1E, 0xFFFF};
  for (int round = 0; round < 400; ++round) {
    const ByteOrder order = round % 2 ? ByteOrder::Big : ByteOrder::Little;
    std::vector<std::uint16_t> us(rng() % 40);
    for (auto& u : us) u = kinds[rng() % std::size(kinds)];
    std::string bytes = units(us, order);
    if (rng() % 3 == 0) bytes += '\x7F';
    const std::size_t chunk = 1 + rng() % 9;
    const std::size_t capacity = 1 + rng() % 9;
    const std::size_t block = 2 + rng() % 12;
    SCOPED_TRACE(::testing::Message() << "round " << round);
    testing::MemorySource raw(bytes, chunk);
    codec::Utf16Source source(raw, order, 0, block);
    const testing::ReferenceDecoded ref = testing::referenceDecodeUtf16(bytes, order == ByteOrder::Little);
    ASSERT_EQ(readAll(source, capacity), ref.text);
    EXPECT_EQ(source.invalidUnits(), ref.invalid);
    if (ref.invalid > 0) {
      EXPECT_EQ(source.firstInvalidOffset(), ref.firstInvalid);
    }
  }
}

TEST(Utf16Decode, AFailedReadComesAfterTheTextBeforeIt) {
  // Fails after "ab" and half of a pair: the half is not counted.
  const std::string bytes = units({'a', 'b', 0xD834, 0xDD1E}, ByteOrder::Little);
  testing::MemorySource raw(bytes, 3, 6);
  codec::Utf16Source source(raw, ByteOrder::Little);
  bool clean = true;
  EXPECT_EQ(readAll(source, 2, &clean), "ab");
  EXPECT_FALSE(clean);
  EXPECT_EQ(source.invalidUnits(), 0);
  char byte;
  EXPECT_TRUE(source.read(&byte, 1).error) << "the failure stays";
}

// A sink that records every write's bytes.
std::string encodeInPieces(const std::string& utf8, ByteOrder order, const std::vector<std::size_t>& cuts,
                           std::size_t outputSize = codec::Utf16Sink::kDefaultOutputSize) {
  testing::MemorySink inner;
  codec::Utf16Sink sink(inner, order, outputSize);
  std::size_t at = 0;
  for (const std::size_t cut : cuts) {
    EXPECT_FALSE(sink.write(utf8.data() + at, cut - at));
    at = cut;
  }
  EXPECT_FALSE(sink.write(utf8.data() + at, utf8.size() - at));
  EXPECT_FALSE(sink.finish());
  return inner.bytes();
}

const std::string kMixed =
    "gene\tc\xC3\xA9ll\t\xE7\xBB\x86\xE8\x83\x9E\t\xF0\x9D\x84\x9E\t\xEF\xBB\xBF\r\n"  // é, 细胞, U+1D11E, U+FEFF
    "\xD0\x96\t1\t\xF4\x8F\xBF\xBF\n";                                                 // Ж, U+10FFFF

TEST(Utf16Encode, EverySplitOfTheTextGivesTheSameBytes) {
  for (const ByteOrder order : {ByteOrder::Little, ByteOrder::Big}) {
    const std::string expected = testing::referenceEncodeUtf16(kMixed, order == ByteOrder::Little);
    EXPECT_EQ(expected.substr(0, 2), order == ByteOrder::Little ? "\xFF\xFE" : "\xFE\xFF");
    for (std::size_t k = 0; k <= kMixed.size(); ++k) {
      ASSERT_EQ(encodeInPieces(kMixed, order, {k}), expected) << "cut at " << k;
    }
    std::vector<std::size_t> everyByte;
    for (std::size_t k = 1; k < kMixed.size(); ++k) everyByte.push_back(k);
    EXPECT_EQ(encodeInPieces(kMixed, order, everyByte, 8), expected) << "one byte a write, output in 8 bytes";
  }
}

TEST(Utf16Encode, DecodingGivesTheTextBack) {
  for (const ByteOrder order : {ByteOrder::Little, ByteOrder::Big}) {
    const std::string encoded = encodeInPieces(kMixed, order, {5, 9});
    testing::MemorySource raw(encoded.substr(2), 3);
    codec::Utf16Source source(raw, order, 2, 6);
    EXPECT_EQ(readAll(source, 5), kMixed);
    EXPECT_EQ(source.invalidUnits(), 0);
  }
}

TEST(Utf16Encode, AnOutputWithoutRowsIsTheMarkAlone) {
  testing::MemorySink inner;
  codec::Utf16Sink sink(inner, ByteOrder::Big);
  EXPECT_FALSE(sink.finish());
  EXPECT_EQ(inner.bytes(), "\xFE\xFF");
}

TEST(Utf16Encode, BytesThatAreNotUtf8BecomeTheReplacementCharacter) {
  struct Case {
    std::string utf8;
    std::string text;  // what is written, as valid UTF-8
  };
  const std::string r = kReplacement;
  const std::vector<Case> cases = {
      {std::string("a\x80") + "b", "a" + r + "b"},  // a stray continuation byte
      {std::string("\xE4\xB8") + "b", r + "b"},     // a sequence cut short
      {"a\xE4\xB8", "a" + r},                       // cut short by the end
      {"\xC0\x80", r + r},                          // an overlong lead and its continuation
      {"\xE0\x80\x80", r},                          // overlong
      {"\xED\xA0\x80", r},                          // a surrogate
      {"\xF5\x80\x80\x80", r + r + r + r},          // beyond U+10FFFF
  };
  for (const Case& c : cases) {
    for (std::size_t k = 0; k <= c.utf8.size(); ++k) {
      EXPECT_EQ(encodeInPieces(c.utf8, ByteOrder::Little, {k}), testing::referenceEncodeUtf16(c.text, true))
          << "cut at " << k;
    }
  }
}

TEST(Utf16Encode, AFailedWriteIsReportedAndTheInnerSinkNotCalledAgain) {
  testing::MemorySink inner(10);
  codec::Utf16Sink sink(inner, ByteOrder::Little, 8);
  const std::string text(20, 'x');
  EXPECT_TRUE(sink.write(text.data(), text.size()));
  const int writes = inner.writes();
  EXPECT_TRUE(sink.write("y", 1));
  EXPECT_TRUE(sink.finish());
  EXPECT_EQ(inner.writes(), writes);
}

// How the first bytes and the first block decide encoding and line ends.
struct InputCase {
  const char* what;
  std::string bytes;
  TextEncoding encoding;
  bool crLineEnds;
  std::string text;  // what the reader gets
};

void PrintTo(const InputCase& c, std::ostream* os) { *os << c.what; }

// The text stack over `raw`.
std::unique_ptr<codec::InputStack> textStack(std::shared_ptr<ByteSource> raw) {
  return std::make_unique<codec::InputStack>(std::move(raw));
}

bool hasFormat(const codec::InputStack& stack, std::string_view name) {
  for (const codec::Format* f : stack.formats()) {
    if (f->name == name) return true;
  }
  return false;
}

TextEncoding encodingOf(const codec::InputStack& stack) {
  return hasFormat(stack, "utf-16le")   ? TextEncoding::Utf16LE
         : hasFormat(stack, "utf-16be") ? TextEncoding::Utf16BE
                                        : TextEncoding::Bytes;
}

class TextInputChoice : public ::testing::TestWithParam<InputCase> {};

// Read from pieces of 1 to 5 bytes and whole, into 1 to 3 bytes and more at
// a time. The line ends are known once the text is read past its first
// line's end.
TEST_P(TextInputChoice, DecidesOnTheFirstLinesEndHoweverItArrives) {
  const InputCase& c = GetParam();
  for (const std::size_t chunk : {1, 2, 3, 5, 1 << 20}) {
    for (const std::size_t capacity : {1, 2, 3, 64}) {
      SCOPED_TRACE(::testing::Message() << "chunk " << chunk << " capacity " << capacity);
      const auto input = textStack(std::make_shared<testing::MemorySource>(c.bytes, chunk));
      EXPECT_EQ(encodingOf(*input), c.encoding);
      bool clean = false;
      ASSERT_EQ(readAll(*input, capacity, &clean), c.text);
      EXPECT_TRUE(clean);
      EXPECT_EQ(hasFormat(*input, "cr"), c.crLineEnds);
    }
  }
}

const std::string kLe = "\xFF\xFE";
const std::string kBe = "\xFE\xFF";

INSTANTIATE_TEST_SUITE_P(
    Cases, TextInputChoice,
    ::testing::Values(
        InputCase{"empty", "", TextEncoding::Bytes, false, ""},
        InputCase{"one_byte", "\xFF", TextEncoding::Bytes, false, "\xFF"},
        InputCase{"no_line_end", "abc", TextEncoding::Bytes, false, "abc"},
        InputCase{"lf", "a\tb\nc\r\n", TextEncoding::Bytes, false, "a\tb\nc\r\n"},
        InputCase{"crlf", "a\r\nb\r\n", TextEncoding::Bytes, false, "a\r\nb\r\n"},
        InputCase{"cr", "a\rb\rc\r", TextEncoding::Bytes, true, "a\nb\nc\n"},
        InputCase{"cr_without_a_last_end", "a\rb", TextEncoding::Bytes, true, "a\nb"},
        InputCase{"cr_then_an_empty_line", "a\r\rb\n", TextEncoding::Bytes, true, "a\n\nb\r"},
        InputCase{"cr_first", "\rab\rc\n", TextEncoding::Bytes, true, "\nab\nc\r"},
        InputCase{"lf_first_then_cr", "ab\ncd\re\r", TextEncoding::Bytes, false, "ab\ncd\re\r"},
        // An LF on the line after a lone CR: an LF file whose first line
        // holds a CR as data.
        InputCase{"lone_cr_in_an_lf_header", "ab\rcdefgh\nij\r", TextEncoding::Bytes, false, "ab\rcdefgh\nij\r"},
        InputCase{"cr_then_lf_on_the_next_line", "a\rb\ncd", TextEncoding::Bytes, false, "a\rb\ncd"},
        InputCase{"cr_then_crlf", "abcdefg\r\nh\r", TextEncoding::Bytes, false, "abcdefg\r\nh\r"},
        // The next line ends with a CR: the LFs after it are data.
        InputCase{"cr_then_lf_after_the_next_line", "ab\rcd\ref\ngh", TextEncoding::Bytes, true, "ab\ncd\nef\rgh"},
        InputCase{"cr_last_in_the_file", "abcdefg\r", TextEncoding::Bytes, true, "abcdefg\n"},
        InputCase{"utf8_mark_is_data", "\xEF\xBB\xBFg\tc\n", TextEncoding::Bytes, false, "\xEF\xBB\xBFg\tc\n"},
        InputCase{"utf16le_mark_alone", kLe, TextEncoding::Utf16LE, false, ""},
        InputCase{"utf16le", kLe + units({'g', '\t', 0x4E2D, '\n', 'x', '\r', '\n'}, ByteOrder::Little),
                  TextEncoding::Utf16LE, false, "g\t\xE4\xB8\xAD\nx\r\n"},
        InputCase{"utf16be", kBe + units({'g', '\t', 0xD834, 0xDD1E, '\n'}, ByteOrder::Big), TextEncoding::Utf16BE,
                  false, "g\t\xF0\x9D\x84\x9E\n"},
        // Told on the decoded text: a CR unit, then a CR unit on the next line.
        InputCase{"utf16le_cr_decided_on_the_text",
                  kLe + units({'a', 'b', 'c', '\r', 'h', 0x4E2D, '\r', '\n', 'i'}, ByteOrder::Little),
                  TextEncoding::Utf16LE, true, "abc\nh\xE4\xB8\xAD\n\ri"},
        InputCase{"utf16be_mark_then_odd_byte", kBe + "A", TextEncoding::Utf16BE, false, "\xEF\xBF\xBD"}),
    [](const auto& info) { return std::string(info.param.what); });

// However long the first line (here over 1 MiB, beyond any block the reader
// or the stack reads at once): a CR file is read as one, and an LF file
// whose first line holds a lone CR stays an LF file.
TEST(TextInputChoice, TheFirstLineDecidesHoweverLongItIs) {
  const std::string header = std::string(std::size_t{3} << 19, 'a');
  struct Case {
    std::string text;
    bool cr;
  };
  const std::vector<Case> cases = {
      {header + "\rb\tc\rd\te\r", true},
      {header + "\r" + header + "\rb\r", true},  // the next line is long too
      {header.substr(0, 1000) + "\r" + header + "\nb\tc\n", false},
      {header + "\r\nb\r\n", false},
  };
  for (const Case& c : cases) {
    for (const std::size_t chunk : {std::size_t{4096}, std::size_t{1} << 20}) {
      codec::InputStack input(std::make_shared<testing::MemorySource>(c.text, chunk));
      std::string expected = c.text;
      if (c.cr) codec::swapCrLf(expected.data(), expected.size());
      EXPECT_TRUE(readAll(input, std::size_t{1} << 18) == expected) << c.text.size() << " chunk " << chunk;
      EXPECT_EQ(hasFormat(input, "cr"), c.cr);
    }
  }
}

TEST(TextInputChoice, AFailedReadWhileDecidingComesAfterTheBytesBeforeIt) {
  struct Case {
    std::string bytes;
    std::size_t failAfter;
    std::string text;
  };
  const std::string utf16 = kLe + units({'a', '\r', 'b'}, ByteOrder::Little);
  const std::vector<Case> cases = {
      {"a\rb\rcdefgh", 1, "a"},        // within the mark's two bytes
      {"a\rb\rcdefgh", 5, "a\nb\nc"},  // after the next line's end: decided on what was read
      {"a\rbcdefgh", 5, "a\nbcd"},     // before it: decided on what was read
      {utf16, 1, "\xFF"},
      {utf16, 5, "a"},  // half a unit is cut off by the failure, not counted
  };
  for (const Case& c : cases) {
    const auto input = textStack(std::make_shared<testing::MemorySource>(c.bytes, 2, c.failAfter));
    bool clean = true;
    EXPECT_EQ(readAll(*input, 3, &clean), c.text) << c.failAfter;
    EXPECT_FALSE(clean);
    EXPECT_EQ(input->invalidUnits(), 0);
  }
}

TEST(TextOutput, WritesUtf16WithItsMarkOrTheBytesAsTheyAre) {
  const std::string rows = "g\t\xE4\xB8\xAD\t\n";
  for (const TextEncoding encoding : {TextEncoding::Bytes, TextEncoding::Utf16LE, TextEncoding::Utf16BE}) {
    // An input of that encoding: its mark alone.
    const std::string mark = encoding == TextEncoding::Utf16LE   ? "\xFF\xFE"
                             : encoding == TextEncoding::Utf16BE ? "\xFE\xFF"
                                                                 : "";
    const codec::InputStack input(std::make_shared<testing::MemorySource>(mark));
    testing::MemorySink inner;
    codec::OutputStack out(input, inner);
    EXPECT_FALSE(out.write(rows.data(), rows.size()));
    EXPECT_FALSE(out.finish());
    EXPECT_EQ(inner.bytes(), encoding == TextEncoding::Bytes
                                 ? rows
                                 : testing::referenceEncodeUtf16(rows, encoding == TextEncoding::Utf16LE));
  }
}

}  // namespace
}  // namespace colbin
