#include "binning/ordered_pool.h"

#include <algorithm>

#include "binning/thread_start.h"

namespace colbin {

namespace {
std::atomic<std::atomic<unsigned>*> watched{nullptr};
}  // namespace

void WorkerPool::watchBusy(std::atomic<unsigned>* peak) { watched = peak; }

WorkerPool::WorkerPool(unsigned threads, Start when) : asked_(std::clamp(threads, 1U, kMaxThreads) - 1) {
  if (when == Start::Now) start();
}

void WorkerPool::start() {
  if (started_) return;
  started_ = true;
  const unsigned asked = asked_;
  // When the system refuses a worker, the limit (processes, or memory for
  // their stacks) is reached: a quarter of those started are given back, so
  // that the rest of the run (buffers, the threads of other parts) finds
  // room, and the pool works on the others.
  if (startWorkers(asked) < asked && !workers_.empty()) {
    const std::size_t keep = workers_.size() - (workers_.size() + 3) / 4;
    stopWorkers();
    startWorkers(static_cast<unsigned>(keep));
  }
  // A share for each worker; the thread driving the run holds its own.
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    spare_ = static_cast<unsigned>(workers_.size());
    peak_ = watched.load();
    if (peak_ != nullptr) taken();
  }
  ready_.notify_all();
}

void WorkerPool::taken() {
  if (peak_ == nullptr) return;
  const unsigned busy = static_cast<unsigned>(workers_.size()) + 1 - spare_;
  unsigned seen = peak_->load();
  while (busy > seen && !peak_->compare_exchange_weak(seen, busy)) {
  }
}

void WorkerPool::freed() {
  if (reclaiming_ > 0) {
    reclaimed_.notify_one();
  } else if (wanting_ > 0) {
    freed_.notify_one();
  } else if (!queue_.empty()) {
    ready_.notify_one();
  }
}

void WorkerPool::passOn() {
  if (spare_ == 0) return;
  if (reclaiming_ > 0) {
    reclaimed_.notify_one();
  } else if (wanting_ > 0) {
    freed_.notify_one();  // it passes on what is left in turn
  } else if (!queue_.empty()) {
    ready_.notify_all();
  }
}

bool WorkerPool::acquire(const std::atomic<bool>* abandon) {
  std::unique_lock<std::mutex> lock(mutex_);
  ++wanting_;
  freed_.wait(lock, [&] { return (spare_ > 0 && reclaiming_ == 0) || (abandon != nullptr && abandon->load()); });
  --wanting_;
  const bool got = spare_ > 0 && reclaiming_ == 0 && (abandon == nullptr || !abandon->load());
  if (got) {
    --spare_;
    taken();
  }
  passOn();
  return got;
}

void WorkerPool::reclaim() {
  std::unique_lock<std::mutex> lock(mutex_);
  ++wanting_;
  ++reclaiming_;
  reclaimed_.wait(lock, [this] { return spare_ > 0; });
  --reclaiming_;
  --wanting_;
  --spare_;
  taken();
  passOn();
}

void WorkerPool::release() {
  const std::lock_guard<std::mutex> lock(mutex_);
  ++spare_;
  freed();
}

void WorkerPool::wakeTakers() {
  const std::lock_guard<std::mutex> lock(mutex_);
  freed_.notify_all();
}

WorkerPool::~WorkerPool() { stopWorkers(); }

unsigned WorkerPool::startWorkers(unsigned count) {
  workers_.reserve(count);
  while (workers_.size() < count) {
    if (!tryStartThread(workers_, [this] { work(); })) break;
  }
  return static_cast<unsigned>(workers_.size());
}

void WorkerPool::stopWorkers() {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  ready_.notify_all();
  for (std::thread& worker : workers_) worker.join();
  workers_.clear();
  const std::lock_guard<std::mutex> lock(mutex_);
  stopping_ = false;
}

void WorkerPool::work() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    ready_.wait(lock, [this] { return stopping_ || (!queue_.empty() && spare_ > 0 && wanting_ == 0); });
    if (stopping_) return;
    const Entry entry = queue_.front();
    queue_.pop_front();
    --spare_;
    taken();
    runEntry(entry, lock);
    ++spare_;
    if (wanting_ > 0) freed();
  }
}

void WorkerPool::runEntry(const Entry& entry, std::unique_lock<std::mutex>& lock) {
  Lane& lane = *entry.lane;
  --lane.posted_;
  ++lane.running_;
  lane.taking(entry.job);
  lock.unlock();
  lane.run(entry.job);
  lock.lock();
  lane.ran(entry.job, lock);
  --lane.running_;
  // Under the lock: a thread retiring the lane wakes only once this one
  // is done with it.
  lane.ran_.notify_all();
}

void WorkerPool::Lane::post(std::size_t job) {
  ++posted_;
  pool_.queue_.push_back(Entry{this, job});
}

void WorkerPool::Lane::wakeWorker() { pool_.ready_.notify_one(); }

bool WorkerPool::Lane::runOne(std::unique_lock<std::mutex>& lock) {
  std::deque<Entry>& queue = pool_.queue_;
  const auto mine = std::find_if(queue.begin(), queue.end(), [this](const Entry& e) { return e.lane == this; });
  if (mine == queue.end()) return false;
  const Entry entry = *mine;
  queue.erase(mine);
  WorkerPool::runEntry(entry, lock);
  return true;
}

}  // namespace colbin
