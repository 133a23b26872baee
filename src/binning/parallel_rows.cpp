#include "binning/parallel_rows.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <utility>

namespace colbin {

namespace {

// Output memory of all blocks together stays within this, so that with the
// input blocks, and the buffers of a gzip input's decompression thread, the
// whole stays within threads x (block + longest line) and 16 MiB.
constexpr std::size_t kOutputBudget = std::size_t{8} << 20;

// On one thread, one block, whose rows go straight to the output. On more,
// two blocks for each worker and two for the reader, so that a worker finds
// the next block ready while the reader fills another.
std::size_t blockCount(unsigned threads) { return threads == 1 ? 1 : 2 * std::size_t{threads} + 2; }

// Whether the lines ahead (`ahead`, the start of what is left to read) are
// so long that writing their rows costs less than producing their bytes:
// then a thread busy producing them (decompressing) is the bottleneck, and
// workers beside it only take turns with it for the processors.
bool rowsAreLight(std::string_view ahead) {
  constexpr std::size_t kLongLine = 2048;
  const auto lines = static_cast<std::size_t>(std::count(ahead.begin(), ahead.end(), '\n'));
  return ahead.size() >= kLongLine * (lines + 1) || (lines > 0 && ahead.size() / lines >= kLongLine);
}

// What ends a mapped input whose bytes turned out not to be the
// file's (MappedInput::check), or an input read by offset whose block
// could not be read (BlockSource::load): thrown where rows would go out,
// so that they never do, and caught in run, where it becomes the input's
// read failure.
struct MappedFailure {
  IoError error;
};

// Rows on their way out before their block is done go on whole: the bytes of
// a row its buffer cut (the label written, the sums not yet) wait here for
// the rest, so that an input that stops there never leaves a row cut short
// in the output. Every row ends with a line feed, and no line feed is
// inside one.
class WholeRows {
 public:
  // Passes the whole rows of `data`, after those held, to `pass`; keeps the
  // rest.
  template <class Pass>
  void write(std::string_view data, Pass pass) {
    const std::size_t nl = data.rfind('\n');
    if (nl == std::string_view::npos) {
      tail_.append(data);
      return;
    }
    if (!tail_.empty()) pass(std::string_view(tail_));
    pass(data.substr(0, nl + 1));
    tail_.assign(data.substr(nl + 1));
  }
  // Passes what is held, the block being done.
  template <class Pass>
  void finish(Pass pass) {
    if (!tail_.empty()) pass(std::string_view(tail_));
    tail_.clear();
  }
  void clear() { tail_.clear(); }

 private:
  std::string tail_;
};

}  // namespace

// The one way a block's rows go out. They pass here when they outgrow the
// buffer they are written into, and all that is left of them once the block
// is done (`done`, then a flush), whole rows only (see WholeRows). Written on
// a worker, they go to the file's output buffer, the worker waiting until
// every block before its own has gone there; written on the one thread, to
// the output's own sink. Before any row goes out, and once more when the
// block is done (confirm), the block's bytes are checked (checkOut): the one
// place rows written from bytes that were not the file's are stopped.
class ParallelRows::RowsSink final : public ByteSink {
 public:
  explicit RowsSink(ParallelRows& pool) : pool_(pool) {}
  std::optional<IoError> write(const char* data, std::size_t size) override;

  // A new block's rows, counted in `tally` as they are written: to
  // `direct` (the one thread's output sink, none: dropped) or, with
  // `inTurn`, in the block's turn to the file's output buffer.
  void start(const Block& block, const RowTally& tally, ByteSink* direct, bool inTurn) {
    block_ = &block;
    tally_ = &tally;
    direct_ = direct;
    inTurn_ = inTurn;
    done = false;
    passed = 0;
    sentTally = RowTally{};
    rows_.clear();
  }
  // The block is done: throws MappedFailure when its bytes were not the
  // file's, its rows then never going out.
  void confirm() { goOut({}); }

  bool done = false;       // the block's rows are all written: the last of them go on whole
  std::size_t passed = 0;  // the bytes of the block's rows handed here
  RowTally sentTally;      // the lines of the rows that went out before the block was done

 private:
  // Checks the block's bytes, then passes `whole` on.
  void goOut(std::string_view whole);

