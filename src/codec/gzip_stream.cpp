#include "codec/gzip_stream.h"

#include <algorithm>
#include <cstring>

namespace colbin::codec {

GzipSource::GzipSource(ByteSource& inner, const Backend& backend, std::size_t inputSize)
    : inner_(inner),
      decoder_(backend),
      inputSize_(std::max<std::size_t>(inputSize, 1)),
      input_(new char[inputSize_]) {}

ReadResult GzipSource::failed(std::string error) {
  done_ = true;
  result_.status = ReadResult::Status::Failed;
  result_.error = std::move(error);
  return result_;
}

ReadResult GzipSource::read(char* dst, std::size_t capacity) {
  if (failAfterData_) {
    failAfterData_ = false;
    return failed(decoder_.error());
  }
  if (done_) return result_;
  for (;;) {
    // Decode what is held, even nothing: the decoder may still hold output.
    const GzipDecoder::Step s = decoder_.decode(input_.get() + begin_, end_ - begin_, dst, capacity);
    begin_ += s.consumed;
    if (s.produced > 0) {
      failAfterData_ = s.failed;
      ReadResult r;
      r.status = ReadResult::Status::Data;
      r.bytes = s.produced;
      return r;
    }
    if (s.failed) return failed(decoder_.error());
    if (begin_ < end_) {
      // The decoder took input and gave nothing yet (a header, a block's
      // code tables); with input left and room it always takes some.
      if (s.consumed == 0) return failed("the gzip decoder made no progress");
      continue;
    }
    if (innerEnded_) {
      if (decoder_.finish()) {
        done_ = true;
        result_.status = ReadResult::Status::End;
        return result_;
      }
      return failed(decoder_.error());
    }
    ReadResult in = inner_.read(input_.get(), inputSize_);
    begin_ = 0;
    end_ = 0;
    if (in.status == ReadResult::Status::Failed) return failed(std::move(in.error));
    if (in.status == ReadResult::Status::End) {
      innerEnded_ = true;
    } else {
      end_ = std::min(in.bytes, inputSize_);
    }
  }
}

GzipSink::GzipSink(ByteSink& inner, const Backend& backend, std::size_t outputSize)
    : inner_(inner),
      encoder_(backend),
      outputSize_(std::max<std::size_t>(outputSize, 64)),
      output_(new char[outputSize_]) {}

bool GzipSink::writeOut() {
  if (used_ > 0 && !failed_) failed_ = !inner_.write(output_.get(), used_);
  used_ = 0;
  return !failed_;
}

// Runs the encoder over [data, data + size), writing out each full output
// block; with `last`, until the member is complete.
bool GzipSink::pump(const char* data, std::size_t size, bool last) {
  std::size_t taken = 0;
  for (;;) {
    const GzipEncoder::Step s = encoder_.encode(data + taken, size - taken, output_.get() + used_, outputSize_ - used_, last);
    taken += s.consumed;
    used_ += s.produced;
    if (used_ == outputSize_ && !writeOut()) return false;
    if (last ? s.done : taken == size) return true;
    if (s.consumed == 0 && s.produced == 0) {
      // It had room and made no progress: the compressor stopped, which
      // valid settings never make it do.
      failed_ = true;
      return false;
    }
  }
}

bool GzipSink::write(const char* data, std::size_t size) {
  if (failed_ || finished_) return false;
  return pump(data, size, false);
}

bool GzipSink::finish() {
  if (failed_ || finished_) return false;
  finished_ = true;
  static const char kNothing = 0;
  return pump(&kNothing, 0, true) && writeOut();
}

ReadResult PrefixedSource::read(char* dst, std::size_t capacity) {
  if (taken_ == prefix_.size()) return inner_.read(dst, capacity);
  const std::size_t n = std::min(capacity, prefix_.size() - taken_);
  std::memcpy(dst, prefix_.data() + taken_, n);
  taken_ += n;
  ReadResult r;
  r.status = ReadResult::Status::Data;
  r.bytes = n;
  return r;
}

}  // namespace colbin::codec
