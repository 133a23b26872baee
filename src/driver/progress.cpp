#include "driver/progress.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iterator>
#include <utility>
#include <vector>

namespace colbin {

namespace {

// The columns a code point takes on a terminal: 0 for the combining marks
// and joiners that attach to the character before, 2 for East Asian wide and
// fullwidth characters and emoji, 1 otherwise. Where terminals disagree the
// larger count is taken, so a line is at worst a little shorter than it
// could be, never wrapped.
std::size_t columnsOf(char32_t c) {
  struct Range {
    char32_t first, last;
  };
  static constexpr Range kZero[] = {{0x0300, 0x036F}, {0x1AB0, 0x1AFF}, {0x1DC0, 0x1DFF}, {0x200B, 0x200F},
                                    {0x20D0, 0x20FF}, {0xFE00, 0xFE0F}, {0xFE20, 0xFE2F}, {0xE0100, 0xE01EF}};
  static constexpr Range kWide[] = {
      {0x1100, 0x115F},   {0x231A, 0x231B},   {0x2329, 0x232A},   {0x23E9, 0x23FF},   {0x25FD, 0x25FE},
      {0x2600, 0x27BF},   {0x2B1B, 0x2B1C},   {0x2B50, 0x2B55},   {0x2E80, 0x303E},   {0x3041, 0x33FF},
      {0x3400, 0x4DBF},   {0x4E00, 0x9FFF},   {0xA000, 0xA4CF},   {0xA960, 0xA97F},   {0xAC00, 0xD7A3},
      {0xF900, 0xFAFF},   {0xFE10, 0xFE19},   {0xFE30, 0xFE6F},   {0xFF00, 0xFF60},   {0xFFE0, 0xFFE6},
      {0x16FE0, 0x16FE4}, {0x17000, 0x18AFF}, {0x1B000, 0x1B2FF}, {0x1F000, 0x1F02F}, {0x1F0A0, 0x1F0FF},
      {0x1F18E, 0x1F19A}, {0x1F200, 0x1F2FF}, {0x1F300, 0x1F64F}, {0x1F680, 0x1F6FF}, {0x1F7E0, 0x1F7EB},
      {0x1F900, 0x1F9FF}, {0x1FA70, 0x1FAFF}, {0x20000, 0x2FFFD}, {0x30000, 0x3FFFD}};
  const auto in = [c](const auto& ranges) {
    return std::any_of(std::begin(ranges), std::end(ranges), [c](Range r) { return c >= r.first && c <= r.last; });
  };
  if (in(kZero)) return 0;
  return in(kWide) ? 2 : 1;
}

// A piece of text as drawn: its bytes and the columns they take.
struct Drawn {
  std::string bytes;
  std::size_t columns = 0;
};

// `text` split into characters as a terminal draws them, a combining mark
// kept with the character before it. What would not draw as one column or
// two of its own (a control character, a byte that is not UTF-8) becomes
// "?", so the count is what the terminal shows.
std::vector<Drawn> drawnCharacters(std::string_view text) {
  std::vector<Drawn> chars;
  for (std::size_t at = 0; at < text.size();) {
    const auto lead = static_cast<unsigned char>(text[at]);
    const std::size_t length = lead < 0x80                   ? 1
                               : lead >= 0xC2 && lead < 0xE0 ? 2
                               : lead >= 0xE0 && lead < 0xF0 ? 3
                               : lead >= 0xF0 && lead < 0xF5 ? 4
                                                             : 0;
    char32_t c = length == 1 ? lead : length == 2 ? lead & 0x1F : length == 3 ? lead & 0x0F : lead & 0x07;
    bool valid = length > 0 && at + length <= text.size();
    for (std::size_t i = 1; valid && i < length; ++i) {
      const auto next = static_cast<unsigned char>(text[at + i]);
      valid = (next & 0xC0) == 0x80;
      c = (c << 6) | (next & 0x3F);
    }
    // Overlong forms, surrogates and code points beyond Unicode are not text.
    valid = valid && !(length == 3 && c < 0x800) && !(length == 4 && (c < 0x10000 || c > 0x10FFFF)) &&
            !(c >= 0xD800 && c <= 0xDFFF);
    if (!valid || c < 0x20 || (c >= 0x7F && c < 0xA0)) {
      chars.push_back({"?", 1});
      at += valid ? length : 1;
      continue;
    }
    const std::size_t columns = columnsOf(c);
    if (columns == 0 && !chars.empty()) {
      chars.back().bytes.append(text.substr(at, length));
    } else {
      chars.push_back({std::string(text.substr(at, length)), std::max<std::size_t>(columns, 1)});
    }
    at += length;
  }
  return chars;
}

std::size_t columnsIn(const std::vector<Drawn>& chars) {
  std::size_t n = 0;
  for (const Drawn& c : chars) n += c.columns;
  return n;
}

// `text` as it is when it takes at most `limit` columns, else its start that
// does.
std::string cutTo(const std::string& text, std::size_t limit) {
  const std::vector<Drawn> chars = drawnCharacters(text);
  if (columnsIn(chars) <= limit) return text;
  std::string cut;
  std::size_t used = 0;
  for (const Drawn& c : chars) {
    if (used + c.columns > limit) break;
    used += c.columns;
    cut += c.bytes;
  }
  return cut;
}

// The name in at most `room` columns: whole when it fits, otherwise its
// start and its end (which tells the files of one folder apart) around
// "...".
std::string fittedName(std::string_view name, std::size_t room) {
  const std::vector<Drawn> chars = drawnCharacters(name);
  std::string text;
  if (columnsIn(chars) <= room) {
    for (const Drawn& c : chars) text += c.bytes;
    return text;
  }
  constexpr std::string_view kElision = "...";
  if (room <= kElision.size()) return std::string(kElision.substr(0, room));
  const std::size_t keep = room - kElision.size();
  std::size_t headRoom = keep / 3, tailRoom = keep - headRoom;
  std::size_t head = 0;
  while (head < chars.size() && chars[head].columns <= headRoom) headRoom -= chars[head++].columns;
  std::size_t tail = chars.size();
  while (tail > head && chars[tail - 1].columns <= tailRoom) tailRoom -= chars[--tail].columns;
  for (std::size_t i = 0; i < head; ++i) text += chars[i].bytes;
  text += kElision;
  for (std::size_t i = tail; i < chars.size(); ++i) text += chars[i].bytes;
  return text;
}

std::string bytesText(double bytes) {
  const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  std::size_t u = 0;
  while (bytes >= 1024 && u + 1 < std::size(units)) {
    bytes /= 1024;
    ++u;
  }
  char text[32];
  std::snprintf(text, sizeof text, u == 0 ? "%.0f %s" : "%.1f %s", bytes, units[u]);
  return text;
}

std::string durationText(double seconds) {
  // Beyond about 30 years the estimate means nothing; the cap keeps it in
  // range of the conversion.
  const auto s = static_cast<std::uint64_t>(std::llround(std::clamp(seconds, 0.0, 1e9)));
  char text[32];
  if (s >= 3600) {
    std::snprintf(text, sizeof text, "%llu:%02llu:%02llu", static_cast<unsigned long long>(s / 3600),
                  static_cast<unsigned long long>(s / 60 % 60), static_cast<unsigned long long>(s % 60));
  } else {
    std::snprintf(text, sizeof text, "%llu:%02llu", static_cast<unsigned long long>(s / 60),
                  static_cast<unsigned long long>(s % 60));
  }
  return text;
}

}  // namespace

std::string ProgressLine::render(std::string_view name, std::uint64_t read, std::optional<std::uint64_t> size,
                                 std::int64_t elapsed, std::size_t columns) {
  // The parts after the name, in the order they are given up when the
  // terminal is too narrow for all of them: the rate first, then the time
  // left; the bytes read stay.
  std::string amount = bytesText(static_cast<double>(read));
  if (size && *size > 0) {
    const std::uint64_t percent = read >= *size ? 100 : read * 100 / *size;
    amount += " of " + bytesText(static_cast<double>(*size)) + " (" + std::to_string(percent) + "%)";
  }
  std::string rate, left;
  const double seconds = static_cast<double>(elapsed) / 1e9;
  if (seconds > 0) {
    const double perSecond = static_cast<double>(read) / seconds;
    rate = "  " + bytesText(perSecond) + "/s";
    if (size && *size > read && perSecond > 0)
      left = "  " + durationText(static_cast<double>(*size - read) / perSecond) + " left";
  }
  // The last column stays free: a terminal that wraps on writing into it
  // would start a new line with every redraw.
  const std::size_t limit = columns > 1 ? columns - 1 : 0;
  const std::size_t nameColumns = columnsIn(drawnCharacters(name));
  const std::size_t nameWants = std::min(nameColumns, kLeastNameColumns);
  const auto fits = [&](std::size_t statsColumns) { return statsColumns + nameWants <= limit; };
  // The stats are ASCII: their bytes are their columns.
  std::string stats = "  " + amount + rate + left;
  if (!fits(stats.size())) stats = "  " + amount + left;
  if (!fits(stats.size())) stats = "  " + amount;
  return cutTo(fittedName(name, limit > stats.size() ? limit - stats.size() : 0) + stats, limit);
}

std::string ProgressLine::renderWaiting(std::string_view name, std::size_t columns) {
  // The words give way to a shorter form before the name is cut shorter
  // than kLeastNameColumns.
  const std::size_t limit = columns > 1 ? columns - 1 : 0;
  const std::size_t nameWants = std::min(columnsIn(drawnCharacters(name)), kLeastNameColumns);
  std::string_view words;
  for (const std::string_view form : {"waiting for a writer: ", "waiting: "}) {
    words = form;
    if (form.size() + nameWants <= limit) break;
  }
  const std::size_t room = limit > words.size() ? limit - words.size() : 0;
  return cutTo(std::string(words) + fittedName(name, room), limit);
}

void ProgressLine::start(std::string_view name, std::optional<std::uint64_t> size) {
  name_ = std::string(name);
  size_ = size;
  read_ = 0;
  started_ = clock_.nanos();
  active_ = true;
}

bool ProgressLine::due(std::int64_t now) const {
  if (now - started_ < kQuietNanos) return false;
  return width_ == 0 || now - drawnAt_ >= kRedrawNanos;
}

std::size_t ProgressLine::columns() const {
  const std::size_t columns = columns_ ? columns_() : 0;
  return columns == 0 ? kDefaultColumns : columns;
}

void ProgressLine::draw(std::int64_t now, const std::string& text, std::size_t columns) {
  drawnAt_ = now;
  waitingDrawn_.clear();
  const std::size_t width = columnsIn(drawnCharacters(text));
  // Spaces cover what is left of a longer earlier line, within the line's
  // limit should the window have narrowed.
  const std::size_t cover = std::min(width_, columns - 1);
  std::string line(1, '\r');
  line += text;
  if (width < cover) line.append(cover - width, ' ');
  // The width is told before the line is written, so that an interruption
  // the moment it is on the terminal clears it.
  width_ = std::max(width, cover);
  if (shown_) shown_(width_);
  terminal_.write(line);
}

void ProgressLine::advance(std::uint64_t bytes) {
  if (!active_) return;
  read_ += bytes;
  const std::int64_t now = clock_.nanos();
  if (!due(now)) return;
  const std::size_t width = columns();
  draw(now, render(name_, read_, size_, now - started_, width), width);
}

void ProgressLine::waitingForWriter(bool waiting) {
  if (!active_) return;
  const std::int64_t now = clock_.nanos();
  if (!waiting) {
    // The rate and the time left count from the writer's coming.
    clear();
    started_ = now;
    read_ = 0;
    return;
  }
  if (!due(now)) return;
  const std::size_t width = columns();
  // Drawn again only when it changes (the terminal's width did), so that a
  // long wait adds nothing to a standard error that is a file.
  std::string text = renderWaiting(name_, width);
  if (width_ > 0 && text == waitingDrawn_) return;
  draw(now, text, width);
  waitingDrawn_ = std::move(text);
}

void ProgressLine::finish() {
  active_ = false;
  clear();
}

void ProgressLine::clear() {
  if (width_ == 0) return;
  std::string blank(1, '\r');
  blank.append(width_, ' ');
  blank += '\r';
  terminal_.write(blank);
  width_ = 0;
  if (shown_) shown_(0);
  waitingDrawn_.clear();
}

}  // namespace colbin
