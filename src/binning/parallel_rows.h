// The block pool that writes a file's rows: the calling thread reads the
// input in blocks of whole lines; on one thread it writes each block's rows
// itself, straight to the output; on several it hands the blocks to worker
// threads, which write each block's rows into a buffer of its own (the
// calling thread writes some too, when blocks wait), and the buffers go to
// the output in input order. What a block's rows are is the caller's
// (a RowWriter): the output, and the tally of the lines, are the same byte
// for byte whatever the number of threads.
//
// One ParallelRows serves a whole run: its blocks are made once and reused
// for every file; its threads are the run's (a WorkerPool), on which each
// block handed over is a job.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "binning/block_source.h"
#include "binning/byte_io.h"
#include "binning/io_error.h"
#include "binning/ordered_pool.h"
#include "binning/row_tally.h"
#include "binning/simd/kernels.h"

namespace colbin {

// Writes the rows of runs of whole lines, each run into an output of its own,
// on any thread of the pool, several at once.
class RowWriter {
 public:
  virtual ~RowWriter() = default;
  // Writes the rows of `lines` (each up to and including its line feed; the
  // last one of the input may have none) to `out`, counting the lines in
  // `tally`.
  virtual void writeRows(std::string_view lines, OutputBuffer& out, RowTally& tally) const = 0;
};

// The lines read after the bytes a run was given: their tally, and the
// failed read the input ended with, if it did.
struct LinesRead {
  RowTally tally;
  std::optional<IoError> error;
};

class ParallelRows : private BlockSource::Room {
 public:
  // The bytes of input a block holds (a line longer than that makes a
  // longer block), and the most threads a run may ask for.
  static constexpr std::size_t kDefaultBlockSize = std::size_t{1} << 20;
  static constexpr unsigned kMaxThreads = WorkerPool::kMaxThreads;
  // With several threads: the input of a file's first block, before its
  // rows' size is known, and the least any later block takes (unless the
  // block size is smaller).
  static constexpr std::size_t kFirstBlockInput = std::size_t{1} << 18;
  static constexpr std::size_t kMinBlockInput = std::size_t{1} << 16;

  // The threads of `pool` write rows: its workers, and the calling thread.
  // `pool` must outlive it. Its blocks are made for the threads asked for:
  // the pool may start them after.
  explicit ParallelRows(WorkerPool& pool, std::size_t blockSize = kDefaultBlockSize);
  // On a pool of its own of `threads` (see WorkerPool).
  explicit ParallelRows(unsigned threads = 1, std::size_t blockSize = kDefaultBlockSize);
  ~ParallelRows();
  ParallelRows(const ParallelRows&) = delete;
  ParallelRows& operator=(const ParallelRows&) = delete;

  unsigned threads() const { return pool_.threads(); }
  WorkerPool& pool() const { return pool_; }

  // Reads `source` to its end in blocks of whole lines, the first starting
  // with `carried` (bytes already read from it, the last it handed out),
  // finding line ends with `kernels`, and writes their rows with `rows` to
  // `out` in input order. As each block's rows go out, its lines are added
  // to `read.tally`; the last block's failed read goes to `read.error`.
  //
  // A source whose rest it gives mapped (a mapped file of at least a
  // block; see ByteSource::mappedRest) is not read: its blocks are cut
  // from its bytes where they stand, `carried` included, and no line is
  // copied, however long. Each block's rows go out only once the input
  // has said its bytes were the file's (MappedInput::check); the first
  // block that fails that ends the input with its read failure, its rows
  // and those after it never going out.
  //
  // On several threads, a source that gives its rest to be read by offset
  // (a regular file not mapped; see ByteSource::positionalRest) has most of
  // each block's bytes read by the thread that writes its rows, so that the
  // copies of the file's bytes are made on every thread at once; a block
  // whose read fails or comes short (the file shrank) ends the input as a
  // mapped block that fails its check does.
  //
  // `busyThreads` are threads already at work for this file (the
  // decompression of a gzip input): when they leave no second processor
  // for the workers and the lines are long (producing them is the
  // bottleneck), the rows are written on the calling thread, since more
  // threads than processors only take turns.
  //
  // An exception, thrown by a read or by `rows` on any thread, ends the
  // input where it was thrown: the rows of the lines before it go out (a
  // line cut short by it is dropped), those after it never do, and it is
  // rethrown here once every block is back in the pool, `read` holding
  // the lines whose rows went out.
  void run(ByteSource& source, std::string_view carried, OutputBuffer& out, const RowWriter& rows,
           const simd::ScanKernels& kernels, unsigned busyThreads, LinesRead& read);

