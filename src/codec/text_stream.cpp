#include "codec/text_stream.h"

#include <algorithm>
#include <cstring>

namespace colbin::codec {

TextEncoding encodingOf(const char* head, std::size_t size) {
  if (size >= 2 && head[0] == '\xFF' && head[1] == '\xFE') return TextEncoding::Utf16LE;
  if (size >= 2 && head[0] == '\xFE' && head[1] == '\xFF') return TextEncoding::Utf16BE;
  return TextEncoding::Bytes;
}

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

TextInput::TextInput(ByteSource& raw, std::size_t firstBlockSize) : text_(&raw) {
  fill(raw, 2);
  encoding_ = encodingOf(head_.data(), head_.size());
  if (encoding_ != TextEncoding::Bytes) {
    // The mark is not part of the text.
    utf16_ = std::make_unique<Utf16Source>(raw, encoding_ == TextEncoding::Utf16LE ? ByteOrder::Little : ByteOrder::Big,
                                           head_.size());
    text_ = utf16_.get();
    head_.clear();
  }
  fill(*text_, firstBlockSize + 1);
  crLineEnds_ = hasCrLineEnds(head_.data(), head_.size(), firstBlockSize);
  if (crLineEnds_) swapCrLf(head_.data(), head_.size());
}

void TextInput::fill(ByteSource& from, std::size_t limit) {
  while (!ending_ && head_.size() < limit) {
    const std::size_t had = head_.size();
    // Grow as the text arrives, so a small file takes little memory.
    head_.resize(had + std::min(limit - had, std::max<std::size_t>(had, 4096)));
    ReadResult r = from.read(head_.data() + had, head_.size() - had);
    head_.resize(had + (r.error ? 0 : r.value));
    if (r.error || r.value == 0) ending_ = std::move(r);
  }
}

ReadResult TextInput::read(char* dst, std::size_t capacity) {
  if (taken_ < head_.size()) {
    const std::size_t n = std::min(capacity, head_.size() - taken_);
    std::memcpy(dst, head_.data() + taken_, n);
    taken_ += n;
    if (taken_ == head_.size()) {
      head_ = std::string();  // the block is not held while the rest is read
      taken_ = 0;
    }
    return ReadResult{n, std::nullopt};
  }
  if (ending_) return *ending_;
  ReadResult r = text_->read(dst, capacity);
  if (crLineEnds_ && !r.error) swapCrLf(dst, r.value);
  return r;
}

TextOutput::TextOutput(ByteSink& inner, TextEncoding encoding) : inner_(inner) {
  if (encoding != TextEncoding::Bytes) {
    utf16_ = std::make_unique<Utf16Sink>(inner, encoding == TextEncoding::Utf16LE ? ByteOrder::Little : ByteOrder::Big);
  }
}

std::optional<IoError> TextOutput::write(const char* data, std::size_t size) {
  return utf16_ ? utf16_->write(data, size) : inner_.write(data, size);
}

std::optional<IoError> TextOutput::finish() { return utf16_ ? utf16_->finish() : std::nullopt; }

}  // namespace colbin::codec
