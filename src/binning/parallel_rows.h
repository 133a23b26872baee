// The matrix reader on several threads: the header step runs on the calling
// thread, as in readMatrix; then the calling thread reads the rest of the
// input in blocks of whole lines and hands them to worker threads, which
// write each block's rows into a buffer of its own (the calling thread
// writes some too, when blocks wait); the buffers go to the output in input
// order. The output, the report and the console text are
// those of readMatrix byte for byte, whatever the number of threads.
//
// One ParallelRows serves a whole run: its threads and buffers are made once
// and reused for every file.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "binning/bin_sums.h"
#include "binning/bin_table.h"
#include "binning/matrix_reader.h"

namespace colbin {

class ParallelRows {
 public:
  // The bytes of input a block holds (a line longer than that makes a
  // longer block), and the most threads a run may ask for.
  static constexpr std::size_t kDefaultBlockSize = std::size_t{1} << 20;
  // The input of a file's first block, before its rows' size is known, and
  // the least any later block takes (unless the block size is smaller).
  static constexpr std::size_t kFirstBlockInput = std::size_t{1} << 18;
  static constexpr std::size_t kMinBlockInput = std::size_t{1} << 16;
  static constexpr unsigned kMaxThreads = 1024;

  // With `threads` 1, files are read on the calling thread alone, exactly
  // as readMatrix does; with more, the calling thread and threads - 1
  // workers write rows.
  explicit ParallelRows(unsigned threads = 1, std::size_t blockSize = kDefaultBlockSize);
  ~ParallelRows();
  ParallelRows(const ParallelRows&) = delete;
  ParallelRows& operator=(const ParallelRows&) = delete;

  // readMatrix on this object's threads. Running out of memory, on any of
  // them, is the file's read failure. `busyThreads` are threads already at
  // work for this file (the decompression of a gzip input): when they leave
  // no second processor for the workers and the lines are long (producing
  // them is the bottleneck), the rows are written on the calling thread,
  // since more threads than processors only take turns.
  MatrixReport read(ByteSource& matfile, OutputBuffer& outputfile, const ReaderServices& services,
                    std::size_t lineBlockSize = LineReader::kDefaultBlockSize, unsigned busyThreads = 0);

 private:
  MatrixReport readFile(ByteSource& matfile, OutputBuffer& outputfile, const ReaderServices& services,
                        std::size_t lineBlockSize, unsigned busyThreads);
  struct Block;
  class TurnSink;
  // What a run of lines added up to: the lines (blank ones too) and the
  // short data lines, the first of them as an index among those lines.
  struct Tally {
    std::int64_t lines = 0;
    std::int64_t shortLines = 0;
    std::int64_t firstShort = 0;
  };

  static void writeRows(const char* data, std::size_t size, BinSums& sums, OutputBuffer& out, Tally& tally);
  void addTally(const Tally& tally);
  void sizeNextBlocks(std::size_t input, std::size_t output);
  MatrixReport readSequential(LineReader& matfileReader, OutputBuffer& outputfile);
  void readBlocks(ByteSource& matfile, std::string_view carried, OutputBuffer& outputfile,
                  const simd::ScanKernels& kernels);
  bool fillBlock(Block& block, ByteSource& matfile, std::vector<char>& carry, const simd::ScanKernels& kernels);
  void work();
  Block* takeReady();
  void writeBlock(Block* block, BinSums* sums);
  void complete(Block* block);
  void release(Block* block);  // with mutex_ held
  void abort(std::exception_ptr thrown);
  bool awaitTurn(std::uint64_t seq);

  unsigned threads_;
  std::size_t blockSize_;
  std::size_t outputCapacity_ = 0;  // of each block's output buffer
  // The input the reader puts in the next block, sized by the workers.
  std::atomic<std::size_t> blockInput_{kFirstBlockInput};
  LineReader::Storage lineStorage_;  // the header's line reader's, file after file
  BinTable bins_;                    // the file in hand's, drawn into the last file's memory
  BinLookup lookup_;                 // the file in hand's, shared read-only by the workers
  std::optional<BinSums> sums_;      // the calling thread's
  const simd::ScanKernels* sumsKernels_ = nullptr;

  // The report of the file in hand, added up block by block in input order.
  MatrixReport report_;
  std::int64_t flag_ = 0;  // lines before the next block's first

  std::vector<std::unique_ptr<Block>> blocks_;
  std::mutex mutex_;
  // Each side waits on its own condition, so that a change wakes only the
  // threads it concerns: the reader (a block freed, the file's blocks all
  // written), the idle workers (a block ready, stopping), and the workers
  // waiting for their block's turn to be written.
  std::condition_variable readerWake_;
  std::condition_variable workReady_;
  std::condition_variable turn_;
  // Guarded by mutex_:
  std::vector<Block*> free_;   // blocks the reader may fill
  std::vector<Block*> ready_;  // filled blocks for the workers, oldest first from readyFrom_
  std::size_t readyFrom_ = 0;
  std::vector<Block*> inFlight_;  // handed-over blocks by sequence number modulo their count
  std::size_t handedOver_ = 0;    // blocks handed over and not yet released
  std::uint64_t nextWrite_ = 0;   // the sequence number of the next block to go to the output
  const simd::ScanKernels* kernels_ = nullptr;
  OutputBuffer* output_ = nullptr;
  bool aborted_ = false;
  std::exception_ptr thrown_;
  bool stopping_ = false;

  std::vector<std::thread> workers_;  // last: started once everything above is made
};

}  // namespace colbin
