// Reads another source ahead on a thread of its own, so that producing the
// bytes (decompressing them, above all) runs on one core while the reader
// parses them on another.
//
// The bytes go through a few blocks passed back and forth between the two
// threads: memory is blocks x blockSize whatever the input, and the thread
// waits when every block is full and not yet taken.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "binning/byte_io.h"

namespace colbin::codec {

class ReadAheadSource final : public ByteSource {
 public:
  static constexpr std::size_t kDefaultBlockSize = std::size_t{1} << 20;
  static constexpr std::size_t kDefaultBlocks = 3;

  // Starts reading `inner` at once. `inner` is only used by the thread, and
  // must outlive this source.
  explicit ReadAheadSource(ByteSource& inner, std::size_t blockSize = kDefaultBlockSize,
                           std::size_t blocks = kDefaultBlocks);
  // Stops the thread (after the read of `inner` it may be in finishes) and
  // waits for it.
  ~ReadAheadSource() override;
  ReadAheadSource(const ReadAheadSource&) = delete;
  ReadAheadSource& operator=(const ReadAheadSource&) = delete;

  // The bytes of `inner` in order, then its end or failure, as it gave them.
  // An exception thrown by `inner` (out of memory) is thrown here.
  ReadResult read(char* dst, std::size_t capacity) override;

 private:
  // A block of bytes read, and how the reading went on after them: Data
  // while more may follow, or the End or Failed that followed them.
  struct Block {
    std::unique_ptr<char[]> data;
    std::size_t size = 0;
    bool ended = false;  // the input ended, as `after` says, right after this block
    ReadResult after;
    std::exception_ptr thrown;
  };

  void run();

  ByteSource& inner_;
  std::size_t blockSize_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::unique_ptr<Block>> free_;  // empty blocks for the thread
  std::deque<std::unique_ptr<Block>> full_;   // filled blocks, in order, for read()
  bool stopping_ = false;
  // Owned by read(): the block being handed out.
  std::unique_ptr<Block> current_;
  std::size_t taken_ = 0;
  bool ended_ = false;
  ReadResult last_;
  std::thread thread_;  // last: starts once everything above is made
};

}  // namespace colbin::codec
