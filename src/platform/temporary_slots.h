// The temporary files of the outputs in progress, as an interruption handler
// sees them: one slot for each output being written at once, claimed and
// given back with lock-free atomics, so that a handler (a signal handler on
// POSIX, a console control handler on another thread on Windows) can read
// them at any moment without a lock and without allocating.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstring>
#include <string>

namespace colbin::platform {

template <class Char, std::size_t PathCapacity, std::size_t Slots>
class TemporarySlots {
 public:
  // A free slot, or -1 when none is.
  int claim() {
    for (int slot = 0; slot < static_cast<int>(Slots); ++slot) {
      int expected = kFree;
      if (slots_[slot].state.compare_exchange_strong(expected, kFilling)) return slot;
    }
    return -1;
  }

  // Makes `path` the one held in `slot` (from claim; nothing for -1). A path
  // too long for a slot is not held.
  void hold(int slot, const std::basic_string<Char>& path) {
    if (slot < 0) return;
    Slot& s = slots_[slot];
    s.state.store(kFilling);
    if (path.size() >= PathCapacity) return;
    std::memcpy(s.path, path.c_str(), (path.size() + 1) * sizeof(Char));
    s.state.store(kHeld);
  }

  // Gives `slot` back, and makes it -1.
  void release(int& slot) {
    if (slot >= 0) slots_[slot].state.store(kFree);
    slot = -1;
  }

  // Calls `remove` with every path held; safe in a handler.
  template <class Remove>
  void forEachHeld(Remove remove) {
    for (Slot& s : slots_) {
      if (s.state.load() == kHeld) remove(s.path);
    }
  }

 private:
  static constexpr int kFree = 0;
  static constexpr int kFilling = 1;  // the path is being written
  static constexpr int kHeld = 2;
  static_assert(std::atomic<int>::is_always_lock_free);
  struct Slot {
    Char path[PathCapacity];
    std::atomic<int> state;
  };
  Slot slots_[Slots]{};
};

}  // namespace colbin::platform
