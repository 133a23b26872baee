// POSIX half of the machine queries.
#include <sched.h>
#include <unistd.h>

#include "platform/system.h"

namespace colbin::platform {

unsigned availableProcessors() {
#ifdef __linux__
  cpu_set_t set;
  CPU_ZERO(&set);
  // Fails when the kernel's mask is wider than `set`; the processors online are counted instead.
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<unsigned>(count);
  }
#endif
  const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  // sysconf's -1 on failure would cast to a huge count.
  return online > 0 ? static_cast<unsigned>(online) : 1U;
}

// A closed descriptor also yields false.
bool standardErrorIsTerminal() { return ::isatty(STDERR_FILENO) == 1; }

}  // namespace colbin::platform
