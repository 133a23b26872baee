// gzip over the byte streams of the matrix reader: a source that yields the
// decompressed bytes of a compressed source, and a sink that compresses what
// it is given into another sink. Both only pass bytes through a codec, so the
// reader and writer around them see plain text either way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "binning/byte_io.h"
#include "binning/ordered_pool.h"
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

// Compresses everything written into a BGZF file written to `inner`: the
// text cut at fixed offsets into pieces of kBgzfBlockText bytes, each
// compressed on its own into a gzip member of at most 64 KiB (gzip.h), then
// the empty end-of-file member. Any gzip reader (gzip -d, zcat, R, Python,
// pandas) reads the members as one stream; bgzip and htslib read it as
// theirs. finish() completes it; without finish() the output is cut short.
// Once a write to `inner` fails, `inner` is not called again and every
// later call reports the failure. `inner` must outlive it.
//
// The cuts fall at the same offsets of the text whatever the sizes of the
// writes, and each piece is coded alone, so the compressed bytes are a
// function of the text alone (for a backend): the same however the rows
// were handed over, on however many threads the pieces were compressed.
//
// With a pool of several threads, pieces are compressed as jobs of the
// pool (see ordered_pool.h), on its workers and on the writing thread
// itself when the pieces in flight (at most kMostInFlight) fill up, rather
// than waiting for them. Compressed pieces go to `inner` in order, on the
// writing thread, as soon as every piece before them has gone.
class GzipSink final : public EncoderSink {
 public:
  static constexpr std::size_t kDefaultOutputSize = std::size_t{1} << 18;
  static constexpr std::size_t kPieceSize = kBgzfBlockText;
  // The pieces handed to the compressing threads and not yet written out,
  // at most: twice the threads, within 64 (about 8 MiB).
  static constexpr std::size_t kMostInFlight = 64;

  // Compressed members are gathered into writes of up to `outputSize`
  // bytes (at least one member). The pieces are compressed on `pool`,
  // which must outlive the sink.
  GzipSink(ByteSink& inner, const Backend& backend, WorkerPool& pool, std::size_t outputSize = kDefaultOutputSize);
  // On a pool of its own of `threads`.
  explicit GzipSink(ByteSink& inner, const Backend& backend = defaultBackend(), unsigned threads = 1,
                    std::size_t outputSize = kDefaultOutputSize);
  ~GzipSink() override;
  GzipSink(const GzipSink&) = delete;
  GzipSink& operator=(const GzipSink&) = delete;

  std::optional<IoError> write(const char* data, std::size_t size) override;
  // Compresses what is left, writes the end-of-file member and hands
  // everything to `inner`; the failure of a write, now or before. Call
  // once, last.
  std::optional<IoError> finish() override;
  // True once a write to `inner` failed.
  bool failed() const { return error_.has_value(); }

 private:
  // One piece of the text and its member. Its buffers are made as it is
  // first filled: a short output holds one piece.
  struct Piece {
    std::unique_ptr<char[]> text;
    std::size_t size = 0;
    std::unique_ptr<char[]> member;
    std::size_t memberSize = 0;
    bool coded = false;  // compressed into `member`; else left to the writing thread
  };

  // On `pool`, or on `own` when there is one.
  GzipSink(ByteSink& inner, const Backend& backend, std::unique_ptr<WorkerPool> own, WorkerPool* pool,
           std::size_t outputSize);
  void compress(Piece& piece);
  void handOver();
  void writeDone(bool all);
  void append(const char* data, std::size_t size);
  void writeOut();

  ByteSink& inner_;
  const Backend& backend_;
  std::unique_ptr<WorkerPool> ownPool_;  // when made with a number of threads
  // The writing thread's, for pieces no coder could be made for: made then.
  std::unique_ptr<BgzfBlockEncoder> encoder_;
  std::size_t filled_ = 0;  // bytes of the text of the piece being filled
  std::size_t outputSize_;
  std::unique_ptr<char[]> output_;
  std::size_t used_ = 0;
  std::optional<IoError> error_;
  bool finished_ = false;

  // The coders of the threads compressing pieces, made as they are first
  // needed: no more than compress at once.
  std::mutex codersMutex_;
  std::vector<std::unique_ptr<BgzfBlockEncoder>> coders_;  // guarded by codersMutex_

  OrderedQueue<Piece> pieces_;  // last: its jobs are done before what they use goes
};

}  // namespace colbin::codec
