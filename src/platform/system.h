// What the run asks of the machine itself: how many processors it may use,
// whether standard error is a terminal, and a clock that never goes back.
#pragma once

#include "binning/clock.h"

namespace colbin::platform {

// The processors this process may run on (its affinity mask), at least 1.
unsigned availableProcessors();

// Standard error is a terminal (a console on Windows), where a progress line
// is read by a person rather than stored.
bool standardErrorIsTerminal();

class SteadyClock final : public MonotonicClock {
 public:
  std::int64_t nanos() override;
};

}  // namespace colbin::platform
