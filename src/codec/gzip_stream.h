// gzip over the byte streams of the matrix reader: a source that yields the
// decompressed bytes of a compressed source, and a sink that compresses what
// it is given into another sink. Both only pass bytes through a codec, so the
// reader and writer around them see plain text either way.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>

#include "binning/byte_io.h"
#include "codec/formats.h"
#include "codec/gzip.h"

namespace colbin::codec {

// The decompressed bytes of the gzip stream `inner` holds, every member of
// it. A failed read of `inner` is passed on as it is; corrupt or truncated
// data ends the stream with Status::Failed and the decoder's description, on
// the read after every byte decoded before the fault was delivered. Holds one
// input block; `inner` must outlive it.
class GzipSource final : public ByteSource {
 public:
  static constexpr std::size_t kDefaultInputSize = std::size_t{1} << 17;

  // With `afterMember`, `inner` is the rest of a stream after a whole
  // member (see GzipDecoder::afterMember).
  explicit GzipSource(ByteSource& inner, const Backend& backend = defaultBackend(),
                      std::size_t inputSize = kDefaultInputSize, bool afterMember = false);

  ReadResult read(char* dst, std::size_t capacity) override;

 private:
  ReadResult failed(IoError error);

  ByteSource& inner_;
  GzipDecoder decoder_;
  std::size_t inputSize_;
  std::unique_ptr<char[]> input_;
  std::size_t begin_ = 0;  // [begin_, end_) of input_ is read but not decoded
  std::size_t end_ = 0;
  bool innerEnded_ = false;
  bool done_ = false;           // the stream has ended (result_ says how)
  ReadResult result_;           // End or Failed, once done_
  bool failAfterData_ = false;  // the fault comes after the bytes just delivered
};

// Compresses everything written into one gzip member written to `inner`.
// finish() completes it; without finish() the output is cut short. Once a
// write to `inner` fails, `inner` is not called again and every later call
// reports the failure. `inner` must outlive it.
//
// The text goes to the compressor in pieces of kPieceSize bytes, cut at
// fixed offsets of the text whatever the sizes of the writes: the
// compressed bytes are a function of the text alone (for a backend and an
// output size), the same however the rows were handed over, by one thread
// or several.
class GzipSink final : public EncoderSink {
 public:
  static constexpr std::size_t kDefaultOutputSize = std::size_t{1} << 18;
  static constexpr std::size_t kPieceSize = std::size_t{1} << 18;

  explicit GzipSink(ByteSink& inner, const Backend& backend = defaultBackend(),
                    std::size_t outputSize = kDefaultOutputSize);

  std::optional<IoError> write(const char* data, std::size_t size) override;
  // Compresses what is left, writes the trailer and hands everything to
  // `inner`; false when a write failed (now or before). Call once, last.
  std::optional<IoError> finish() override;
  // True once a write to `inner` failed, or the compressor stopped.
  bool failed() const { return error_.has_value(); }

 private:
  bool pump(const char* data, std::size_t size, bool last);
  bool writeOut();

  ByteSink& inner_;
  GzipEncoder encoder_;
  std::unique_ptr<char[]> piece_;  // the text of the piece not yet complete
  std::size_t pieceUsed_ = 0;
  std::size_t outputSize_;
  std::unique_ptr<char[]> output_;
  std::size_t used_ = 0;
  std::optional<IoError> error_;
  bool finished_ = false;
};

}  // namespace colbin::codec
