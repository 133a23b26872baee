#include "binning/parallel_rows.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "binning/line_fields.h"

namespace colbin {

namespace {

// The last line feed in [p, p + n), or null: searched backwards a short
// stretch at a time with the forward kernel.
const char* lastNewline(const char* p, std::size_t n, const simd::ScanKernels& kernels) {
  constexpr std::size_t kStretch = 256;
  const char* end = p + n;
  while (end > p) {
    const char* const from = static_cast<std::size_t>(end - p) > kStretch ? end - kStretch : p;
    const char* found = nullptr;
    for (const char* q = kernels.findNewline(from, end); q != end; q = kernels.findNewline(q + 1, end)) found = q;
    if (found != nullptr) return found;
    end = from;
  }
  return nullptr;
}

// Output memory of all blocks together stays within this, so that with the
// input blocks, and the buffers of a gzip input's decompression thread, the
// whole stays within threads x (block + longest line) and 16 MiB (measured
// on two processors: 2,000,000 x 14 counts gzip-compressed peaked at
// 16.9 MiB, 21.2 MiB with a budget of 15 MiB).
constexpr std::size_t kOutputBudget = std::size_t{8} << 20;

}  // namespace

// Writes a block's rows to the file's output once every block before it has
// gone there: until then the worker waits. The rows pass through here when
// they outgrow the block's output buffer, and all of them once the block
// is done and its turn has come.
class ParallelRows::TurnSink final : public ByteSink {
 public:
  explicit TurnSink(ParallelRows& rows) : rows_(rows) {}
  std::optional<IoError> write(const char* data, std::size_t size) override {
    // A failed output is the file's output buffer's to record and report;
    // this buffer goes on handing rows over, which are then dropped there.
    passed += size;
    if (rows_.awaitTurn(seq)) rows_.output_->append(std::string_view(data, size));
    return std::nullopt;
  }
  std::uint64_t seq = 0;
  std::size_t passed = 0;  // the bytes of the block's rows handed over before it was done

