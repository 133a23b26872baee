// POSIX half of the machine queries.
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>
#include <cstddef>
#include <initializer_list>
#if defined(__GLIBC__)
#include <malloc.h>
#include <pthread.h>
#endif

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

namespace {

#if defined(__GLIBC__)
// The stack reserved for each thread the program starts under a limit. Its
// threads keep their large buffers on the heap and recurse nowhere deep: the
// whole test suite runs with a quarter of this.
constexpr std::size_t kLimitedThreadStack = std::size_t{1} << 20;

// Makes the stack of every thread started from now on (std::thread included)
// at most kLimitedThreadStack.
void limitThreadStacks() {
  pthread_attr_t attributes;
  if (::pthread_getattr_default_np(&attributes) != 0) return;
  std::size_t size = 0;
  if (::pthread_attr_getstacksize(&attributes, &size) == 0 && size > kLimitedThreadStack &&
      ::pthread_attr_setstacksize(&attributes, kLimitedThreadStack) == 0) {
    ::pthread_setattr_default_np(&attributes);
  }
  ::pthread_attr_destroy(&attributes);
}
#endif

}  // namespace

void fitAllocatorToLimits() {
#if defined(__GLIBC__)
  // RLIMIT_DATA counts private mappings too (Linux 4.7 on), arenas and
  // thread stacks included.
  for (const int resource : {RLIMIT_AS, RLIMIT_DATA}) {
    struct rlimit limit {};
    if (::getrlimit(resource, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
      ::mallopt(M_ARENA_MAX, 1);
      limitThreadStacks();
      return;
    }
  }
#endif
}

}  // namespace colbin::platform
