/*
 * Wall time comes from system_clock, which may be set back; the rest uses steady_clock, which
 * never goes back.
 */
#include "platform/clock.h"
#include "platform/system.h"

#include <chrono>

namespace colbin::platform {

std::int64_t SystemClock::wallNanos() {
  using namespace std::chrono;
  return duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
}

void SystemClock::pauseNanosecond() {
  using namespace std::chrono;
  const auto begin = steady_clock::now();
  // Equal readings spin on, so a coarse clock pauses until its next tick.
  while (steady_clock::now() <= begin) {
  }
}

std::int64_t SteadyClock::nanos() {
  using namespace std::chrono;
  // The epoch is unspecified, so only differences between readings mean anything.
  return duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace colbin::platform
