// The input of a file as blocks of whole lines, apart from the threads that
// write their rows: read from its source into each block's own buffer, or,
// for an input that gives its rest mapped (a mapped file), cut from its
// bytes where they stand. An input read by offset (a regular file not
// mapped) has most of each block's bytes read by the thread that writes its
// rows (load), so that several threads copy the file at once. A line longer than a block makes a longer block;
// the memory such lines keep is bounded by the pool of blocks (Room). The
// mapped bytes a block was cut from are checked in one place, failure(),
// where the block's rows go out.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <memory>
#include <new>
#include <optional>
#include <string_view>
#include <vector>

#include "binning/byte_io.h"
#include "binning/io_error.h"
#include "binning/simd/kernels.h"

namespace colbin {

// The input bytes of a block of whole lines.
struct LineBlock {
  explicit LineBlock(std::size_t inputSize) { resize(inputSize); }

  std::string_view lines() const { return {view != nullptr ? view : data.get(), size}; }

  // Makes the buffer `bytes` long, keeping what it holds up to that. The
  // buffer is malloc'd so that a large one grows and shrinks by remapping
  // its pages, never copying them, and a shrunk one gives its pages back.
  void resize(std::size_t bytes) {
    char* const old = data.release();
    char* const resized = static_cast<char*>(std::realloc(old, bytes));
    if (resized == nullptr) {
      data.reset(old);
      throw std::bad_alloc();
    }
    data.reset(resized);
    capacity = bytes;
  }

  // Forgets the block it held (its bytes, its end, its failures) before
  // it is given the next; the buffer stays as it is.
  void forget() {
    view = nullptr;
    size = 0;
    filled = 0;
    last = false;
    error.reset();
    pending = 0;
    loadFailure.reset();
    thrown = nullptr;
  }

  // Gives back the pages beyond `bytes`, keeping the first `bytes`.
  void shrink(std::size_t bytes) noexcept {
    if (capacity <= bytes) return;
    char* const shrunk = static_cast<char*>(std::realloc(data.get(), bytes));
    if (shrunk == nullptr) return;  // it keeps the larger buffer
    static_cast<void>(data.release());
    data.reset(shrunk);
    capacity = bytes;
    touched = std::min(touched, bytes);
  }

  // The bytes of its buffer beyond a block of `blockSize` that input was
  // read into since it last shrank: the memory a long line keeps.
  std::size_t excess(std::size_t blockSize) const { return touched > blockSize ? touched - blockSize : 0; }

  struct Free {
    void operator()(char* p) const { std::free(p); }
  };
  std::unique_ptr<char, Free> data;
  std::size_t capacity = 0;
  const char* view = nullptr;  // taken in place: where its lines stand, in place of `data`
  // The bytes of `data` input was ever read into since it last shrank; taken
  // mapped, those of its line when longer than a block.
  std::size_t touched = 0;
  std::size_t size = 0;    // the bytes of its lines
  std::size_t filled = 0;  // the bytes read into it: its lines, and what follows them
  bool last = false;       // the input ends with it, with `error` when a read failed
  std::optional<IoError> error;
  // Read by offset: the bytes of `data` before `pending` are still to be
  // read, from `pendingAt` of the input (see BlockSource::load), and the
  // failure of that read once it failed.
  std::size_t pending = 0;
  std::uint64_t pendingAt = 0;
  std::optional<IoError> loadFailure;
  std::exception_ptr thrown;  // what ended the input within its lines, by a read or by the rows
};

class BlockSource {
 public:
  // What the pool of blocks does before a block holds `bytes`, more than a
  // block (one long line): waits until the memory long lines keep leaves
  // room for it.
  class Room {
   public:
    virtual void makeRoom(LineBlock& block, std::size_t bytes) = 0;

   protected:
    ~Room() = default;
  };

  BlockSource(std::size_t blockSize, Room& room) : blockSize_(blockSize), room_(room) {}

  // Starts the input of a file: `source` to its end, the first block
  // starting with `carried` (bytes already read from it, the last it
  // handed out). A source whose rest it gives mapped (at least a block;
  // see ByteSource::mappedRest) is not read: its blocks are cut from its
  // bytes where they stand, `carried` included. With `byOffset`, a source
  // that gives its rest to be read by offset (ByteSource::positionalRest)
  // is read so, and its blocks must be loaded before their lines are used.
  void start(ByteSource& source, std::string_view carried, bool byOffset = false);
  // The file's input is over, however it ended.
  void finish();

  // Fills or cuts `block` with the next lines: `want` bytes, and more only
  // to end a line. True when the input ends with it (with its failed read
  // in `block.error`, or what a read threw in `block.thrown`, the lines
  // before it whole).
  bool next(LineBlock& block, std::size_t want, const simd::ScanKernels& kernels);

  // Reads the bytes of `block` still to be read (on any thread, before its
  // lines are used): false when the read failed or came short (the file
  // shrank), the block's lines then none and the failure its.
  bool load(LineBlock& block) const;

  // Whether the bytes of `block`, cut from the mapping, were the file's when its
  // rows were written from them (MappedInput::check), or its load failed;
  // none for a block read whole. The one check of them: a block's rows go
  // out only once it says none.
  std::optional<IoError> failure(const LineBlock& block) const;
  // The rows of `block` went out: the input is done with its bytes.
  void done(const LineBlock& block) const;

  // Whether the file in hand is read by offset (see start).
  bool byOffset() const { return byOffset_.input != nullptr; }

  // The longest line longer than a block of the file in hand, as far as
  // read.
  std::size_t longest() const { return longest_; }

 private:
  bool cut(LineBlock& block, std::size_t want, const simd::ScanKernels& kernels);
  bool fill(LineBlock& block, std::size_t want, const simd::ScanKernels& kernels);
  bool defer(LineBlock& block, std::size_t want, const simd::ScanKernels& kernels);
  ReadResult read(char* dst, std::size_t capacity);
  void tellTaken();
  ReadResult readAt(char* dst, std::size_t bytes, std::uint64_t offset) const;
  void noteLongLine(std::size_t bytes) { longest_ = std::max(longest_, bytes); }

  std::size_t blockSize_;
  Room& room_;
  ByteSource* source_ = nullptr;
  std::vector<char> carry_;  // read past the last block's lines, for the next
  // The mapped input of the file in hand: where its next block
  // starts and where it ends. No input: the file is read. Set before the
  // file's blocks are handed over, and read by every thread until they are
  // all back.
  struct Mapped {
    MappedInput* input = nullptr;
    const char* next = nullptr;
    const char* end = nullptr;
  } mapped_;
  // The input read by offset of the file in hand, and where its next block
  // starts; no input: it is read in turn. Set like mapped_.
  struct ByOffset {
    PositionalInput* input = nullptr;
    std::uint64_t next = 0;
    std::uint64_t taken = 0;  // the end of the bytes told taken
  } byOffset_;
  std::size_t longest_ = 0;
};

}  // namespace colbin
