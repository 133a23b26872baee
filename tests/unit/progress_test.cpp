// The progress line on a fake clock: quiet for the first second, then
// redrawn in place at most ten times a second, and cleared at the end.
#include <gtest/gtest.h>

#include <memory>

#include "codec/stream_stack.h"
#include "driver/progress.h"
#include "support/fakes.h"

namespace colbin {
namespace {

class StepClock final : public MonotonicClock {
 public:
  std::int64_t nanos() override { return now; }
  std::int64_t now = 5'000'000'000;
};

constexpr std::int64_t kMs = 1'000'000;

TEST(ProgressLine, QuietForTheFirstSecondThenThrottledAndCleared) {
  testing::CapturedConsole terminal;
  StepClock clock;
  ProgressLine line(terminal, clock);
  line.start("data/m.txt", 100 << 20);
  clock.now += 900 * kMs;
  line.advance(10 << 20);
  EXPECT_EQ(terminal.text(), "");

  clock.now += 100 * kMs;  // one second in: 20 MiB of 100
  line.advance(10 << 20);
  const std::string first = "\rdata/m.txt  20.0 MiB of 100.0 MiB (20%)  20.0 MiB/s  0:04 left";
  EXPECT_EQ(terminal.text(), first);

  clock.now += 50 * kMs;  // too soon to draw again
  line.advance(1 << 20);
  EXPECT_EQ(terminal.text(), first);

  clock.now += 950 * kMs;  // two seconds in: 50 MiB of 100
  line.advance(29 << 20);
  const std::string second = "\rdata/m.txt  50.0 MiB of 100.0 MiB (50%)  25.0 MiB/s  0:02 left";
  EXPECT_EQ(terminal.text(), first + second);

  line.finish();
  EXPECT_EQ(terminal.text(), first + second + "\r" + std::string(first.size() - 1, ' ') + "\r");

  // A quick file draws nothing, and nothing is cleared.
  const std::string before = terminal.text();
  line.start("data/n.txt", 10);
  line.advance(10);
  line.finish();
  EXPECT_EQ(terminal.text(), before);
}

TEST(ProgressLine, RendersPipesAndLongNames) {
  // No size (a pipe): bytes and rate only.
  EXPECT_EQ(ProgressLine::render("p.txt", 3 << 20, std::nullopt, 2'000'000'000), "p.txt  3.0 MiB  1.5 MiB/s");
  // Long names keep their end, cut between characters.
  const std::string name = std::string(50, 'a') + "\xE7\x9F\xA9\xE9\x98\xB5.txt";  // ...矩阵.txt
  const std::string text = ProgressLine::render(name, 0, 100, 1);
  EXPECT_EQ(text.substr(0, 3 + 31), "..." + std::string(31, 'a'));
  EXPECT_EQ(text.substr(34, 10), "\xE7\x9F\xA9\xE9\x98\xB5.txt");
}

// The input's stack tells the line every byte read from the file.
TEST(ProgressLine, CountsTheBytesTheInputStackReads) {
  testing::CapturedConsole terminal;
  StepClock clock;
  ProgressLine line(terminal, clock);
  line.start("m.txt", std::nullopt);
  codec::InputStack source(std::make_shared<testing::MemorySource>(std::string(1000, 'x'), 300),
                           [&line](std::uint64_t bytes) { line.advance(bytes); });
  char buffer[512];
  std::size_t total = 0;
  for (ReadResult r = source.read(buffer, sizeof buffer); r.value > 0; r = source.read(buffer, sizeof buffer))
    total += r.value;
  EXPECT_EQ(total, 1000u);
  clock.now += 2000 * kMs;
  line.advance(0);
  EXPECT_EQ(terminal.text(), "\rm.txt  1000 B  500 B/s");
}

}  // namespace
}  // namespace colbin
