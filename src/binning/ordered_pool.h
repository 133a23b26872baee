// The threads of a run, and the work handed to them in order.
//
// A WorkerPool is the run's thread budget: for -t N, N - 1 workers, the
// thread that drives the run being the N-th. Every piece of work that runs
// beside it (writing a block's rows, decoding a BGZF member, compressing a
// piece of a BGZF output) is a job of a lane of the pool, and runs on a
// worker or on the thread that would otherwise wait for it, so at most N
// threads do work at any moment, however many lanes are open.
//
// Threads of the run that are not the pool's (reading small inputs ahead of
// their turn, decompressing a gzip input ahead of its reader) work within
// the same budget: each holds a share of it (acquire, release) while it
// works, and the workers take a job only with a share free. One waiting
// for a share comes before the next job, so the pool's jobs never keep
// it out; the thread driving the run lends its own share while it waits
// for such a thread (Lent).
//
// An OrderedQueue is the lane most work uses: items filled in order by one
// thread at a time, their work run on any thread, then taken back in the
// order they were handed over, the taking thread doing the work of waiting
// items itself rather than waiting for a worker to take them.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace colbin {

class WorkerPool {
 public:
  // The most threads a run may ask for.
  static constexpr unsigned kMaxThreads = 1024;

  // Now, or on start(): so that what the run needs besides the threads
  // (the blocks of its rows) is made before them, and the limit the system
  // may set on threads and memory leaves room for it.
  enum class Start { Now, Later };

  // `threads` (clamped to 1 to kMaxThreads) in all: the calling thread and
  // threads - 1 workers, or fewer where the system refuses threads
  // (threads() tells how many).
  explicit WorkerPool(unsigned threads, Start when = Start::Now);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Starts the workers (once, before any job is posted).
  void start();
  // The workers and the thread driving the run; before start(), those
  // asked for.
  unsigned threads() const { return started_ ? static_cast<unsigned>(workers_.size()) + 1 : asked_ + 1; }

  class Lane;

  // Takes a share of the budget for this thread, waiting while none is
  // free; false, with none taken, once `abandon` (when given) is set and
  // wakeTakers() called. Never on the thread driving the run (it holds its
  // own), nor inside a job.
  bool acquire(const std::atomic<bool>* abandon = nullptr);
  // Gives back a share taken by acquire(), or lent.
  void release();
  // Wakes the threads waiting in acquire(), to look at their `abandon`.
  void wakeTakers();

  // The thread driving the run gives its share while it waits for others'
  // work (outside any job), and takes it back after.
  class Lent {
   public:
    explicit Lent(WorkerPool& pool) : pool_(pool) { pool_.release(); }
    ~Lent() { pool_.reclaim(); }
    Lent(const Lent&) = delete;
    Lent& operator=(const Lent&) = delete;

   private:
    WorkerPool& pool_;
  };

  // For tests: every pool started from now on keeps in `peak` (when not
  // null) the most threads that held a share of its budget at once, the
  // driving thread's counted unless lent.
  static void watchBusy(std::atomic<unsigned>* peak);

 private:
  struct Entry {
    Lane* lane;
    std::size_t job;
  };

  unsigned startWorkers(unsigned count);
  void stopWorkers();
  void work();
  // Runs `entry`, taken off the queue (with the lock held, held again after).
  static void runEntry(const Entry& entry, std::unique_lock<std::mutex>& lock);

  // One lock over the queue and the state of every lane: a job and what it
  // changes in its lane are seen together by every thread.
  std::mutex mutex_;
  // Each wait has its own condition, and a share freed wakes one thread
  // that can use it (none when none can: a worker with no job waiting),
  // so that the many threads waiting are not all woken for every share.
  std::condition_variable ready_;      // a job posted, a share free, or stopping
  std::condition_variable freed_;      // a share free, for a thread in acquire()
  std::condition_variable reclaimed_;  // a share free, for the thread in reclaim()
  unsigned spare_ = 0;                 // shares of the budget free
  unsigned wanting_ = 0;               // threads waiting in acquire() or reclaim()
  unsigned reclaiming_ = 0;            // of them, the driving thread taking its share back: first
  // Takes back the share of the thread driving the run, before any other.
  void reclaim();
  std::atomic<unsigned>* peak_ = nullptr;
  // A share was taken (with the lock held).
  void taken();
  // A share is free (with the lock held): for the driving thread taking
  // its own back first, then a thread waiting in acquire(), else a worker
  // with a job to take.
  void freed();
  // A thread has taken a share, or given up waiting (with the lock held):
  // the shares left go to those who wait, in the same order.
  void passOn();
  std::deque<Entry> queue_;  // the jobs posted and not yet taken, oldest first
  bool stopping_ = false;
  unsigned asked_;  // workers
  bool started_ = false;
  std::vector<std::thread> workers_;  // last: started once everything above is made
};

// A source of jobs for the pool's threads. Its state is guarded by the
// pool's lock (mutex()); a job runs without it. A lane that posted jobs
// must retire() before what its jobs use goes.
class WorkerPool::Lane {
 public:
  Lane(const Lane&) = delete;
  Lane& operator=(const Lane&) = delete;