  ParallelRows& pool_;
  const Block* block_ = nullptr;
  const RowTally* tally_ = nullptr;
  ByteSink* direct_ = nullptr;
  bool inTurn_ = false;
  WholeRows rows_;
  std::optional<IoError> error_;  // of `direct`, for the buffer writing here
};

// A block of whole lines (see LineBlock), and the rows a worker writes.
struct ParallelRows::Block : LineBlock {
  Block(ParallelRows& pool, std::size_t inputSize, std::size_t outputCapacity)
      : LineBlock(inputSize), sink(pool), out(&sink, outputCapacity) {}

  RowTally tally;                    // of its lines alone
  Block* const* inFlight = nullptr;  // while it is written: its place among the blocks in flight
  RowsSink sink;
  OutputBuffer out;  // on a worker: the buffer its rows are written into
};

std::optional<IoError> ParallelRows::RowsSink::write(const char* data, std::size_t size) {
  passed += size;
  // After a stop the rows are dropped.
  if (inTurn_ && !pool_.inFlight_.awaitTurn(*block_->inFlight)) return std::nullopt;
  const auto pass = [this](std::string_view whole) { goOut(whole); };
  rows_.write(std::string_view(data, size), pass);
  if (done) rows_.finish(pass);
  sentTally = *tally_;
  return std::exchange(error_, std::nullopt);
}

void ParallelRows::RowsSink::goOut(std::string_view whole) {
  pool_.checkOut(*block_);
  if (whole.empty()) return;
  if (inTurn_) {
    // A failed output is the file's output buffer's to record and report;
    // the rows handed to it then are dropped there.
    pool_.output_->append(whole);
  } else if (!error_ && direct_ != nullptr) {
    error_ = direct_->write(whole.data(), whole.size());
  }
}

ParallelRows::ParallelRows(WorkerPool& pool, std::size_t blockSize) : ParallelRows(nullptr, &pool, blockSize) {}

ParallelRows::ParallelRows(unsigned threads, std::size_t blockSize)
    : ParallelRows(std::make_unique<WorkerPool>(threads), nullptr, blockSize) {}

// The reading thread writes rows too when blocks wait (see runOnWorkers),
// so the pool's workers and it make its threads.
ParallelRows::ParallelRows(std::unique_ptr<WorkerPool> own, WorkerPool* pool, std::size_t blockSize)
    : ownPool_(std::move(own)),
      pool_(poolOf(ownPool_, pool)),
      blockSize_(std::max<std::size_t>(blockSize, 1)),
      inFlight_(
          pool_, blockCount(pool_.threads()), [this](Block*& block) { writeBlock(block); },
          [this](Block*& block, bool stopped) { deliver(block, stopped); },
          [this](Block*& block) { giveBack(block); }) {
  const std::size_t count = blockCount(pool_.threads());
  if (count > 1) outputCapacity_ = std::clamp<std::size_t>(blockSize_ * 8, 64, kOutputBudget / count);
  free_.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    blocks_.push_back(std::make_unique<Block>(*this, blockSize_, outputCapacity_));
    free_.push_back(blocks_.back().get());
  }
}

ParallelRows::~ParallelRows() = default;

void ParallelRows::run(ByteSource& source, std::string_view carried, OutputBuffer& out, const RowWriter& rows,
                       const simd::ScanKernels& kernels, unsigned busyThreads, LinesRead& read) {
  // On one thread, or beside a decoder's that is the bottleneck, the
  // rows are written by the reading thread alone (see runBlocks); on
  // several, an input read by offset is read by the threads that write its
  // rows.
  const bool alone = threads() == 1 || (busyThreads > 0 && threads() <= 1 + busyThreads && rowsAreLight(carried));
  input_.start(source, carried, !alone);
  // The file's input is read or mapped only here, however it ends.
  struct EndInput {
    BlockSource& input;
    ~EndInput() { input.finish(); }
  } endInput{input_};
  try {
    runBlocks(out, rows, kernels, alone, read);
  } catch (MappedFailure& failed) {
    read.error = std::move(failed.error);
  }
}

void ParallelRows::runBlocks(OutputBuffer& out, const RowWriter& rows, const simd::ScanKernels& kernels, bool alone,
                             LinesRead& read) {
  Block* block = nullptr;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    block = takeFree();  // between files every block is free
  }
  blockInput_.store(alone ? blockSize_ : std::min(kFirstBlockInput, blockSize_), std::memory_order_relaxed);
  const bool ended = nextBlock(*block, blockInput_.load(std::memory_order_relaxed), kernels);
  if (alone || ended) {
    // On one thread, or when the whole rest of the file fits in one block.
    runAlone(*block, ended, out, rows, kernels, read);
    return;
  }
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    rows_ = &rows;
    output_ = &out;
    read_ = &read;
  }
  runOnWorkers(block, ended, kernels);
}

