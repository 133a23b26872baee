// Time as the core sees it: the wall clock that seeds the bin sampler, and the
// short pause taken after each bin is drawn.
#pragma once

#include <cstdint>

namespace colbin::platform {

class Clock {
 public:
  virtual ~Clock() = default;
  // Wall-clock time in nanoseconds since 1970-01-01 00:00:00 UTC.
  virtual std::int64_t wallNanos() = 0;
  // Pauses for at least one nanosecond.
  virtual void pauseNanosecond() = 0;
};

// The machine's clocks. The pause waits until the monotonic clock has moved on
// rather than asking the scheduler to sleep, which would cost tens of
// microseconds on Linux and a millisecond on Windows for every bin.
class SystemClock final : public Clock {
 public:
  std::int64_t wallNanos() override;
  void pauseNanosecond() override;
};

}  // namespace colbin::platform
