#include "driver/progress.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iterator>

namespace colbin {

namespace {

constexpr std::size_t kNameChars = 40;  // longer names keep their end

bool continuationByte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Characters as a terminal shows them: UTF-8 sequences count once.
std::size_t charsIn(std::string_view text) {
  std::size_t n = 0;
  for (const char c : text) n += continuationByte(c) ? 0 : 1;
  return n;
}

std::string shortName(std::string_view name) {
  if (charsIn(name) <= kNameChars) return std::string(name);
  std::size_t keep = 0, at = name.size();
  while (at > 0 && keep < kNameChars - 3) {
    --at;
    if (!continuationByte(name[at])) ++keep;
  }
  return "..." + std::string(name.substr(at));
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
                                 std::int64_t elapsed) {
  std::string text = shortName(name) + "  " + bytesText(static_cast<double>(read));
  if (size && *size > 0) {
    const std::uint64_t percent = read >= *size ? 100 : read * 100 / *size;
    text += " of " + bytesText(static_cast<double>(*size)) + " (" + std::to_string(percent) + "%)";
  }
  const double seconds = static_cast<double>(elapsed) / 1e9;
  if (seconds > 0) {
    const double rate = static_cast<double>(read) / seconds;
    text += "  " + bytesText(rate) + "/s";
    if (size && *size > read && rate > 0)
      text += "  " + durationText(static_cast<double>(*size - read) / rate) + " left";
  }
  return text;
}

void ProgressLine::start(std::string_view name, std::optional<std::uint64_t> size) {
  name_ = std::string(name);
  size_ = size;
  read_ = 0;
  started_ = clock_.nanos();
  active_ = true;
}

void ProgressLine::advance(std::uint64_t bytes) {
  if (!active_) return;
  read_ += bytes;
  const std::int64_t now = clock_.nanos();
  if (now - started_ < kQuietNanos) return;
  if (width_ > 0 && now - drawnAt_ < kRedrawNanos) return;
  drawnAt_ = now;
  const std::string text = render(name_, read_, size_, now - started_);
  const std::size_t width = charsIn(text);
  // Spaces cover what is left of a longer earlier line.
  std::string line(1, '\r');
  line += text;
  if (width < width_) line.append(width_ - width, ' ');
  terminal_.write(line);
  width_ = std::max(width, width_);
}

void ProgressLine::finish() {
  active_ = false;
  if (width_ == 0) return;
  std::string blank(1, '\r');
  blank.append(width_, ' ');
  blank += '\r';
  terminal_.write(blank);
  width_ = 0;
}

}  // namespace colbin
