// The machine's clocks behind the core's Clock.
#pragma once

#include "binning/clock.h"

namespace colbin::platform {

// The pause waits until the monotonic clock has moved on rather than asking
// the scheduler to sleep, which would cost tens of microseconds on Linux and a
// millisecond on Windows for every bin.
class SystemClock final : public Clock {
 public:
  std::int64_t wallNanos() override;
  void pauseNanosecond() override;
};

}  // namespace colbin::platform
