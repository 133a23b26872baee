#include "codec/gzip_stream.h"

#include <algorithm>
#include <cstring>
#include <exception>

#include "binning/thread_start.h"

namespace colbin::codec {

GzipSource::GzipSource(ByteSource& inner, const Backend& backend, std::size_t inputSize, bool afterMember)
    : inner_(inner), decoder_(backend), inputSize_(std::max<std::size_t>(inputSize, 1)), input_(new char[inputSize_]) {
  if (afterMember) decoder_.afterMember();
}

ReadResult GzipSource::failed(IoError error) {
  done_ = true;
  result_ = ReadResult{0, std::move(error)};
  return result_;
}

ReadResult GzipSource::read(char* dst, std::size_t capacity) {
  if (failAfterData_) {
    failAfterData_ = false;
    return failed(IoError{"read", decoder_.error()});
  }
  if (done_) return result_;
  for (;;) {
    // Decode what is held, even nothing: the decoder may still hold output.
    const GzipDecoder::Step s = decoder_.decode(input_.get() + begin_, end_ - begin_, dst, capacity);
    begin_ += s.consumed;
    if (s.produced > 0) {
      failAfterData_ = s.failed;
      return ReadResult{s.produced, std::nullopt};
    }
    if (s.failed) return failed(IoError{"read", decoder_.error()});
    if (begin_ < end_) {
      // The decoder took input and gave nothing yet (a header, a block's
      // code tables); with input left and room it always takes some.
      if (s.consumed == 0) return failed(IoError{"read", "the gzip decoder made no progress"});
      continue;
    }
    if (innerEnded_) {
      if (decoder_.finish()) {
        done_ = true;
        result_ = ReadResult{};
        return result_;
      }
      return failed(IoError{"read", decoder_.error()});
    }
    ReadResult in = inner_.read(input_.get(), inputSize_);
    begin_ = 0;
    end_ = 0;
    if (in.error) return failed(std::move(*in.error));
    if (in.value == 0) {
      innerEnded_ = true;
    } else {
      end_ = std::min(in.value, inputSize_);
    }
  }
}

// One piece of the text and its member, in the ring of pieces in flight.
struct GzipSink::Piece {
  std::unique_ptr<char[]> text{new char[kPieceSize]};
  std::size_t size = 0;
  std::unique_ptr<char[]> member{new char[kBgzfMaxBlock]};
  std::size_t memberSize = 0;
  bool done = false;  // compressed into `member` (guarded by mutex_)
};

GzipSink::GzipSink(ByteSink& inner, const Backend& backend, unsigned threads, std::size_t outputSize)
    : inner_(inner),
      backend_(backend),
      threads_(std::max(threads, 1U)),
      encoder_(backend),
      // Made as they are first filled: a short output holds one piece.
      pieces_(threads_ == 1 ? 1 : std::min<std::size_t>(2 * std::size_t{threads_}, kMostInFlight)),
      outputSize_(std::max<std::size_t>(outputSize, 64)),
      output_(new char[outputSize_]) {}

GzipSink::~GzipSink() { stopWorkers(); }

void GzipSink::stopWorkers() {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  work_.notify_all();
  for (std::thread& worker : workers_) worker.join();
  workers_.clear();
}

std::optional<IoError> GzipSink::write(const char* data, std::size_t size) {
  if (error_) return error_;
  if (finished_) return IoError{"write", "the gzip file is already complete"};
  while (size > 0 && !error_) {
    std::unique_ptr<Piece>& slot = pieces_[handed_ % pieces_.size()];
    if (!slot) {
      auto made = std::make_unique<Piece>();
      const std::lock_guard<std::mutex> lock(mutex_);  // the workers read the slots under it
      slot = std::move(made);
    }
    const std::size_t n = std::min(size, kPieceSize - filled_);
    std::memcpy(slot->text.get() + filled_, data, n);
    filled_ += n;
    data += n;
    size -= n;
    if (filled_ == kPieceSize) {
      if (workers_.empty() && !workersTried_) startWorkers();
      handOver();
    }
  }
  return error_;
}

// Hands the piece being filled to the compressing threads, writes out the
// pieces compressed in turn, and, when every slot is in flight, waits for
// the oldest (compressing pieces itself meanwhile) so that the next one is
// free.
void GzipSink::handOver() {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    Piece& piece = *pieces_[handed_ % pieces_.size()];
    piece.size = filled_;
    piece.done = false;
    ++handed_;
  }
  filled_ = 0;
  work_.notify_one();
  writeDone(false);
}

// With more than one thread: threads - 1 workers, each with a coder of its
// own. Made on this thread, so that running out of memory is this thread's
// to meet; a worker that cannot be started leaves its share of the pieces
// to the others and to this thread.
void GzipSink::startWorkers() {
  workersTried_ = true;
  const std::size_t count = std::min<std::size_t>(threads_ - 1, pieces_.size() - 1);
  try {
    while (workers_.size() < count) {
      workerEncoders_.push_back(std::make_unique<BgzfBlockEncoder>(backend_));
      BgzfBlockEncoder& encoder = *workerEncoders_.back();
      if (!tryStartThread(workers_, [this, &encoder] { work(encoder); })) break;
    }
  } catch (const std::exception&) {
    // Fewer threads compress: the same members, later.
  }
}

void GzipSink::work(BgzfBlockEncoder& encoder) {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    work_.wait(lock, [this] { return stopping_ || taken_ < handed_; });
    if (stopping_) return;
    compressWaiting(encoder, lock);
  }
}

// Compresses the oldest piece no thread has taken, if there is one, with
// `encoder`, outside the lock.
bool GzipSink::compressWaiting(BgzfBlockEncoder& encoder, std::unique_lock<std::mutex>& lock) {
  if (taken_ == handed_) return false;
  Piece& piece = *pieces_[taken_ % pieces_.size()];
  ++taken_;
  lock.unlock();
  piece.memberSize = encoder.encode(piece.text.get(), piece.size, piece.member.get());
  lock.lock();
  piece.done = true;
  done_.notify_all();
  return true;
}

// Writes out the compressed pieces that are next in order; with `all`, or
// while every slot is in flight, waits for the next one until every piece
// handed over has gone, or a slot is free. Once a write has failed they
// are dropped.
void GzipSink::writeDone(bool all) {
  std::unique_lock<std::mutex> lock(mutex_);
  while (written_ < handed_) {
    Piece& piece = *pieces_[written_ % pieces_.size()];
    if (!piece.done) {
      if (!all && handed_ - written_ < pieces_.size()) return;
      if (!compressWaiting(encoder_, lock)) done_.wait(lock, [&piece] { return piece.done; });
      continue;
    }
    lock.unlock();
    append(piece.member.get(), piece.memberSize);
    lock.lock();
    ++written_;
  }
}

void GzipSink::append(const char* data, std::size_t size) {
  if (used_ + size > outputSize_) writeOut();
  if (error_) return;
  if (size >= outputSize_) {
    error_ = inner_.write(data, size);
    return;
  }
  std::memcpy(output_.get() + used_, data, size);
  used_ += size;
}

void GzipSink::writeOut() {
  if (used_ > 0 && !error_) error_ = inner_.write(output_.get(), used_);
  used_ = 0;
}

std::optional<IoError> GzipSink::finish() {
  if (error_ || finished_) return error_;
  finished_ = true;
  if (filled_ > 0) handOver();
  writeDone(true);
  append(reinterpret_cast<const char*>(kBgzfEof), sizeof kBgzfEof);
  writeOut();
  stopWorkers();
  return error_;
}

}  // namespace colbin::codec
