// Where igzip's level-1 coder keeps its stream state, and why it matters.
//
// In ISA-L 2.30 on x86-64, the step of igzip's levels 1 and 2 for the first
// byte of a stream (isal_deflate_icf_body_hash_hist_*) files the stream's
// third byte in the hash table under a bucket taken not from the text but
// from a register that still holds the stream's address: the CRC-32C of
// address bits 16 to 47, cut to the table's 13 bits (fewer for a short
// piece). Where a stream lies changes from run to run and from thread to
// thread (address randomisation, the allocator), and when that bucket is one
// the first bytes of the text hash to, other matches are found and other
// bytes written, still valid. Such a stream is therefore placed at the start
// of a 64 KiB unit of address space whose bucket is kThirdByteBucket, and the
// bytes depend on the text alone. Only for the version and processor it was
// found on: with any other, level 1 is not used (see gzip_isal.cpp), until a
// run of the address-dependence check (tests/unit/isal_placement_test.cpp)
// on that version says which rule it needs.
#pragma once

#include <isa-l.h>

#include <cstddef>
#include <cstdint>

namespace colbin::codec::isal {

#if (defined(__x86_64__) || defined(_M_X64)) && ISAL_VERSION == ISAL_MAKE_VERSION(2, 30, 0)
inline constexpr bool kPlacesLevel1Streams = true;
#else
inline constexpr bool kPlacesLevel1Streams = false;
#endif

// A unit of address space: 64 KiB, the allocation granularity of Windows.
inline constexpr int kUnitBits = 16;
// The units of the user half of a 47-bit address space, the space the
// bucket is taken from (bits 16 to 47).
inline constexpr std::uintptr_t kUnits = std::uintptr_t{1} << (47 - kUnitBits);
inline constexpr std::uint32_t kThirdByteBucket = 0;

// The bucket of a stream at the start of `unit`, cut to `buckets` (a power
// of two: IGZIP_LVL1_HASH_SIZE for a whole stream).
std::uint32_t unitBucket(std::uintptr_t unit, std::uint32_t buckets);

// `size` zeroed bytes, readable and writable, mapped exactly at the start of
// `unit`, never over a mapping already there; null where that cannot be.
void* mapUnit(std::uintptr_t unit, std::size_t size);
void unmapUnit(void* at, std::size_t size);
// The unit at which the system would map `size` bytes now; 0 when it maps
// none.
std::uintptr_t unitNearby(std::size_t size);

// The most units mapSearched tries to map, and the most units it looks at on
// either side of unitNearby: about one unit in 8,192 has the bucket, so this
// is some 64 of them, whatever the address layout. Then it gives up.
inline constexpr int kMostTries = 64;
inline constexpr std::uintptr_t kMostSteps = std::uintptr_t{64} << 13;

// `size` zeroed bytes at the start of a unit of bucket kThirdByteBucket near
// where the system would map them; null when none is had within the bounds
// above (a unit beyond the 47-bit space never qualifies).
void* mapPlaced(std::size_t size);

}  // namespace colbin::codec::isal
