// Windows half of the machine queries.
#include "platform/windows_api.h"

#include <bitset>

#include "platform/system.h"

namespace colbin::platform {

unsigned availableProcessors() {
  // The process's affinity mask covers its processor group; a process that
  // may run on processors of another group too is told the active count.
  DWORD_PTR process = 0, system = 0;
  if (::GetProcessAffinityMask(::GetCurrentProcess(), &process, &system) != 0 && process != 0) {
    const auto count = static_cast<unsigned>(std::bitset<sizeof(DWORD_PTR) * 8>(process).count());
    if (::GetActiveProcessorGroupCount() <= 1) return count;
  }
  const DWORD active = ::GetActiveProcessorCount(ALL_PROCESSOR_GROUPS);
  return active > 0 ? static_cast<unsigned>(active) : 1U;
}

bool standardErrorIsTerminal() {
  const HANDLE handle = ::GetStdHandle(STD_ERROR_HANDLE);
  DWORD mode = 0;
  return handle != nullptr && handle != INVALID_HANDLE_VALUE && ::GetConsoleMode(handle, &mode) != 0;
}

// Windows' heap reserves no address space per thread: nothing to fit.
void fitAllocatorToLimits() {}

}  // namespace colbin::platform
