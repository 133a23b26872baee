#include "binning/ordered_pool.h"

#include <algorithm>

#include "binning/thread_start.h"

namespace colbin {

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
    ready_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    if (stopping_) return;
    const Entry entry = queue_.front();
    queue_.pop_front();
    runEntry(entry, lock);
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
