#include "codec/text_stream.h"

#include <algorithm>
#include <cstring>

namespace colbin::codec {

namespace {

// The least a read ahead asks for while the line ends are told.
constexpr std::size_t kLeastPeek = 4096;

// The first CR or LF in `text` from `from`, or npos: two memchr, the second
// only as far as the first found (find_first_of tests the bytes one at a
// time, which on a first line of many megabytes costs more than the rest).
std::size_t firstLineEnd(std::string_view text, std::size_t from = 0) {
  if (from >= text.size()) return std::string_view::npos;
  const char* const start = text.data() + from;
  const std::size_t n = text.size() - from;
  const auto* lf = static_cast<const char*>(std::memchr(start, '\n', n));
  const std::size_t before = lf != nullptr ? static_cast<std::size_t>(lf - start) : n;
  const auto* cr = static_cast<const char*>(std::memchr(start, '\r', before));
  const char* const found = cr != nullptr ? cr : lf;
  return found != nullptr ? static_cast<std::size_t>(found - text.data()) : std::string_view::npos;
}

}  // namespace

void swapCrLf(char* data, std::size_t size) {
  for (std::size_t i = 0; i < size; ++i) {
    const char c = data[i];
    data[i] = c == '\r' ? '\n' : c == '\n' ? '\r' : c;
  }
}

void CrTextSource::decide() {
  decided_ = true;
  if (text_.held().front() == '\n') return;
  // A CR: CRLF ends, unless an LF comes only later.
  std::size_t from = 1;
  for (;;) {
    const std::string_view held = text_.held();
    if (from == 1 && held.size() > 1 && held[1] == '\n') return;
    const std::size_t next = firstLineEnd(held, from);
    if (next != std::string_view::npos) {
      crLineEnds_ = held[next] == '\r';
      return;
    }
    from = std::max<std::size_t>(held.size(), 1);
    // The text ended after the CR, or the next line is longer than the
    // bytes held: read on, in steps as large as what is held.
    if (!text_.peekMore(std::max<std::size_t>(held.size(), kLeastPeek))) {
      crLineEnds_ = true;
      return;
    }
  }
}

ReadResult CrTextSource::read(char* dst, std::size_t capacity) {
  while (!decided_) {
    const std::string_view held = text_.held();
    if (held.empty()) {
      if (!text_.peekMore(capacity)) decided_ = true;  // no line end at all
      continue;
    }
    // The first line's bytes before its end are the same either way: they
    // go out as soon as they are read.
    const std::size_t end = firstLineEnd(held);
    if (end > 0) return text_.read(dst, std::min(capacity, std::min(end, held.size())));
    decide();
  }
  ReadResult r = text_.read(dst, capacity);
  if (crLineEnds_ && !r.error) swapCrLf(dst, r.value);
  return r;
}

std::optional<MappedRest> CrTextSource::mappedRest(std::size_t atLeast) {
  if (!decided_ || crLineEnds_) return std::nullopt;
  return text_.mappedRest(atLeast);
}

std::optional<PositionalRest> CrTextSource::positionalRest() {
  if (!decided_ || crLineEnds_) return std::nullopt;
  return text_.positionalRest();
}

}  // namespace colbin::codec
