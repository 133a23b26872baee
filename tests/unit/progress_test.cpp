// The progress line on a fake clock: quiet for the first second, then
// redrawn in place at most ten times a second, and cleared at the end.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// The columns a terminal gives the characters these tests use: ASCII one,
// the CJK characters two, a combining mark none.
std::size_t columnsOf(const std::string& text) {
  std::size_t n = 0;
  for (std::size_t at = 0; at < text.size();) {
    const auto lead = static_cast<unsigned char>(text[at]);
    if (lead < 0x80) {
      ++n, ++at;
    } else if (lead == 0xCC) {  // U+0300 to U+033F
      at += 2;
    } else {
      EXPECT_GE(lead, 0xE4) << "a character these tests do not use";
      n += 2, at += 3;
    }
  }
  return n;
}

std::string repeat(const std::string& piece, std::size_t times) {
  std::string text;
  for (std::size_t i = 0; i < times; ++i) text += piece;
  return text;
}

const std::string kJu = "\xE7\x9F\xA9";  // 矩, two columns

TEST(ProgressLine, RendersPipesAndLongNames) {
  constexpr std::uint64_t kMiB = 1 << 20;
  const std::string longPath = "data/" + std::string(100, 'x') + "/matrix_0001.txt";
  const std::string stats20 = "  20.0 MiB of 100.0 MiB (20%)";
  struct Case {
    const char* what;
    std::string name;
    std::uint64_t read;
    std::optional<std::uint64_t> size;
    std::int64_t elapsed;
    std::size_t columns;
    std::string drawn;
  };
  const Case cases[] = {
      // No size (a pipe): bytes and rate only.
      {"pipe", "p.txt", 3 * kMiB, std::nullopt, 2'000'000'000, 80, "p.txt  3.0 MiB  1.5 MiB/s"},
      // A long name keeps its start and, longer, its end; the line fills 79
      // columns of 80.
      {"long_name_80", longPath, 20 * kMiB, 100 * kMiB, 1'000'000'000, 80,
       "data/xxx.../matrix_0001.txt" + stats20 + "  20.0 MiB/s  0:04 left"},
      // Narrower, the rate goes, then the time left, before the name is cut
      // below 16 columns.
      {"long_name_62", longPath, 20 * kMiB, 100 * kMiB, 1'000'000'000, 62,
       "data/x...rix_0001.txt" + stats20 + "  0:04 left"},
      {"long_name_40", longPath, 20 * kMiB, 100 * kMiB, 1'000'000'000, 40, "da...1.txt" + stats20},
      // Too narrow even for the bytes: the line is cut at the limit.
      {"long_name_12", longPath, 20 * kMiB, 100 * kMiB, 1'000'000'000, 12, "  20.0 MiB "},
      // Wide characters count two columns each, and are never split.
      {"wide_characters", repeat(kJu, 30) + ".txt", 3 * kMiB, std::nullopt, 2'000'000'000, 80,
       repeat(kJu, 9) + "..." + repeat(kJu, 17) + ".txt  3.0 MiB  1.5 MiB/s"},
      // A combining mark stays with its letter.
      {"combining", repeat("e\xCC\x81", 60) + ".txt", 0, 100, 1, 40,
       repeat("e\xCC\x81", 5) + "..." + repeat("e\xCC\x81", 8) + ".txt  0 B of 100 B (0%)"},
      // What a terminal would act on or cannot show becomes "?".
      {"controls_and_bad_bytes",
       "a\tb\xFF"
       "c\x1B[2J\n\xC3.txt",
       0, std::nullopt, 0, 80, "a?b?c?[2J??.txt  0 B"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string drawn = ProgressLine::render(c.name, c.read, c.size, c.elapsed, c.columns);
    EXPECT_EQ(drawn, c.drawn);
    EXPECT_LE(columnsOf(drawn), c.columns - 1);
  }
}

TEST(ProgressLine, NeverFillsTheLastColumnWhateverTheWidth) {
  const std::string names[] = {"m.txt", "data/" + std::string(200, 'n') + ".txt", repeat(kJu, 70) + ".txt",
                               "x" + repeat(kJu, 40) + "y" + repeat("a\xCC\x80", 50)};
  for (const std::string& name : names) {
    for (std::size_t columns = 1; columns <= 160; ++columns) {
      for (const auto& size : {std::optional<std::uint64_t>(), std::optional<std::uint64_t>(1ull << 50)}) {
        const std::string drawn = ProgressLine::render(name, 123456789, size, 3'000'000'000, columns);
        EXPECT_LE(columnsOf(drawn), columns - 1) << columns << " " << drawn;
        // From 60 columns on, the end of the name and the bytes read are there.
        if (columns >= 60 && name.size() > 20) {
          EXPECT_NE(drawn.find(name.substr(name.size() - 4) + "  117.7 MiB"), std::string::npos) << drawn;
        }
      }
    }
  }
}

TEST(ProgressLine, FollowsTheTerminalWidthFromRedrawToRedraw) {
  testing::CapturedConsole terminal;
  StepClock clock;
  std::size_t columns = 100;
  ProgressLine line(terminal, clock, [&columns] { return columns; });
  const std::string name = "data/" + std::string(150, 'w') + ".txt";
  line.start(name, 100 << 20);
  clock.now += 1000 * kMs;
  line.advance(10 << 20);
  const std::string wide = terminal.text();
  EXPECT_EQ(columnsOf(wide), 1 + 99u) << wide;  // the carriage return, then 99 columns

  // The window narrows: the next line fits the new width, and the spaces that
  // cover the longer one stop at its limit.
  columns = 50;
  clock.now += 200 * kMs;
  line.advance(10 << 20);
  const std::string narrow = terminal.text().substr(wide.size());
  EXPECT_EQ(narrow.front(), '\r');
  EXPECT_EQ(columnsOf(narrow), 1 + 49u) << narrow;
  EXPECT_NE(narrow.find(".txt  20.0 MiB of 100.0 MiB (20%)"), std::string::npos) << narrow;

  // Unknown (0): 80 columns.
  columns = 0;
  clock.now += 200 * kMs;
  line.advance(10 << 20);
  const std::string unknown = terminal.text().substr(wide.size() + narrow.size());
  EXPECT_EQ(columnsOf(unknown), 1 + 79u) << unknown;
  line.finish();
  EXPECT_EQ(terminal.text().substr(wide.size() + narrow.size() + unknown.size()), "\r" + std::string(79, ' ') + "\r");
}

// A FIFO that no writer has opened yet: after the quiet second the line
// says that it waits; when the writer comes the line is cleared, and the
// file is timed from then on.
TEST(ProgressLine, SaysThatAFifoWaitsForAWriterThenDrawsAsUsual) {
  testing::CapturedConsole terminal;
  StepClock clock;
  ProgressLine line(terminal, clock);
  line.start("d/p.txt", std::nullopt);
  clock.now += 900 * kMs;
  line.waitingForWriter(true);
  EXPECT_EQ(terminal.text(), "");

  clock.now += 100 * kMs;
  line.waitingForWriter(true);
  const std::string waiting = "\rwaiting for a writer: d/p.txt";
  EXPECT_EQ(terminal.text(), waiting);
  clock.now += 50 * kMs;  // too soon to draw again
  line.waitingForWriter(true);
  clock.now += 1000 * kMs;  // the same text is not drawn again
  line.waitingForWriter(true);
  EXPECT_EQ(terminal.text(), waiting);

  clock.now += 5000 * kMs;  // the writer comes
  line.waitingForWriter(false);
  const std::string cleared = waiting + "\r" + std::string(waiting.size() - 1, ' ') + "\r";
  EXPECT_EQ(terminal.text(), cleared);

  clock.now += 900 * kMs;  // quiet again: the file has just started
  line.advance(1 << 20);
  EXPECT_EQ(terminal.text(), cleared);
  clock.now += 1100 * kMs;
  line.advance(3 << 20);
  const std::string reading = "\rd/p.txt  4.0 MiB  2.0 MiB/s";
  EXPECT_EQ(terminal.text(), cleared + reading);
  line.finish();
  EXPECT_EQ(terminal.text(), cleared + reading + "\r" + std::string(reading.size() - 1, ' ') + "\r");

  // A writer that comes within the quiet second leaves nothing drawn.
  const std::string before = terminal.text();
  line.start("d/q.txt", std::nullopt);
  line.waitingForWriter(true);
  clock.now += 500 * kMs;
  line.waitingForWriter(false);
  line.advance(10);
  line.finish();
  EXPECT_EQ(terminal.text(), before);
}

// The width an interruption would clear (what Shown was last told) covers
// the line on the terminal at every moment: told before a line is written
// and set to 0 only once it is cleared. A SIGTERM that came just after the
// waiting text was written used to find 0 and leave it there.
class InterruptibleTerminal final : public Console {
 public:
  void write(std::string_view text) override {
    // Each write of the line is "\r", the text and its padding (ASCII here,
    // a column a byte), or the blank that clears it, ending in "\r".
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.front(), '\r');
    if (text.back() != '\r') {
      EXPECT_GE(shown, text.size() - 1) << "an interruption now would leave \"" << text.substr(1) << '"';
    }
    writes.emplace_back(text);
  }
  std::size_t shown = 0;
  std::vector<std::string> writes;
};

TEST(ProgressLine, AnInterruptionAtAnyMomentClearsTheWholeLine) {
  InterruptibleTerminal terminal;
  StepClock clock;
  std::vector<std::size_t> told;
  ProgressLine line(terminal, clock, {}, [&](std::size_t width) {
    // The line it covers is on the terminal, or about to be; cleared, nothing is.
    if (width == 0) {
      EXPECT_EQ(terminal.writes.back().back(), '\r');
    }
    terminal.shown = width;
    told.push_back(width);
  });
  line.start("d/p.txt", std::nullopt);
  clock.now += 1000 * kMs;
  line.waitingForWriter(true);
  line.waitingForWriter(false);
  clock.now += 1000 * kMs;
  line.advance(3 << 20);
  clock.now += 1000 * kMs;
  line.advance(1);
  line.finish();
  const std::size_t waiting = std::string("waiting for a writer: d/p.txt").size();
  const std::size_t reading = std::string("d/p.txt  3.0 MiB  3.0 MiB/s").size();
  EXPECT_EQ(told, (std::vector<std::size_t>{waiting, 0, reading, reading, 0}));
  EXPECT_EQ(terminal.writes.size(), 5u);
}

TEST(ProgressLine, RendersTheWaitWithinTheTerminalWidth) {
  const std::string longPath = "data/" + std::string(100, 'x') + "/matrix_0001.txt";
  struct Case {
    const char* what;
    std::string name;
    std::size_t columns;
    std::string drawn;
  };
  const Case cases[] = {
      {"short_name", "d/p.txt", 80, "waiting for a writer: d/p.txt"},
      // A long name keeps its start and its end.
      {"long_name_80", longPath, 80, "waiting for a writer: data/xxxxxxxxxxxxx...xxxxxxxxxxxxxxxxxxxx/matrix_0001.txt"},
      // The words give way to a shorter form before the name is cut below 16
      // columns.
      {"long_name_39", longPath, 39, "waiting for a writer: data..._0001.txt"},
      {"long_name_30", longPath, 30, "waiting: data/...rix_0001.txt"},
      // Too narrow for the words: cut at the limit.
      {"long_name_5", longPath, 5, "wait"},
      // Wide characters count two columns each.
      {"wide_characters", repeat(kJu, 30) + ".txt", 40,
       "waiting for a writer: " + repeat(kJu, 2) + "..." + repeat(kJu, 3) + ".txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string drawn = ProgressLine::renderWaiting(c.name, c.columns);
    EXPECT_EQ(drawn, c.drawn);
    EXPECT_LE(columnsOf(drawn), c.columns - 1);
  }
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
