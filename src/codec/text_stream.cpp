#include "codec/text_stream.h"

#include <algorithm>
#include <cstring>

namespace colbin::codec {

bool hasCrLineEnds(const char* block, std::size_t size, std::size_t blockSize) {
  const std::size_t inBlock = std::min(size, blockSize);
  if (std::memchr(block, '\n', inBlock) != nullptr) return false;
  const void* cr = std::memchr(block, '\r', inBlock);
  if (cr == nullptr) return false;
  // With no LF in the block, only the byte after it can make the CR a CRLF.
  const std::size_t after = static_cast<std::size_t>(static_cast<const char*>(cr) - block) + 1;
  return !(after < size && block[after] == '\n');
}

void swapCrLf(char* data, std::size_t size) {
  for (std::size_t i = 0; i < size; ++i) {
    const char c = data[i];
    data[i] = c == '\r' ? '\n' : c == '\n' ? '\r' : c;
  }
}

CrTextSource::CrTextSource(std::shared_ptr<ByteSource> text, std::size_t window) : text_(std::move(text)) {
  const std::string_view head = text_.peek(window + 1);
  crLineEnds_ = hasCrLineEnds(head.data(), head.size(), window);
}

ReadResult CrTextSource::read(char* dst, std::size_t capacity) {
  ReadResult r = text_.read(dst, capacity);
  if (crLineEnds_ && !r.error) swapCrLf(dst, r.value);
  return r;
}

}  // namespace colbin::codec
