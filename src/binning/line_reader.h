// Splits a byte source into lines: every byte up to and including the next
// line feed, or up to the end of the input when no line feed follows.
//
// The input is read in blocks into one buffer that grows only when a single
// line does not fit, so memory stays proportional to the longest line, never
// to the file. A buffer grown for a long line is still read a block at a
// time: it holds the line and at most a block beyond it, and the part of it
// never read into is never touched.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "binning/byte_io.h"
#include "binning/simd/kernels.h"

namespace colbin {

class LineReader {
 public:
  static constexpr std::size_t kDefaultBlockSize = std::size_t{1} << 18;

  struct Line {
    std::string_view text;  // the line, its line feed included when it has one
    bool last = false;      // the read reached the end of the input or failed
  };

  // The buffer, kept by whoever reads file after file so that each file
  // does not allocate its own: a buffer grown for a long line is given back
  // when the next file starts.
  class Storage {
   public:
    Storage() = default;
    // Whether the buffer grew beyond `blockSize` for a long line; shrink
    // gives it back, once no reader reads into it any more (the next reader
    // makes a new one).
    bool grown(std::size_t blockSize) const { return capacity_ > blockSize; }
    void shrink(std::size_t blockSize) {
      if (grown(blockSize)) {
        data_.reset();
        capacity_ = 0;
      }
    }

   private:
    friend class LineReader;
    struct Free {
      void operator()(char* p) const { std::free(p); }
    };
    std::unique_ptr<char, Free> data_;  // malloc'd, so growing can remap in place
    std::size_t capacity_ = 0;
  };

  LineReader(ByteSource& source, const simd::ScanKernels& kernels, std::size_t blockSize = kDefaultBlockSize);
  // Reads into `storage`, which must outlive the reader.
  LineReader(ByteSource& source, const simd::ScanKernels& kernels, Storage& storage,
             std::size_t blockSize = kDefaultBlockSize);
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // The next line. After a line marked `last`, do not call again.
  Line next();

  // The bytes read from the source and not yet handed out as lines, for a
  // reader that takes the rest of the input over from here.
  std::string_view buffered() const { return std::string_view(buffer().data() + begin_, end_ - begin_); }

  // The failed read the input ended with, if it did.
  const std::optional<IoError>& error() const { return error_; }

 private:
  void compactAndGrow();
  std::string_view buffer() const { return std::string_view(storage_.data_.get(), storage_.capacity_); }

  ByteSource& source_;
  const simd::ScanKernels& kernels_;
  Storage ownStorage_;  // when no storage is given
  Storage& storage_;
  std::size_t begin_ = 0;    // start of the unconsumed bytes
  std::size_t scanned_ = 0;  // bytes before this hold no line feed
  std::size_t end_ = 0;      // end of the bytes read
  std::size_t blockSize_;    // the most one read asks for
  std::optional<IoError> error_;
};

}  // namespace colbin
