#include "binning/line_reader.h"

#include <cstring>
#include <new>

namespace colbin {

LineReader::LineReader(ByteSource& source, const simd::ScanKernels& kernels, std::size_t blockSize)
    : source_(source),
      kernels_(kernels),
      capacity_(blockSize == 0 ? 1 : blockSize),
      buffer_(static_cast<char*>(std::malloc(capacity_))) {
  if (!buffer_) throw std::bad_alloc();
}

LineReader::Line LineReader::next() {
  for (;;) {
    if (scanned_ < end_) {
      const char* const data = buffer_.get();
      const char* nl = kernels_.findNewline(data + scanned_, data + end_);
      if (nl != data + end_) {
        const std::size_t stop = static_cast<std::size_t>(nl - data) + 1;
        Line line{std::string_view(buffer_.get() + begin_, stop - begin_), false};
        begin_ = scanned_ = stop;
        return line;
      }
      scanned_ = end_;
    }
    compactAndGrow();
    const ReadResult r = source_.read(buffer_.get() + end_, capacity_ - end_);
    if (r.ok() && r.value > 0) {
      end_ += r.value;
      continue;
    }
    error_ = r.error;
    Line line{std::string_view(buffer_.get() + begin_, end_ - begin_), true};
    begin_ = scanned_ = end_;
    return line;
  }
}

void LineReader::compactAndGrow() {
  if (begin_ > 0) {
    // Move the unfinished line to the front to make room for the next block.
    const std::size_t pending = end_ - begin_;
    if (pending > 0) std::memmove(buffer_.get(), buffer_.get() + begin_, pending);
    begin_ = 0;
    scanned_ = end_ = pending;
  }
  if (end_ == capacity_) {
    // The unfinished line fills the whole buffer: double it.
    // A large block is remapped rather than copied, so the old and the new
    // buffer are not both held while growing.
    const std::size_t bigger = capacity_ * 2;
    if (bigger <= capacity_) throw std::bad_alloc();  // no size left to double to
    char* const old = buffer_.release();
    char* const grown = static_cast<char*>(std::realloc(old, bigger));
    if (grown == nullptr) {
      buffer_.reset(old);
      throw std::bad_alloc();
    }
    buffer_.reset(grown);
    capacity_ = bigger;
  }
}

}  // namespace colbin
