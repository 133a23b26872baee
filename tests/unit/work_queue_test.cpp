#include "binning/work_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace colbin {
namespace {

TEST(WorkQueueTest, ItemsComeOutInOrderAndCloseDrainsWhatIsLeft) {
  WorkQueue<int> queue(4);
  for (int i = 1; i <= 3; ++i) ASSERT_TRUE(queue.push(i));
  queue.close();
  EXPECT_FALSE(queue.push(4));
  std::vector<int> got;
  while (std::optional<int> item = queue.pop()) got.push_back(*item);
  EXPECT_EQ(got, (std::vector<int>{1, 2, 3}));
}

TEST(WorkQueueTest, CancelDropsWhatIsQueued) {
  WorkQueue<int> queue(4);
  ASSERT_TRUE(queue.push(1));
  queue.cancel();
  EXPECT_FALSE(queue.pop().has_value());
  EXPECT_FALSE(queue.push(2));
}

// A producer faster than its consumer never holds more than the capacity,
// and every item arrives once, in order.
TEST(WorkQueueTest, AProducerWaitsWhileTheQueueIsFull) {
  WorkQueue<int> queue(2);
  std::atomic<int> pushed{0};
  std::thread producer([&] {
    for (int i = 0; i < 1000; ++i) {
      ASSERT_TRUE(queue.push(i));
      pushed.fetch_add(1);
    }
    queue.close();
  });
  std::vector<int> got;
  while (std::optional<int> item = queue.pop()) {
    // What was pushed and not yet taken is at most the capacity (+1 for the
    // push between its return and the count).
    EXPECT_LE(pushed.load() - static_cast<int>(got.size()), 3);
    got.push_back(*item);
  }
  producer.join();
  ASSERT_EQ(got.size(), 1000U);
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(got[static_cast<std::size_t>(i)], i);
}

// Closing wakes a consumer that waits on an empty queue.
TEST(WorkQueueTest, CloseWakesAWaitingConsumer) {
  WorkQueue<int> queue(1);
  std::thread consumer([&] { EXPECT_FALSE(queue.pop().has_value()); });
  queue.close();
  consumer.join();
}

}  // namespace
}  // namespace colbin
