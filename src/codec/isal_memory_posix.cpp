// Mappings at a chosen unit of address space, for isal_placement.h (POSIX).
#include <sys/mman.h>

#include "codec/isal_placement.h"

namespace colbin::codec::isal {

void* mapUnit(std::uintptr_t unit, std::size_t size) {
  // An address asked for, not a pointer to anything yet.
  void* want = reinterpret_cast<void*>(unit << kUnitBits);  // NOLINT(performance-no-int-to-ptr)
  void* got = mmap(want, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
  if (got == want) return got;
  // In use; or a kernel without MAP_FIXED_NOREPLACE (before Linux 4.17)
  // took the address as a hint only and mapped elsewhere.
  if (got != MAP_FAILED) munmap(got, size);
  return nullptr;
}

void unmapUnit(void* at, std::size_t size) { munmap(at, size); }

std::uintptr_t unitNearby(std::size_t size) {
  void* hint = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (hint == MAP_FAILED) return 0;
  munmap(hint, size);
  return reinterpret_cast<std::uintptr_t>(hint) >> kUnitBits;
}

}  // namespace colbin::codec::isal