 private:
  ParallelRows& rows_;
};

// A block of whole lines: the input bytes, and the rows a worker writes.
struct ParallelRows::Block {
  Block(ParallelRows& rows, std::size_t inputSize, std::size_t outputCapacity)
      : data(new char[inputSize]), capacity(inputSize), sink(rows), out(&sink, outputCapacity) {}
  std::unique_ptr<char[]> data;
  std::size_t capacity;
  std::size_t size = 0;  // the bytes of its lines
  bool last = false;     // the input ended after it, with `error` when a read failed
  std::optional<IoError> error;
  Tally tally;        // filled by the worker
  bool done = false;  // its rows are all written into `out` (guarded by mutex_)
  TurnSink sink;
  OutputBuffer out;
};

ParallelRows::ParallelRows(unsigned threads, std::size_t blockSize)
    : threads_(std::clamp(threads, 1U, kMaxThreads)), blockSize_(std::max<std::size_t>(blockSize, 1)) {
  if (threads_ == 1) return;
  // Two blocks for each worker and two for the reader, so that a worker
  // finds the next block ready while the reader fills another.
  const std::size_t count = 2 * std::size_t{threads_} + 2;
  outputCapacity_ = std::clamp<std::size_t>(blockSize_ * 8, 64, kOutputBudget / count);
  for (std::size_t i = 0; i < count; ++i) {
    blocks_.push_back(std::make_unique<Block>(*this, blockSize_, outputCapacity_));
    free_.push_back(blocks_.back().get());
  }
  inFlight_.assign(count, nullptr);
  // The reading thread writes rows too when blocks wait (see readBlocks),
  // so the workers and it make `threads` in all.
  for (unsigned i = 1; i < threads_; ++i) workers_.emplace_back([this] { work(); });
}

ParallelRows::~ParallelRows() {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  workReady_.notify_all();
  for (std::thread& worker : workers_) worker.join();
}

void ParallelRows::writeRows(const char* data, std::size_t size, BinSums& sums, OutputBuffer& out, Tally& tally) {
  const char* p = data;
  const char* const end = data + size;
  while (p < end) {
    // Each line is scanned once, for its end and its fields together.
    bool isShort = false;
    const char* const nl = sums.writeLineRow(p, end, out, isShort);
    if (isShort) {
      if (tally.shortLines == 0) tally.firstShort = tally.lines;
      ++tally.shortLines;
    }
    ++tally.lines;
    p = nl == end ? end : nl + 1;
  }
}

// Rows written beyond a block's output buffer wait for the block's turn, and
// a worker waiting is a processor idle; so blocks take as much input as fills
// about three quarters of the buffer at the rows' last measured size (short
// lines make rows several times longer than their input, long lines far
// shorter), within the block size.
void ParallelRows::sizeNextBlocks(std::size_t input, std::size_t output) {
  if (input == 0) return;
  const std::size_t target = outputCapacity_ / 4 * 3;
  const double scaled = static_cast<double>(input) * static_cast<double>(target) / static_cast<double>(output + 1);
  const std::size_t next = scaled >= static_cast<double>(blockSize_) ? blockSize_ : static_cast<std::size_t>(scaled);
  blockInput_.store(std::clamp(next, std::min(kMinBlockInput, blockSize_), blockSize_), std::memory_order_relaxed);
}

void ParallelRows::addTally(const Tally& tally) {
  if (tally.shortLines > 0 && report_.shortLines == 0) report_.firstShortLine = flag_ + tally.firstShort + 1;
  report_.shortLines += tally.shortLines;
  flag_ += tally.lines;
}

MatrixReport ParallelRows::read(ByteSource& matfile, OutputBuffer& outputfile, const ReaderServices& services,
                                std::size_t lineBlockSize, unsigned busyThreads) {
  // Running out of memory (a line longer than memory can hold) ends this
  // file as a failed read would: the rows before it stand, and the batch
  // goes on with the next file.
  try {
    return readFile(matfile, outputfile, services, lineBlockSize, busyThreads);
  } catch (const std::bad_alloc&) {
    report_.readError = IoError{"read", "out of memory"};
    return report_;
  }
}

namespace {

// Whether the lines after the header (`ahead`, what the reader holds) are so
// long that writing their rows costs less than producing their bytes: then a
// thread busy producing them (decompressing) is the bottleneck, and workers
// beside it only take turns with it for the processors. Measured on two cores
// with a gzip input: 20,000 x 10,000 counts (lines of 20 KB) took 1.05 times
// igzip -dc's time written on the calling thread and 1.30 times with two
// workers; 2,000,000 x 14 (lines of 40 bytes, a row costing far more than
// inflating its bytes) took 1.58 s on the calling thread and 1.14 s with two.
bool rowsAreLight(std::string_view ahead) {
  constexpr std::size_t kLongLine = 2048;
  const auto lines = static_cast<std::size_t>(std::count(ahead.begin(), ahead.end(), '\n'));
  return ahead.size() >= kLongLine * (lines + 1) || (lines > 0 && ahead.size() / lines >= kLongLine);
}

}  // namespace

MatrixReport ParallelRows::readFile(ByteSource& matfile, OutputBuffer& outputfile, const ReaderServices& services,
                                    std::size_t lineBlockSize, unsigned busyThreads) {
  const simd::ScanKernels& kernels = services.kernels;
  if (sumsKernels_ != &kernels) {
    sums_.emplace(lookup_, kernels);
    sumsKernels_ = &kernels;
  }
  report_ = MatrixReport{};
  flag_ = 0;

  // The header step: the first line, when it is not blank.
  LineReader matfileReader(matfile, kernels, lineStorage_, lineBlockSize);
  const LineReader::Line first = matfileReader.next();
  BinTable& bin_indexmaps = bins_;
  bin_indexmaps.clear();  // no bins when the first line is blank
  const std::string_view header = seqTrim(first.text);
  if (!header.empty()) headerStep(header, bin_indexmaps, outputfile, services);
  lookup_.build(bin_indexmaps);
  flag_ = 1;
  if (first.last) {
    report_.readError = matfileReader.error();
    return report_;
  }
  if (threads_ == 1 || (busyThreads > 0 && threads_ <= 1 + busyThreads && rowsAreLight(matfileReader.buffered()))) {
    return readSequential(matfileReader, outputfile);
  }
  readBlocks(matfile, matfileReader.buffered(), outputfile, kernels);
  return report_;
}

MatrixReport ParallelRows::readSequential(LineReader& matfileReader, OutputBuffer& outputfile) {
  for (;;) {
    const LineReader::Line line = matfileReader.next();
    const std::string_view matfileRaw = seqTrim(line.text);
    if (!matfileRaw.empty() && !sums_->writeRow(matfileRaw, outputfile)) {
      if (report_.shortLines == 0) report_.firstShortLine = flag_ + 1;
      ++report_.shortLines;
    }
    if (line.last) break;
    ++flag_;
  }
  report_.readError = matfileReader.error();
  return report_;
}

bool ParallelRows::fillBlock(Block& block, ByteSource& matfile, std::vector<char>& carry,
                             const simd::ScanKernels& kernels) {
  if (block.capacity < carry.size() + 1 || block.capacity > 2 * blockSize_ + carry.size()) {
    // Sized for what is carried over plus a block; a block grown for a long
    // line earlier shrinks back.
    block.capacity = std::max(blockSize_, carry.size() + 1);
    block.data.reset(new char[block.capacity]);
  }
  if (!carry.empty()) std::memcpy(block.data.get(), carry.data(), carry.size());
  std::size_t filled = carry.size();
  carry.clear();
  block.last = false;
  block.error.reset();
  block.tally = Tally{};
  // The block takes as much input as the workers' last rows say its rows
  // will fit in its output buffer, and more only to end a line.
  std::size_t want = std::clamp(blockInput_.load(std::memory_order_relaxed), filled + 1, block.capacity);
  for (;;) {
    while (filled < want) {
      ReadResult r = matfile.read(block.data.get() + filled, want - filled);
      if (r.error || r.value == 0) {
        block.size = filled;
        block.last = true;
        block.error = std::move(r.error);
        return true;
      }
      filled += r.value;
    }
    if (const char* nl = lastNewline(block.data.get(), filled, kernels)) {
      block.size = static_cast<std::size_t>(nl - block.data.get()) + 1;
      carry.assign(block.data.get() + block.size, block.data.get() + filled);
      return false;
    }
    if (want < block.capacity) {
      want = block.capacity;
      continue;
    }
    // One line longer than the block: the block grows to hold it.
    const std::size_t bigger = block.capacity * 2;
    std::unique_ptr<char[]> grown(new char[bigger]);
    std::memcpy(grown.get(), block.data.get(), filled);
    block.data = std::move(grown);
    block.capacity = bigger;
    want = bigger;
  }
}

void ParallelRows::readBlocks(ByteSource& matfile, std::string_view carried, OutputBuffer& outputfile,
                              const simd::ScanKernels& kernels) {
  std::vector<char> carry(carried.begin(), carried.end());
  blockInput_.store(std::min(kFirstBlockInput, blockSize_), std::memory_order_relaxed);
  Block* block = nullptr;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    block = free_.back();
    free_.pop_back();
  }
  bool ended = false;
  try {
    ended = fillBlock(*block, matfile, carry, kernels);
  } catch (...) {
    const std::lock_guard<std::mutex> lock(mutex_);
    free_.push_back(block);
    throw;
  }
  if (ended) {
    // The whole rest of the file fits in one block: rows on this thread.
    Tally tally;
    try {
      writeRows(block->data.get(), block->size, *sums_, outputfile, tally);
    } catch (...) {
      const std::lock_guard<std::mutex> lock(mutex_);
      free_.push_back(block);
      throw;
    }
    addTally(tally);
    report_.readError = std::move(block->error);
    const std::lock_guard<std::mutex> lock(mutex_);
    free_.push_back(block);
    return;
  }

