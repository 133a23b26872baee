#include "codec/read_ahead.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "binning/thread_start.h"

namespace colbin::codec {

bool ReadAheadSource::Shared::enterRead() {
  const std::lock_guard<std::mutex> lock(mutex);
  inRead = !stopped;
  return inRead;
}

bool ReadAheadSource::Shared::leaveRead() {
  const std::lock_guard<std::mutex> lock(mutex);
  inRead = false;
  return !stopped;
}

bool ReadAheadSource::Shared::takeShare() {
  if (budget == nullptr) return true;
  {
    const std::lock_guard<std::mutex> lock(mutex);
    if (holding) return true;
  }
  if (!budget->acquire(&stopping)) return false;
  const std::lock_guard<std::mutex> lock(mutex);
  holding = true;
  return true;
}

void ReadAheadSource::Shared::giveShare() {
  if (budget == nullptr) return;
  {
    const std::lock_guard<std::mutex> lock(mutex);
    if (!holding) return;
    holding = false;
  }
  budget->release();
}

ReadAheadSource::ReadAheadSource(std::shared_ptr<ByteSource> inner, std::size_t blockSize, std::size_t blocks,
                                 WorkerPool* budget)
    : shared_(std::make_shared<Shared>(std::move(inner), std::max<std::size_t>(blockSize, 1),
                                       std::max<std::size_t>(blocks, 1), budget)) {
  for (std::size_t i = 0; i < std::max<std::size_t>(blocks, 1); ++i) {
    auto block = std::make_unique<Block>();
    block->data.reset(new char[shared_->blockSize]);
    shared_->free.push(std::move(block));
  }
  // The thread holds its own reference, so that it never touches anything
  // gone when it outlives this source. When the system refuses the thread,
  // `inner` is read on the calling thread instead, block by block as asked.
  std::vector<std::thread> started;
  if (tryStartThread(started, [shared = shared_] { run(shared); })) {
    thread_ = std::move(started.front());
  } else {
    direct_ = true;
  }
}

ReadAheadSource::~ReadAheadSource() {
  bool inRead = false;
  bool giveForIt = false;
  {
    const std::lock_guard<std::mutex> lock(shared_->mutex);
    shared_->stopped = true;
    inRead = shared_->inRead;
    // A thread inside a read may stay there: its share is given back now,
    // so that it never needs the budget, which may go before it ends.
    giveForIt = inRead && shared_->holding;
    if (giveForIt) shared_->holding = false;
  }
  shared_->stopping = true;
  if (shared_->budget != nullptr) {
    if (giveForIt) shared_->budget->release();
    shared_->budget->wakeTakers();
  }
  shared_->free.cancel();
  shared_->full.cancel();
  if (direct_) return;
  if (inRead) {
    thread_.detach();
  } else {
    thread_.join();
  }
}

void ReadAheadSource::run(const std::shared_ptr<Shared>& shared) {
  Shared& s = *shared;
  std::unique_ptr<Block> block;
  for (;;) {
    if (!block) {
      // No block free: the thread waits for one holding no share.
      s.giveShare();
      std::optional<std::unique_ptr<Block>> free = s.free.pop();
      if (!free) return;  // stopped
      block = std::move(*free);
    }
    block->size = 0;
    block->ended = false;
    block->after = ReadResult{};
    if (!s.takeShare()) return;  // stopped
    while (block->size < s.blockSize) {
      if (!s.enterRead()) {
        s.giveShare();
        return;
      }
      ReadResult r;
      try {
        r = s.inner->read(block->data.get() + block->size, s.blockSize - block->size);
      } catch (...) {
        block->thrown = std::current_exception();
      }
      if (!s.leaveRead()) {
        s.giveShare();
        return;
      }
      if (block->thrown) break;
      if (r.error || r.value == 0) {
        block->ended = true;
        block->after = std::move(r);
        break;
      }
      block->size += std::min(r.value, s.blockSize - block->size);
    }
    const bool last = block->ended || block->thrown;
    if (!s.full.push(std::move(block)) || last) {
      s.giveShare();
      return;
    }
    // A block already free is filled on the same share. Giving the share
    // back between blocks would leave this thread, the one the reader
    // waits for, behind the pool's workers for a share at every block.
    std::optional<std::unique_ptr<Block>> next = s.free.tryPop();
    block = next ? std::move(*next) : nullptr;
  }
}

ReadResult ReadAheadSource::read(char* dst, std::size_t capacity) {
  if (direct_) return shared_->inner->read(dst, capacity);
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
      if (dropLines_ != nullptr) dropLines_(current_->data.get(), current_->size);
      // Never waits: there are no more blocks than the queue holds.
      shared_->free.push(std::move(current_));
    }
    std::optional<std::unique_ptr<Block>> next = shared_->full.pop();
    if (!next) {
      // Only the destructor closes the queues; no read comes after it.
      ended_ = true;
      last_ = ReadResult::failure("read", "the read ahead stopped");
      return last_;
    }
    current_ = std::move(*next);
    taken_ = 0;
  }
}

}  // namespace colbin::codec
