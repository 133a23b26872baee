// The progress line: while a long file is read, one line on standard error
// (a terminal) tells its name, the bytes read of its size, the rate and the
// time left, redrawn in place at most ten times a second and cleared when
// the file ends. Files read within about a second never show it.
//
// It only writes to the console it is given and reads the clock it is
// given: whether that console is a terminal is decided by the caller.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "binning/clock.h"
#include "binning/console.h"

namespace colbin {

class ProgressLine {
 public:
  static constexpr std::int64_t kQuietNanos = 1'000'000'000;  // nothing is drawn before a file has taken this long
  static constexpr std::int64_t kRedrawNanos = 100'000'000;   // then at most once in this long

  static constexpr std::size_t kDefaultColumns = 80;    // when the terminal does not say
  static constexpr std::size_t kLeastNameColumns = 16;  // the stats give way before the name is cut shorter

  // The width of the terminal in columns, asked before each redraw (its
  // window may be resized); 0 when it is not known.
  using Columns = std::function<std::size_t()>;

  // Told the width of the line on the terminal each time it changes, before
  // the line is written (0 once it is cleared), so that an interruption at
  // any moment can clear it.
  using Shown = std::function<void(std::size_t)>;

  ProgressLine(Console& terminal, MonotonicClock& clock, Columns columns = {}, Shown shown = {})
      : terminal_(terminal), clock_(clock), columns_(std::move(columns)), shown_(std::move(shown)) {}

  // A file starts: its name as the account shows it, and its size in bytes
  // when it has one (not a pipe).
  void start(std::string_view name, std::optional<std::uint64_t> size);
  // `bytes` more were read from the file (from one thread at a time).
  void advance(std::uint64_t bytes);
  // The file is done: the line, if drawn, is cleared.
  void finish();
  // The file waits for a writer (a FIFO that none has opened yet): told
  // `true` again and again while it waits, `false` once one has come. Once
  // the file has taken kQuietNanos, the line says that it waits; when the
  // writer comes, the line is cleared and the file is timed from then on, as
  // if it started then.
  void waitingForWriter(bool waiting);

  // The text drawn for `read` bytes of `size` after `elapsed` nanoseconds on
  // a terminal `columns` wide. It takes at most columns - 1 columns, as the
  // terminal shows them (a wide character takes two): a long name loses its
  // middle, and a narrow terminal drops the rate, then the time left.
  // Control characters and bytes that are not UTF-8 in the name show as "?".
  static std::string render(std::string_view name, std::uint64_t read, std::optional<std::uint64_t> size,
                            std::int64_t elapsed, std::size_t columns = kDefaultColumns);
  // The text drawn while the file waits for a writer, "waiting for a writer: "
  // and its name, within the same columns.
  static std::string renderWaiting(std::string_view name, std::size_t columns = kDefaultColumns);

 private:
  // Whether a line may be drawn at `now`: after the quiet start, and not
  // sooner than kRedrawNanos after the last.
  bool due(std::int64_t now) const;
  // Draws `text` (at most columns - 1 wide) over the line drawn before.
  void draw(std::int64_t now, const std::string& text, std::size_t columns);
  // The width of the terminal now, or the default.
  std::size_t columns() const;
  // Clears the line, if drawn.
  void clear();

  Console& terminal_;
  MonotonicClock& clock_;
  Columns columns_;
  Shown shown_;
  std::string name_;
  std::optional<std::uint64_t> size_;
  std::uint64_t read_ = 0;
  std::int64_t started_ = 0;
  std::int64_t drawnAt_ = 0;
  std::size_t width_ = 0;     // the columns of the line now
  std::string waitingDrawn_;  // the waiting text drawn now, if it is
  bool active_ = false;
};

}  // namespace colbin
