#include "codec/read_ahead.h"

#include <algorithm>
#include <cstring>

namespace colbin::codec {

ReadAheadSource::ReadAheadSource(ByteSource& inner, std::size_t blockSize, std::size_t blocks)
    : inner_(inner), blockSize_(std::max<std::size_t>(blockSize, 1)) {
  for (std::size_t i = 0; i < std::max<std::size_t>(blocks, 1); ++i) {
    auto block = std::make_unique<Block>();
    block->data.reset(new char[blockSize_]);
    free_.push_back(std::move(block));
  }
  thread_ = std::thread([this] { run(); });
}

ReadAheadSource::~ReadAheadSource() {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

// The thread: fills a free block with as many reads as it takes (fewer,
// larger hand-overs), queues it, and ends after the End or Failed of
// `inner`, or when asked to stop.
void ReadAheadSource::run() {
  for (;;) {
    std::unique_ptr<Block> block;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      changed_.wait(lock, [this] { return stopping_ || !free_.empty(); });
      if (stopping_) return;
      block = std::move(free_.back());
      free_.pop_back();
    }
    block->size = 0;
    block->ended = false;
    block->after = ReadResult{};
    try {
      while (block->size < blockSize_) {
        ReadResult r = inner_.read(block->data.get() + block->size, blockSize_ - block->size);
        if (r.error || r.value == 0) {
          block->ended = true;
          block->after = std::move(r);
          break;
        }
        block->size += std::min(r.value, blockSize_ - block->size);
      }
    } catch (...) {
      block->thrown = std::current_exception();
    }
    const bool last = block->ended || block->thrown;
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      full_.push_back(std::move(block));
    }
    changed_.notify_all();
    if (last) return;
  }
}

ReadResult ReadAheadSource::read(char* dst, std::size_t capacity) {
  for (;;) {
    if (ended_) return last_;
    if (current_ && taken_ < current_->size) {
      const std::size_t n = std::min(capacity, current_->size - taken_);
      std::memcpy(dst, current_->data.get() + taken_, n);
      taken_ += n;
      return ReadResult{n, std::nullopt};
    }
    if (current_) {
      // Every byte of the block is out: now what came after it.
      if (current_->thrown) {
        ended_ = true;
        last_ = ReadResult::failure("read", "the read ahead stopped on an exception");
        std::rethrow_exception(current_->thrown);
      }
      if (current_->ended) {
        ended_ = true;
        last_ = std::move(current_->after);
        current_.reset();
        return last_;
      }
      {
        const std::lock_guard<std::mutex> lock(mutex_);
        free_.push_back(std::move(current_));
      }
      changed_.notify_all();
    }
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return !full_.empty(); });
    current_ = std::move(full_.front());
    full_.pop_front();
    taken_ = 0;
  }
}

}  // namespace colbin::codec
