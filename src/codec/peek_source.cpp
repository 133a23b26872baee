#include "codec/peek_source.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace colbin::codec {

namespace {

// The least a read ahead asks for while peeking: a small stream takes
// little memory, a long one grows in steps as large as what is held.
constexpr std::size_t kLeastRead = 4096;

}  // namespace

void PeekSource::readAhead(std::size_t most) {
  if (taken_ > 0) {
    held_.erase(0, taken_);
    taken_ = 0;
  }
  const std::size_t had = held_.size();
  held_.resize(had + most);
  ReadResult r = inner_->read(held_.data() + had, most);
  held_.resize(had + (r.error ? 0 : std::min(r.value, most)));
  if (r.error || r.value == 0) ending_ = std::move(r);
}

std::string_view PeekSource::peek(std::size_t size) {
  while (!ending_ && held().size() < size) {
    const std::size_t have = held().size();
    readAhead(std::min(size - have, std::max(have, kLeastRead)));
  }
  return held();
}

bool PeekSource::peekMore(std::size_t size) {
  if (!ending_) readAhead(std::max<std::size_t>(size, 1));
  return !ending_;
}

void PeekSource::drop(std::size_t size) { taken_ += std::min(size, held_.size() - taken_); }

ReadResult PeekSource::read(char* dst, std::size_t capacity) {
  if (taken_ < held_.size()) {
    std::size_t n = std::min(capacity, held_.size() - taken_);
    std::memcpy(dst, held_.data() + taken_, n);
    taken_ += n;
    if (taken_ == held_.size()) {
      held_ = std::string();  // nothing is held while the rest is read
      taken_ = 0;
      // The rest of the room from the source: the reader's reads then end
      // where they would have without the look, at the same offsets of
      // the stream (where a decoder's windows of input fall decides what
      // it gives before a fault).
      if (n < capacity && !ending_) {
        ReadResult r = inner_->read(dst + n, capacity - n);
        if (r.error || r.value == 0) {
          ending_ = std::move(r);
        } else {
          n += std::min(r.value, capacity - n);
        }
      }
    }
    return ReadResult{n, std::nullopt};
  }
  if (ending_) return *ending_;
  return inner_->read(dst, capacity);
}

std::optional<MappedRest> PeekSource::mappedRest(std::size_t atLeast) {
  if (ending_) return std::nullopt;
  const std::size_t held = held_.size() - taken_;
  std::optional<MappedRest> rest = inner_->mappedRest(atLeast > held ? atLeast - held : 1);
  if (!rest) return std::nullopt;
  if (rest->before < held) throw std::logic_error("held bytes the source never handed out");
  rest->bytes = std::string_view(rest->bytes.data() - held, rest->bytes.size() + held);
  rest->before -= held;
  held_ = std::string();
  taken_ = 0;
  return rest;
}

std::optional<PositionalRest> PeekSource::positionalRest() {
  if (ending_) return std::nullopt;
  const std::size_t held = held_.size() - taken_;
  std::optional<PositionalRest> rest = inner_->positionalRest();
  if (!rest) return std::nullopt;
  if (rest->offset < held) throw std::logic_error("held bytes the source never handed out");
  rest->offset -= held;
  held_ = std::string();
  taken_ = 0;
  return rest;
}

}  // namespace colbin::codec
