#include "binning/line_reader.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace colbin {

LineReader::LineReader(ByteSource& source, const simd::ScanKernels& kernels, std::size_t blockSize)
    : LineReader(source, kernels, ownStorage_, blockSize) {}

LineReader::LineReader(ByteSource& source, const simd::ScanKernels& kernels, Storage& storage, std::size_t blockSize)
    : source_(source), kernels_(kernels), storage_(storage), blockSize_(blockSize == 0 ? 1 : blockSize) {
  const std::size_t capacity = blockSize_;
  // A buffer of the block size is reused as it is; one grown for an earlier
  // file's long line (or of another size) is made again.
  if (storage_.capacity_ != capacity) {
    storage_.data_.reset();
    storage_.capacity_ = 0;
    storage_.data_.reset(static_cast<char*>(std::malloc(capacity)));
    if (!storage_.data_) throw std::bad_alloc();
    storage_.capacity_ = capacity;
  }
}

LineReader::Line LineReader::next() {
  for (;;) {
    if (scanned_ < end_) {
      const char* const data = storage_.data_.get();
      const char* nl = kernels_.findNewline(data + scanned_, data + end_);
      if (nl != data + end_) {
        const std::size_t stop = static_cast<std::size_t>(nl - data) + 1;
        Line line{std::string_view(data + begin_, stop - begin_), false};
        begin_ = scanned_ = stop;
        return line;
      }
      scanned_ = end_;
    }
    compactAndGrow();
    const ReadResult r = source_.read(storage_.data_.get() + end_, std::min(storage_.capacity_ - end_, blockSize_));
    if (r.ok() && r.value > 0) {
      end_ += r.value;
      continue;
    }
    error_ = r.error;
    Line line{std::string_view(storage_.data_.get() + begin_, end_ - begin_), true};
    begin_ = scanned_ = end_;
    return line;
  }
}

void LineReader::compactAndGrow() {
  char* const data = storage_.data_.get();
  if (begin_ > 0) {
    // Move the unfinished line to the front to make room for the next block.
    const std::size_t pending = end_ - begin_;
    if (pending > 0) std::memmove(data, data + begin_, pending);
    begin_ = 0;
    scanned_ = end_ = pending;
  }
  if (end_ == storage_.capacity_) {
    // The unfinished line fills the whole buffer: double it.
    // A large block is remapped rather than copied, so the old and the new
    // buffer are not both held while growing.
    const std::size_t bigger = storage_.capacity_ * 2;
    if (bigger <= storage_.capacity_) throw std::bad_alloc();  // no size left to double to
    char* const old = storage_.data_.release();
    char* const grown = static_cast<char*>(std::realloc(old, bigger));
    if (grown == nullptr) {
      storage_.data_.reset(old);
      throw std::bad_alloc();
    }
    storage_.data_.reset(grown);
    storage_.capacity_ = bigger;
  }
}

}  // namespace colbin
