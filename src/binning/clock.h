// Time as the core sees it: the wall clock that seeds the bin sampler, and the
// short pause taken after each bin is drawn. The platform layer implements it.
#pragma once

#include <cstdint>

namespace colbin {

class Clock {
 public:
  virtual ~Clock() = default;
  // Wall-clock time in nanoseconds since 1970-01-01 00:00:00 UTC.
  virtual std::int64_t wallNanos() = 0;
  // Pauses for at least one nanosecond.
  virtual void pauseNanosecond() = 0;
};

}  // namespace colbin

namespace colbin {

// A clock for measuring how long something takes: it never goes back.
class MonotonicClock {
 public:
  virtual ~MonotonicClock() = default;
  virtual std::int64_t nanos() = 0;
};

}  // namespace colbin
