#include "codec/gzip_stream.h"

#include <algorithm>
#include <cstring>
#include <exception>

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

GzipSink::GzipSink(ByteSink& inner, const Backend& backend, WorkerPool& pool, std::size_t outputSize)
    : GzipSink(inner, backend, nullptr, &pool, outputSize) {}

GzipSink::GzipSink(ByteSink& inner, const Backend& backend, unsigned threads, std::size_t outputSize)
    : GzipSink(inner, backend, std::make_unique<WorkerPool>(threads), nullptr, outputSize) {}

namespace {

std::size_t piecesInFlight(unsigned threads) {
  return threads == 1 ? 1 : std::min<std::size_t>(2 * std::size_t{threads}, GzipSink::kMostInFlight);
}

}  // namespace

GzipSink::GzipSink(ByteSink& inner, const Backend& backend, std::unique_ptr<WorkerPool> own, WorkerPool* pool,
                   std::size_t outputSize)
    : inner_(inner),
      backend_(backend),
      ownPool_(std::move(own)),
      outputSize_(std::max<std::size_t>(outputSize, 64)),
      output_(new char[outputSize_]),
      pieces_(poolOf(ownPool_, pool), piecesInFlight(poolOf(ownPool_, pool).threads()),
              [this](Piece& piece) { compress(piece); }) {}

GzipSink::~GzipSink() = default;

// On any thread: the piece compressed with a coder no other thread uses
// meanwhile. Where none can be made (out of memory), the writing thread
// compresses it with its own in its turn: the same member, later.
void GzipSink::compress(Piece& piece) {
  std::unique_ptr<BgzfBlockEncoder> coder;
  {
    const std::lock_guard<std::mutex> lock(codersMutex_);
    if (!coders_.empty()) {
      coder = std::move(coders_.back());
      coders_.pop_back();
    }
  }
  if (!coder) {
    try {
      coder = std::make_unique<BgzfBlockEncoder>(backend_);
    } catch (const std::exception&) {
      coder.reset();  // out of memory: the piece is left to the writing thread
    }
  }
  if (!coder) {
    piece.coded = false;
    return;
  }
  piece.memberSize = coder->encode(piece.text.get(), piece.size, piece.member.get());
  piece.coded = true;
  const std::lock_guard<std::mutex> lock(codersMutex_);
  coders_.push_back(std::move(coder));
}

std::optional<IoError> GzipSink::write(const char* data, std::size_t size) {
  if (error_) return error_;
  if (finished_) return IoError{"write", "the gzip file is already complete"};
  while (size > 0 && !error_) {
    Piece& piece = pieces_.next();
    if (!piece.text) {
      piece.text.reset(new char[kPieceSize]);
      piece.member.reset(new char[kBgzfMaxBlock]);
    }
    const std::size_t n = std::min(size, kPieceSize - filled_);
    std::memcpy(piece.text.get() + filled_, data, n);
    filled_ += n;
    data += n;
    size -= n;
    if (filled_ == kPieceSize) handOver();
  }
  return error_;
}

// Hands the piece being filled to the pool, writes out the pieces
// compressed in turn, and, when every piece is in flight, waits for the
// oldest (compressing pieces itself meanwhile) so that the next one is
// free.
void GzipSink::handOver() {
  pieces_.next().size = filled_;
  pieces_.submit();
  filled_ = 0;
  writeDone(false);
}

// Writes out the compressed pieces that are next in order; with `all`, or
// while every piece is in flight, waits for the next one until every piece
// handed over has gone, or one is free. Once a write has failed they are
// dropped.
void GzipSink::writeDone(bool all) {
  while (pieces_.size() > 0) {
    Piece* piece = pieces_.oldestIfDone();
    if (piece == nullptr) {
      if (!all && !pieces_.full()) return;
      piece = pieces_.oldest();
    }
    if (!piece->coded) {
      if (!encoder_) encoder_ = std::make_unique<BgzfBlockEncoder>(backend_);
      piece->memberSize = encoder_->encode(piece->text.get(), piece->size, piece->member.get());
    }
    append(piece->member.get(), piece->memberSize);
    pieces_.pop();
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
  return error_;
}

}  // namespace colbin::codec
