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
  // The workers stop before the jobs they may hold go.
  queue_.cancel();
  for (std::thread& thread : threads_) thread.join();
}

std::unique_ptr<AheadJob> SmallFilesAhead::takeTurn(std::size_t i) {
  readAheadFrom(i);
  if (pending_.empty() || pending_.front().job->index != i) return nullptr;
  Pending turn = std::move(pending_.front());
  pending_.pop_front();
  if (turn.done.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    // Waiting, this thread lends its share to the readers.
    const WorkerPool::Lent lent(budget_);
    turn.done.wait();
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
  for (Pending& pending : pending_) pending.job->dropped = true;
  if (!pending_.empty()) {
    const WorkerPool::Lent lent(budget_);
    for (Pending& pending : pending_) pending.done.wait();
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
    std::promise<void> done;
    pending_.push_back({std::move(job), done.get_future()});
    queue_.push({pending_.back().job.get(), std::move(done)});  // never waits: the window bounds both
  }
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
    // The share goes back once the job is told done, so that the thread
    // waiting for it, which takes its own share back first, finds it free.
    bool holding = false;
    try {
      if (unmade) std::rethrow_exception(unmade);
      if (!handover->job->dropped) {
        budget_.acquire();
        holding = true;
        reader->read(*handover->job);
      }
      handover->done.set_value();
    } catch (...) {
      handover->done.set_exception(std::current_exception());
    }
    if (holding) budget_.release();
  }
}

}  // namespace colbin
