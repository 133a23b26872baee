// The bin sampler: generator, bounded draws, distinct positions and seeds.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <map>
#include <set>

#include "binning/bin_table.h"
#include "binning/rng.h"
#include "binning/seeds.h"
#include "support/fakes.h"

namespace colbin {
namespace {

// Expected values computed independently from the published algorithms.
TEST(Generator, MatchesPublishedAlgorithms) {
  // The generator steps the state it is handed, so the state has to be a variable of its own.
  std::uint64_t state = 0;
  EXPECT_EQ(splitMix64Next(state), 0xE220A8397B1DCDAFULL);

  // xoshiro256** stays at zero forever from an all-zero state, so seed 0 has to be spread into a
  // non-zero state first. These three values pin that seeding as well as the generator.
  Xoshiro256ss zero(0);
  EXPECT_EQ(zero.next(), 11091344671253066420ULL);
  EXPECT_EQ(zero.next(), 13793997310169335082ULL);
  EXPECT_EQ(zero.next(), 1900383378846508768ULL);

  // The exact draws also pin how a 64-bit value is reduced to the bound. Another reduction could
  // be just as even and still change every sampled position for a given seed.
  Xoshiro256ss small(42);
  std::vector<std::uint64_t> draws;
  for (int i = 0; i < 10; ++i) draws.push_back(small.below(10));
  EXPECT_EQ(draws, (std::vector<std::uint64_t>{0, 3, 6, 9, 9, 7, 7, 8, 7, 5}));

  Xoshiro256ss odd(12345);
  draws.clear();
  for (int i = 0; i < 5; ++i) draws.push_back(odd.below(1000003));
  EXPECT_EQ(draws, (std::vector<std::uint64_t>{743810, 130045, 963337, 48340, 555184}));
}

TEST(Generator, Multiply64GivesTheFull128BitProduct) {
  struct Case {
    std::uint64_t a, b, hi, lo;
  };
  // The cases stress the carries between 32-bit halves. All ones squared is 2^128 - 2^65 + 1, so
  // hi ends in E and lo is 1; 2^32 squared is exactly 2^64, so hi is 1 and lo is 0.
  const Case cases[] = {
      {0xFFFFFFFFFFFFFFFFULL, 0xFFFFFFFFFFFFFFFFULL, 0xFFFFFFFFFFFFFFFEULL, 0x0000000000000001ULL},
      {0x123456789ABCDEF0ULL, 0x0FEDCBA987654321ULL, 0x0121FA00AD77D742ULL, 0x2236D88FE5618CF0ULL},
      {0x00000000FFFFFFFFULL, 0x00000000FFFFFFFFULL, 0x0000000000000000ULL, 0xFFFFFFFE00000001ULL},
      {0x0000000100000000ULL, 0x0000000100000000ULL, 0x0000000000000001ULL, 0x0000000000000000ULL},
      {0x0000000000000003ULL, 0xAAAAAAAAAAAAAAABULL, 0x0000000000000002ULL, 0x0000000000000001ULL},
      {0x0000000000000000ULL, 0xFFFFFFFFFFFFFFFFULL, 0x0000000000000000ULL, 0x0000000000000000ULL},
      {0xDEADBEEFCAFEBABEULL, 0x000000000000000AULL, 0x0000000000000008ULL, 0xB2C9755DEDF34B6CULL},
  };
  for (const Case& c : cases) {
    const Product128 p = multiply64(c.a, c.b);
    EXPECT_EQ(p.hi, c.hi) << std::hex << c.a << " * " << c.b;
    EXPECT_EQ(p.lo, c.lo) << std::hex << c.a << " * " << c.b;
  }
}

TEST(Generator, BoundedDrawsCoverTheRangeEvenly) {
  Xoshiro256ss r(99);
  std::vector<int> hits(7, 0);
  for (int i = 0; i < 70000; ++i) ++hits[r.below(7)];
  // 70000 draws over 7 values give 10000 each on average, with a standard deviation near 93, so
  // 500 leaves more than five deviations. The fixed seed makes the counts the same on every run.
  for (const int h : hits) EXPECT_NEAR(h, 10000, 500);
  EXPECT_EQ(r.below(1), 0u);
}

// A generator that gives scripted values, to see exactly what the sampler
// does with each draw.
struct ScriptedUniform {
  std::deque<std::uint64_t> values;
  std::vector<std::uint64_t> bounds;
  // The bound is recorded but not applied, so a script must hold values already below it, and
  // enough of them: front() on an empty deque is undefined.
  std::uint64_t below(std::uint64_t n) {
    bounds.push_back(n);
    const std::uint64_t v = values.front();
    values.pop_front();
    return v;
  }
};

TEST(DrawDistinct, KeepsDrawOrderAndDiscardsRepeats) {
  // Each draw is an offset from the start, 1: 4 gives 5, 0 gives 1, the second 4 is dropped, 9
  // gives 10, the second 0 is dropped, and so on. Twelve draws make ten positions.
  ScriptedUniform r{{4, 0, 4, 9, 0, 2, 1, 3, 5, 6, 7, 8}, {}};
  const BinPositions nums = drawDistinct(1, 11, 10, r);
  EXPECT_EQ(nums, (BinPositions{5, 1, 10, 3, 2, 4, 6, 7, 8, 9}));
  // Nothing is left over, so drawing stops at the tenth distinct position.
  EXPECT_TRUE(r.values.empty());
  // A repeat is drawn again from the full width, 11 - 1 = 10; the bound doesn't shrink as
  // positions are taken.
  EXPECT_TRUE(std::all_of(r.bounds.begin(), r.bounds.end(), [](std::uint64_t n) { return n == 10; }));
}

TEST(GenerateRandomNumber, EmptyWithoutTakingASeedWhenTheRangeIsTooSmall) {
  testing::CountingSeeds seeds;
  // end - start below count, start above end: no generator is made.
  EXPECT_TRUE(generateRandomNumber(1, 10, 10, seeds, 1).empty());
  // The width here is -2, so it has to be compared as a signed number; as an unsigned one it would
  // look huge.
  EXPECT_TRUE(generateRandomNumber(1, -1, 10, seeds, 2).empty());
  EXPECT_TRUE(generateRandomNumber(5, 4, 0, seeds, 3).empty());
  EXPECT_TRUE(seeds.bins().empty());

  // Exactly ten values available: all of them, in some order.
  BinPositions all = generateRandomNumber(1, 11, 10, seeds, 4);
  // The order depends on the seed, so only the sorted set can be compared.
  std::sort(all.begin(), all.end());
  EXPECT_EQ(all, (BinPositions{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
  EXPECT_EQ(seeds.bins(), (std::vector<std::int64_t>{4}));
}

TEST(GenerateRandomNumber, PositionsAreDistinctAndInRange) {
  testing::CountingSeeds seeds;
  std::map<std::int64_t, int> seen;
  for (std::int64_t bin = 1; bin <= 2000; ++bin) {
    const BinPositions nums = generateRandomNumber(1, 30, 10, seeds, bin);
    ASSERT_EQ(nums.size(), 10u);
    EXPECT_EQ(std::set<std::int64_t>(nums.begin(), nums.end()).size(), 10u);
    for (const std::int64_t num : nums) {
      ASSERT_GE(num, 1);
      ASSERT_LT(num, 30);
      ++seen[num];
    }
  }
  // 20000 positions over 29 values: each near 690.
  EXPECT_EQ(seen.size(), 29u);
  for (const auto& [num, hits] : seen) EXPECT_NEAR(hits, 20000.0 / 29, 120) << num;
}

TEST(ClockSeeds, NeverRepeatsASeedWithinARun) {
  testing::FakeClock frozen(1'000);  // the clock never moves
  ClockSeeds seeds(frozen);
  EXPECT_EQ(seeds.seedForBin(1), 1000u);
  EXPECT_EQ(seeds.seedForBin(2), 1001u);
  EXPECT_EQ(seeds.seedForBin(3), 1002u);

  testing::FakeClock moving(5'000, 1'000);  // the clock is ahead: its readings stand
  ClockSeeds ahead(moving);
  EXPECT_EQ(ahead.seedForBin(1), 5000u);
  EXPECT_EQ(ahead.seedForBin(2), 6000u);

  // The second reading is 4990, not above the last seed, so the seed becomes 5000 + 1.
  testing::FakeClock backwards(5'000, -10);  // a clock stepped back still moves the seed on
  ClockSeeds stepped(backwards);
  EXPECT_EQ(stepped.seedForBin(1), 5000u);
  EXPECT_EQ(stepped.seedForBin(2), 5001u);
}

TEST(FixedSeeds, DependOnSeedNameAndBinOnly) {
  FixedSeeds a(42), again(42), otherName(42), otherSeed(43);
  a.startFile("m.txt");
  again.startFile("m.txt");
  otherName.startFile("n.txt");
  otherSeed.startFile("m.txt");
  std::set<std::uint64_t> distinct;
  for (std::int64_t bin = 1; bin <= 100; ++bin) {
    const std::uint64_t s = a.seedForBin(bin);
    EXPECT_EQ(s, again.seedForBin(bin));
    EXPECT_NE(s, otherName.seedForBin(bin));
    EXPECT_NE(s, otherSeed.seedForBin(bin));
    distinct.insert(s);
  }
  EXPECT_EQ(distinct.size(), 100u);
  // The documented derivation, computed independently (in Python, from the
  // published SplitMix64 and FNV-1a) for two cases.
  EXPECT_EQ(fnv1a64(""), 0xCBF29CE484222325ULL);
  EXPECT_EQ(fnv1a64("a"), 0xAF63DC4C8601EC8CULL);
  // Bin 7 was already asked for in the loop, among others, so this also shows that earlier calls
  // don't alter a bin's seed.
  EXPECT_EQ(a.seedForBin(7), 0x09E4AD53834310D6ULL);
  FixedSeeds zero(0);
  zero.startFile("");
  EXPECT_EQ(zero.seedForBin(1), 0x3A4F7E5A247F4586ULL);
}

// The bins of a table drawn with BinDraw, under the seeds of `name`.
std::vector<BinPositions> drawTable(std::int64_t start, std::int64_t end, const BinShape& shape,
                                    const std::string& name = "m.txt") {
  FixedSeeds seeds(7);
  seeds.startFile(name);
  BinDraw draw(start, end, shape);
  std::vector<BinPositions> bins(static_cast<std::size_t>(shape.count));
  for (std::int64_t n = 1; n <= shape.count; ++n) draw.draw(n, seeds, bins[static_cast<std::size_t>(n - 1)]);
  return bins;
}

TEST(BinDraw, TheDefaultShapeDrawsWhatEachBinAloneDraws) {
  // Bin n of any count is the bin its own generator draws, repeats drawn
  // again: marks (bins above BinDraw::kFewPositions, --disjoint) give the
  // draws of a search of the bin.
  for (const BinShape& shape : {BinShape{}, BinShape{300, 1}, BinShape{4, 40}, BinShape{2, 997}}) {
    SCOPED_TRACE(std::to_string(shape.count) + " x " + std::to_string(shape.size));
    const std::vector<BinPositions> bins = drawTable(1, 999, shape);
    FixedSeeds seeds(7);
    seeds.startFile("m.txt");
    for (std::int64_t n = 1; n <= shape.count; ++n) {
      Xoshiro256ss r(seeds.seedForBin(n));
      EXPECT_EQ(bins[static_cast<std::size_t>(n - 1)], drawDistinct(1, 999, shape.size, r)) << n;
    }
  }
}

TEST(BinDraw, DisjointBinsShareNoValueAndFillTheRangeExactly) {
  struct Case {
    std::int64_t end = 0;  // the range is [1, end)
    BinShape shape;
    bool possible = false;
  };
  const Case cases[] = {
      {41, {4, 10, true}, true},                         // exactly the 40 values
      {40, {4, 10, true}, false},                        // one short
      {101, {100, 1, true}, true},                       // bins of one
      {11, {1, 11, true}, false},                        // one bin too large for the range
      {INT64_MAX, {2, INT64_MAX / 2 + 1, true}, false},  // a product beyond 64 bits
      {11, {1, 10, true}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.end);
    EXPECT_EQ(BinDraw(1, c.end, c.shape).possible(), c.possible);
    const std::vector<BinPositions> bins = drawTable(1, c.end, c.shape);
    std::set<std::int64_t> all;
    for (const BinPositions& bin : bins) {
      EXPECT_EQ(bin.size(), c.possible ? static_cast<std::size_t>(c.shape.size) : 0u);
      all.insert(bin.begin(), bin.end());
      for (const std::int64_t v : bin) EXPECT_TRUE(v >= 1 && v < c.end) << v;
    }
    EXPECT_EQ(all.size(), c.possible ? static_cast<std::size_t>(c.shape.count * c.shape.size) : 0u);
  }
  // The first disjoint bin is the first bin; with no disjoint draw, bins too
  // large for the range are empty and the table is still possible to draw.
  EXPECT_EQ(drawTable(1, 500, {5, 10, true})[0], drawTable(1, 500, {})[0]);
  EXPECT_FALSE(BinDraw(1, 5, BinShape{}).possible());
  EXPECT_TRUE(drawTable(1, 5, BinShape{})[0].empty());
}

}  // namespace
}  // namespace colbin
