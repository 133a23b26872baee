// The line reader against the plain line split, at every buffer size from a
// single byte up, so lines straddle reads and buffer growth.
#include <gtest/gtest.h>

#include <random>

#include "binning/line_reader.h"
#include "support/fakes.h"
#include "support/reference.h"

namespace colbin {
namespace {

// Lines are collected up to and including the one marked last, so even empty input gives one empty
// string, and "a\n" gives "a\n" followed by "".
std::vector<std::string> readAll(LineReader& reader) {
  std::vector<std::string> lines;
  for (;;) {
    const LineReader::Line line = reader.next();
    lines.emplace_back(line.text);
    if (line.last) return lines;
  }
}

std::string randomText(std::mt19937_64& gen, std::size_t size) {
  // An array of eight characters with no terminator, so sizeof counts just these. The line feed
  // stands twice, which makes about one byte in four end a line.
  const char alphabet[] = {'a', '1', '\t', '\n', '\r', '\n', '0', '\0'};
  std::string text;
  for (std::size_t i = 0; i < size; ++i) text += alphabet[gen() % sizeof alphabet];
  return text;
}

TEST(LineReader, SplitsLikeTheReferenceAtEveryBufferAndReadSize) {
  std::mt19937_64 gen(1);
  std::vector<std::string> inputs = {
      "",     "\n",     "a",          "a\n",
      "a\nb", "\n\n\n", "x\r\n\r\ny", std::string(5000, 'w') + "\nshort\n" + std::string(70, 'z')};
  for (int i = 0; i < 40; ++i) inputs.push_back(randomText(gen, gen() % 300));
  for (const std::string& input : inputs) {
    const std::vector<std::string> expected = testing::referenceLines(input);
    for (std::size_t block : {1, 2, 3, 7, 64, 4096}) {
      // No input reaches 1 << 20 bytes, so with that chunk the block size alone limits a read.
      for (std::size_t chunk : {1, 5, 1 << 20}) {
        testing::MemorySource source(input, chunk);
        LineReader reader(source, simd::bestScanKernels(), block);
        EXPECT_EQ(readAll(reader), expected) << "block " << block << " chunk " << chunk;
        EXPECT_FALSE(reader.error());
      }
    }
  }
}

TEST(LineReader, AFailedReadEndsTheInputWithThePartialLine) {
  // The text is 11 bytes long, so all of it arrives and the failure comes where the end of input
  // would have been.
  testing::MemorySource source("one\ntwo\nthr", 3, 11);
  LineReader reader(source, simd::bestScanKernels(), 4);
  EXPECT_EQ(readAll(reader), (std::vector<std::string>{"one\n", "two\n", "thr"}));
  ASSERT_TRUE(reader.error());
  EXPECT_EQ(reader.error()->description, "Input/output error");

  // With a limit of 0 the first read fails, yet the reader still hands out one last, empty line.
  testing::MemorySource nothing("data", 8, 0);
  LineReader first(nothing, simd::bestScanKernels());
  EXPECT_EQ(readAll(first), (std::vector<std::string>{""}));
  EXPECT_TRUE(first.error());
}

TEST(LineReader, ReadsLongLinesWhole) {
  // At 4096 bytes a read this line takes more than 256 reads, and it must come back as one piece.
  const std::string longLine = std::string(1 << 20, 'q') + "\n";
  testing::MemorySource source(longLine + "end", 4096);
  LineReader reader(source, simd::bestScanKernels(), 4096);
  const std::vector<std::string> lines = readAll(reader);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], longLine);
  EXPECT_EQ(lines[1], "end");
}

}  // namespace
}  // namespace colbin
