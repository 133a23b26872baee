#include "binning/byte_io.h"

#include <cstring>

namespace colbin {

OutputBuffer::OutputBuffer(ByteSink* sink, std::size_t capacity)
    : sink_(sink),
      firstCapacity_(capacity < 64 ? 64 : capacity),
      capacity_(firstCapacity_),
      data_(new char[capacity_]) {}

void OutputBuffer::reset(ByteSink* sink) {
  sink_ = sink;
  size_ = 0;
  error_.reset();
  if (capacity_ != firstCapacity_) {
    data_.reset();
    capacity_ = 0;  // still sound if the allocation below fails
    data_.reset(new char[firstCapacity_]);
    capacity_ = firstCapacity_;
  }
}

void OutputBuffer::append(std::string_view text) {
  if (text.size() > capacity_) {
    // Longer than the whole buffer (a huge row label): write it through.
    flush();
    writeOut(text.data(), text.size());
    return;
  }
  char* p = reserve(text.size());
  if (!text.empty()) std::memcpy(p, text.data(), text.size());
  size_ += text.size();
}

void OutputBuffer::flush() {
  if (size_ == 0) return;
  writeOut(data_.get(), size_);
  size_ = 0;
}

void OutputBuffer::makeRoom(std::size_t n) {
  flush();
  if (capacity_ < n) {
    // One piece larger than the buffer: grow to hold it.
    capacity_ = n;
    data_.reset(new char[capacity_]);
  }
}

void OutputBuffer::writeOut(const char* data, std::size_t size) {
  if (sink_ == nullptr || error_ || size == 0) return;
  error_ = sink_->write(data, size);
}

}  // namespace colbin
