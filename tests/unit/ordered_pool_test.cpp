#include "binning/ordered_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <stdexcept>
#include <thread>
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
    OrderedQueue<Item> outer(pool, std::size_t{2} * threads, [&](Item& item) {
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

// Threads of the run beside the pool's (small inputs read ahead, a gzip
// input decompressed ahead) take a share of the budget while they work,
// alongside the pool's items: no more threads work at once than asked for,
// each of them gets its shares while items keep coming (a thread waiting for
// a share comes before the next item), and with one thread they work while
// the driving thread lends its share.
TEST(OrderedPoolTest, ThreadsBesideThePoolWorkWithinItsBudget) {
  for (const unsigned threads : {1U, 2U, 3U, 8U}) {
    SCOPED_TRACE(testing::Message() << threads << " threads");
    WorkerPool pool(threads);
    BusyThreads busy;
    OrderedQueue<Item> queue(pool, std::size_t{2} * threads, [&busy](Item& item) {
      busy.enter();
      item.result = spin(item.sequence);
      busy.leave();
    });
    std::atomic<int> rounds{0};
    std::vector<std::thread> beside;
    for (int t = 0; t < 3; ++t) {
      beside.emplace_back([&] {
        for (std::uint64_t i = 0; i < 200; ++i) {
          pool.acquire();
          busy.enter();
          if (spin(i) != 0) ++rounds;
          busy.leave();
          pool.release();
        }
      });
    }
    handOverAndTakeBack(queue, 3000, busy);
    {
      const WorkerPool::Lent lent(pool);
      for (std::thread& thread : beside) thread.join();
    }
    EXPECT_EQ(rounds.load(), 600);
    EXPECT_LE(busy.peak(), static_cast<int>(threads));
    handOverAndTakeBack(queue, 100, busy);  // the driving thread's share is back
  }
}

// The driving thread lending its share again and again while more threads
// beside the pool than it has shares keep taking them, with items in the
// queue besides: each time it takes its share back (before the threads
// waiting for one), and every thread and item goes on, within the budget.
TEST(OrderedPoolTest, TheDrivingThreadTakesItsShareBackWhileOthersKeepTakingTheirs) {
  for (const unsigned threads : {2U, 3U, 8U}) {
    SCOPED_TRACE(testing::Message() << threads << " threads");
    WorkerPool pool(threads);
    BusyThreads busy;
    OrderedQueue<Item> queue(pool, threads, [&busy](Item& item) {
      busy.enter();
      item.result = spin(item.sequence);
      busy.leave();
    });
    std::atomic<bool> stop{false};
    std::atomic<int> rounds{0};
    std::vector<std::thread> beside;
    for (unsigned t = 0; t < threads + 2; ++t) {
      beside.emplace_back([&] {
        for (std::uint64_t i = 0; !stop; ++i) {
          if (!pool.acquire(&stop)) break;
          busy.enter();
          if (spin(i) != 0) ++rounds;
          busy.leave();
          pool.release();
        }
      });
    }
    for (int lent = 0; lent < 200; ++lent) {
      {
        const WorkerPool::Lent share(pool);
        std::this_thread::yield();
      }
      handOverAndTakeBack(queue, 3, busy);
    }
    // The shares the driving thread does not hold still go round (a share
    // whose wake was lost would leave every thread beside waiting).
    const int before = rounds.load();
    while (rounds.load() < before + 100) std::this_thread::yield();
    stop = true;
    pool.wakeTakers();
    for (std::thread& thread : beside) thread.join();
    EXPECT_LE(busy.peak(), static_cast<int>(threads));
  }
}

// Items given back by the queue itself (the rows of blocks going out): each
// is delivered once, in order, one at a time; work that waits for its turn
// writes straight to the output, between the items before and after it;
// released comes after deliver, and the threads stay within the budget.
TEST(OrderedPoolTest, ItemsDeliveredInOrderAndWorkInItsTurnWritesBetweenThem) {
  for (const Shape shape : kShapes) {
    SCOPED_TRACE(testing::Message() << shape.threads << " threads, depth " << shape.depth);
    WorkerPool pool(shape.threads);
    BusyThreads busy;
    std::vector<std::uint64_t> output;  // written in turn, or on delivery
    std::vector<std::uint64_t> released;
    std::atomic<int> delivering{0};
    bool overlapped = false;
    OrderedQueue<Item>* queue = nullptr;
    OrderedQueue<Item> items(
        pool, shape.depth,
        [&](Item& item) {
          busy.enter();
          item.result = spin(item.sequence);
          // Every third item passes its result on before it is done.
          if (item.sequence % 3 == 0 && queue->awaitTurn(item)) output.push_back(item.result);
          busy.leave();
        },
        [&](Item& item, bool stopped) {
          if (delivering.fetch_add(1) != 0) overlapped = true;
          EXPECT_FALSE(stopped);
          if (item.sequence % 3 != 0) output.push_back(item.result);
          delivering.fetch_sub(1);
        },
        [&](Item& item) { released.push_back(item.sequence); });
    queue = &items;
    constexpr std::uint64_t kCount = 2000;
    for (std::uint64_t handed = 0; handed < kCount;) {
      busy.enter();
      while (handed < kCount && !items.full()) {
        items.next().sequence = handed++;
        items.submit();
      }
      busy.leave();
      if (handed < kCount) items.workOnOne();
    }
    items.drain();
    EXPECT_FALSE(overlapped);
    ASSERT_EQ(output.size(), kCount);
    ASSERT_EQ(released.size(), kCount);
    for (std::uint64_t i = 0; i < kCount; ++i) {
      ASSERT_EQ(output[i], spin(i)) << i;
      ASSERT_EQ(released[i], i);
    }
    EXPECT_LE(busy.peak(), static_cast<int>(shape.threads));
  }
}

// A stop: items not yet taken are never worked on, every item is still
// delivered in order, told so from the stop on, and after restart the
// queue works as before.
TEST(OrderedPoolTest, AStopDeliversEveryItemInOrderAndWorksOnNoneNotStarted) {
  for (const unsigned threads : {1U, 2U, 8U}) {
    SCOPED_TRACE(testing::Message() << threads << " threads");
    WorkerPool pool(threads);
    std::atomic<std::uint64_t> worked{0};
    std::vector<std::uint64_t> delivered;
    std::vector<bool> stoppedAt;
    OrderedQueue<Item> items(
        pool, 32,
        [&](Item& item) {
          item.result = spin(item.sequence);
          worked.fetch_add(1);
        },
        [&](Item& item, bool stopped) {
          delivered.push_back(item.sequence);
          stoppedAt.push_back(stopped);
        });
    for (std::uint64_t i = 0; i < 32; ++i) {
      items.next().sequence = i;
      items.submit();
    }
    items.stop();
    items.drain();
    ASSERT_EQ(delivered.size(), 32U);
    for (std::uint64_t i = 0; i < 32; ++i) EXPECT_EQ(delivered[i], i);
    // Once one was told of the stop, so is every later one.
    EXPECT_TRUE(std::is_sorted(stoppedAt.begin(), stoppedAt.end()));
    // With no worker, none was taken before the stop: none is worked on,
    // every one is told of it.
    if (threads == 1) {
      EXPECT_EQ(worked.load(), 0U);
      EXPECT_TRUE(stoppedAt.front());
    }
    items.restart();
    const std::uint64_t before = worked.load();
    for (std::uint64_t i = 0; i < 4; ++i) {
      items.next().sequence = i;
      items.submit();
    }
    items.drain();
    EXPECT_EQ(worked.load(), before + 4);
    EXPECT_FALSE(stoppedAt.back());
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
