// The temporary files of the outputs in progress, as an interruption handler
// sees them: one slot for each output being written at once, claimed and
// given back with lock-free atomics, so that a handler (a signal handler on
// POSIX, a console control handler on another thread on Windows) can read
// them at any moment without a lock and without allocating. A slot holds a
// path and, beside it, the `Dir` it is taken relative to (POSIX: the
// descriptor of the output's folder), which its owner keeps valid while the
// slot is in use, and, should the handler take the slot, for good.
//
// The contract that keeps a path whole while the handler reads it: a slot's
// path is written only by the slot's owner, and only while the slot is
// Filling, a state the owner enters from Free (claim) or from Held (hold, to
// name the next file) by compare-and-exchange. The handler takes a slot away
// from its owner, by compare-and-exchange too, before it reads its path:
// Held becomes Taken, and Filling becomes Taken without its path being read.
// Taken is final: the owner's exchanges out of Held or Filling then fail, so
// the owner never writes that path again, never names a file there again,
// and never gives the slot back to be claimed anew. The handler's path is
// therefore the one the owner stored before its Held (release ordering, read
// with acquire ordering by the handler's exchange), and it stays as it is
// for the rest of the process, which the handler is ending.
//
// No file is made under a held name once the handler has started: the
// making of one (its creation, or a link giving a file its name) is
// bracketed by startMaking and doneMaking, which fails once the handler has
// begun, and the handler (endAll) waits for the makings already under way
// before it takes the slots, so that what they made is among what it
// removes.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstring>
#include <string>

namespace colbin::platform {

template <class Char, std::size_t PathCapacity, std::size_t Slots, class Dir = int>
class TemporarySlots {
 public:
  // A free slot, now the caller's, or -1 when none is.
  int claim() {
    for (int slot = 0; slot < static_cast<int>(Slots); ++slot) {
      int expected = kFree;
      if (slots_[slot].state.compare_exchange_strong(expected, kFilling, std::memory_order_acquire)) return slot;
    }
    return -1;
  }

  // Makes `path`, in `dir`, the one held in the caller's `slot` (from
  // claim), in place of the one it held, if any. False when the handler has
  // taken the slot: the process is ending, and no file may be made under
  // the name. True for -1 and for a path too long for a slot, which are not
  // held.
  bool hold(int slot, const std::basic_string<Char>& path, Dir dir = Dir{}) {
    if (slot < 0) return true;
    Slot& s = slots_[slot];
    int expected = kHeld;
    if (!s.state.compare_exchange_strong(expected, kFilling, std::memory_order_acquire) && expected != kFilling) {
      return false;  // taken
    }
    if (path.size() >= PathCapacity) return true;
    std::memcpy(s.path, path.c_str(), (path.size() + 1) * sizeof(Char));
    s.dir = dir;
    expected = kFilling;
    return s.state.compare_exchange_strong(expected, kHeld, std::memory_order_release);
  }

  // Gives `slot` back, unless the handler has taken it, and makes it -1.
  // False when the handler has taken it (the `Dir` it holds must then stay
  // valid); true otherwise, -1 included.
  bool release(int& slot) {
    bool given = true;
    if (slot >= 0) {
      Slot& s = slots_[slot];
      given = false;
      for (int expected : {kHeld, kFilling}) {
        if (s.state.compare_exchange_strong(expected, kFree, std::memory_order_release)) {
          given = true;
          break;
        }
      }
    }
    slot = -1;
    return given;
  }

  // Whether a file may be made under a held name now: false once the handler
  // has started. When true, doneMaking must follow once it is made (or not).
  bool startMaking() {
    making_.fetch_add(1);
    if (ending_.load()) {
      making_.fetch_sub(1);
      return false;
    }
    ++makingHere_;
    return true;
  }
  void doneMaking() {
    --makingHere_;
    making_.fetch_sub(1);
  }

  // The handler's whole work, safe in a handler: stops the making of files,
  // waits for the makings under way (calling `pause` between looks, at most
  // `mostPauses` times; a making on the handler's own thread is not waited
  // for, as it cannot go on), then removes every path held (forEachHeld).
  template <class Remove, class Pause>
  void endAll(Remove remove, Pause pause, int mostPauses) {
    ending_.store(true);
    for (int n = 0; n < mostPauses && making_.load() > makingHere_; ++n) pause();
    forEachHeld(remove);
  }

  // Takes every slot in use from its owner and calls `remove` with every
  // path held and its `Dir`; safe in a handler. The slots stay taken.
  template <class Remove>
  void forEachHeld(Remove remove) {
    for (Slot& s : slots_) {
      int expected = kHeld;
      if (s.state.compare_exchange_strong(expected, kTaken, std::memory_order_acquire)) {
        remove(static_cast<const Char*>(s.path), s.dir);
      } else if (expected == kFilling) {
        // The owner is writing a path: it finds the slot taken when it
        // would hold it, and makes no file under it. Should the owner hold
        // it first, the slot is Held, and taken as such here.
        if (!s.state.compare_exchange_strong(expected, kTaken, std::memory_order_acquire) && expected == kHeld &&
            s.state.compare_exchange_strong(expected, kTaken, std::memory_order_acquire)) {
          remove(static_cast<const Char*>(s.path), s.dir);
        }
      }
    }
  }

 private:
  static constexpr int kFree = 0;
  static constexpr int kFilling = 1;  // the owner is writing the path
  static constexpr int kHeld = 2;     // the path is whole, and may name a file
  static constexpr int kTaken = 3;    // the handler's, for good
  static_assert(std::atomic<int>::is_always_lock_free);
  struct Slot {
    Char path[PathCapacity];
    Dir dir;
    std::atomic<int> state;
  };
  Slot slots_[Slots]{};
  std::atomic<bool> ending_{false};
  std::atomic<int> making_{0};
  // The makings under way on this thread (0 or 1), for a handler run on it.
  static inline thread_local int makingHere_ = 0;
};

}  // namespace colbin::platform