 private:
  struct Block;
  class RowsSink;
  ParallelRows(std::unique_ptr<WorkerPool> own, WorkerPool* pool, std::size_t blockSize);

  void runBlocks(OutputBuffer& out, const RowWriter& rows, const simd::ScanKernels& kernels, bool alone,
                 LinesRead& read);
  bool nextBlock(Block& block, std::size_t want, const simd::ScanKernels& kernels);
  void checkOut(const Block& block) const;
  void writeChecked(Block& block, OutputBuffer& out, ByteSink* direct, const RowWriter& rows, RowTally& tally) const;
  void runAlone(Block& block, bool ended, OutputBuffer& out, const RowWriter& rows, const simd::ScanKernels& kernels,
                LinesRead& read);
  void runOnWorkers(Block* block, bool ended, const simd::ScanKernels& kernels);
  void sizeNextBlocks(std::size_t input, std::size_t output);
  Block* takeFree();  // with mutex_ held
  std::size_t allowance(std::size_t line) const;
  void keepOf(const LineBlock& block);                            // with mutex_ held
  void unkeepOf(const LineBlock& block);                          // with mutex_ held
  bool roomForLine() const;                                       // with mutex_ held
  bool hasRoom(const LineBlock& block, std::size_t bytes) const;  // with mutex_ held
  void awaitRoom(LineBlock& block, std::size_t bytes);
  void makeRoom(LineBlock& block, std::size_t bytes) override;
  // The work on a block handed over, on any thread of the pool, and its
  // delivery, in order.
  void writeBlock(Block*& slot) noexcept;
  void deliver(Block* block, bool stopped) noexcept;
  void giveBack(Block* block) noexcept;
  void abort(std::exception_ptr thrown);

  std::unique_ptr<WorkerPool> ownPool_;  // first: made before the jobs, gone after them
  WorkerPool& pool_;
  std::size_t blockSize_;
  std::size_t outputCapacity_ = 0;  // of each block's output buffer
  // The input the reader puts in the next block, sized by the workers.
  std::atomic<std::size_t> blockInput_{kFirstBlockInput};

  // The input of the file in hand, in blocks of whole lines.
  BlockSource input_{blockSize_, *this};

  std::vector<std::unique_ptr<Block>> blocks_;
  // The blocks free and the memory they keep, and what the file's blocks
  // are written for; the order of the blocks in flight is inFlight_'s.
  std::mutex mutex_;
  std::condition_variable readerWake_;  // a block back in the pool, or a stop
  // Guarded by mutex_:
  std::vector<Block*> free_;         // blocks the reader may fill
  std::size_t handedOver_ = 0;       // blocks in flight: handed over and not yet back
  std::size_t spare_ = 0;            // what the blocks other than the reader's keep for long lines (see keepOf)
  const RowWriter* rows_ = nullptr;  // the file's, while it is read on the workers
  OutputBuffer* output_ = nullptr;
  LinesRead* read_ = nullptr;
  bool aborted_ = false;
  std::exception_ptr thrown_;

  // The blocks handed over and not yet back in the pool, in input order:
  // written on the pool's threads, their rows sent on in turn (deliver).
  // Last: its work is done before what it uses goes.
  OrderedQueue<Block*> inFlight_;
};

}  // namespace colbin
