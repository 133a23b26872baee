#include "codec/gzip_stream.h"

#include <algorithm>
#include <cstring>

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

GzipSink::GzipSink(ByteSink& inner, const Backend& backend, std::size_t outputSize)
    : inner_(inner),
      encoder_(backend),
      piece_(new char[kPieceSize]),
      outputSize_(std::max<std::size_t>(outputSize, 64)),
      output_(new char[outputSize_]) {}

bool GzipSink::writeOut() {
  if (used_ > 0 && !error_) error_ = inner_.write(output_.get(), used_);
  used_ = 0;
  return !error_;
}

// Runs the encoder over [data, data + size), writing out each full output
// block; with `last`, until the member is complete.
bool GzipSink::pump(const char* data, std::size_t size, bool last) {
  std::size_t taken = 0;
  for (;;) {
    const GzipEncoder::Step s =
        encoder_.encode(data + taken, size - taken, output_.get() + used_, outputSize_ - used_, last);
    taken += s.consumed;
    used_ += s.produced;
    if (used_ == outputSize_ && !writeOut()) return false;
    if (last ? s.done : taken == size) return true;
    if (s.consumed == 0 && s.produced == 0) {
      // It had room and made no progress: the compressor stopped, which
      // valid settings never make it do.
      error_ = IoError{"write", "the gzip compressor stopped"};
      return false;
    }
  }
}

std::optional<IoError> GzipSink::write(const char* data, std::size_t size) {
  if (error_) return error_;
  if (finished_) return IoError{"write", "the gzip member is already complete"};
  while (size > 0) {
    if (pieceUsed_ == 0 && size >= kPieceSize) {
      // A whole piece in the text given: compressed from there, uncopied.
      if (!pump(data, kPieceSize, false)) break;
      data += kPieceSize;
      size -= kPieceSize;
      continue;
    }
    const std::size_t n = std::min(size, kPieceSize - pieceUsed_);
    std::memcpy(piece_.get() + pieceUsed_, data, n);
    pieceUsed_ += n;
    data += n;
    size -= n;
    if (pieceUsed_ == kPieceSize) {
      pieceUsed_ = 0;
      if (!pump(piece_.get(), kPieceSize, false)) break;
    }
  }
  return error_;
}

std::optional<IoError> GzipSink::finish() {
  if (error_ || finished_) return error_;
  finished_ = true;
  if (pump(piece_.get(), pieceUsed_, true)) writeOut();
  pieceUsed_ = 0;
  return error_;
}

}  // namespace colbin::codec
