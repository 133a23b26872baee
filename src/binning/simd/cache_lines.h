// Bytes taken out of every core's caches once read, for a buffer that one
// thread fills and another reads, over and over.
//
// When the reader runs on another core, the lines it read stay in its
// cache; the filling thread's next writes to them must first take them
// back from there, and between cores of different chiplets that costs the
// filling thread dearly: igzip inflating into blocks of 1 MiB that another
// thread copies out took 1.45 times as long on such a pair of cores as
// alone (AMD EPYC VM), 1.04 times when the reader dropped each block's
// lines after copying it. Dropped lines are written back where they were
// changed and read again from memory when next touched: their bytes never
// change.
#pragma once

#include <cstddef>

namespace colbin::simd {

// Drops the cache lines of [bytes, bytes + size) from every cache.
using DropLines = void (*)(char* bytes, std::size_t size);

// The way this CPU drops lines (CLFLUSHOPT), or none where it has no such
// instruction that costs little (the older CLFLUSH is ordered line after
// line, and other CPUs have none colbin uses).
DropLines lineDropper();

}  // namespace colbin::simd
