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

// Under a limit on the address space (ulimit -v, a batch system's virtual
// memory limit), keeps the allocator from reserving address space it does
// not use: glibc gives each thread that allocates an arena of its own, each
// reserving 64 MiB (128 MiB while it is made), so a run on many threads
// under a few hundred MiB fails to allocate with most of its limit unused,
// and one input's line that took memory to the limit left every input
// after it failing too. Each thread's stack likewise reserves what
// ulimit -s says (8 MiB as a rule) whatever it uses: the row workers and
// the workers reading small inputs ahead, two dozen threads on a machine of
// 15 processors, then took most of 256 MiB before any input was read, and
// which input failed depended on which thread allocated first. With a
// limit, all threads share one arena and each thread's stack is 1 MiB;
// without one, nothing changes. Called once, before any thread starts.
void fitAllocatorToLimits();

class SteadyClock final : public MonotonicClock {
 public:
  std::int64_t nanos() override;
};

}  // namespace colbin::platform
