// The stacks of stream decorators between an input file and the matrix
// reader, and between the rows and the output file, built from the input's
// first bytes and the table of formats (formats.h): a gzip file of UTF-16
// text, say, is read through the gzip decoder (on a thread of its own), then
// the UTF-16 decoder, and its output written through a UTF-16 encoder, then
// a gzip encoder. The reader and the writer see UTF-8 text with LF line ends
// either way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "binning/byte_io.h"
#include "codec/formats.h"

namespace colbin::codec {

class InputStack final : public ByteSource {
 public:
  // Told, on the thread that reads the stack, how many more bytes of the
  // file were read (compressed ones, for a compressed file).
  using FileBytesRead = std::function<void(std::uint64_t)>;

  // Reads the first bytes of `file`, and at each layer those of the stream
  // below it, and stacks the decoders of the formats they announce, from
  // `table`. The stack's threads share the ownership of `file`: one may
  // outlive the stack inside a read that never returns (a FIFO whose writer
  // keeps it open). A failed read while looking comes after the bytes
  // before it, as from `file`. A BGZF file is decoded on the run's threads,
  // `pool` (the reading one decodes too while it waits), which must outlive
  // the stack.
  InputStack(std::shared_ptr<ByteSource> file, FileBytesRead fileBytesRead, WorkerPool& pool,
             std::span<const Format> table = codec::formats());
  // On a pool of its own of `threads`.
  explicit InputStack(std::shared_ptr<ByteSource> file, FileBytesRead fileBytesRead = {}, unsigned threads = 1,
                      std::span<const Format> table = codec::formats());
  ~InputStack() override;
  InputStack(const InputStack&) = delete;
  InputStack& operator=(const InputStack&) = delete;

  // The decoded text.
  ReadResult read(char* dst, std::size_t capacity) override;
  // The mapped text, when it is the file's own bytes (no decoder between)
  // and the file can give them so: see ByteSource. Bytes taken are told as
  // those read are.
  std::optional<MappedRest> mappedRest(std::size_t atLeast) override;
  // The text read by offset, on the same terms; bytes taken are told so too.
  std::optional<PositionalRest> positionalRest() override;

  // The formats of the stream found so far, from the file outwards.
  std::vector<const Format*> formats() const;
  // The threads the stack keeps busy besides the one reading it.
  unsigned busyThreads() const { return busyThreads_; }
  // Input units read as U+FFFD so far, and the offset (from 0) of the first
  // in the stream of its layer.
  std::int64_t invalidUnits() const;
  std::uint64_t firstInvalidOffset() const;

 private:
  struct Stacked {
    const Format* format;
    std::shared_ptr<DecoderSource> decoder;
  };
  class CountedFile;
  class TakenMapped;
  class TakenPositional;

  InputStack(std::shared_ptr<ByteSource> file, FileBytesRead fileBytesRead, std::unique_ptr<WorkerPool> own,
             WorkerPool* pool, std::span<const Format> table);
  void tellFileBytes();

  std::unique_ptr<WorkerPool> ownPool_;  // first: its threads' work is done before the layers go
  std::shared_ptr<CountedFile> file_;
  FileBytesRead fileBytesRead_;
  std::uint64_t fileBytesTold_ = 0;
  std::vector<Stacked> stacked_;  // from the file outwards
  std::shared_ptr<ByteSource> top_;
  unsigned busyThreads_ = 0;
  std::unique_ptr<TakenMapped> taken_;          // once mapped
  std::unique_ptr<TakenPositional> takenRead_;  // once read by offset
};

// Writes the rows given to `file` in the formats of `input` that have an
// encoder: UTF-16 of its byte order, then gzip, for a gzip file of UTF-16
// text. An encoder hands work to the run's threads, `pool`. `file` and
// `pool` must outlive it.
class OutputStack final : public ByteSink {
 public:
  OutputStack(const InputStack& input, ByteSink& file, WorkerPool& pool);
  // On a pool of its own of `threads` (1: the thread writing to it alone).
  explicit OutputStack(const InputStack& input, ByteSink& file, unsigned threads = 1);

  std::optional<IoError> write(const char* data, std::size_t size) override;
  // Completes every layer, the outermost first, and hands everything to
  // `file`; the first failure met (a failure of `file` is the failure of
  // every layer over it). Call once, last; a gzip output is completed even
  // after its input failed, so the rows before make a valid file.
  std::optional<IoError> finish();

 private:
  void stack(const InputStack& input, WorkerPool& pool);

  std::unique_ptr<WorkerPool> ownPool_;                 // first: gone after the encoders that use it
  std::vector<std::unique_ptr<EncoderSink>> encoders_;  // from the file outwards
  ByteSink* top_;
};

}  // namespace colbin::codec
