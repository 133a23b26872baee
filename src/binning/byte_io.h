// The byte streams the matrix reader works on: a source it reads blocks from
// and a buffered output it writes rows to. The driver adapts real files to
// these; tests use memory and scripted failures.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace colbin {

struct ReadResult {
  enum class Status { Data, End, Failed };
  Status status = Status::End;
  std::size_t bytes = 0;     // with Data: how many bytes were stored, at least 1
  std::string error;         // with Failed: the system's description
};

class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Reads up to `capacity` (at least 1) bytes into `dst`.
  virtual ReadResult read(char* dst, std::size_t capacity) = 0;
};

class ByteSink {
 public:
  virtual ~ByteSink() = default;
  // Writes all of [data, data + size); false when the write failed. After a
  // failure the sink is not called again.
  virtual bool write(const char* data, std::size_t size) = 0;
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
  void append(char c) { *reserve(1) = c; ++size_; }

  // Hands everything held to the sink.
  void flush();
  // True once a write to the sink has failed; later output is dropped.
  bool failed() const { return failed_; }

 private:
  void makeRoom(std::size_t n);
  void writeOut(const char* data, std::size_t size);

  ByteSink* sink_;
  std::size_t capacity_;
  std::unique_ptr<char[]> data_;
  std::size_t size_ = 0;
  bool failed_ = false;
};

}  // namespace colbin
