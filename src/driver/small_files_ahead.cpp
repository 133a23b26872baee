#include "driver/small_files_ahead.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <optional>
#include <utility>

#include "binning/thread_start.h"

namespace colbin {

namespace {

unsigned workersFor(unsigned threads) {
  return threads > 1 ? static_cast<unsigned>(std::min<std::size_t>(threads, kMostReadAhead)) : 0;
}

}  // namespace

SmallFilesAhead::SmallFilesAhead(WorkerPool& pool, const InputPolicy& policy, std::size_t inputCount,
                                 MakeReader makeReader)
    : budget_(pool),
      policy_(policy),
      inputCount_(inputCount),
      makeReader_(std::move(makeReader)),
      workers_(workersFor(pool.threads())),
      window_(std::min(kReadAheadPerWorker * workers_, kMostReadAhead)),
      stop_(inputCount),
      queue_(window_) {}

SmallFilesAhead::~SmallFilesAhead() {
  // No input not yet started is read now, and the workers stop before the
  // jobs they may hold go.
  for (Pending& pending : pending_) pending.settled->store(true);
  budget_.wakeTakers();
  queue_.cancel();
  for (std::thread& thread : threads_) thread.join();
}

std::unique_ptr<AheadJob> SmallFilesAhead::takeTurn(std::size_t i) {
  readAheadFrom(i);
  if (pending_.empty() || pending_.front().job->index != i) return nullptr;
  // Until the input is done, this thread reads itself what no reader has
  // started, and waits, lending its share to the readers, only when there
  // is nothing left to start.
  for (;;) {
    const Pending& front = pending_.front();
    if (front.itself || front.done.wait_for(std::chrono::seconds(0)) == std::future_status::ready) break;
    if (!readOneItself()) {
      const WorkerPool::Lent lent(budget_);
      front.done.wait();
      break;
    }
  }
  Pending turn = std::move(pending_.front());
  pending_.pop_front();
  if (turn.itself) {
    if (!turn.failed) return std::move(turn.job);
    dropAhead(i);  // as when a reader's reading stops on an exception
    return nullptr;
  }
  try {
    turn.done.get();
  } catch (const std::exception&) {
    // Reading it ahead stopped on an exception (out of memory): it is read
    // again at its turn, alone, with nothing read ahead holding memory.
    dropAhead(i);
    return nullptr;
  }
  return std::move(turn.job);
}

void SmallFilesAhead::dropAhead(std::size_t i) {
  // Those no reader has started are never read; those a reader has, are
  // waited for.
  std::vector<Pending*> started;
  for (Pending& pending : pending_) {
    if (pending.settled->exchange(true) && !pending.itself) started.push_back(&pending);
  }
  budget_.wakeTakers();
  if (!started.empty()) {
    const WorkerPool::Lent lent(budget_);
    for (Pending* pending : started) pending->done.wait();
  }
  pending_.clear();
  next_ = i + 1;
  stop_ = inputCount_;
}

void SmallFilesAhead::readAheadFrom(std::size_t i) {
  if (workers_ == 0 || refused_) return;
  if (stop_ < inputCount_) {
    if (stop_ >= i) return;  // not yet past it (at it: it is read now)
    stop_ = inputCount_;
  }
  next_ = std::max(next_, i);
  while (pending_.size() < window_ && next_ < inputCount_) {
    if (!policy_.mayReadAhead(next_)) {
      stop_ = next_++;
      return;
    }
    if (threads_.empty()) {
      // As many as the system lets start; with none, every input is read
      // at its turn.
      for (unsigned w = 0; w < workers_; ++w) {
        if (!tryStartThread(threads_, [this] { work(); })) break;
      }
      if (threads_.empty()) {
        refused_ = true;
        return;
      }
    }
    auto job = std::make_unique<AheadJob>();
    job->index = next_++;
    auto settled = std::make_shared<std::atomic<bool>>(false);
    std::promise<void> done;
    pending_.push_back({std::move(job), settled, done.get_future()});
    queue_.push(
        {pending_.back().job.get(), std::move(settled), std::move(done)});  // never waits: the window bounds both
  }
}

bool SmallFilesAhead::readOneItself() {
  if (!ownReader_ && !ownUnmade_) {
    try {
      ownReader_ = makeReader_();
    } catch (const std::exception&) {
      ownUnmade_ = true;  // out of memory: the readers do it all
    }
  }
  if (!ownReader_) return false;
  for (Pending& pending : pending_) {
    if (pending.itself || pending.settled->load() || pending.settled->exchange(true)) continue;
    // A reader that took it and waits for a share to read it finds it read
    // once it has one, and gives the share back: it is not woken now, which
    // would wake every reader waiting.
    pending.itself = true;
    try {
      ownReader_->read(*pending.job);
    } catch (const std::exception&) {
      pending.failed = true;
    }
    return true;
  }
  return false;
}

void SmallFilesAhead::work() {
  // A reader that cannot be made (out of memory) stops every input handed
  // to this worker as reading it would: each is then read at its turn.
  std::unique_ptr<AheadReader> reader;
  std::exception_ptr unmade;
  try {
    reader = makeReader_();
  } catch (...) {
    unmade = std::current_exception();
  }
  // The promise is the worker's once taken, so the job may go the moment
  // it is told done.
  while (std::optional<Handover> handover = queue_.pop()) {
    std::atomic<bool>& settled = *handover->settled;
    // A share first, and the job then: while this thread waits for a share,
    // the thread driving the run may read the job itself, or drop it.
    const bool holding = !unmade && !settled.load() && budget_.acquire(&settled);
    if (settled.exchange(true)) {
      // Not this thread's: the job may be gone.
      if (holding) budget_.release();
      handover->done.set_value();
      continue;
    }
    // The share goes back once the job is told done, so that the thread
    // waiting for it, which takes its own share back first, finds it free.
    try {
      if (unmade) std::rethrow_exception(unmade);
      reader->read(*handover->job);
      handover->done.set_value();
    } catch (...) {
      handover->done.set_exception(std::current_exception());
    }
    if (holding) budget_.release();
  }
}

}  // namespace colbin