bool ParallelRows::nextBlock(Block& block, std::size_t want, const simd::ScanKernels& kernels) {
  block.tally = RowTally{};
  return input_.next(block, want, kernels);
}

// Before rows of `block` go out (see RowsSink): not once its bytes, cut
// from the mapping, turn out not to have been the file's
// (BlockSource::failure); the input then ends there.
void ParallelRows::checkOut(const Block& block) const {
  if (std::optional<IoError> failed = input_.failure(block)) throw MappedFailure{std::move(*failed)};
}

void ParallelRows::makeRoom(LineBlock& block, std::size_t bytes) { awaitRoom(block, bytes); }

void ParallelRows::runAlone(Block& block, bool ended, OutputBuffer& out, const RowWriter& rows,
                            const simd::ScanKernels& kernels, LinesRead& read) {
  // The block goes back to the pool however the file ends.
  struct GiveBack {
    ParallelRows& pool;
    Block& block;
    ~GiveBack() {
      if (block.view != nullptr) block.touched = 0;  // the pages of its lines are the file's
      block.shrink(pool.blockSize_);
      const std::lock_guard<std::mutex> lock(pool.mutex_);
      pool.free_.push_back(&block);
    }
  } giveBack{*this, block};
  // Mapped, the rows go out through the block's sink (see
  // writeChecked), the way back to the output's own sink made sure of
  // however the file ends.
  struct Unredirect {
    OutputBuffer& out;
    ByteSink* sink;
    ~Unredirect() { out.redirect(sink); }
  } unredirect{out, out.sink()};
  ByteSink* const direct = out.sink();
  if (block.view != nullptr) {
    out.flush();  // what came before the file's rows (its header row) is no block's
    out.redirect(&block.sink);
  }
  for (;;) {
    if (block.view == nullptr) {
      rows.writeRows(block.lines(), out, read.tally);
    } else {
      writeChecked(block, out, direct, rows, read.tally);
    }
    if (ended) break;
    ended = nextBlock(block, blockSize_, kernels);
  }
  read.error = std::move(block.error);
  if (block.thrown) std::rethrow_exception(std::exchange(block.thrown, nullptr));
}

// On one thread, the rows of a mapped block: written to `out`, whose
// sink is the block's (see RowsSink), going on to `direct`, and which holds
// no rows of earlier blocks, then sent on in full once the block is known
// to have been the file's, and counted in `tally`. On a failure, its rows
// are dropped.
void ParallelRows::writeChecked(Block& block, OutputBuffer& out, ByteSink* direct, const RowWriter& rows,
                                RowTally& tally) const {
  RowTally blockTally = RowTally::after(tally);
  block.sink.start(block, blockTally, direct, false);
  try {
    rows.writeRows(block.lines(), out, blockTally);
    block.sink.confirm();
  } catch (const MappedFailure&) {
    out.discard();
    tally.add(block.sink.sentTally);
    throw;
  }
  block.sink.done = true;
  out.flush();
  tally.add(blockTally);
  input_.done(block);
}