 protected:
  explicit Lane(WorkerPool& pool) : pool_(pool) {}
  ~Lane() = default;

  std::mutex& mutex() const { return pool_.mutex_; }
  // Jobs are numbers of the lane's own meaning (with the lock held); a
  // worker is woken by wakeWorker(), best called once the lock is let go,
  // so that it does not wake only to wait for it.
  void post(std::size_t job);
  void wakeWorker();
  // Runs the oldest job of this lane no thread has taken, on this thread
  // (with `lock`, on mutex(), held, and held again after); false when
  // there is none.
  bool runOne(std::unique_lock<std::mutex>& lock);
  // Takes back the jobs of this lane no thread has taken, passing each to
  // `dropped`, then waits for those running (with `lock` held).
  template <class Dropped>
  void retire(std::unique_lock<std::mutex>& lock, Dropped dropped) {
    std::deque<Entry>& queue = pool_.queue_;
    for (auto it = queue.begin(); it != queue.end();) {
      if (it->lane == this) {
        dropped(it->job);
        --posted_;
        it = queue.erase(it);
      } else {
        ++it;
      }
    }
    ran_.wait(lock, [this] { return running_ == 0; });
  }
  // Waits for a job of this lane to have run (with `lock` held).
  void awaitRun(std::unique_lock<std::mutex>& lock) { ran_.wait(lock); }
  // Wakes every thread in awaitRun (with the lock held).
  void wakeAll() { ran_.notify_all(); }
  // The jobs of this lane posted and not yet taken (with the lock held).
  std::size_t posted() const { return posted_; }

  // A thread takes job `job` (with the lock held).
  virtual void taking(std::size_t /*job*/) {}
  // Does job `job`, without the lock, on any thread; must not throw.
  virtual void run(std::size_t job) noexcept = 0;
  // After run, with `lock` held; it may let go of it meanwhile.
  virtual void ran(std::size_t job, std::unique_lock<std::mutex>& lock) = 0;

 private:
  friend class WorkerPool;
  WorkerPool& pool_;
  std::size_t posted_ = 0;       // jobs posted and not yet taken
  std::size_t running_ = 0;      // jobs taken and not yet run
  std::condition_variable ran_;  // a job of this lane has run
};

// Items handed to the pool in order and taken back in the same order: a
// ring of `depth` items, each filled by the handing thread (next, then
// submit), worked on by `work` on any thread, and taken back, once worked
// on, by oldest (then pop). One thread at a time hands items over and takes
// them back; which thread may change, if what passes the queue between them
// orders their calls. An exception thrown by `work` is rethrown by
// oldest() for its item. cancel() is the one way to stop: items not yet
// worked on never are, and every item is back in the ring.
//
// Made with `deliver`, the queue gives the items back itself: `deliver`
// is called for each once worked on, in order, one at a time, by the thread
// that finished the oldest (it goes on with the later ones already done),
// then the item leaves the ring, and `released` (when given) is called
// for it, before the next one is delivered: only from then on may what the
// item stands for be handed over again. Work may wait for its item's
// turn (awaitTurn: every item before it delivered), to pass on what it
// makes before it is done. stop() is then the one way to stop: items not
// yet worked on never are, and every item still goes to `deliver`, in
// order, told that the queue stopped; restart() ends it once drain() has
// seen every item delivered. `work` and `deliver` must not throw then.
template <class Item>
class OrderedQueue final : private WorkerPool::Lane {
 public:
  using Work = std::function<void(Item&)>;
  using Deliver = std::function<void(Item&, bool stopped)>;
  using Released = std::function<void(Item&)>;

  OrderedQueue(WorkerPool& pool, std::size_t depth, Work work, Deliver deliver = {}, Released released = {})
      : Lane(pool),
        slots_(depth > 0 ? depth : 1),
        work_(std::move(work)),
        deliver_(std::move(deliver)),
        released_(std::move(released)) {}
  ~OrderedQueue() {
    if (deliver_) {
      stop();
      drain();
    }
    cancel();
  }

  std::size_t depth() const { return slots_.size(); }
  // The items handed over and not yet taken back.
  std::size_t size() const {
    const std::lock_guard<std::mutex> lock(mutex());
    return count_;
  }
  bool full() const { return size() == slots_.size(); }

  // The item to fill and hand over next (the queue not full); no other
  // thread touches it until it is handed over.
  Item& next() {
    const std::lock_guard<std::mutex> lock(mutex());
    return slots_[(first_ + count_) % slots_.size()].item;
  }
  // Hands next() over to the pool.
  void submit() {
    {
      const std::lock_guard<std::mutex> lock(mutex());
      const std::size_t index = (first_ + count_) % slots_.size();
      slots_[index].state = State::Waiting;
      slots_[index].thrown = nullptr;
      slots_[index].skipped = false;
      ++count_;
      post(index);
    }
    wakeWorker();
  }

  // The items handed over that no thread has taken yet.
  std::size_t waiting() const {
    const std::lock_guard<std::mutex> lock(mutex());
    return posted();
  }
  // Works on the oldest item no thread has taken, on this thread; false
  // when there is none.
  bool workOnOne() {
    std::unique_lock<std::mutex> lock(mutex());
    return runOne(lock);
  }

