// The byte streams the matrix reader works on: a source it reads blocks from
// and a buffered output it writes rows to. The driver adapts real files to
// these; tests use memory and scripted failures.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "binning/io_error.h"

namespace colbin {

// A read: `value` bytes were stored, at least 1; 0 without an error is the end
// of the input.
using ReadResult = Result<std::size_t>;

// An input whose bytes are in memory where they stand (a mapped file), as the
// reader that takes them mapped sees it.
class MappedInput {
 public:
  virtual ~MappedInput() = default;
  // Told, on the reading thread, that the reader has taken every byte before
  // `end`, as reads would have handed them out.
  virtual void taken(const char* end) = 0;
  // Told, by one thread at a time, that the reader is done with every byte
  // before `end` (their rows have gone out): their memory may go.
  virtual void done(const char* end) = 0;
  // Whether the bytes before `end` were the file's when they were looked at,
  // as far as can be told once they have been: none when they were; the read
  // failure when the file shrank under them, so that what stood past its new
  // end was not its bytes. Safe on any thread, after those bytes were used.
  virtual std::optional<IoError> check(const char* end) const = 0;
};

// The mapped rest of a source: `bytes` are those after the ones its
// reads handed out, to the end of the input; the `before` bytes ahead of
// them in memory are those handed out before, in order (the last of them
// the last read). All stay valid as long as the source.
struct MappedRest {
  std::string_view bytes;
  std::size_t before = 0;
  MappedInput* input = nullptr;
};

// An input whose bytes can be read at any offset, by several threads at
// once (a regular file), as the reader that reads it so sees it.
class PositionalInput {
 public:
  virtual ~PositionalInput() = default;
  // Reads up to `capacity` (at least 1) bytes at `offset` into `dst`; 0
  // without an error is the end of the input. Safe on any thread.
  virtual ReadResult readAt(char* dst, std::size_t capacity, std::uint64_t offset) = 0;
  // Told, on the reading thread, that the reader has taken every byte before
  // `end`, as reads would have handed them out.
  virtual void taken(std::uint64_t end) = 0;
};

// The rest of a source read by offset: the bytes after the ones its reads
// handed out start at `offset` of `input`.
struct PositionalRest {
  std::uint64_t offset = 0;
  PositionalInput* input = nullptr;
};

class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Reads up to `capacity` (at least 1) bytes into `dst`.
  virtual ReadResult read(char* dst, std::size_t capacity) = 0;
  // The rest of the input where it stands in memory, for a reader to take
  // its lines there instead of reading copies of them, when the source can
  // give it (a regular file, mapped) and it is at least `atLeast` bytes
  // (mapping a small one costs more than reading it); none otherwise. Once
  // it is given, the source is not read again.
  virtual std::optional<MappedRest> mappedRest(std::size_t atLeast) {
    static_cast<void>(atLeast);
    return std::nullopt;
  }
  // The rest of the input to be read by offset, for a reader to read
  // several stretches of it at once on several threads, when the source
  // can give it (a regular file, its bytes as they are); none otherwise.
  // Once it is given, the source is not read again.
  virtual std::optional<PositionalRest> positionalRest() { return std::nullopt; }
};

class ByteSink {
 public:
  virtual ~ByteSink() = default;
  // Writes all of [data, data + size), or says why it could not. After a
  // failure the sink is not called again.
  virtual std::optional<IoError> write(const char* data, std::size_t size) = 0;
};

// Collects output pieces and hands them to the sink in large writes. Without a
// sink (the output could not be created), everything is dropped.
class OutputBuffer {
 public:
  static constexpr std::size_t kDefaultCapacity = std::size_t{1} << 20;

  explicit OutputBuffer(ByteSink* sink, std::size_t capacity = kDefaultCapacity);
  OutputBuffer(const OutputBuffer&) = delete;
  OutputBuffer& operator=(const OutputBuffer&) = delete;

  // Room for at least `n` bytes at the returned pointer; finish with commit().
  char* reserve(std::size_t n) {
    if (capacity_ - size_ < n) makeRoom(n);
    return data_.get() + size_;
  }
  void commit(char* end) { size_ = static_cast<std::size_t>(end - data_.get()); }

  void append(std::string_view text);
  void append(char c) {
    *reserve(1) = c;
    ++size_;
  }

  // Hands everything held to the sink.
  void flush();
  // Drops everything held, unwritten.
  void discard() { size_ = 0; }
  // Starts over with nothing held, no failure and `sink`, keeping the
  // memory (back to the first capacity, when a long piece grew it), so that
  // file after file reuses one buffer.
  void reset(ByteSink* sink);
  // The bytes held, not yet handed to the sink.
  std::size_t held() const { return size_; }
  // The sink the bytes go to (null: none), and a change of it that keeps
  // what is held and any failure: what is held goes to the new one.
  ByteSink* sink() const { return sink_; }
  void redirect(ByteSink* sink) { sink_ = sink; }
  // The first failed write to the sink, once there was one; later output is
  // dropped.
  const std::optional<IoError>& error() const { return error_; }

 private:
  void makeRoom(std::size_t n);
  void writeOut(const char* data, std::size_t size);

  ByteSink* sink_;
  std::size_t firstCapacity_;
  std::size_t capacity_;
  std::unique_ptr<char[]> data_;
  std::size_t size_ = 0;
  std::optional<IoError> error_;
};

}  // namespace colbin