  {
    const std::lock_guard<std::mutex> lock(mutex_);
    kernels_ = &kernels;
    output_ = &outputfile;
    nextWrite_ = 0;
  }
  std::uint64_t seq = 0;
  try {
    for (;;) {
      {
        // Hand the block over.
        const std::lock_guard<std::mutex> lock(mutex_);
        block->sink.seq = seq;
        block->sink.passed = 0;
        inFlight_[seq % inFlight_.size()] = block;
        ++seq;
        ++handedOver_;
        ready_.push_back(block);
      }
      workReady_.notify_one();
      block = nullptr;
      if (ended) break;
      // While blocks pile up with every worker busy (two waiting: the last
      // one handed over may not have been taken only because its worker has
      // not woken yet), this thread writes the oldest rather than read
      // further ahead: the rows are behind, not the reading.
      for (;;) {
        Block* waiting = nullptr;
        {
          const std::lock_guard<std::mutex> lock(mutex_);
          if (!aborted_ && ready_.size() - readyFrom_ >= 2) waiting = takeReady();
        }
        if (waiting == nullptr) break;
        writeBlock(waiting, &*sums_);
      }
      {
        std::unique_lock<std::mutex> lock(mutex_);
        readerWake_.wait(lock, [this] { return aborted_ || !free_.empty(); });
        if (aborted_) break;
        block = free_.back();
        free_.pop_back();
      }
      ended = fillBlock(*block, matfile, carry, kernels);
    }
  } catch (...) {
    if (block != nullptr) {
      const std::lock_guard<std::mutex> lock(mutex_);
      free_.push_back(block);
    }
    abort(std::current_exception());
  }

