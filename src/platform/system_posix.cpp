// POSIX half of the machine queries.
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>
#include <initializer_list>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "platform/system.h"

namespace colbin::platform {

unsigned availableProcessors() {
#ifdef __linux__
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<unsigned>(count);
  }
#endif
  const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<unsigned>(online) : 1U;
}

bool standardErrorIsTerminal() { return ::isatty(STDERR_FILENO) == 1; }

void fitAllocatorToLimits() {
#if defined(__GLIBC__)
  // RLIMIT_DATA counts private mappings too (Linux 4.7 on), arenas included.
  for (const int resource : {RLIMIT_AS, RLIMIT_DATA}) {
    struct rlimit limit {};
    if (::getrlimit(resource, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
      ::mallopt(M_ARENA_MAX, 1);
      return;
    }
  }
#endif
}

}  // namespace colbin::platform
