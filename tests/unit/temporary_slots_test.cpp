#include "platform/temporary_slots.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace colbin {
namespace {

using Slots = platform::TemporarySlots<char, 16384, 4>;

// Every path the handler would remove, each with the folder it is in when
// it has one.
std::vector<std::string> takeAll(Slots& slots) {
  std::vector<std::string> seen;
  slots.forEachHeld([&](const char* path, int dir) {
    seen.emplace_back(std::string(path) + (dir != 0 ? " in " + std::to_string(dir) : ""));
  });
  return seen;
}

TEST(TemporarySlotsTest, TheHandlerSeesHeldPathsAndTakesEverySlotInUseForGood) {
  auto slots = std::make_unique<Slots>();
  int held = slots->claim(), renamed = slots->claim(), filling = slots->claim(), given = slots->claim();
  EXPECT_EQ((std::vector<int>{held, renamed, filling, given}), (std::vector<int>{0, 1, 2, 3}));
  EXPECT_EQ(slots->claim(), -1);
  EXPECT_TRUE(slots->hold(held, "a"));
  EXPECT_TRUE(slots->hold(renamed, "b", 7));
  EXPECT_TRUE(slots->hold(renamed, "b2", 8));  // the next name in the same slot, in another folder
  EXPECT_TRUE(slots->hold(given, "d"));
  EXPECT_TRUE(slots->release(given));
  EXPECT_EQ(given, -1);

  EXPECT_EQ(takeAll(*slots), (std::vector<std::string>{"a", "b2 in 8"}));
  // Every slot that was in use is the handler's now: its owner can neither
  // name a file there nor give it back to be claimed.
  for (const int slot : {held, renamed, filling}) {
    SCOPED_TRACE(slot);
    EXPECT_FALSE(slots->hold(slot, "late"));
    int owned = slot;
    EXPECT_FALSE(slots->release(owned));  // the handler may still use its folder
    EXPECT_EQ(owned, -1);
  }
  // The slot given back before the handler ran is the only one left.
  EXPECT_EQ(slots->claim(), 3);
  EXPECT_EQ(slots->claim(), -1);
  EXPECT_EQ(takeAll(*slots), std::vector<std::string>{});
  // No slot: nothing is held, and nothing stops the caller.
  EXPECT_TRUE(slots->hold(-1, "x"));
}

TEST(TemporarySlotsTest, TheHandlerWaitsForFilesBeingMadeAndThenNoneIsMade) {
  auto slots = std::make_unique<Slots>();
  std::atomic<bool> handlerWaits{false};
  int slot = slots->claim();
  ASSERT_TRUE(slots->startMaking());
  ASSERT_TRUE(slots->hold(slot, "being made"));
  // The making ends only once the handler waits for it: the handler must
  // wait, and then remove what was made.
  std::thread owner([&] {
    while (!handlerWaits.load()) std::this_thread::yield();
    slots->doneMaking();
  });
  std::vector<std::string> removed;
  int pauses = 0;
  std::thread handler([&] {
    slots->endAll([&](const char* path, int /*dir*/) { removed.emplace_back(path); },
                  [&] {
                    ++pauses;
                    handlerWaits.store(true);
                    std::this_thread::yield();
                  },
                  1 << 30);
  });
  handler.join();
  owner.join();
  EXPECT_GT(pauses, 0);
  EXPECT_EQ(removed, std::vector<std::string>{"being made"});
  EXPECT_FALSE(slots->startMaking());

  // A handler on the thread that is making a file cannot wait for it: the
  // making stops where it is, and what it holds is removed.
  auto own = std::make_unique<Slots>();
  slot = own->claim();
  ASSERT_TRUE(own->startMaking());
  ASSERT_TRUE(own->hold(slot, "own"));
  removed.clear();
  pauses = 0;
  own->endAll([&](const char* path, int /*dir*/) { removed.emplace_back(path); }, [&] { ++pauses; }, 5);
  own->doneMaking();
  EXPECT_EQ(pauses, 0);
  EXPECT_EQ(removed, std::vector<std::string>{"own"});
}

// The path of letter `k`, of a length of its own, so that a path read while
// it was being rewritten shows as mixed letters or a wrong length.
std::string pathOf(int k) { return std::string(1000 + 1500 * static_cast<std::size_t>(k), static_cast<char>('a' + k)); }

bool whole(const std::string& path) {
  for (int k = 0; k < 8; ++k) {
    if (path == pathOf(k)) return true;
  }
  return false;
}

TEST(TemporarySlotsTest, AHandlerNeverReadsAPathBeingRewritten) {
  // Owners claim, name, rename and give back slots as fast as they can
  // while a handler reads them: 400 rounds, each with fresh slots, which
  // the owners move on to as soon as they are published.
  std::vector<std::string> paths;
  for (int k = 0; k < 8; ++k) paths.push_back(pathOf(k));
  std::vector<std::unique_ptr<Slots>> rounds;
  for (int round = 0; round < 400; ++round) rounds.push_back(std::make_unique<Slots>());
  std::atomic<Slots*> current{nullptr};
  std::atomic<long> holds{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> owners;
  for (int t = 0; t < 2; ++t) {
    owners.emplace_back([&, t] {
      for (int n = 0; !stop.load(std::memory_order_relaxed); ++n) {
        Slots* slots = current.load();
        if (slots == nullptr) continue;
        int slot = slots->claim();
        if (slot < 0) continue;
        if (slots->hold(slot, paths[static_cast<std::size_t>((t + n) % 8)])) {
          holds.fetch_add(1);
          slots->hold(slot, paths[static_cast<std::size_t>((t + n + 3) % 8)]);
        }
        slots->release(slot);
      }
    });
  }
  for (std::size_t round = 0; round < rounds.size(); ++round) {
    const long before = holds.load();
    current.store(rounds[round].get());
    while (holds.load() < before + 2) std::this_thread::yield();
    for (const std::string& path : takeAll(*rounds[round])) {
      EXPECT_TRUE(whole(path)) << "round " << round << ": a path of " << path.size() << " characters, mixed";
    }
  }
  stop.store(true);
  for (std::thread& owner : owners) owner.join();
}

}  // namespace
}  // namespace colbin
