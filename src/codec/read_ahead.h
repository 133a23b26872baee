// Reads another source ahead on a thread of its own, so that producing the
// bytes (decompressing them, above all) runs on one core while the reader
// parses them on another.
//
// The bytes go through a few blocks passed back and forth between the two
// threads (a queue of full blocks, one of free blocks): memory is blocks x
// blockSize whatever the input, and the thread waits when every block is
// full and not yet taken. A block read out is dropped from the caches
// before it goes back to be filled (simd::lineDropper), so that filling it
// again never has to take its lines back from the reader's core.
//
// Given the run's pool, the thread works within its budget: it holds a
// share of it while it fills a block, and none while it waits.
#pragma once

#include <atomic>
#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>

#include "binning/byte_io.h"
#include "binning/ordered_pool.h"
#include "binning/simd/cache_lines.h"
#include "binning/work_queue.h"

namespace colbin::codec {

class ReadAheadSource final : public ByteSource {
 public:
  static constexpr std::size_t kDefaultBlockSize = std::size_t{1} << 20;
  static constexpr std::size_t kDefaultBlocks = 3;

  // Starts reading `inner` at once. The thread shares the ownership of
  // `inner`: it may outlive this source (see the destructor). Where the
  // system refuses the thread, read() reads `inner` on its caller's thread.
  // With `budget` (which must outlive this source), the thread takes a
  // share of it to fill each block.
  explicit ReadAheadSource(std::shared_ptr<ByteSource> inner, std::size_t blockSize = kDefaultBlockSize,
                           std::size_t blocks = kDefaultBlocks, WorkerPool* budget = nullptr);
  // Stops the thread without ever waiting on a read of `inner`, which may
  // never return (a FIFO whose writer keeps it open): a thread waiting for a
  // block or a share of the budget is stopped and joined; a thread inside
  // a read is left to end on its own when the read returns, dropping
  // `inner` then (its share is given back for it at once: it never touches
  // the budget again).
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
  using BlockQueue = WorkQueue<std::unique_ptr<Block>>;

  // What the thread uses, kept alive by it as long as it runs.
  struct Shared {
    Shared(std::shared_ptr<ByteSource> source, std::size_t size, std::size_t count, WorkerPool* pool)
        : inner(std::move(source)), blockSize(size), budget(pool), free(count), full(count) {}
    // Whether the thread may read `inner` (not stopped); it is then inside
    // a read until leaveRead().
    bool enterRead();
    // The read is over: whether the thread may go on (not stopped).
    bool leaveRead();
    // A share of the budget for the thread (none needed without one):
    // false once stopped.
    bool takeShare();
    // Gives back the thread's share, unless the destructor gave it for it.
    void giveShare();

    std::shared_ptr<ByteSource> inner;
    const std::size_t blockSize;
    WorkerPool* const budget;
    std::atomic<bool> stopping{false};  // set with `stopped`, for the budget's wait
    BlockQueue free;                    // empty blocks for the thread
    BlockQueue full;                    // filled blocks, in order, for read()
    std::mutex mutex;
    bool inRead = false;   // guarded by mutex
    bool stopped = false;  // guarded by mutex
    bool holding = false;  // guarded by mutex: the thread holds a share of the budget
  };

  // The thread: fills a free block with as many reads as it takes (fewer,
  // larger hand-overs), queues it, and ends after the End or Failed of
  // `inner`, or when stopped.
  static void run(const std::shared_ptr<Shared>& shared);

  std::shared_ptr<Shared> shared_;
  // Owned by read(): the block being handed out.
  std::unique_ptr<Block> current_;
  std::size_t taken_ = 0;
  simd::DropLines dropLines_ = simd::lineDropper();
  bool ended_ = false;
  ReadResult last_;
  bool direct_ = false;  // no thread could be had: read() reads `inner` itself
  std::thread thread_;   // last: starts once everything above is made
};

}  // namespace colbin::codec
