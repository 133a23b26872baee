#include "binning/ordered_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <stdexcept>
#include <vector>

namespace colbin {
namespace {

// The threads doing work at once: a thread counts from when it starts work
// (handing items over, or an item's work) until it stops, however deep its
// work nests, and never while it waits.
class BusyThreads {
 public:
  void enter() {
    if (depth()++ == 0) {
      const int now = busy_.fetch_add(1) + 1;
      int seen = peak_.load();
      while (now > seen && !peak_.compare_exchange_weak(seen, now)) {
      }
    }
  }
  void leave() {
    if (--depth() == 0) busy_.fetch_sub(1);
  }
  int peak() const { return peak_.load(); }

 private:
  static int& depth() {
    thread_local int d = 0;
    return d;
  }
  std::atomic<int> busy_{0};
  std::atomic<int> peak_{0};
};

// Work of a length that varies from item to item, so that items finish out
// of the order they were handed over in.
std::uint64_t spin(std::uint64_t seed) {
  std::uint64_t x = seed * 0x9E3779B97F4A7C15ULL + 1;
  const unsigned rounds = 50 + static_cast<unsigned>(x % 2000);
  for (unsigned i = 0; i < rounds; ++i) x = x * 6364136223846793005ULL + 1442695040888963407ULL;
  return x;
}

struct Item {
  std::uint64_t sequence = 0;
  std::uint64_t result = 0;
};

// Hands `count` items to `queue` and takes them back, checking that they come
// back in order, each worked on; the handing thread is busy except while it
// waits in oldest().
void handOverAndTakeBack(OrderedQueue<Item>& queue, std::uint64_t count, BusyThreads& busy) {
  std::uint64_t handed = 0;
  std::uint64_t taken = 0;
  while (taken < count) {
    busy.enter();
    while (handed < count && !queue.full()) {
      queue.next().sequence = handed++;
      queue.submit();
    }
    busy.leave();
    Item* item = queue.oldest();
    ASSERT_NE(item, nullptr);
    ASSERT_EQ(item->sequence, taken);
    ASSERT_EQ(item->result, spin(taken));
    queue.pop();
    ++taken;
  }
  EXPECT_EQ(queue.oldest(), nullptr);
}

struct Shape {
  unsigned threads;
  std::size_t depth;
};
constexpr Shape kShapes[] = {{1, 1}, {1, 4}, {2, 1}, {2, 3}, {3, 64}, {8, 2}, {8, 17}, {16, 64}};

TEST(OrderedPoolTest, ItemsComeBackInOrderAndNoMoreThreadsWorkThanAskedFor) {
  for (const Shape shape : kShapes) {
    SCOPED_TRACE(testing::Message() << shape.threads << " threads, depth " << shape.depth);
    WorkerPool pool(shape.threads);
    BusyThreads busy;
    OrderedQueue<Item> queue(pool, shape.depth, [&busy](Item& item) {
      busy.enter();
      item.result = spin(item.sequence);
      busy.leave();
    });
    handOverAndTakeBack(queue, 3000, busy);
    EXPECT_LE(busy.peak(), static_cast<int>(shape.threads));
    EXPECT_GE(busy.peak(), 1);
  }
}

// Work that hands work of its own to the same pool (rows whose output is
// compressed) and takes it back: the budget holds across lanes, and a
// thread waiting inside work does the inner work itself, so nothing waits
// on a worker that never comes.
TEST(OrderedPoolTest, WorkThatHandsOverWorkOfItsOwnStaysWithinTheThreads) {
  for (const unsigned threads : {1U, 2U, 4U, 8U}) {
    SCOPED_TRACE(testing::Message() << threads << " threads");
    WorkerPool pool(threads);
    BusyThreads busy;
    std::atomic<bool> innerOk{true};
    OrderedQueue<Item> outer(pool, 2 * threads, [&](Item& item) {
      busy.enter();
      OrderedQueue<Item> inner(pool, 3, [&busy](Item& piece) {
        busy.enter();
        piece.result = spin(piece.sequence);
        busy.leave();
      });
      std::uint64_t sum = 0;
      for (std::uint64_t handed = 0, taken = 0; taken < 8;) {
        while (handed < 8 && !inner.full()) {
          inner.next().sequence = item.sequence * 8 + handed++;
          inner.submit();
        }
        Item* piece = inner.oldest();
        if (piece->sequence != item.sequence * 8 + taken) innerOk = false;
        sum += piece->result;
        inner.pop();
        ++taken;
      }
      // The outer result the check in handOverAndTakeBack expects, made
      // only when the inner items came back whole.
      item.result = sum != 0 ? spin(item.sequence) : 0;
      busy.leave();
    });
    handOverAndTakeBack(outer, 300, busy);
    EXPECT_TRUE(innerOk);
    EXPECT_LE(busy.peak(), static_cast<int>(threads));
  }
}

TEST(OrderedPoolTest, AnExceptionOfAnItemsWorkComesBackWithThatItemAlone) {
  WorkerPool pool(4);
  OrderedQueue<Item> queue(pool, 8, [](Item& item) {
    if (item.sequence == 3) throw std::runtime_error("item 3");
    item.result = spin(item.sequence);
  });
  for (std::uint64_t i = 0; i < 8; ++i) {
    queue.next().sequence = i;
    queue.submit();
  }
  for (std::uint64_t i = 0; i < 8; ++i) {
    if (i == 3) {
      EXPECT_THROW(queue.oldest(), std::runtime_error);
    } else {
      Item* item = queue.oldest();
      ASSERT_NE(item, nullptr);
      EXPECT_EQ(item->result, spin(i));
    }
    queue.pop();
  }
}

// After cancel() no item is being worked on, none handed over before it is
// worked on later, and the queue takes items again.
TEST(OrderedPoolTest, CancelWaitsForWorkStartedAndDropsTheRest) {
  for (const unsigned threads : {1U, 2U, 8U}) {
    SCOPED_TRACE(testing::Message() << threads << " threads");
    WorkerPool pool(threads);
    std::atomic<int> started{0};
    std::atomic<int> finished{0};
    OrderedQueue<Item> queue(pool, 64, [&](Item& item) {
      started.fetch_add(1);
      item.result = spin(item.sequence);
      finished.fetch_add(1);
    });
    for (std::uint64_t i = 0; i < 64; ++i) {
      queue.next().sequence = i;
      queue.submit();
    }
    queue.cancel();
    const int atCancel = finished.load();
    EXPECT_EQ(started.load(), atCancel);
    EXPECT_EQ(queue.size(), 0U);
    EXPECT_EQ(queue.oldest(), nullptr);

    BusyThreads busy;
    handOverAndTakeBack(queue, 100, busy);
    EXPECT_EQ(finished.load(), atCancel + 100);
  }
}

}  // namespace
}  // namespace colbin