  // Every block handed over is written (or dropped after a failure) before
  // the output is the caller's again.
  std::unique_lock<std::mutex> lock(mutex_);
  readerWake_.wait(lock, [this] { return handedOver_ == 0; });
  output_ = nullptr;
  const std::exception_ptr thrown = thrown_;
  thrown_ = nullptr;
  aborted_ = false;
  if (thrown) std::rethrow_exception(thrown);
}

// The oldest block ready for a worker (with mutex_ held; there is one).
ParallelRows::Block* ParallelRows::takeReady() {
  Block* block = ready_[readyFrom_++];
  if (readyFrom_ == ready_.size()) {
    ready_.clear();
    readyFrom_ = 0;
  }
  return block;
}

// Writes the rows of `block` with `sums` (none when the file was stopped:
// the block is dropped) and sends them on in turn.
void ParallelRows::writeBlock(Block* block, BinSums* sums) {
  if (sums != nullptr) {
    try {
      writeRows(block->data.get(), block->size, *sums, block->out, block->tally);
      sizeNextBlocks(block->size, block->sink.passed + block->out.held());
    } catch (...) {
      abort(std::current_exception());
    }
  }
  complete(block);
}

void ParallelRows::work() {
  std::optional<BinSums> sums;
  const simd::ScanKernels* sumsKernels = nullptr;
  for (;;) {
    Block* block = nullptr;
    const simd::ScanKernels* kernels = nullptr;
    bool skip = false;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      workReady_.wait(lock, [this] { return stopping_ || readyFrom_ < ready_.size(); });
      if (readyFrom_ == ready_.size()) return;
      block = takeReady();
      kernels = kernels_;
      skip = aborted_;
    }
    if (!skip && sumsKernels != kernels) {
      try {
        sums.emplace(lookup_, *kernels);
        sumsKernels = kernels;
      } catch (...) {
        abort(std::current_exception());
        skip = true;
      }
    }
    writeBlock(block, skip ? nullptr : &*sums);
  }
}

// The block's rows are all written into its buffer. When its turn has come,
// this thread writes it to the output, and then every later block already
// done, in order; otherwise the thread that writes the block before it will.
void ParallelRows::complete(Block* block) {
  std::unique_lock<std::mutex> lock(mutex_);
  block->done = true;
  if (aborted_) {
    release(block);
    return;
  }
  if (block->sink.seq != nextWrite_) return;
  for (;;) {
    lock.unlock();
    std::exception_ptr thrown;
    try {
      block->out.flush();
      addTally(block->tally);
      if (block->last) report_.readError = std::move(block->error);
    } catch (...) {
      thrown = std::current_exception();
    }
    if (thrown) abort(thrown);
    lock.lock();
    ++nextWrite_;
    turn_.notify_all();
    release(block);
    if (aborted_) return;
    block = inFlight_[nextWrite_ % inFlight_.size()];
    if (block == nullptr || !block->done) return;
  }
}

void ParallelRows::release(Block* block) {
  inFlight_[block->sink.seq % inFlight_.size()] = nullptr;
  // After an exception, a block released unwritten still holds its rows:
  // they belong to the file that stopped, never to the next one.
  block->out.discard();
  block->done = false;
  free_.push_back(block);
  --handedOver_;
  readerWake_.notify_one();
}

// Stops the file after an exception: later blocks are dropped unwritten,
// and the blocks done and waiting for their turn are released at once (the
// one whose turn it is belongs to the thread writing it).
void ParallelRows::abort(std::exception_ptr thrown) {
  const std::lock_guard<std::mutex> lock(mutex_);
  if (!thrown_) thrown_ = std::move(thrown);
  aborted_ = true;
  for (Block* block : inFlight_) {
    if (block != nullptr && block->done && block->sink.seq != nextWrite_) release(block);
  }
  readerWake_.notify_one();
  workReady_.notify_all();
  turn_.notify_all();
}

bool ParallelRows::awaitTurn(std::uint64_t seq) {
  std::unique_lock<std::mutex> lock(mutex_);
  turn_.wait(lock, [&] { return aborted_ || nextWrite_ == seq; });
  return !aborted_;
}

}  // namespace colbin
