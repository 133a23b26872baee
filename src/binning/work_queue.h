// A bounded queue between threads: producers wait while it is full,
// consumers while it is empty, and closing it wakes them all. The one
// hand-over pattern of the program's threads (the read-ahead of a stream, the
// small inputs read ahead of their turn), written once.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

namespace colbin {

template <class T>
class WorkQueue {
 public:
  // A queue that holds at most `capacity` items (at least one).
  explicit WorkQueue(std::size_t capacity) : capacity_(capacity > 0 ? capacity : 1) {}
  WorkQueue(const WorkQueue&) = delete;
  WorkQueue& operator=(const WorkQueue&) = delete;

  // Appends `item`, waiting while the queue is full. Returns false, and drops
  // `item`, once the queue is closed.
  bool push(T item) {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      notFull_.wait(lock, [this] { return closed_ || items_.size() < capacity_; });
      if (closed_) return false;
      items_.push_back(std::move(item));
    }
    notEmpty_.notify_one();
    return true;
  }

  // The oldest item, waiting while the queue is empty and open; none once the
  // queue is closed and every item pushed before has been taken.
  std::optional<T> pop() {
    std::optional<T> item;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      notEmpty_.wait(lock, [this] { return closed_ || !items_.empty(); });
      if (items_.empty()) return std::nullopt;
      item.emplace(std::move(items_.front()));
      items_.pop_front();
    }
    notFull_.notify_one();
    return item;
  }

  // The oldest item if one is there now; none, without waiting, otherwise.
  std::optional<T> tryPop() {
    std::optional<T> item;
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      if (items_.empty()) return std::nullopt;
      item.emplace(std::move(items_.front()));
      items_.pop_front();
    }
    notFull_.notify_one();
    return item;
  }

  // Later pushes fail; pops take what is left, then get none. Every waiter
  // is woken.
  void close() {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      closed_ = true;
    }
    notFull_.notify_all();
    notEmpty_.notify_all();
  }

  // close(), and the items not yet taken are dropped: pops get none at once.
  // It allocates nothing (a deque to move them into would, and this runs in
  // destructors, as memory runs out too), so they are dropped in place.
  void cancel() {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      closed_ = true;
      items_.clear();
    }
    notFull_.notify_all();
    notEmpty_.notify_all();
  }

 private:
  const std::size_t capacity_;
  std::mutex mutex_;
  std::condition_variable notFull_;
  std::condition_variable notEmpty_;
  std::deque<T> items_;  // guarded by mutex_
  bool closed_ = false;  // guarded by mutex_
};

}  // namespace colbin
