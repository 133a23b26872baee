// Mappings at a chosen unit of address space, for isal_placement.h
// (Windows, whose allocation granularity is the unit: 64 KiB).
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include "codec/isal_placement.h"

namespace colbin::codec::isal {

void* mapUnit(std::uintptr_t unit, std::size_t size) {
  // An address asked for, not a pointer to anything yet. VirtualAlloc never
  // maps over a region in use: it fails instead.
  void* want = reinterpret_cast<void*>(unit << kUnitBits);  // NOLINT(performance-no-int-to-ptr)
  void* got = VirtualAlloc(want, size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
  if (got == want) return got;
  if (got != nullptr) VirtualFree(got, 0, MEM_RELEASE);
  return nullptr;
}

void unmapUnit(void* at, std::size_t) { VirtualFree(at, 0, MEM_RELEASE); }

std::uintptr_t unitNearby(std::size_t size) {
  void* hint = VirtualAlloc(nullptr, size, MEM_RESERVE, PAGE_NOACCESS);
  if (hint == nullptr) return 0;
  VirtualFree(hint, 0, MEM_RELEASE);
  return reinterpret_cast<std::uintptr_t>(hint) >> kUnitBits;
}

}  // namespace colbin::codec::isal
