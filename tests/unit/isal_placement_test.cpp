// The address dependence of igzip's coding, checked on ISA-L itself, apart
// from colbin's coders: streams mapped at units of other buckets and at units
// of the one bucket the placement picks (codec/isal_placement.h), each coding
// the same texts. It fails when the ISA-L at hand no longer needs the
// placement, or needs another rule, or when the level the coder falls back
// to depends on the address after all.
#include <gtest/gtest.h>
#include <isa-l/igzip_lib.h>

#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "codec/isal_call.h"
#include "codec/isal_placement.h"
#include "support/gzip_bytes.h"

namespace colbin {
namespace {

namespace isal = codec::isal;

// A zeroed stream mapped at the start of a unit, unmapped at the end.
class StreamAt {
 public:
  explicit StreamAt(void* at) : stream_(::new (at) isal_zstream{}) {}
  ~StreamAt() { isal::unmapUnit(stream_, sizeof(isal_zstream)); }
  StreamAt(const StreamAt&) = delete;
  StreamAt& operator=(const StreamAt&) = delete;
  isal_zstream* get() const { return stream_; }
  std::uintptr_t unit() const { return reinterpret_cast<std::uintptr_t>(stream_) >> isal::kUnitBits; }

 private:
  isal_zstream* stream_;
};

// A stream at a unit of `bucket` near where the system maps, searched as
// the placement searches; none when the layout has none.
std::unique_ptr<StreamAt> streamOfBucket(std::uint32_t bucket) {
  const std::uintptr_t start = isal::unitNearby(sizeof(isal_zstream));
  for (std::uintptr_t step = 0; step <= isal::kMostSteps; ++step) {
    for (const std::uintptr_t unit : {start + step, start - step}) {
      if (unit == 0 || unit >= isal::kUnits || isal::unitBucket(unit, IGZIP_LVL1_HASH_SIZE) != bucket) continue;
      if (void* at = isal::mapUnit(unit, sizeof(isal_zstream))) return std::make_unique<StreamAt>(at);
    }
  }
  return nullptr;
}

// The size of the level buffer of `level`.
std::uint32_t levelBufSize(std::uint32_t level) { return level == 1 ? ISAL_DEF_LVL1_DEFAULT : ISAL_DEF_LVL3_DEFAULT; }

// Raw deflate of `text` at `level` in one call, from a stream reset as
// colbin's coder resets it, with the level buffer that stream keeps.
std::string deflate(isal_zstream& z, std::uint32_t level, std::vector<std::uint8_t>& levelBuf,
                    const std::string& text) {
  codec::isal::call(isal_deflate_init, &z);
  z.level = level;
  z.level_buf = levelBuf.data();
  z.level_buf_size = static_cast<std::uint32_t>(levelBuf.size());
  z.gzip_flag = IGZIP_DEFLATE;
  z.flush = NO_FLUSH;
  z.end_of_stream = 1;
  std::string out(text.size() + 1024, '\0');
  z.next_in = reinterpret_cast<std::uint8_t*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<std::uint32_t>(text.size());
  z.next_out = reinterpret_cast<std::uint8_t*>(out.data());
  z.avail_out = static_cast<std::uint32_t>(out.size());
  EXPECT_EQ(codec::isal::call(isal_deflate, &z), COMP_OK);
  EXPECT_EQ(z.internal_state.state, ZSTATE_END);
  out.resize(out.size() - z.avail_out);
  return out;
}

// How many of the texts some stream codes otherwise than the first.
// Each stream keeps a level buffer of its own, zeroed at the start, as
// colbin's coders do, so all of them code with the same history.
int textsCodedOtherwise(const std::vector<std::unique_ptr<StreamAt>>& streams, std::uint32_t level) {
  std::vector<std::vector<std::uint8_t>> levelBufs(streams.size(), std::vector<std::uint8_t>(levelBufSize(level)));
  int differ = 0;
  for (const std::string& text : testing::probeTexts()) {
    const std::string first = deflate(*streams[0]->get(), level, levelBufs[0], text);
    bool other = false;
    for (std::size_t k = 1; k < streams.size(); ++k) {
      other |= deflate(*streams[k]->get(), level, levelBufs[k], text) != first;
    }
    differ += other;
  }
  return differ;
}

const std::string kIsal = "ISA-L " + std::to_string(ISAL_MAJOR_VERSION) + "." + std::to_string(ISAL_MINOR_VERSION) +
                          "." + std::to_string(ISAL_PATCH_VERSION);

TEST(IsalPlacement, TheRuleHoldsForThisIsal) {
  // Streams at units of sixteen buckets, each of them another bucket of
  // the short texts' table too.
  std::vector<std::unique_ptr<StreamAt>> unplaced;
  for (std::uint32_t bucket = 0; bucket < 16; ++bucket) {
    unplaced.push_back(streamOfBucket(bucket));
    if (!unplaced.back()) GTEST_SKIP() << "no unit of bucket " << bucket << " to be had in this address layout";
  }
  const int level1Differ = textsCodedOtherwise(unplaced, 1);

  // Level 3, which the coder falls back to on a stream of the heap, codes
  // the same wherever the stream lies.
  EXPECT_EQ(textsCodedOtherwise(unplaced, 3), 0) << kIsal << " codes level 3 by its stream's address too";

  if (!isal::kPlacesLevel1Streams) {
    // No rule for this version or processor: the coder takes level 3.
    ADD_FAILURE() << kIsal << " has no placement rule here, so colbin codes at level 3; its level 1 "
                  << (level1Differ > 0 ? "codes " + std::to_string(level1Differ) +
                                             " texts otherwise by the stream's address: find its rule"
                                       : "does not depend on the stream's address: it can be used unplaced")
                  << " (codec/isal_placement.h)";
    return;
  }
  EXPECT_GT(level1Differ, 0) << kIsal << " codes level 1 the same wherever its stream lies: "
                             << "the placement is no longer needed (codec/isal_placement.h)";

  // Streams placed as the coder places them, at four units of the one
  // bucket: the same bytes from each.
  std::vector<std::unique_ptr<StreamAt>> placed;
  for (int k = 0; k < 4; ++k) {
    void* at = isal::mapPlaced(sizeof(isal_zstream));
    ASSERT_NE(at, nullptr) << "no unit of the placement's bucket to be had";
    placed.push_back(std::make_unique<StreamAt>(at));
    EXPECT_LT(placed.back()->unit(), isal::kUnits);
    EXPECT_EQ(isal::unitBucket(placed.back()->unit(), IGZIP_LVL1_HASH_SIZE), isal::kThirdByteBucket);
  }
  EXPECT_EQ(textsCodedOtherwise(placed, 1), 0)
      << kIsal << " codes level 1 otherwise on streams of one bucket: it needs another placement rule";
}

}  // namespace
}  // namespace colbin