void ParallelRows::runOnWorkers(Block* block, bool ended, const simd::ScanKernels& kernels) {
  for (;;) {
    {
      // Hand the block over.
      const std::lock_guard<std::mutex> lock(mutex_);
      block->sink.start(*block, block->tally, nullptr, true);
      keepOf(*block);
      ++handedOver_;
    }
    inFlight_.next() = block;
    inFlight_.submit();
    if (ended) break;
    // While blocks pile up with every worker busy (two waiting: the last
    // one handed over may not have been taken only because its worker has
    // not woken yet), this thread writes the oldest rather than read
    // further ahead: the rows are behind, not the reading. With up to
    // eight threads it waits for three: a worker finishing takes the next
    // at once, and the reader writing too soon leaves the few workers
    // without the next block (measured on a 15-core AMD EPYC against two:
    // wide at -t 2 0.9 times the time, narrow at -t 2 to -t 8 0.67 to 0.88;
    // narrow at -t 15 took 1.14 times as long with three). So it does when
    // the long lines in flight leave no room for another (see roomForLine)
    // and a block waits. After a stop no block is filled: the rest of the
    // input is never read.
    //
    // Read by offset, the blocks cost the reader next to nothing, and it
    // would have every block of the pool in flight, each of whose buffers
    // then holds a block of the file's bytes for good: so no more than
    // one a thread and two more are in flight, keeping the input held
    // within threads x block and a few blocks (on 15 threads, wide peaked
    // at 37.8 MiB with every block in flight, 23.3 MiB so).
    block = nullptr;
    const std::size_t backlog = threads() <= 8 ? 3 : 2;
    const std::size_t mostInFlight = input_.byOffset() ? std::size_t{threads()} + 2 : blocks_.size();
    for (;;) {
      {
        std::unique_lock<std::mutex> lock(mutex_);
        if (aborted_) break;
        const bool room = roomForLine() && handedOver_ < mostInFlight;
        const std::size_t waiting = inFlight_.waiting();
        if (waiting >= backlog || (!room && waiting > 0)) {
          // Written below, unless a worker takes it first.
        } else if (room && !free_.empty()) {
          block = takeFree();
          break;
        } else {
          readerWake_.wait(lock);
          continue;
        }
      }
      inFlight_.workOnOne();
    }
    if (block == nullptr) break;
    ended = nextBlock(*block, blockInput_.load(std::memory_order_relaxed), kernels);
  }

  // Every block handed over goes out, or is dropped after a stop, before the
  // output is the caller's again: this thread writes those still waiting.
  inFlight_.drain();
  inFlight_.restart();
  std::unique_lock<std::mutex> lock(mutex_);
  // Every block is back in the pool: those grown for long lines shrink.
  for (const std::unique_ptr<Block>& each : blocks_) each->shrink(blockSize_);
  spare_ = 0;
  rows_ = nullptr;
  output_ = nullptr;
  read_ = nullptr;
  aborted_ = false;
  const std::exception_ptr thrown = std::exchange(thrown_, nullptr);
  lock.unlock();
  if (thrown) std::rethrow_exception(thrown);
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

// Writes the rows of `block` (taken by a thread; after a stop it is dropped,
// never written). Its tally starts after the blocks gone out before it, so
// that what they settled (the field counts of the first lines) is not
// counted again. An exception ends the input with this block: the rows
// before it go out in turn, those of later blocks never do.
void ParallelRows::writeBlock(Block*& slot) noexcept {
  Block* const block = slot;
  block->inFlight = &slot;
  const RowWriter* rows = nullptr;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    rows = aborted_ ? nullptr : rows_;
    if (rows != nullptr) block->tally = RowTally::after(read_->tally);
  }
  if (rows == nullptr) return;
  // A block whose bytes could not be read ends the input where its rows
  // would go out (deliver), as a mapped one whose bytes were not the file's.
  if (!input_.load(*block)) return;
  try {
    rows->writeRows(block->lines(), block->out, block->tally);
    sizeNextBlocks(block->size, block->sink.passed + block->out.held());
  } catch (...) {
    block->thrown = std::current_exception();
  }
}

// The block's rows are all written into its buffer, and every block before
// it has gone out (inFlight_ calls this in input order, one block at a
// time): its rows go out, unless the file was stopped.
void ParallelRows::deliver(Block* block, bool stopped) noexcept {
  bool sent = false;
  if (!stopped) {
    std::exception_ptr thrown = block->thrown;
    // Rows written from bytes that were not the file's never go out.
    bool confirmed = false;
    try {
      block->sink.confirm();
      confirmed = true;
    } catch (const MappedFailure&) {
      thrown = std::current_exception();
    }
    if (confirmed) {
      try {
        // A row cut short by what stopped the block is dropped.
        block->sink.done = !thrown;
        block->out.flush();
        sent = true;
        if (block->last) read_->error = std::move(block->error);
        input_.done(*block);
      } catch (...) {
        if (!thrown) thrown = std::current_exception();
      }
    }
    if (thrown) abort(thrown);
  }
  const std::lock_guard<std::mutex> lock(mutex_);
  // Under the lock: the threads starting blocks read it. A block stopped
  // before its rows were all out counts those that went.
  read_->tally.add(sent ? block->tally : block->sink.sentTally);
}

// The block has left the blocks in flight: it goes back to the pool, where
// no thread writes it any more.
void ParallelRows::giveBack(Block* block) noexcept {
  const std::lock_guard<std::mutex> lock(mutex_);
  if (block->view != nullptr) {
    // What its long line kept is given back: the input is done with it.
    unkeepOf(*block);
    block->touched = 0;
  }
  // A block dropped unsent still holds rows: they belong to the file that
  // stopped, never to the next one.
  block->out.discard();
  block->thrown = nullptr;
  free_.push_back(block);
  --handedOver_;
  readerWake_.notify_one();
}

