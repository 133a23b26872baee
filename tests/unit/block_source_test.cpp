// The input of a file in blocks of whole lines, read or cut from the mapping: for
// random inputs, block sizes and read sizes, the blocks are whole lines but
// the input's last, together the input; a block longer than a block asks
// the pool for room first, and the longest line beyond a block is told;
// only the bytes cut from the mapping are checked, and a shrunk mapping fails the
// blocks past where it shrank.
#include "binning/block_source.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "support/fakes.h"

namespace colbin {
namespace {

struct RecordedRoom final : BlockSource::Room {
  void makeRoom(LineBlock& /*block*/, std::size_t bytes) override { asked.push_back(bytes); }
  std::vector<std::size_t> asked;
};

struct Blocks {
  std::vector<std::string> lines;
  std::size_t longest = 0;
  bool askedForLongLines = true;  // every block longer than a block asked for room
};

Blocks blocksOf(ByteSource& source, std::size_t blockSize, std::size_t want) {
  RecordedRoom room;
  BlockSource input(blockSize, room);
  input.start(source, {});
  LineBlock block(blockSize);
  Blocks got;
  for (bool ended = false; !ended;) {
    ended = input.next(block, want, simd::bestScanKernels());
    EXPECT_FALSE(block.error);
    EXPECT_FALSE(input.failure(block));
    got.lines.emplace_back(block.lines());
    if (block.size > blockSize && room.asked.empty()) got.askedForLongLines = false;
  }
  got.longest = input.longest();
  input.finish();
  return got;
}

// The longest line of `text` longer than `blockSize`, or 0; with
// `unended`, the last line counts too when no line feed ends it.
std::size_t longestLine(const std::string& text, std::size_t blockSize, bool unended) {
  std::size_t longest = 0;
  for (std::size_t from = 0; from < text.size();) {
    const std::size_t nl = text.find('\n', from);
    if (nl == std::string::npos && !unended) break;
    const std::size_t end = nl == std::string::npos ? text.size() : nl + 1;
    if (end - from > blockSize) longest = std::max(longest, end - from);
    from = end;
  }
  return longest;
}

TEST(BlockSource, ReadOrCutMappedTheBlocksAreWholeLinesAndLongLinesAskForRoom) {
  std::mt19937 random(11);
  for (int round = 0; round < 300; ++round) {
    std::string text;
    const int lines = 1 + static_cast<int>(random() % 40);
    for (int i = 0; i < lines; ++i) {
      text.append(random() % 7 == 0 ? 1 + random() % 300 : random() % 20, static_cast<char>('a' + i % 26));
      if (i + 1 < lines || random() % 2 == 0) text += '\n';
    }
    const std::size_t blockSize = 1 + random() % 64;
    const std::size_t want = 1 + random() % blockSize;
    SCOPED_TRACE(::testing::Message() << "round " << round << ", blocks of " << blockSize << ", want " << want);
    testing::MemorySource read(text, 1 + random() % 50);
    const Blocks wasRead = blocksOf(read, blockSize, want);
    testing::MappedMemorySource mapped(text);
    const Blocks wasCut = blocksOf(mapped, blockSize, want);
    if (text.size() >= blockSize) {
      EXPECT_TRUE(mapped.given());
    }
    for (const Blocks* way : {&wasRead, &wasCut}) {
      std::string joined;
      for (std::size_t i = 0; i < way->lines.size(); ++i) {
        joined += way->lines[i];
        if (i + 1 < way->lines.size()) {
          ASSERT_EQ(way->lines[i].back(), '\n') << "block " << i;
        }
      }
      EXPECT_EQ(joined, text);
      EXPECT_TRUE(way->askedForLongLines);
    }
    // Cut, a block longer than a block is one line, found forward from the
    // bytes wanted; read, it may end with more read after it.
    EXPECT_GE(wasRead.longest, longestLine(text, blockSize, false));
    if (mapped.given()) {
      for (const std::string& b : wasCut.lines) {
        if (b.size() > blockSize && b.back() == '\n') {
          EXPECT_EQ(b.find('\n'), b.size() - 1);
        }
      }
      EXPECT_EQ(wasCut.longest, longestLine(text, blockSize, true));
    }
  }
}

TEST(BlockSource, OnlyBytesCutMappedAreCheckedAndAShrunkMappingFailsPastItsEnd) {
  const std::string text = "a\nbb\nccc\ndddd\n";
  RecordedRoom room;
  BlockSource input(4, room);
  // Shrunk after "a\nbb\n": the blocks "a\n" and "bb\n" were the file's,
  // "ccc\n" and "dddd\n" were not.
  testing::MappedMemorySource mapped(text, 0, SIZE_MAX, 5);
  input.start(mapped, {});
  LineBlock block(4);
  std::vector<bool> failed;
  for (bool ended = false; !ended;) {
    ended = input.next(block, 4, simd::bestScanKernels());
    failed.push_back(input.failure(block).has_value());
  }
  input.finish();
  EXPECT_EQ(failed, (std::vector<bool>{false, false, true, true}));

  testing::MemorySource read(text);
  input.start(read, {});
  EXPECT_FALSE(input.next(block, 4, simd::bestScanKernels()));
  EXPECT_FALSE(input.failure(block));
  input.finish();
}

}  // namespace
}  // namespace colbin