  // With `deliver`: waits until every item before `item` (the item `work`
  // was given, being worked on) is delivered; false, at once, when the
  // queue is stopped.
  bool awaitTurn(const Item& item) {
    std::unique_lock<std::mutex> lock(mutex());
    while (!stopped_ && &slots_[first_].item != &item) awaitRun(lock);
    return !stopped_;
  }
  // With `deliver`: items not taken yet are not worked on, and go to
  // `deliver` told so; so do those after them, until restart().
  void stop() {
    const std::lock_guard<std::mutex> lock(mutex());
    stopped_ = true;
    wakeAll();
  }
  bool stopped() const {
    const std::lock_guard<std::mutex> lock(mutex());
    return stopped_;
  }
  void restart() {
    const std::lock_guard<std::mutex> lock(mutex());
    stopped_ = false;
  }
  // With `deliver`: works on items, or waits, until every item handed
  // over is delivered.
  void drain() {
    std::unique_lock<std::mutex> lock(mutex());
    while (count_ > 0 || delivering_) {
      if (!runOne(lock)) awaitRun(lock);
    }
  }

  // The oldest item handed over, once worked on: until then this thread
  // works on the items no thread has taken (the oldest first) and waits
  // only while every one is taken. None when the queue is empty.
  Item* oldest() {
    std::unique_lock<std::mutex> lock(mutex());
    if (count_ == 0) return nullptr;
    Slot& slot = slots_[first_];
    while (slot.state != State::Done) {
      if (!runOne(lock)) awaitRun(lock);
    }
    if (slot.thrown) std::rethrow_exception(std::exchange(slot.thrown, nullptr));
    return &slot.item;
  }
  // The oldest item, if it is worked on; else none, at once.
  Item* oldestIfDone() {
    const std::lock_guard<std::mutex> lock(mutex());
    if (count_ == 0 || slots_[first_].state != State::Done) return nullptr;
    Slot& slot = slots_[first_];
    if (slot.thrown) std::rethrow_exception(std::exchange(slot.thrown, nullptr));
    return &slot.item;
  }
  // The oldest item is back in the ring (it is worked on).
  void pop() {
    const std::lock_guard<std::mutex> lock(mutex());
    first_ = (first_ + 1) % slots_.size();
    --count_;
  }
  // The item `i` places after the oldest handed over (i < size()): read
  // only what its work never writes.
  Item& inFlight(std::size_t i) {
    const std::lock_guard<std::mutex> lock(mutex());
    return slots_[(first_ + i) % slots_.size()].item;
  }

  // Items not yet worked on never are; those being worked on are waited
  // for; then every item is back in the ring.
  void cancel() {
    std::unique_lock<std::mutex> lock(mutex());
    retire(lock, [this](std::size_t job) { slots_[job].state = State::Done; });
    first_ = (first_ + count_) % slots_.size();
    count_ = 0;
  }

 private:
  enum class State { Waiting, Done };
  struct Slot {
    Item item{};
    State state = State::Done;
    bool skipped = false;  // taken once the queue had stopped: not worked on
    std::exception_ptr thrown;
  };

  void taking(std::size_t job) override { slots_[job].skipped = stopped_; }
  void run(std::size_t job) noexcept override {
    Slot& slot = slots_[job];
    if (slot.skipped) return;
    try {
      work_(slot.item);
    } catch (...) {
      slot.thrown = std::current_exception();
    }
  }
  void ran(std::size_t job, std::unique_lock<std::mutex>& lock) override {
    slots_[job].state = State::Done;
    if (!deliver_ || delivering_) return;
    // The oldest items done go out in order, from this thread; one that
    // finishes meanwhile is left to it.
    delivering_ = true;
    while (count_ > 0 && slots_[first_].state == State::Done) {
      Slot& slot = slots_[first_];
      const bool stopped = stopped_;
      lock.unlock();
      deliver_(slot.item, stopped);
      lock.lock();
      first_ = (first_ + 1) % slots_.size();
      --count_;
      if constexpr (std::is_copy_constructible_v<Item>) {
        // A copy: once out of the ring, the slot is the handing thread's.
        if (released_) {
          Item item = slot.item;
          lock.unlock();
          released_(item);
          lock.lock();
        }
      }
      wakeAll();
    }
    delivering_ = false;
  }

  std::vector<Slot> slots_;
  Work work_;
  Deliver deliver_;
  Released released_;
  // Guarded by the pool's lock: [first_, first_ + count_) are handed over.
  std::size_t first_ = 0;
  std::size_t count_ = 0;
  bool stopped_ = false;
  bool delivering_ = false;
};

// The pool a user of the run's pool works on: `own`, the pool it made for
// itself when it was given none, else the run's `run`. One of them is always
// there; a call with neither is a fault of the caller, and ends the process.
inline WorkerPool& poolOf(const std::unique_ptr<WorkerPool>& own, WorkerPool* run) {
  if (own) return *own;
  if (run == nullptr) std::abort();
  return *run;
}

}  // namespace colbin