// Stops the file: the reader hands over no more blocks, and those in flight
// are dropped as their turn comes (see deliver).
void ParallelRows::abort(std::exception_ptr thrown) {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (!thrown_) thrown_ = std::move(thrown);
    aborted_ = true;
  }
  inFlight_.stop();
  readerWake_.notify_one();
}

// The memory of long lines, all of it here. A block that held a line longer
// than a block keeps its grown buffer when it goes back to the pool, so that
// the next long line is read into pages already there; the reader takes the
// free block with the most. What blocks keep beyond a block each (their
// excess) is bounded: the blocks other than the reader's, in flight or free,
// and the reader's together keep at most `threads` x the longest line so
// far. So with long lines the input held stays within threads x (block +
// longest line), besides a block for every block of the pool.
//
// The contract, with mutex_ held throughout:
// - spare_ is the excess of every block out of the reader's hands (free or
//   in flight); it changes only in keepOf and unkeepOf, called as a block
//   leaves the reader (handed over) or comes to it (takeFree), as a block
//   mapped gives back its line (giveBack), and as a free block
//   shrinks (awaitRoom); it is zero between files.
// - The reader starts a block only when roomForLine says a line as long as
//   the longest so far fits, and a block grows beyond a block (makeRoom)
//   only once hasRoom says so: until then it writes blocks that wait, or
//   waits for one to come back (awaitRoom).

// The excess of `block` counts among what the blocks out of the reader's
// hands keep, or no longer does.
void ParallelRows::keepOf(const LineBlock& block) { spare_ += block.excess(blockSize_); }
void ParallelRows::unkeepOf(const LineBlock& block) { spare_ -= block.excess(blockSize_); }

// The free block with the largest buffer, taken by the reader (with
// mutex_ held; there is one).
ParallelRows::Block* ParallelRows::takeFree() {
  const auto most = std::max_element(free_.begin(), free_.end(),
                                     [](const Block* a, const Block* b) { return a->touched < b->touched; });
  std::iter_swap(most, free_.end() - 1);
  Block* const block = free_.back();
  free_.pop_back();
  unkeepOf(*block);
  return block;
}

std::size_t ParallelRows::allowance(std::size_t line) const {
  return line > SIZE_MAX / threads() ? SIZE_MAX : line * threads();
}

// Whether the reader may start a block that holds a line as long as the
// longest so far, in the largest free block's buffer (with mutex_ held).
bool ParallelRows::roomForLine() const {
  const std::size_t longest = input_.longest();
  if (longest == 0 || handedOver_ == 0) return true;
  std::size_t largest = 0;
  for (const Block* block : free_) largest = std::max(largest, block->excess(blockSize_));
  const std::size_t others = spare_ - largest;
  return others <= allowance(longest) && longest <= allowance(longest) - others;
}

// Whether the reader's block may hold `bytes` (with mutex_ held): one line,
// when they are more than a block.
bool ParallelRows::hasRoom(const LineBlock& block, std::size_t bytes) const {
  if (aborted_ || bytes <= blockSize_) return true;
  const std::size_t excess = std::max(block.touched, bytes) - blockSize_;
  const std::size_t budget = allowance(std::max(input_.longest(), bytes - blockSize_));
  return spare_ <= budget && excess <= budget - spare_;
}

// Waits until the reader's block may hold `bytes` (see hasRoom): free
// blocks give back what they keep, then, while blocks are in flight, the
// reader writes those that wait for a thread, or waits for one to come back.
// With nothing in flight and nothing kept, the reader is alone in holding
// input, and goes on.
void ParallelRows::awaitRoom(LineBlock& block, std::size_t bytes) {
  if (threads() == 1) return;
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      if (hasRoom(block, bytes)) return;
      const auto keeping =
          std::find_if(free_.begin(), free_.end(), [this](const Block* each) { return each->excess(blockSize_) > 0; });
      if (keeping != free_.end()) {
        Block* const kept = *keeping;
        unkeepOf(*kept);
        kept->shrink(blockSize_);
        keepOf(*kept);  // none, unless it could not shrink
        if (kept->excess(blockSize_) == 0) continue;
      }
      if (handedOver_ == 0) return;
      if (inFlight_.waiting() == 0) {
        // Only the reader hands blocks over, so none comes to wait meanwhile.
        readerWake_.wait(lock);
        continue;
      }
    }
    inFlight_.workOnOne();
  }
}

}  // namespace colbin
