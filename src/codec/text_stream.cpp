#include "codec/text_stream.h"

#include <algorithm>
#include <cstring>

namespace colbin::codec {

namespace {

// The least a read ahead asks for while the line ends are told.
constexpr std::size_t kLeastPeek = 4096;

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
    const std::size_t next = held.find_first_of("\r\n", from);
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
    const std::size_t end = held.find_first_of("\r\n");
    if (end > 0) return text_.read(dst, std::min(capacity, std::min(end, held.size())));
    decide();
  }
  ReadResult r = text_.read(dst, capacity);
  if (crLineEnds_ && !r.error) swapCrLf(dst, r.value);
  return r;
}

}  // namespace colbin::codec
